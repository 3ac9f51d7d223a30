/*
 * Keeps the palette's text, searches and selection in step and turns key presses into Actions.
 * Handle offers a key press to keyStep first and then to the line editor; a changed text runs
 * search(), which copies it to text_ and sends a free query to the Finder. The answer arrives
 * later through Poll, so that must be called while the palette is open. asked_, pending_ and the
 * answer's version together decide when a query is sent again. Enter ends in run(), which acts on
 * a typed call or filter first and on the selected row otherwise.
 */
#include "internal/ui/palette/palette.h"

#include <algorithm>

namespace vantrel::palette {

namespace {
bool startsWith(std::string_view s, char c) { return !s.empty() && s.front() == c; }
}  // namespace

Palette::Palette(Finder* finder) : finder_(finder) {}

// query is a view into text and lasts no longer than it. "/" leaves both query and sets empty,
// while "?" fills only the query, so neither mode turns on a list to search.
Palette::mode Palette::modeOf(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
    return s;
  };
  mode m;
  if (startsWith(text, '/')) return m;
  if (startsWith(text, '?')) {
    m.query = trim(text.substr(1));
    return m;
  }
  if (startsWith(text, '>')) {
    m.query = trim(text.substr(1));
    m.sets[KindCommand] = true;
    return m;
  }
  if (startsWith(text, '@')) {
    m.query = trim(text.substr(1));
    m.sets[KindPlace] = true;
    return m;
  }
  m.query = trim(text);
  m.sets[KindEntity] = m.sets[KindCommand] = m.sets[KindPlace] = true;
  return m;
}

// cmdNames_ and cmdIDs_ run parallel to cmds_: an index found among the IDs is used on cmds_, so
// all three are refilled together before refresh().
void Palette::SetCommands(std::vector<Command> cmds) {
  cmds_ = std::move(cmds);
  cmdNames_.clear();
  cmdIDs_.clear();
  for (const Command& c : cmds_) {
    cmdNames_.push_back(c.Name);
    cmdIDs_.push_back(c.ID);
  }
  refresh();
}

void Palette::SetSuggested(std::vector<std::string> ids) {
  suggested_ = std::move(ids);
  refresh();
}

void Palette::SetPlaces(std::vector<Place> places) {
  places_ = std::move(places);
  placeNames_.clear();
  for (const Place& p : places_) placeNames_.push_back(p.Name);
  refresh();
}

void Palette::SetWorld(model::SnapshotPtr world) {
  if (world == world_) return;
  world_ = std::move(world);
  // A newer world is searched again only once the index has published a
  // generation newer than the answer's (Poll): re-sending at every commit
  // would keep the search busy for as long as the world moves.
  if (open_ && !asked_.empty() && finder_ && !pending_ && finder_->Version() > answer_.Version) {
    finder_->Find(asked_);
    pending_ = true;
  }
}

void Palette::SetGroups(std::shared_ptr<const model::Groups> groups) {
  if (groups == groups_) return;
  groups_ = std::move(groups);
  rebuild();
}

void Palette::SetRouter(Router r) {
  router_ = std::move(r);
  refresh();
}

void Palette::SetAsk(bool canAsk) {
  canAsk_ = canAsk;
  refresh();
}

// Clearing sent_ makes Asked ignore the outcome of an ask from an earlier opening, until a new one
// is sent.
void Palette::OpenWith(std::string_view text) {
  open_ = true;
  sent_ = false;
  ed_.Set(text);
  view_.Note.clear();
  view_.Error = false;
  search();
}

void Palette::Close() {
  open_ = false;
  pending_ = false;
  ed_.Compose({}, 0);
}

void Palette::Asking() {
  sent_ = true;
  view_.Note = "Asking the model\xe2\x80\xa6 esc cancels";
  view_.Error = false;
}

void Palette::Asked(std::string_view err) {
  // An outcome counts only while the palette is open and its text unedited: edited() clears sent_,
  // so a late one neither closes the palette nor overwrites its note.
  if (!open_ || !sent_) return;
  sent_ = false;
  if (err.empty()) {
    Close();
    return;
  }
  view_.Note = err;
  view_.Error = true;
}

ui::Palette& Palette::View() {
  view_.Input = ed_.Text();
  view_.Cursor = ed_.Cursor();
  auto [from, to] = ed_.Selection();
  view_.SelFrom = from;
  view_.SelTo = to;
  auto [c, cc] = ed_.Composing();
  view_.Compose = c;
  view_.ComposeCursor = cc;
  return view_;
}

std::pair<Action, bool> Palette::Handle(const input::Event& ev, lineedit::Clipboard* clip) {
  if (!open_) return {Action{}, false};
  if (ev.Kind == input::Kind::KeyPress) {
    auto [used, a] = keyStep(ev);
    if (used) return {std::move(a), true};
  }
  if (!ed_.Handle(ev, clip)) return {Action{}, false};
  if (ed_.Text() != text_) {
    // text_ still holds the text before this event, so this catches a "/" typed into an empty line
    // and loads the current filter behind it: with kind:host set, the line becomes "/kind:host".
    if (text_.empty() && ed_.Text() == "/") {
      buf_ = "/";
      buf_ += filter_;
      ed_.Set(buf_);
    }
    edited();
  }
  return {Action{}, true};
}

void Palette::edited() {
  view_.Note.clear();
  view_.Error = false;
  sent_ = false;
  search();
}

std::pair<bool, Action> Palette::keyStep(const input::Event& ev) {
  using namespace input;
  if (ev.Key == KeyEsc) {
    Close();
    return {true, {}};
  }
  if (ev.Key == KeyUp || (ev.Key == 'p' && ev.Mods == ModCtrl)) {
    move(-1);
    return {true, {}};
  }
  if (ev.Key == KeyDown || (ev.Key == 'n' && ev.Mods == ModCtrl)) {
    move(+1);
    return {true, {}};
  }
  if (ev.Key == KeyTab && ev.Mods == 0) {
    complete();
    return {true, {}};
  }
  if (ev.Key == KeyEnter) return {true, run((ev.Mods & ModShift) != 0)};
  return {false, {}};
}

// Steps over headings and stops at the ends without wrapping; when only headings lie ahead, the
// selection stays. The row is remembered by kind and identity, since its number can shift when
// rows are rebuilt.
void Palette::move(int delta) {
  const int64_t n = static_cast<int64_t>(items_.size());
  for (int64_t i = view_.Selected + delta; i >= 0 && i < n; i += delta) {
    if (items_[static_cast<size_t>(i)].kind == KindHeading) continue;
    view_.Selected = i;
    moved_ = true;
    movedTo_.kind = items_[static_cast<size_t>(i)].kind;
    std::string_view id = identity(static_cast<size_t>(i), buf2_);
    movedTo_.id.assign(id);
    break;
  }
  scroll();
}

model::EntityRef Palette::face(const model::EntityRef& ref) const {
  return groups_ ? groups_->FaceOf(ref) : ref;
}

Action Palette::run(bool add) {
  if (args_.cmd >= 0) return callRun();
  if (startsWith(text_, '/')) return filterRun();
  if (view_.Selected < 0) return {};
  const size_t sel = static_cast<size_t>(view_.Selected);
  // A copy, since complete() below searches again and can rebuild items_.
  const item it = items_[sel];
  switch (it.kind) {
    case KindEntity: {
      model::EntityRef ref = face(answer_.Results[static_cast<size_t>(it.index)].Ref);
      // The answer may be older than the world, so the entity can be gone by now; then a note says
      // so and the palette stays open. It also stays open when adding, for further picks.
      if (world_ && world_->Entity(ref)) {
        if (!add) Close();
        Action a;
        a.Kind = KindEntity;
        a.Ref = std::move(ref);
        a.Add = add;
        return a;
      }
      view_.Note = view_.Rows[sel].Text + " is no longer in the world";
      return {};
    }
    case KindCommand: {
      const Command& c = cmds_[static_cast<size_t>(it.index)];
      // With a required parameter Enter does not run the command but completes it to its ID and a
      // space, ready for the arguments.
      bool required = std::any_of(c.Params.begin(), c.Params.end(), [](const auto& p) { return p.Required; });
      if (required) {
        complete();
        return {};
      }
      Close();
      Action a;
      a.Kind = KindCommand;
      a.Command = c.ID;
      return a;
    }
    case KindPlace: {
      Close();
      Action a;
      a.Kind = KindPlace;
      a.Place = it.index;
      return a;
    }
    case KindRouted: {
      Close();
      Action a;
      a.Kind = KindCommand;
      a.Command = local_.Command;
      a.Args = local_.Args;
      return a;
    }
    case KindAsk:
      return askRun();
    default:
      return {};
  }
}

// Leaves the palette open. Asking() then sets sent_, which blocks a second ask, and Asked() closes
// the palette or shows the error.
Action Palette::askRun() {
  if (!canAsk_ || sent_) return {};
  Action a;
  a.Kind = KindAsk;
  a.Ask = modeOf(text_).query;
  return a;
}

void Palette::complete() {
  if (view_.Selected < 0) return;
  const size_t sel = static_cast<size_t>(view_.Selected);
  const item it = items_[sel];
  switch (it.kind) {
    case KindEntity:
      buf_ = view_.Rows[sel].Text;
      break;
    case KindCommand: {
      const Command& c = cmds_[static_cast<size_t>(it.index)];
      buf_ = ">" + c.ID;
      // The space ends the ID for recomputeArgs, so completion can go on with the parameters.
      if (!c.Params.empty()) buf_ += ' ';
      break;
    }
    case KindPlace:
      buf_ = "@" + places_[static_cast<size_t>(it.index)].Name;
      break;
    case KindValue:
      valueSuggestion();
      return;
    default:
      buf_ = ed_.Text();
      break;
  }
  ed_.Set(buf_);
  view_.Note.clear();
  view_.Error = false;
  search();
}

// Only the free mode with a non-empty query goes to the Finder. The query is compared trimmed, so
// adding a trailing space sends nothing new.
void Palette::search() {
  text_ = ed_.Text();
  mode m = modeOf(text_);
  if (!m.free() || m.query.empty()) {
    asked_.clear();
    pending_ = false;
    answer_.Results.clear();
  } else if (m.query != asked_) {
    asked_.assign(m.query);
    if (finder_) {
      finder_->Find(asked_);
      pending_ = true;
    }
  }
  moved_ = false;
  refresh();
}

bool Palette::Poll() {
  if (!open_ || !finder_) return false;
  if (!finder_->Found(answer_)) {
    // The index may have published a newer generation since the answer was
    // taken: then the same query is asked again.
    if (!pending_ && !asked_.empty() && finder_->Version() > answer_.Version) {
      finder_->Find(asked_);
      pending_ = true;
    }
    return false;
  }
  if (answer_.Query != asked_) {
    answer_.Results.clear();
    return false;
  }
  // The index moved on after this answer's generation: its rows are shown now and the same query
  // is sent again, with pending_ left as it is until an answer is as new as the index.
  if (finder_->Version() > answer_.Version) {
    finder_->Find(asked_);
  } else {
    pending_ = false;
  }
  rebuild();
  return true;
}

}  // namespace vantrel::palette
