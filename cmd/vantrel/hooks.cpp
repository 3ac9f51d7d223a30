/*
 * Carries out the subcommands, each returning the process's exit code. bookmarksCLI parses its own
 * arguments and turns the outcome into a code, while the others pass theirs on to the module that
 * does the work.
 */
#include "cmd/vantrel/hooks.h"

#include "base/flag.h"
#include "internal/app/app/share.h"
#include "internal/app/chrome/version.h"
#include "internal/control/control.h"
#include "internal/control/mcp/mcp.h"
#include "internal/packages/dev/dev.h"
#include "internal/update/updates.h"

namespace vantrel::app {

constexpr const char* kBookmarksUsage =
    "usage: vantrel bookmarks export <file> [name ...]\n"
    "       vantrel bookmarks import [--replace] <file>\n";

// Exit 0 with the summary, 1 with "bookmarks: " and the error, 2 for a
// usage error. The file is taken as given, from the current folder.
int bookmarksCLI(const Args& args, std::FILE* out, std::FILE* err) {
  auto usage = [err] {
    std::fputs(kBookmarksUsage, err);
    return 2;
  };
  // The empty test has to come first, since args[0] is read right after it and again below.
  if (args.empty() || (args[0] != "export" && args[0] != "import")) return usage();
  const std::string& sub = args[0];
  bool replace = false;
  base::FlagSet fs("bookmarks " + sub);
  fs.Bool("replace", &replace, "take the imported bookmark where a name is already used");
  fs.SetUsage([] { return std::string(kBookmarksUsage); });
  std::string said;
  if (fs.Parse(Args(args.begin() + 1, args.end()), said)) {
    std::fputs(said.c_str(), err);
    return 2;
  }
  const Args& rest = fs.Args();
  // Export takes names after the file, import takes the file alone. For "export f a b", rest[0] is
  // f and the names handed on are a and b; with no names the list is empty.
  if (rest.empty() || (sub == "import" && rest.size() > 1)) return usage();
  auto summary = shareOwn(sub, rest[0], Args(rest.begin() + 1, rest.end()), replace);
  if (!summary) {
    std::fprintf(err, "bookmarks: %s\n", summary.error().Text().c_str());
    return 1;
  }
  std::fprintf(out, "%s\n", summary->c_str());
  return 0;
}
int controlCLI(const Args& args, std::FILE* out, std::FILE* err) { return control::CLI(args, out, err); }
int devCLI(const Args& args, std::FILE* out, std::FILE* err) { return dev::devCLI(args, out, err); }
int mcpCLI(const base::Context& ctx, const Args& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  // The version is added here; the other arguments are the caller's own.
  return mcp::CLI(ctx, args, in, out, err, appVersion());
}
int undoUpdateCLI(std::FILE* out, std::FILE* err) { return updates::undoUpdateCLI(out, err); }

}  // namespace vantrel::app
