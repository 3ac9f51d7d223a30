/*
 * Lets control requests act on the application by forwarding each operation to the panes, the
 * command registry, the assistant or the narration panel. The main loop calls pollControl, which
 * builds the adapter once and hands it to the control side together with the waiting jobs. Calls
 * run directly on the main thread, except that a view request is split: view copies its inputs
 * into a hand-off there, and the hand-off's text builds the block later. Hand-offs are pooled and
 * shared by pointer, and the pointer's count tells whether one can be filled again.
 */
#include "internal/app/app/controlling.h"

#include <atomic>

#include "internal/app/app/app.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/view_block.h"
#include "internal/app/pane/pane.h"
#include "internal/control/acting/acting.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/scene.h"

namespace vantrel::app {

namespace {

// One view request's hand-off: the main thread fills in, the connection's
// task writes the block from it.
class viewHandoff final : public ops::viewWork {
 public:
  // Reads only what view() stored beforehand, so it needs nothing from the application while the
  // main thread goes on changing it.
  std::string text() override { return sceneOf(in, attrs).Block(budget); }

  viewInputs in;
  size_t budget = 0;

 private:
  attributeCache attrs;  // the connection's task's
};

class controlled final : public ops::App {
 public:
  explicit controlled(app& a) : a_(a) {}

  std::vector<ops::Window> windows() override {
    std::vector<ops::Window> out;
    out.reserve(a_.panes.size());
    for (const auto& p : a_.panes) {
      // The third value is 0 for a window that follows none; the last marks the one window that is
      // current.
      out.push_back({p->lensName(), std::string(p->focus.str()), p->follows ? a_.placeOf(p->follows) : 0,
                     p.get() == &a_.current()});
    }
    return out;
  }
  void within(int64_t n, const std::function<void()>& fn) override {
    // Windows count from 1, so window 2 is panes[1]. The number is not checked here: the caller
    // must pass 1 to the count of panes.
    pane* in = a_.panes[static_cast<size_t>(n - 1)].get();
    a_.within(in, fn);
    in->poked = true;
  }

  const command::Registry& commands() override { return a_.cmds; }
  base::Result<std::string> runTool(std::string_view id, const command::Args& args) override {
    return assist::runTool(*a_.nlHost, id, args);
  }
  std::string stepAction(std::string_view tool, const command::Args& args) override {
    return a_.nlHost->stepWords(nl::Step{std::string(tool), args});
  }
  std::shared_ptr<ops::viewWork> view(size_t budget) override {
    // The inputs and the budget are both overwritten, since a reused hand-off still holds those of
    // an earlier request.
    std::shared_ptr<viewHandoff> h = free();
    a_.takeView(h->in);
    h->budget = budget;
    return h;
  }
  base::Result<std::vector<nl::Tool>> tools() override {
    auto box = assist::toolbox(*a_.nlHost);
    if (!box) return base::Fail(box.error());
    return box->List();
  }

  bool answering() override { return a_.nl->running(); }
  base::Result<std::shared_ptr<nl::Run>> ask(std::string question) override {
    // The run is read only after ask has reported no error; a refused question returns the error
    // and no run.
    if (base::Error err = a_.nl->ask(std::move(question))) return base::Fail(err);
    return a_.nl->run;
  }

  void narrate(std::string_view heading) override { a_.narr->panel.Show(heading); }
  void narrateHere() override { a_.narr->showIn(); }
  bool narrationSteps(const std::vector<std::string>& labels) override { return a_.narr->panel.SetSteps(labels); }

  bool actionPanelOpen() override { return a_.acts && a_.acts->panel.Open(); }
  base::Result<std::string> proposeAs(const command::Args& args, std::string_view proposer) override {
    // Without the actions' own state the proposal goes through the hooks; with it, the answer
    // describes the request just made.
    if (!a_.acts) return a_.hooks->proposeAs(args, proposer);
    auto req = a_.acts->proposeAs(args, proposer);
    if (!req) return base::Fail(req.error());
    return a_.acts->actionWhat(*req);
  }

 private:
  // A kept hand-off that no reply holds any more, else a new one kept from
  // now on. Only this thread hands them out, so one held here alone stays
  // free; the fence orders the work's last writes before the reuse.
  std::shared_ptr<viewHandoff> free() {
    // If two hand-offs are still held elsewhere, both counts are above 1 and a third is made, so
    // the list grows only to the most held at once.
    for (const auto& h : kept_) {
      if (h.use_count() != 1) continue;
      std::atomic_thread_fence(std::memory_order_acquire);
      return h;
    }
    return kept_.emplace_back(std::make_shared<viewHandoff>());
  }

  app& a_;
  std::vector<std::shared_ptr<viewHandoff>> kept_;
};

}  // namespace

std::unique_ptr<ops::App> controlApp(app& a) { return std::make_unique<controlled>(a); }

bool app::pollControl() {
  if (!ctl) return false;
  // Built on the first poll and then kept, so that its hand-offs are reused by later polls.
  if (!ctlApp) ctlApp = controlApp(*this);
  return ops::pollControl(ctl.get(), *ctlApp);
}

}  // namespace vantrel::app
