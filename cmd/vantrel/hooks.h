#pragma once
// Entry points that later parts of the program fill: subcommands and the
// update undo. Until then each says plainly that this build lacks it.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"

namespace vantrel::app {

using Args = std::vector<std::string>;

int bookmarksCLI(const Args& args, std::FILE* out, std::FILE* err);
int controlCLI(const Args& args, std::FILE* out, std::FILE* err);
int devCLI(const Args& args, std::FILE* out, std::FILE* err);
// ctx ends on SIGINT and SIGTERM.
int mcpCLI(const base::Context& ctx, const Args& args, std::FILE* in, std::FILE* out, std::FILE* err);
int undoUpdateCLI(std::FILE* out, std::FILE* err);

}  // namespace vantrel::app
