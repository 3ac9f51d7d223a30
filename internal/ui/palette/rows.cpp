// Searching the lists and building the rows, headings, marks and selection.
#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "internal/ui/palette/palette.h"
#include "sdk/data/filter.h"

namespace vantrel::palette {

namespace {
// False for an empty string, so an empty input counts as having no mode prefix.
bool startsWith(std::string_view s, char c) { return !s.empty() && s.front() == c; }
constexpr const char* kDot = " \xc2\xb7 ";  // space, U+00B7, space
}  // namespace

void Palette::refresh() {
  mode m = modeOf(text_);
  recomputeArgs();
  cmdItems_.clear();
  if (m.sets[KindCommand] && args_.cmd < 0) {
    if (m.free() && m.query.empty()) {
      // Suggestions keep their own order rather than that of the commands. An ID without a command
      // is passed over.
      for (const std::string& id : suggested_) {
        auto it = std::find(cmdIDs_.begin(), cmdIDs_.end(), id);
        if (it != cmdIDs_.end()) cmdItems_.push_back({KindCommand, it - cmdIDs_.begin(), 0});
      }
    } else {
      commandSearch(m.query, m.free() ? 5 : 1024);
    }
  }
  setSearch(placeNames_, m.sets[KindPlace], m.query, m.free() ? 3 : 1024, placeItems_, KindPlace);
  route(m.free(), m.query);
  filterCheck();
  rebuild();
}

// Fills out with indexes into list, best matches as SearchSet returns them, or the first entries
// with score 0 for an empty query. The indexes are later used on cmds_ and places_, so the name
// and ID lists must keep the same order as those.
void Palette::setSearch(const std::vector<std::string>& list, bool on, std::string_view query, int64_t limit,
                        std::vector<item>& out, palette::Kind kind) {
  // Cleared even when the list is off, or the rows of the previous mode would stay.
  out.clear();
  if (!on) return;
  if (query.empty()) {
    int64_t n = std::min<int64_t>(static_cast<int64_t>(list.size()), limit);
    for (int64_t i = 0; i < n; i++) out.push_back({kind, i, 0});
    return;
  }
  s_.SearchSet(list, query, limit, hits_);
  for (const search::SetHit& h : hits_) out.push_back({kind, h.Index, h.Score});
}

// Searches names first and then adds commands found by ID alone. Both searches run without the
// caller's limit, so that a command matching both ways is recognised; the cut comes at the end.
// With a limit of 5 and three name hits, at most two ID hits remain.
void Palette::commandSearch(std::string_view query, int64_t limit) {
  const int64_t n = static_cast<int64_t>(cmds_.size());
  setSearch(cmdNames_, true, query, n, cmdItems_, KindCommand);
  if (!query.empty()) {
    setSearch(cmdIDs_, true, query, n, idItems_, KindCommand);
    const size_t names = cmdItems_.size();
    const int64_t weakest = names > 0 ? cmdItems_[names - 1].score : 0;
    for (const item& h : idItems_) {
      bool known = std::any_of(cmdItems_.begin(), cmdItems_.end(), [&](const item& c) { return c.index == h.index; });
      if (known) continue;
      // An ID hit may not outscore a name hit. If the last name scored 40, an ID hit of 90 is
      // stored as 40, and selection() settles the tie for the earlier row. Without name hits it
      // keeps its own score.
      cmdItems_.push_back({KindCommand, h.index, names > 0 ? std::min(h.score, weakest) : h.score});
    }
  }
  if (static_cast<int64_t>(cmdItems_.size()) > limit) cmdItems_.resize(static_cast<size_t>(limit));
}

// Asks the router about a free query that is not empty, or about any text starting with "?", even
// without a question. local_ is overwritten whatever the answer, so routed_ alone tells whether it
// may be used.
void Palette::route(bool free, std::string_view query) {
  routed_ = false;
  if (!router_ || args_.cmd >= 0) return;
  if ((free && !query.empty()) || startsWith(text_, '?')) {
    auto [l, ok] = router_(query);
    local_ = std::move(l);
    routed_ = ok;
  }
}

// Reads items_, so rebuild() must call it after the other lists have added their rows.
bool Palette::offerAsk(std::string_view query) const {
  // Nothing to ask without a question: "?" alone offers only the routed row.
  if (query.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return false;
  if (startsWith(text_, '?')) return true;
  if (pending_ || routed_ || args_.cmd >= 0 || startsWith(text_, '/') || startsWith(text_, '>') ||
      startsWith(text_, '@'))
    return false;
  // The bar rises with the query's length in characters, not bytes: "café" needs 4 * 16 = 64,
  // although it takes five bytes in UTF-8.
  const int64_t good = 16 * static_cast<int64_t>(base::RuneCount(query));
  for (const item& it : items_)
    if (it.kind != KindHeading && it.score >= good) return false;
  return true;
}

void Palette::filterCheck() {
  // Cleared before the mode is tested, so that leaving the filter mode also removes the marked
  // range. The note and the error flag are left alone in other modes.
  view_.WrongFrom = view_.WrongTo = 0;
  if (!startsWith(text_, '/')) return;
  auto f = data::ParseFilter(std::string_view(text_).substr(1));
  if (f) {
    view_.Note = kFilterSummary;
    view_.Error = false;
    return;
  }
  if (const data::FilterError* fe = base::As<data::FilterError>(f.error())) {
    view_.Note = fe->Err.Text();
    // The parser saw the text without its slash and counts columns from 1, so its column equals
    // the offset from 0 in the full input and needs no correction.
    view_.WrongFrom = fe->Col;
    view_.WrongTo = fe->Col + fe->Len;
  } else {
    view_.Note = f.error().Text();
  }
  view_.Error = true;
}

// Chooses up to eight results in the order of the answer. Members of one group collapse into the
// first that appears, and a third result with the same text is dropped. The items hold indexes
// into answer_.Results, so the answer must stay unchanged while they are in use.
void Palette::pickEntities() {
  entItems_.clear();
  if (asked_.empty()) return;
  const auto& rs = answer_.Results;
  for (size_t i = 0; i < rs.size() && entItems_.size() < 8; i++) {
    int same = 0;
    bool dup = false;
    const model::EntityRef& f = face(rs[i].Ref);
    for (const item& p : entItems_) {
      const search::Result& q = rs[static_cast<size_t>(p.index)];
      if (q.Text == rs[i].Text) same++;
      if (face(q.Ref) == f) dup = true;
    }
    if (same >= 2 || dup) continue;
    entItems_.push_back({KindEntity, static_cast<int64_t>(i), rs[i].Score});
  }
}

// Appends to items_, runs_ and view_.Rows together; the same index must mean the same row in all
// three. The returned reference is good until the next row is added, since that may move the rows.
ui::PaletteRow& Palette::addRow(item it) {
  items_.push_back(it);
  runs_.push_back({marks_.size(), 0, marks_.size(), 0});
  if (spareRows_.empty()) return view_.Rows.emplace_back();
  // A row of an earlier rebuild, with its texts' storage.
  ui::PaletteRow& r = view_.Rows.emplace_back(std::move(spareRows_.back()));
  spareRows_.pop_back();
  // A reused row still holds its old contents, so each field is reset here. A new field in the row
  // type needs a reset too. clear() keeps the strings' capacity, which is what makes reuse
  // worthwhile.
  r.Heading = false;
  r.Text.clear();
  r.Marks = {};
  r.Detail.clear();
  r.DetailMarks = {};
  r.Right.clear();
  r.Dot = false;
  r.Status = 0;
  r.Muted = false;
  return r;
}

void Palette::heading(const char* word) {
  ui::PaletteRow& r = addRow({KindHeading, 0, 0});
  r.Heading = true;
  r.Text = word;
}

// Marks the matched letters of the row added last, using the query set in m_ beforehand. Positions
// are kept as offset and length, because marks_ may move while it grows. Text that does not match
// gets an empty run.
void Palette::markText(std::string_view text, bool detail) {
  runs& r = runs_.back();
  size_t from = marks_.size();
  fuzzy::Scored sc = m_.Match(text, scratch_);
  if (sc.OK) marks_.insert(marks_.end(), scratch_.begin(), scratch_.end());
  if (detail) {
    r.dfrom = from;
    r.dn = marks_.size() - from;
  } else {
    r.from = from;
    r.n = marks_.size() - from;
  }
}

void Palette::entityRow(const item& it) {
  const search::Result& res = answer_.Results[static_cast<size_t>(it.index)];
  const model::EntityRef& f = face(res.Ref);
  ui::PaletteRow& r = addRow(it);
  // A reference that cannot be parsed is shown as it stands. The view is used again at the end for
  // the detail, so refs_ must not read another reference before then.
  std::string_view native = refs_.Read(f.view()) ? refs_.Native() : f.view();
  std::string_view kind = refs_.Kind();  // empty when the reference does not parse
  r.Text = native;
  r.Right = kind;
  r.Dot = true;
  bool named = false;
  if (world_) {
    // An entity no longer in the world keeps the native ID and kind taken from its reference.
    if (const model::Entity* e = world_->Entity(f)) {
      if (!e->Name.empty()) {
        r.Text = e->Name;
        named = e->Name != native;  // a name that is its native ID needs no detail
      }
      r.Right.assign(e->Kind.str());
      r.Right += kDot;
      r.Right.append(e->Source.str());
      r.Status = static_cast<uint8_t>(e->Status.Level);
      if (groups_) {
        const auto& members = groups_->Members(f);
        // For a group, the number of members takes the place of the source, and the worst member's
        // status that of the face.
        if (!members.empty()) {
          r.Right.assign(e->Kind.str());
          r.Right += kDot;
          char digits[24];
          r.Right.append(digits, std::to_chars(digits, digits + sizeof digits, members.size()).ptr);
          r.Right += " sources";
          if (model::EntityPtr w = groups_->Worst(f)) r.Status = static_cast<uint8_t>(w->Status.Level);
        }
      }
    }
  }
  // If the search matched the text on display, that text is marked. Otherwise the matched text
  // becomes the detail and is marked there, so the user sees why the row was found; the native ID
  // is then not shown.
  if (res.Text == r.Text) {
    markText(r.Text, false);
    if (named) r.Detail = native;
  } else {
    r.Detail = res.Text;
    markText(r.Detail, true);
  }
}

void Palette::commandRow(const item& it) {
  const Command& c = cmds_[static_cast<size_t>(it.index)];
  ui::PaletteRow& r = addRow(it);
  r.Text = c.Name;
  r.Detail = c.ID;
  r.Right = c.Keys;
  markText(r.Text, false);
  // Without the test for a query, an empty ">" would reach this for each command, as no name has
  // marks then.
  if (runs_.back().n == 0 && !modeOf(text_).query.empty()) markText(r.Detail, true);
}

void Palette::placeRow(const item& it) {
  const Place& p = places_[static_cast<size_t>(it.index)];
  ui::PaletteRow& r = addRow(it);
  r.Text = p.Name;
  r.Detail = p.Detail;
  r.Right = p.Right;
  markText(r.Text, false);
}

// Handles two kinds of candidate. With a parameter chosen they are its values, described by the
// parameter's Note; without one they are names such as "span=", which lose the '=' before being
// looked up.
void Palette::valueRow(const item& it) {
  const std::string& cand = args_.texts[static_cast<size_t>(it.index)];
  ui::PaletteRow& r = addRow(it);
  r.Text = cand;
  markText(r.Text, false);
  const Command* c = args_.cmd >= 0 ? &cmds_[static_cast<size_t>(args_.cmd)] : nullptr;
  if (!args_.param.empty()) {
    r.Right = args_.param;
    if (c) {
      for (const command::Param& p : c->Params)
        if (p.Name == args_.param) r.Detail = p.Note(cand);
    }
    return;
  }
  if (!c) return;
  std::string_view name = std::string_view(cand).substr(0, cand.empty() ? 0 : cand.size() - 1);
  for (const command::Param& p : c->Params) {
    if (p.Name != name) continue;
    r.Detail = p.Doc;
    if (p.Required) r.Right = "required";
  }
}

// Replaces all rows, then derives marks, selection and scroll position from them. The last three
// steps need the finished lists, so new kinds of row belong before them.
void Palette::rebuild() {
  mode m = modeOf(text_);
  pickEntities();
  // Each non-empty list adds one. Headings appear from two lists on, as a single list needs no
  // label.
  int lists = !entItems_.empty() + !cmdItems_.empty() + !placeItems_.empty() + !args_.items.empty();
  const bool headings = lists > 1;
  // Last first, so that a row takes back the storage it had.
  while (!view_.Rows.empty()) {
    spareRows_.push_back(std::move(view_.Rows.back()));
    view_.Rows.pop_back();
  }
  items_.clear();
  marks_.clear();
  runs_.clear();

  if (routed_) {
    ui::PaletteRow& r = addRow({KindRouted, 0, kBest});
    r.Text = local_.Label;
    r.Detail = local_.Command;
    for (const auto& [k, v] : local_.Args) {  // the map is in ascending byte order
      r.Detail += ' ';
      r.Detail += k;
      r.Detail += '=';
      r.Detail += v;
    }
  }
  if (!entItems_.empty()) {
    // Entity rows are marked with the query their answer was computed for. The matcher is then
    // switched to the current text for commands and places.
    m_.SetQuery(answer_.Query);
    if (headings) heading("Entities");
    for (const item& it : entItems_) entityRow(it);
  }
  m_.SetQuery(m.query);
  if (!cmdItems_.empty()) {
    if (headings) heading("Commands");
    for (const item& it : cmdItems_) commandRow(it);
  }
  if (!placeItems_.empty()) {
    if (headings) heading("Places");
    for (const item& it : placeItems_) placeRow(it);
  }
  if (!args_.items.empty()) {
    m_.SetQuery(args_.query);
    for (const item& it : args_.items) valueRow(it);
  }
  if (offerAsk(m.query)) {
    // With a provider the row ties with the best; without one it is selected only when no other
    // row scores higher.
    ui::PaletteRow& r = addRow({KindAsk, 0, canAsk_ ? kBest : kWorst});
    if (canAsk_) {
      r.Text = "Ask: ";
      r.Text.append(m.query);
    } else {
      r.Text = kNoProvider;
      r.Muted = true;
    }
  }
  // The marks are complete: the rows may now point into them.
  for (size_t i = 0; i < runs_.size(); i++) {
    const runs& ru = runs_[i];
    view_.Rows[i].Marks = std::span<const int64_t>(marks_.data() + ru.from, ru.n);
    view_.Rows[i].DetailMarks = std::span<const int64_t>(marks_.data() + ru.dfrom, ru.dn);
  }
  view_.Selected = selection();
  scroll();
}

// Names a row independently of its position, so a choice survives a rebuild. The view points into
// buf for an entity and into the palette's own lists otherwise, so it lasts only until those
// change. Headings and the routed and ask rows have no name.
std::string_view Palette::identity(size_t row, std::string& buf) const {
  const item& it = items_[row];
  switch (it.kind) {
    case KindEntity:
      buf = face(answer_.Results[static_cast<size_t>(it.index)].Ref).str();
      return buf;
    case KindCommand:
      return cmds_[static_cast<size_t>(it.index)].ID;
    case KindValue:
      return args_.texts[static_cast<size_t>(it.index)];
    case KindPlace:
      return places_[static_cast<size_t>(it.index)].Name;
    default:
      return {};
  }
}

int64_t Palette::selection() {
  int64_t sel = -1;
  mode m = modeOf(text_);
  // With nothing to search for, no row is preselected, so Enter on a freshly opened palette has no
  // row to act on.
  if (!m.query.empty() || args_.cmd >= 0 || startsWith(text_, '/') || startsWith(text_, '?')) {
    for (size_t i = 0; i < items_.size(); i++) {
      if (items_[i].kind == KindHeading) continue;
      // The strict comparison keeps the first of equal scores: with 60, 60 and 40 the first row
      // wins.
      if (sel < 0 || items_[i].score > items_[static_cast<size_t>(sel)].score) sel = static_cast<int64_t>(i);
    }
  }
  // A row the user moved to takes precedence over the best score. If it has disappeared, the best
  // row found above stands.
  if (moved_) {
    for (size_t i = 0; i < items_.size(); i++)
      if (items_[i].kind == movedTo_.kind && identity(i, buf2_) == movedTo_.id) sel = static_cast<int64_t>(i);
  }
  return sel;
}

void Palette::scroll() {
  int64_t& first = view_.First;
  const int64_t sel = view_.Selected;
  const int64_t n = static_cast<int64_t>(items_.size());
  if (sel < 0) {
    first = 0;
  } else if (sel <= first) {
    // Starts one row earlier when a heading sits directly above: selecting row 1 below the heading
    // in row 0 gives 0, so the heading comes back into view.
    first = sel > 0 && items_[static_cast<size_t>(sel - 1)].kind == KindHeading ? sel - 1 : sel;
  } else if (sel >= first + kVisibleRows) {
    first = sel - (kVisibleRows - 1);
  }
  // Pulls the list back after it has become shorter, so no empty space is left at the end; a list
  // that fits entirely starts at 0.
  first = std::min(first, std::max<int64_t>(0, n - kVisibleRows));
}

}  // namespace vantrel::palette
