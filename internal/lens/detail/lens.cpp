// The lens record: opening and closing, rebuilding from snapshots, series,
// the animation, picking and the order of drawing.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/detail/styles.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::detail {

namespace {

// What the panel and the centre show of a module's text.
constexpr size_t kTextCap = 512;

// The keys are copied and sorted, so the order shown doesn't depend on how Attrs iterates.
std::vector<std::string> sortedKeys(const model::Entity& e) {
  std::vector<std::string> keys;
  keys.reserve(e.Attrs.size());
  for (const auto& [k, v] : e.Attrs) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

float dist(draw::Point a, draw::Point b) { return std::hypot(a.X - b.X, a.Y - b.Y); }

}  // namespace

Lens::Lens(text::System* txt) : txt_(txt), st_(std::make_unique<styles>()) {}

Lens::~Lens() = default;

// Drops what belongs to one entity and must run whenever ref_ changes. Clearing known_ matters
// most: otherwise a new entity missing from the snapshot would be reported as gone instead of
// getting a placeholder.
void Lens::reset() {
  sparks_.clear();
  have_ = false;
  known_ = false;
  gone_.clear();
}

// The start point is replaced only when the lens is closed or closing; switching entity while open
// keeps the old one. target_ is raised before Update, which does nothing while the lens isn't
// visible.
void Lens::Open(model::SnapshotPtr snap, const model::EntityRef& ref, draw::Point from) {
  if (target_ == 0) from_ = from;
  model::EntityRef r = merge_.Absent() ? ref : merge_.Face(ref);
  if (!(r == ref_)) reset();
  ref_ = std::move(r);
  target_ = 1;
  // Forgetting the snapshot forces a rebuild, since Update returns early when handed the one it
  // already holds.
  world_ = nullptr;
  Update(std::move(snap));
}

// Only marks the content as stale; the rebuild happens at the next Update, even if that brings the
// same snapshot.
void Lens::SetMerge(const model::Groups& groups) {
  if (groups.Is(merge_)) return;
  merge_ = groups;
  world_ = nullptr;
}

void Lens::SetActions(std::function<std::vector<std::string>(const model::Entity&)> offered, std::string key) {
  offered_ = std::move(offered);
  actKey_ = std::move(key);
  world_ = nullptr;
}

// Three outcomes: a recorded entity is rebuilt in full, one seen before but now missing goes to
// leave, and one not yet seen gets a placeholder.
void Lens::Update(model::SnapshotPtr snap) {
  if (!snap || snap == world_ || !Visible()) return;
  world_ = std::move(snap);
  if (!merge_.Absent()) {
    const model::EntityRef& face = merge_.FaceOf(ref_);
    if (!(face == ref_)) {
      model::EntityRef f = face;
      // The face has moved, so series and flags gathered under the old reference no longer apply.
      reset();
      ref_ = std::move(f);
    }
  }
  members_.clear();
  merged_ = false;
  if (!merge_.Absent()) {
    // An entity merged with nothing is shown as itself, not as a group of none.
    const auto& m = merge_.Members(ref_);
    if (!m.empty()) {
      members_ = m;
      merged_ = true;
    }
  }
  if (model::EntityPtr e = world_->EntityRecord(ref_)) {
    held_ = std::move(e);
    entity_ = held_.get();
    known_ = true;
    gone_.clear();
  } else if (known_) {
    // Returning here keeps the groups, ring and attributes of the last sighting. held_ still owns
    // the record that entity_ points to.
    leave();
    return;
  } else {
    placeholder_ = model::Entity{};
    placeholder_.Ref = ref_;
    placeholder_.Name = ref_.Native();
    placeholder_.Kind = ref_.Kind();
    held_ = nullptr;
    entity_ = &placeholder_;
  }
  // Kept apart from the entity's own status because a merged entity shows that of its worst
  // member.
  status_ = entity_->Status;
  if (!merge_.Absent())
    if (model::EntityPtr w = merge_.Worst(ref_)) status_ = w->Status;
  name_.clear();
  lens::AppendShort(name_, entity_->Name.empty() ? ref_.Native() : entity_->Name, kTextCap);
  buildActions();
  groups_ = GroupNeighbours(*world_, merge_, ref_);
  // The ring comes after GroupNeighbours so that it sees the new groups_.
  buildRing();
  buildEvents();
  attrs_ = sortedKeys(*entity_);
  buildSources();
  // Hit and ScreenOf answer nothing from here until the next layout.
  geom_.valid = false;
}

// The time is written on the first miss only, so later misses don't move it; Update clears the
// text once the entity is back.
void Lens::leave() {
  if (gone_.empty()) {
    gone_ = "gone since ";
    timeaxis::AppendClock(gone_, now_ ? now_() : model::TimePoint{}, loc_);
  }
  // events_ points at events of world_, which Update has just replaced, so the list is rebuilt for
  // a missing entity too.
  buildEvents();
  geom_.valid = false;
}

// Gives a line such as "Actions: restart, stop (a)", or nothing for a placeholder or when no
// action is offered.
void Lens::buildActions() {
  acts_.clear();
  if (!offered_ || !known_) return;
  for (const std::string& id : offered_(*entity_)) {
    acts_.append(acts_.empty() ? "Actions: " : ", ");
    acts_.append(id);
  }
  if (!acts_.empty() && !actKey_.empty()) acts_.append(" (").append(actKey_).append(")");
}

void Lens::buildEvents() {
  events_.clear();
  auto mine = [&](const model::EntityRef& r) {
    if (r == ref_) return true;
    return merged_ && std::find(members_.begin(), members_.end(), r) != members_.end();
  };
  world_->Events([&](const model::Event& ev) {
    if (!ev.Entity.empty() && mine(ev.Entity)) events_.push_back(&ev);
  });
  // Keeps the tail and then reverses it, so events arriving as e0 to e11 are listed from e11 down
  // to e4.
  if (events_.size() > 8) events_.erase(events_.begin(), events_.end() - 8);
  std::reverse(events_.begin(), events_.end());
  evTime_.resize(events_.size());
  evText_.resize(events_.size());
  for (size_t i = 0; i < events_.size(); i++) {
    evTime_[i].clear();
    timeaxis::AppendDayClock(evTime_[i], events_[i]->At, loc_);
    evText_[i].clear();
    lens::AppendShort(evText_[i], events_[i]->Message, kTextCap);
  }
}

void Lens::buildSources() {
  sources_.clear();
  if (!merged_) return;
  for (const model::EntityRef& m : members_)
    if (model::EntityPtr e = world_->EntityRecord(m)) {
      // The keys are read before the record is moved into sources_.
      std::vector<std::string> keys = sortedKeys(*e);
      sources_.push_back({std::move(e), std::move(keys)});
    }
}

void Lens::SetSeries(const model::EntityRef& ref, std::span<const std::shared_ptr<const data::Series>> series) {
  const model::EntityRef& r = merge_.Absent() ? ref : merge_.FaceOf(ref);
  if (!(r == ref_)) return;
  sparks_.clear();
  // Set even if no series has points, which tells "none" apart from still loading.
  have_ = true;
  for (const auto& s : series)
    if (s && !s->Points.empty()) sparks_.push_back(spark::Line::New(s));
  // Lines of one metric end up side by side, ordered by entity, when several members report it.
  std::sort(sparks_.begin(), sparks_.end(), [](const spark::Line& a, const spark::Line& b) {
    if (a.Ref.Metric != b.Ref.Metric) return a.Ref.Metric < b.Ref.Metric;
    return a.Ref.Entity.view() < b.Ref.Entity.view();
  });
  vals_.resize(sparks_.size());
}

// Runs the layout itself, so no earlier Draw is needed. A panel 360 wide with L at 16 leaves 328,
// or 656 pixels at scale 2.
int64_t Lens::SparkPixels(const draw::Rect& content, const theme::Spacing& spacing, float scale) {
  layout(spacing, content);
  return static_cast<int64_t>((geom_.panel.W - 2 * spacing.L) * scale);
}

void Lens::Step(base::Duration elapsed, const theme::Theme& th) {
  // Reduced motion jumps to the target, and so does a zero duration, which would otherwise be the
  // divisor below.
  if (reduce_ || th.Motion.Slow <= base::Duration()) {
    t_ = target_;
    return;
  }
  float d = static_cast<float>(elapsed.Nanoseconds()) / static_cast<float>(th.Motion.Slow.Nanoseconds());
  // Progress moves by the elapsed share of Slow and is clamped, so it lands exactly on the target,
  // which Hit relies on.
  if (target_ > t_) t_ = std::min(t_ + d, target_);
  else t_ = std::max(t_ - d, target_);
}

// The backdrop goes down first, over the full area, and the layout must precede the ring and the
// panel that use it.
void Lens::Draw(draw::List& list, const theme::Theme& th, const draw::Rect& full, const draw::Rect& content) {
  if (!Visible() || !entity_) return;
  th_ = &th;
  setStyles(th);
  float e = eased();
  list.FillRect(full, fade(colour(th.Colours.Background), e), 0);
  layout(th.Spacing, content);
  drawRing(list, th, e);
  drawPanel(list, th, e);
}

// Answers only when fully open and laid out. The centre is tried before the nodes, and both
// distances include their edge.
std::optional<model::EntityRef> Lens::Hit(draw::Point p) const {
  if (target_ != 1 || t_ < 1 || !geom_.valid) return std::nullopt;
  if (dist(p, geom_.centre) <= 28) return ref_;
  for (const node& n : nodes_)
    if (dist(p, n.at) <= 15) return n.ref;
  return std::nullopt;
}

// Unlike Hit this also works during the animation; valid geometry is enough.
std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) const {
  if (!geom_.valid) return std::nullopt;
  if (ref == ref_) return geom_.centre;
  for (const node& n : nodes_)
    if (n.ref == ref) return n.at;
  return std::nullopt;
}

void Pane::Open(const lens::View& v, draw::Point from) {
  // Merging is set first so that Open can turn the focus into its face.
  lens_.SetMerge(v.Merge);
  lens_.Open(v.World, v.Focus, from);
}

bool Pane::Update(const lens::View& v) {
  lens_.SetMerge(v.Merge);
  lens_.Update(v.World);
  return false;
}

void Pane::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  lens_.SetWindow(f.Window);
  lens_.Draw(list, th, f.Full, f.Content);
}

}  // namespace vantrel::detail
