/*
 * Runs a list of services as one unit. Start brings them up in order under a run context detached
 * from the caller's cancellation; Stop walks back over the first started_ of them and only then
 * cancels that context. A Start that fails partway goes through Stop itself.
 */
#include "internal/kernel/service.h"

#include "base/format.h"

namespace vantrel::kernel {

Lifecycle::~Lifecycle() {
  if (cancel_) cancel_();
}

void Lifecycle::Register(std::initializer_list<std::shared_ptr<Service>> services) {
  services_.insert(services_.end(), services.begin(), services.end());
}

base::Error Lifecycle::Start(const base::Context& ctx) {
  if (running_) return base::New("lifecycle already started");
  running_ = true;
  auto [run, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  if (cancel_) cancel_();
  cancel_ = std::move(cancel);
  for (const auto& svc : services_) {
    if (base::Error err = ctx.Err()) {
      // The cleanup gets a detached context, since ctx has already ended here.
      return base::JoinErrors(err, Stop(base::WithoutCancel(ctx)));
    }
    if (base::Error err = svc->Start(run)) {
      base::Error startErr = base::Errorf("start %s: %w", svc->Name(), err);
      return base::JoinErrors(startErr, Stop(base::WithoutCancel(ctx)));
    }
    // Counted only after success, so the Stop on failure skips the service that failed.
    started_++;
  }
  return {};
}

base::Error Lifecycle::Stop(const base::Context& ctx) {
  std::vector<base::Error> errs;
  while (started_ > 0) {
    const auto& svc = services_[started_ - 1];
    if (base::Error err = svc->Stop(ctx)) errs.push_back(base::Errorf("stop %s: %w", svc->Name(), err));
    started_--;
  }
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  running_ = false;
  return base::Join(errs);
}

}  // namespace vantrel::kernel
