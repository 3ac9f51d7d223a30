#pragma once
// Named background services, started in registration order and stopped in
// reverse under one shared deadline. Register, Start and Stop are called by
// one thread; each service's work runs on threads it owns and joins in Stop.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::kernel {

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
  // Starts the work, which lives until ctx is cancelled or Stop is called.
  [[nodiscard]] virtual base::Error Start(const base::Context& ctx) = 0;
  // Stops it, giving up when ctx's deadline passes.
  [[nodiscard]] virtual base::Error Stop(const base::Context& ctx) = 0;
};

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle();

  void Register(std::initializer_list<std::shared_ptr<Service>> services);

  // Starts each service with a run context that cancelling ctx does not
  // end. A failure ("start %s: %w") stops those already started and returns
  // both errors joined; the lifecycle is then stopped. A Start while the
  // lifecycle runs (started and not stopped) is refused with an error and
  // changes nothing.
  [[nodiscard]] base::Error Start(const base::Context& ctx);
  // Stops every started service, the last first, whatever the others
  // returned or the deadline; failures ("stop %s: %w") are joined. Then the
  // run context is cancelled.
  [[nodiscard]] base::Error Stop(const base::Context& ctx);

  size_t Started() const { return started_; }

 private:
  std::vector<std::shared_ptr<Service>> services_;
  size_t started_ = 0;
  bool running_ = false;
  base::CancelFunc cancel_;
};

}  // namespace vantrel::kernel
