#include "cmd/vantrel/hooks.h"

namespace vantrel::app {

namespace {
int missing(std::FILE* err, const char* what) {
  std::fprintf(err, "vantrel: %s is not part of this build yet\n", what);
  return 1;
}
}  // namespace

int bookmarksCLI(const Args&, std::FILE*, std::FILE* err) { return missing(err, "bookmarks"); }
int controlCLI(const Args&, std::FILE*, std::FILE* err) { return missing(err, "control"); }
int devCLI(const Args&, std::FILE*, std::FILE* err) { return missing(err, "dev"); }
int mcpCLI(const Args&, std::FILE*, std::FILE*, std::FILE* err) { return missing(err, "mcp"); }
int undoUpdateCLI(std::FILE*, std::FILE* err) { return missing(err, "--undo-update"); }

}  // namespace vantrel::app
