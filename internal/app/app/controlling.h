#pragma once
// The application as the control operations reach it (ops::App): its
// windows, its command registry, the assistant's tools, view block and run,
// the narration panel and the actions' hooks. The jobs, the dispatch and
// the operations themselves live in internal/control/ops.
//
// Threads: the main thread only, like the application object.
#include <memory>

#include "internal/control/ops/ops.h"

namespace vantrel::app {

class app;

// The control operations' view of a; it lives as long as a.
std::unique_ptr<ops::App> controlApp(app& a);

}  // namespace vantrel::app
