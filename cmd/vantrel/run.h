#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"

namespace vantrel::app {

// The process entry: signals become the cancellation of one context, then
// run decides the exit code.
int Main(int argc, char** argv);

int run(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace vantrel::app
