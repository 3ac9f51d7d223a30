/*
 * Keeps a list view in step with the rows it is given, answers keys and clicks with an outcome,
 * and turns manifests and index entries into short text rows. Key and Click switch nothing
 * themselves: they return the outcome with the cursor row's name for the caller to act on. Set,
 * Key and Click hold the cursor within the rows, or at 0 when there are none, and name() indexes
 * by it unchecked, so code writing through View() must do the same. Newer pairs manifests with
 * index entries, and each pair's Rows() describes the difference.
 */
#include "internal/ui/sources/sources.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace vantrel::sources {

void Panel::Close() {
  open_ = false;
  view_.Installed = ui::SourceRow{};
}

bool Panel::Set(const std::vector<ui::SourceRow>& rows) {
  // With no rows last is 0 and not -1, which keeps the clamp's bounds in order. A cursor at 4
  // moves to 2 when three rows are left.
  const int last = std::max(0, static_cast<int>(rows.size()) - 1);
  const int cursor = std::clamp(view_.Cursor, 0, last);
  if (view_.Rows == rows && view_.Cursor == cursor) return false;
  // Assigning row by row lets rows already there reuse their storage.
  view_.Rows.resize(rows.size());
  for (size_t i = 0; i < rows.size(); i++) view_.Rows[i] = rows[i];
  view_.Cursor = cursor;
  return true;
}

bool Panel::SetInstalled(const ui::SourceRow& row) {
  if (view_.Installed == row) return false;
  view_.Installed = row;
  return true;
}

bool Panel::SetNote(std::string_view note) {
  if (view_.Note == note) return false;
  view_.Note.assign(note);
  return true;
}

std::string Panel::name() const {
  if (view_.Rows.empty()) return {};
  return view_.Rows[static_cast<size_t>(view_.Cursor)].Name;
}

std::tuple<Outcome, std::string, bool> Panel::Key(input::Key key) {
  if (!open_) return {Outcome::None, {}, false};
  const int rows = static_cast<int>(view_.Rows.size());
  // The last value tells the caller whether the key was taken. Space and Enter are taken even with
  // no rows, but then ask for nothing.
  switch (key) {
    case ' ':
      return rows ? std::tuple{Outcome::Toggle, name(), true} : std::tuple{Outcome::None, std::string(), true};
    case input::KeyEnter:
      return rows ? std::tuple{Outcome::Show, name(), true} : std::tuple{Outcome::None, std::string(), true};
    case 'j':
    case input::KeyDown:
      // Stops at the last row without wrapping. With no rows the min gives -1, and the max brings
      // it back to 0.
      view_.Cursor = std::max(0, std::min(view_.Cursor + 1, rows - 1));
      return {Outcome::None, {}, true};
    case 'k':
    case input::KeyUp:
      view_.Cursor = std::max(0, view_.Cursor - 1);
      return {Outcome::None, {}, true};
    case input::KeyEsc:
      Close();
      return {Outcome::None, {}, true};
    default:
      return {Outcome::None, {}, false};
  }
}

std::tuple<Outcome, std::string> Panel::Click(int row) {
  // A hit test that finds no row gives -1, which leaves the cursor alone.
  if (row < 0 || row >= static_cast<int>(view_.Rows.size())) return {Outcome::None, {}};
  view_.Cursor = row;
  return {Outcome::Toggle, name()};
}

// ---- declaration and change rows ----

namespace {

// The row as shown: no control or bidi characters, at most kMaxRow
// characters (an invalid byte counts as one).
std::string shown(std::string_view row, bool cut = true) {
  std::string s;
  ui::appendShown(s, row);
  if (!cut) return s;
  size_t chars = 0, at = 0, keep = 0;
  while (at < s.size()) {
    // Remembers the byte where character 120 starts, so a cut falls between characters. A row of
    // 120 stays whole; one of 121 keeps 119 and gets the ellipsis.
    if (chars == kMaxRow - 1) keep = at;
    // The step is at least one byte, so the loop always ends.
    at += std::max<size_t>(1, base::DecodeRune(s, at).size);
    chars++;
  }
  if (chars <= kMaxRow) return s;
  s.resize(keep);
  s += "\xe2\x80\xa6";
  return s;
}

// Names four items at most: six give "a, b, c, d and 2 more".
std::string list(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < items.size() && i < 4; i++) {
    if (i) out += ", ";
    out += items[i];
  }
  if (items.size() > 4) out += base::Sprintf(" and %d more", items.size() - 4);
  return out;
}

// Items of a missing from b, in a's order.
std::vector<std::string> lacking(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& x : a)
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  return out;
}

// Compares both ways and ignores order: from a, b to b, c it adds one row for c and one for a, and
// equal sets add none.
void changed(std::vector<std::string>& rows, std::string_view what, const std::vector<std::string>& installed,
             const std::vector<std::string>& newer) {
  if (auto adds = lacking(newer, installed); !adds.empty())
    rows.push_back("adds " + std::string(what) + " " + list(adds));
  if (auto drops = lacking(installed, newer); !drops.empty())
    rows.push_back("drops " + std::string(what) + " " + list(drops));
}

std::vector<std::string> kindsOf(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const manifest::Kind& k : m.Kinds) out.push_back(k.Kind);
  return out;
}

}  // namespace

std::vector<std::string> Declaration::Rows() const {
  const manifest::Manifest& m = Manifest;
  std::vector<std::string> rows;
  rows.push_back(Signer.empty() ? "signer checked when it starts" : "signed by " + Signer);
  rows.push_back("version " + m.Version);
  if (m.Actions.empty()) {
    rows.push_back("no actions");
  } else {
    // Four actions are listed in full, while five become three and "and 2 more actions", so the
    // part never exceeds four rows.
    const size_t shownActions = m.Actions.size() >= 5 ? 3 : m.Actions.size();
    for (size_t i = 0; i < shownActions; i++) rows.push_back("action " + m.Actions[i].ID + ": " + m.Actions[i].Changes);
    if (shownActions < m.Actions.size())
      rows.push_back(base::Sprintf("and %d more actions", m.Actions.size() - shownActions));
  }
  rows.push_back("kinds " + list(kindsOf(m)));
  rows.push_back("network " + list(m.Network));
  rows.push_back(m.Secrets ? "reads the keyring" : "doesn't read the keyring");
  // Done on finished rows, so the leading words count towards the limit too.
  for (std::string& r : rows) r = shown(r);
  return rows;
}

std::vector<std::string> Change::Rows() const {
  std::vector<std::string> rows;
  rows.push_back(Newer.ID + " " + Newer.Version + ", " + Installed.Version + " installed");
  // With another contract nothing is compared. These two rows lose control characters but are not
  // cut.
  if (Newer.Contract != Speaks) {
    rows.push_back("needs a newer Vantrel");
    for (std::string& r : rows) r = shown(r, false);
    return rows;
  }
  std::vector<std::string> ids;
  // Actions are matched by id alone, so a new description under the same id gives no row.
  for (const manifest::Action& a : Installed.Actions) ids.push_back(a.ID);
  changed(rows, "actions", ids, Newer.Actions);
  changed(rows, "kinds", kindsOf(Installed), Newer.Kinds);
  changed(rows, "endpoints", Installed.Network, Newer.Network);
  // One row means only the headline is there, so none of the three comparisons found a difference.
  if (rows.size() == 1) rows.push_back("declares no other actions, kinds or endpoints");
  if (Installed.Secrets && Newer.Secrets)
    rows.push_back("reads the keyring");
  else if (Newer.Secrets)
    rows.push_back("now reads the keyring");
  else if (Installed.Secrets)
    rows.push_back("no longer reads the keyring");
  else
    rows.push_back("doesn't read the keyring");
  for (std::string& r : rows) r = shown(r);
  return rows;
}

std::vector<Change> Newer(const std::vector<manifest::Manifest>& installed, const std::vector<Module>& index,
                          int64_t speaks) {
  std::vector<Change> out;
  for (const Module& m : index) {
    auto in = std::find_if(installed.begin(), installed.end(), [&](const manifest::Manifest& x) { return x.ID == m.ID; });
    // Modules that aren't installed, and equal or older versions, are skipped. The end check comes
    // first because in may not be dereferenced otherwise.
    if (in == installed.end() || manifest::CompareVersions(m.Version, in->Version) <= 0) continue;
    out.push_back(Change{*in, m, speaks});
  }
  return out;
}

}  // namespace vantrel::sources
