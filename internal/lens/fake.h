#pragma once
// Recording test doubles of a lens and an overlay, for the stage's tests and
// the shell's: every call is counted and written to a shared log ("topology
// open", "detail close", …); Draw appends one text command whose run id
// FakeRunName turns back into the lens's name, so a display list's Dump
// shows which lens drew. What Settled, Handle, Hit, Update, Covers and
// Visible answer is set through the public fields.
//
// Threads: the main thread only, like real lenses.
#include <optional>
#include <string>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/lens/lens.h"

namespace vantrel::lens {

namespace detail {

// What both fakes share: the answers, the records and the log.
class fakeCore {
 public:
  fakeCore(std::string name, std::vector<std::string>* log);

  const std::string& Name() const { return name_; }
  draw::RunID Run() const { return run_; }

  // Answers.
  bool settled = true;
  bool handles = false;
  bool changed = false;
  std::optional<model::EntityRef> hit;
  // Records.
  int opens = 0, closes = 0, draws = 0, steps = 0, updates = 0, handled = 0, hits = 0;
  const View* openedWith = nullptr;
  draw::Point openedFrom;
  base::Duration stepped;

 protected:
  void note(const char* what);
  void draw(draw::List& list);

 private:
  std::string name_;
  std::vector<std::string>* log_;
  draw::RunID run_;
};

template <class Base>
class fakeOf : public Base, public fakeCore {
 public:
  // log may be null; it must outlive the fake.
  explicit fakeOf(std::string name, std::vector<std::string>* log = nullptr) : fakeCore(std::move(name), log) {}

  void Close() override {
    closes++;
    note("close");
  }
  void Draw(draw::List& list, const theme::Theme&, const Frame&) override {
    draws++;
    draw(list);
  }
  bool Handle(const input::Event&) override {
    handled++;
    return handles;
  }
  std::optional<model::EntityRef> Hit(draw::Point) override {
    hits++;
    return hit;
  }
  void Open(const View& v, draw::Point from) override {
    opens++;
    openedWith = &v;
    openedFrom = from;
    note("open");
  }
  bool Settled() override { return settled; }
  void Step(base::Duration dt, const theme::Theme&) override {
    steps++;
    stepped = stepped + dt;
  }
  bool Update(const View&) override {
    updates++;
    return changed;
  }
};

}  // namespace detail

// Breathes while breathing is set.
class FakeLens : public detail::fakeOf<Lens>, public Breather {
 public:
  using fakeOf::fakeOf;
  bool Breathing() override { return breathing; }
  float Pulse() override { return pulse; }

  bool breathing = false;
  float pulse = 1;
};

class FakeOverlay : public detail::fakeOf<Overlay> {
 public:
  using fakeOf::fakeOf;
  bool Covers() override { return covers; }
  bool Visible() override { return visible; }

  bool covers = false;
  bool visible = false;
};

// The name of the fake whose Draw appended this run id; "" for any other id.
std::string FakeRunName(draw::RunID id);

}  // namespace vantrel::lens
