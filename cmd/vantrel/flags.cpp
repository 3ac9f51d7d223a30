/*
 * Turns the command line into an options value and answers the flags that print something and end
 * the process. A single table, define, ties each flag to an options field. parseFlags fills real
 * options through it, while usageText runs it over a throwaway value to list the same flags, so
 * the help and the parser cannot drift apart. A failure is written to err before it is returned,
 * and flagsExitCode then turns that error into the exit status.
 */
#include "cmd/vantrel/flags.h"

#include <cstring>

#include "base/flag.h"
#include "base/format.h"
#include "cmd/vantrel/hooks.h"
#include "internal/app/chrome/version.h"
#include "internal/kernel/paths.h"
#include "internal/notices/notices.h"
#include "internal/terms/terms.h"

namespace vantrel::app {

namespace {

constexpr const char* kTracker = "https://vantrel.app/issues";

void write(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

// The setter keeps the pointer and writes through it when the flag is parsed, so the Duration must
// outlive the parse. On either error the Duration keeps its former value.
base::FlagSet::Setter durationInto(base::Duration* d) {
  return [d](std::string_view v) -> base::Error {
    auto parsed = base::ParseDuration(v);
    if (!parsed) return base::New("parse error");
    // Zero passes here, but parseFlags compares with the same zero to see whether a duration was
    // given, so --mem with a zero --dump-world is still refused.
    if (*parsed < base::Duration()) return base::New("a duration may not be negative");
    *d = *parsed;
    return base::Error();
  };
}

// Binds the flags to addresses inside o, so o must stay in place until parsing is over.
void define(base::FlagSet& fs, options& o) {
  // The default path goes into the help text only. An empty configPath is how parseFlags knows
  // that --config was not given.
  fs.String("config", &o.configPath, "config file (default " + defaultConfigPath() + ")");
  fs.Bool("demo", &o.demo,
          "open the demo world, a made-up company of 400 hosts, keeping your own config and state untouched");
  fs.Bool("print-config", &o.printConfig, "print the config file and exit");
  fs.Bool("version", &o.version, "print the version and the date this release was built, and exit");
  fs.Bool("licenses", &o.licenses, "print the licenses of the third-party software built in, and exit");
  fs.Bool("license-terms", &o.terms, "print the Vantrel end-user license this release is under, and exit");
  fs.Bool("undo-update", &o.undoUpdate,
          "put back the release the last update replaced, without starting the app, and exit");
  fs.String("pprof", &o.pprof, "serve pprof on a loopback address, e.g. localhost:6060");
  fs.Value("bench-field", "duration", durationInto(&o.benchField),
           "fly around the empty Field without vsync for this long, print frame times, and exit");
  fs.Value("bench-topology", "duration", durationInto(&o.benchTopo),
           "lay out a 10k-entity demo estate instead of the configured modules, fly around it without vsync for "
           "this long, print frame times, and exit");
  fs.Bool("bench-windows", &o.benchWins,
          "with --bench-topology, then fly with a second window open: both moving, then one still");
  fs.Value("bench-lenses", "duration", durationInto(&o.benchLenses),
           "run the configured modules, focus the busiest entity, show each lens for this long without vsync "
           "while scrubbing time, print frame times per lens, and exit");
  fs.Bool("latency-test", &o.latencyTest, "draw raw-pointer and event-path crosshairs to judge input latency");
  fs.Value("dump-world", "duration", durationInto(&o.dumpWorld),
           "run the modules without a window for this long, print a summary of the world, and exit");
  fs.Bool("mem", &o.mem, "with --dump-world or --bench-lenses, also print the heap, resident memory and GC pauses");
  fs.Bool("bench-start", &o.benchStart,
          "start with the configured modules, print the time to the first frame and to the first frame showing "
          "their data, then open a second window and close both, and exit");
  fs.Bool("one-window", &o.oneWindow, "start with one window, not every window open at quit");
}

}  // namespace

// Without a known path the result is a phrase, not a path, so it is fit for showing to a person
// and not for opening.
std::string defaultConfigPath() {
  auto p = kernel::ConfigPath();
  return p ? *p : std::string("the platform's config directory");
}

std::string usageText() {
  // Only lends define some addresses to bind; nothing is parsed into it.
  options scratch;
  base::FlagSet fs("vantrel");
  define(fs, scratch);
  std::string u =
      "usage: vantrel [flags]\n"
      "       vantrel bookmarks export <file> [name ...]\n"
      "       vantrel bookmarks import [--replace] <file>\n"
      "       vantrel control '<request as one line of JSON>'\n"
      "       such as vantrel control '{\"op\":\"run\",\"command\":\"lens.show\",\"args\":{\"lens\":\"geo\"}}'\n"
      "       vantrel mcp\n"
      "       speaks MCP over stdin and stdout, for an AI agent to drive the running app\n"
      "flags:\n";
  u += fs.Defaults();
  u += base::Sprintf("\nreport a problem or ask for a feature at %s\n", kTracker);
  return u;
}

base::Result<options> parseFlags(const std::vector<std::string>& args, std::FILE* err) {
  options o;
  base::FlagSet fs("vantrel");
  define(fs, o);
  fs.SetUsage(usageText);
  std::string out;
  if (base::Error e = fs.Parse(args, out)) {
    write(err, out);
    return base::Fail(e);
  }
  // Words after the flags are no subcommand (those come first): they are
  // left alone, so "--demo bookmarks" opens the demo.
  base::Error refused;
  // The checks form one chain, so just the first clash is reported: --demo --config x --mem
  // complains about --demo and says nothing of --mem.
  if (o.demo && !o.configPath.empty()) {
    refused = base::New("--demo opens its own config; leave out --config");
  } else if (o.benchWins && o.benchTopo == base::Duration()) {
    refused = base::New("--bench-windows needs --bench-topology");
  } else if (o.mem && o.dumpWorld == base::Duration() && o.benchLenses == base::Duration()) {
    refused = base::New("--mem needs --dump-world or --bench-lenses");
  }
  // Parse leaves its message in out, but these refusals have no text there and are written here,
  // so the caller gets an error that has already been shown.
  if (refused) {
    write(err, refused.Text() + "\n");
    return base::Fail(refused);
  }
  return o;
}

// The clashes refused in parseFlags are plain errors and not ErrHelp, so they give 2, as a
// malformed flag does.
int flagsExitCode(const base::Error& err) { return base::Is(err, base::ErrHelp) ? 0 : 2; }

std::string versionLine() {
  std::string date = buildDate();
  // An empty build date ends the line with "a development build"; otherwise the date follows the
  // word "built".
  return base::Sprintf("vantrel %s, %s", appVersion(), date.empty() ? std::string("a development build") : "built " + date);
}

// The first match wins: --version --licenses prints the version alone. --print-config is not
// answered here and comes back with done false.
earlyExit exitEarly(std::FILE* out, std::FILE* err, const options& o) {
  if (o.version) {
    write(out, versionLine() + "\n");
    return {0, true};
  }
  if (o.licenses) {
    write(out, notices::Text());
    return {0, true};
  }
  if (o.terms) {
    write(out, terms::Text());
    return {0, true};
  }
  // The one branch whose exit code comes from the work itself and may differ from 0.
  if (o.undoUpdate) return {undoUpdateCLI(out, err), true};
  return {0, false};
}

}  // namespace vantrel::app
