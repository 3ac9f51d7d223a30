// The lens's life cycle and its camera: taking views, the moves (home, pan,
// zoom steps, flights to the focus or a place), the pointer on the map, the
// camera move that waits for the first layout, and stepping.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/input/input.h"
#include "internal/lens/geo/geo.h"
#include "internal/theme/theme.h"
#include "sdk/model/snapshot.h"

namespace vantrel::geolens {

namespace {

// Keeps the marks in step with two things that change independently, the data and the camera.
// Update() takes a view and calls build() only when the shown entities may differ. The camera
// moves act on cam_ alone, and Step() or follow() regroups once levelNow() no longer equals
// level_. Flights asked for before there is a layout wait in pending_, which holds one at a time,
// until firstLayout() turns the last into a jump.
constexpr double kHalfOctave = std::numbers::ln2 / 2;
// Flights land at least here: past the fan-out zoom.
const double kFlyZoom = std::log(Lens::kSpread) + std::numbers::ln2 / 4;

uint64_t mixBits(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Zeros of either sign compare equal, so they must also hash alike.
uint64_t bitsOf(double v) {
  v += 0.0;  // -0 becomes +0
  uint64_t b;
  static_assert(sizeof b == sizeof v);
  __builtin_memcpy(&b, &v, sizeof b);
  return b;
}

scene::CameraConfig cameraConfig(const theme::Motion* m) {
  return {.Stiffness = m && m->CameraSpring > 0 ? m->CameraSpring : 14,
          .MinLogZoom = std::log(20.0),
          .MaxLogZoom = std::log(200000.0)};
}

bool inside(const draw::Rect& r, float x, float y) { return x >= r.X && y >= r.Y && x < r.X + r.W && y < r.Y + r.H; }

}  // namespace

size_t xyHash::operator()(const geo::XY& p) const {
  return size_t(mixBits(bitsOf(p.X) * 31 + mixBits(bitsOf(p.Y))));
}

size_t keyHash::operator()(const ItemKey& k) const {
  return xyHash{}(k.at) ^ size_t(mixBits(k.refHash));
}

void keyTable::reset(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  slot_.assign(cap, -1);
  hash_.resize(cap);
  mask_ = cap - 1;
}

// Needs a reset() for at least as many marks as are added, or the probe could run out of empty
// slots. Of two equal keys, find() gives the one added first.
void keyTable::add(size_t h, int32_t mark) {
  size_t i = h & mask_;
  while (slot_[i] >= 0) i = (i + 1) & mask_;
  slot_[i] = mark;
  hash_[i] = h;
}

int32_t keyTable::find(size_t h, const ItemKey& k, const std::vector<Item>& items) const {
  if (slot_.empty()) return -1;
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    int32_t s = slot_[i];
    if (s < 0) return -1;
    if (hash_[i] == h && items[size_t(s)].key == k) return s;
  }
}

Lens::Lens(text::System* txt, const theme::Motion* motion)
    : txt_(txt), motion_(motion), cam_(scene::NewCamera(cameraConfig(motion))) {}

void Lens::SetReduceMotion(bool on) {
  reduce_ = on;
  cam_.SetReduceMotion(on);
}

void Lens::Open(const lens::View& v, draw::Point) {
  if (!open_) {
    open_ = true;
    // Without a previous world Update() cannot keep the old marks, so it rebuilds.
    world_ = nullptr;
    // The next grouping carries nothing over from before the close.
    marks_.items.clear();
    marks_.live = 0;
  }
  Update(v);
}

bool Lens::Update(const lens::View& v) {
  if (!open_ || !v.World) return false;
  bool changed = false;
  bool keep = world_ && v.Filter == filter_ && v.Merge.Same(groups_);
  if (keep && v.World != world_) {
    // A diff can vouch only for the step from the version just before it. Going from version 7 to
    // 9 rebuilds even if the last diff is empty, while a commit of edges alone keeps the marks.
    const model::Diff& d = v.World->Diff();
    keep = v.World->Version() == world_->Version() + 1 && d.Added.empty() && d.Changed.empty() && d.Removed.empty();
  }
  world_ = v.World;
  groups_ = v.Merge;
  if (!keep) {
    filter_ = v.Filter;
    build();
    changed = true;
  }
  // Comes after build(), because the flight looks the focus up in the fresh index_.
  if (v.Focus != focus_) {
    focus_ = v.Focus;
    flyToFocus();
    heat();
    changed = true;
  }
  if (v.Selected != selected_) {
    selected_.assign(v.Selected.begin(), v.Selected.end());
    heat();
    changed = true;
  }
  return changed;
}

const model::EntityRef& Lens::face(const model::EntityRef& ref) const { return groups_.FaceOf(ref); }

// A zoom of 1,000 works out at 19.93 and so is level 19.
int Lens::levelNow() const {
  // A hair of slack so that a zoom of exactly 2^(n/2) is level n.
  return int(std::floor(cam_.Place().LogZoom / kHalfOctave + 1e-9));
}

void Lens::follow() {
  if (world_ && levelNow() != level_) regroup();
}

void Lens::Step(base::Duration dt, const theme::Theme&) {
  cam_.Step(dt.Nanoseconds());
  // A step regroups or builds the lines of the last regroup, not both
  // (with no edges to draw there is nothing to leave).
  if (world_ && levelNow() != level_) {
    regroup(!lines_.ends.empty());
  } else if (lines_.stale) {
    lines_.stale = false;
    buildLines();
    heatLines();
    describe();
  }
  stepMarks(double(dt.Nanoseconds()) / 1e9);
  settle();
}

bool Lens::Settled() {
  // Lines left to the next step keep the lens stepping.
  if (!cam_.Settled() || marks_.moving || pending_ != none || lines_.stale) return false;
  return !world_ || levelNow() == level_;
}

scene::Place Lens::homePlace() const {
  const geo::Box& b = geo::Bounds;
  double bw = b.MaxX - b.MinX, bh = b.MaxY - b.MinY;
  // The tighter side decides, with 4% left over. The floor of 20 equals the camera's minimum zoom
  // and keeps the logarithm finite for an empty area.
  double z = std::max(0.96 * std::min(double(geom_.area.W) / bw, double(geom_.area.H) / bh), 20.0);
  return {{(b.MinX + b.MaxX) / 2, (b.MinY + b.MaxY) / 2}, std::log(z)};
}

double Lens::Magnification() const { return std::exp(cam_.Place().LogZoom - homePlace().LogZoom); }

// Compares with the target, not the present place, so a flight begun during another does not lose
// the deeper zoom already asked for.
void Lens::flyTo(scene::Vec p) { cam_.FlyTo({p, std::max(cam_.Target().LogZoom, kFlyZoom)}, 0); }

void Lens::flyToFocus() {
  if (focus_.empty()) return;
  auto it = index_.find(face(focus_));
  // Tested before the layout is, so a focus that is not on the map leaves an earlier pending move
  // in force.
  if (it == index_.end()) return;
  if (!geom_.valid) {
    pending_ = toFocus;
    return;
  }
  const geo::XY& at = ents_[size_t(it->second)].at;
  flyTo({at.X, at.Y});
}

void Lens::ShowPlace(const model::Place& p) {
  geo::XY at = geo::Project(p.Lat, p.Lon);
  aim_ = {at.X, at.Y};
  if (geom_.valid)
    flyTo(aim_);
  else
    pending_ = toAim;
}

void Lens::Home() {
  if (geom_.valid)
    cam_.FlyTo(homePlace(), 0);
  else
    pending_ = goHome;
}

void Lens::Pan(draw::Point d, bool far) {
  float step = far ? 384 : 96;
  cam_.Nudge({-d.X * step, -d.Y * step});
}

void Lens::ZoomStep(int n) {
  auto [w, h] = cam_.Viewport();
  // Half an octave is one level, so each step regroups once the camera arrives.
  cam_.ZoomAt({w / 2, h / 2}, n * kHalfOctave);
}

void Lens::firstLayout() {
  if (pending_ == none) return;
  uint8_t p = pending_;
  pending_ = none;
  // Home comes first in every case: it completes goHome, and it is the zoom that flyTo() then
  // compares with its own minimum. Jumping to the target afterwards cuts the flight short.
  cam_.JumpTo(homePlace());
  if (p == toAim) {
    flyTo(aim_);
    cam_.JumpTo(cam_.Target());
  } else if (p == toFocus && !focus_.empty()) {
    flyToFocus();
    cam_.JumpTo(cam_.Target());
  }
  follow();
}

bool Lens::Handle(const input::Event& ev) {
  const draw::Rect& a = geom_.area;
  bool in = geom_.valid && inside(a, ev.Pos.X, ev.Pos.Y);
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      // Only the press has to fall inside the area; a drag goes on, and ends, wherever the pointer
      // is.
      if (!dragging_) return false;
      cam_.Drag({ev.Delta.X, ev.Delta.Y});
      return true;
    case input::Kind::PointerDown:
      if ((ev.Button != 1 && ev.Button != 2) || !in) return false;
      dragging_ = true;
      return true;
    case input::Kind::PointerUp:
      if (!dragging_) return false;
      dragging_ = false;
      return true;
    case input::Kind::Wheel:
      if (!in) return false;
      cam_.ZoomAt({ev.Pos.X - a.X, ev.Pos.Y - a.Y}, ev.Delta.Y * (motion_ ? motion_->WheelZoom : 0));
      return true;
    case input::Kind::Pinch:
      // The logarithm below needs a positive scale.
      if (!in || ev.Scale <= 0) return false;
      cam_.ZoomAt({ev.Pos.X - a.X, ev.Pos.Y - a.Y}, (motion_ ? motion_->PinchZoom : 0) * std::log(ev.Scale));
      return true;
    default:
      return false;
  }
}

}  // namespace vantrel::geolens
