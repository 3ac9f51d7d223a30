// A developer's tool: starts a module program over the module protocol,
// prints what it offers, what it streams and its health, and stops it.
//   modproto --for 2s build/tools/test-module/test-module --entities 5
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "sdk/serve/process.h"

using namespace vantrel;

namespace {

// The sink is handed to Run on the second thread while main prints from the first. Each report is
// a single printf call, so its line is not mixed with a health line.
class PrintSink final : public module::Sink {
 public:
  base::Error Snapshot(const base::Context&, model::ChangeSet c) override { return print("snapshot", c); }
  base::Error Delta(const base::Context&, model::ChangeSet c) override { return print("delta", c); }

 private:
  base::Error print(const char* what, const model::ChangeSet& c) {
    std::printf("%s: %zu entities, %zu edges, %zu events, %zu removes\n", what, c.Upserts.size(), c.Edges.size(),
                c.Events.size(), c.Removes.size());
    // Into a pipe or a file stdout is fully buffered, so without the flush lines would wait for a
    // full buffer.
    std::fflush(stdout);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  base::Duration runFor = 2 * base::Second;
  int i = 1;
  // The flag is only known in first place: with `--for 2s prog a`, i moves from 1 to 3 and Argv
  // becomes {prog, a}.
  if (i + 1 < argc && std::string(argv[i]) == "--for") {
    auto d = base::ParseDuration(argv[i + 1]);
    if (!d) {
      std::fprintf(stderr, "modproto: %s\n", d.error().Text().c_str());
      return 2;
    }
    runFor = *d;
    i += 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: modproto [--for 2s] program [args...]\n");
    return 2;
  }
  serve::Launch l;
  // Later words go to the module untouched, even those that look like flags.
  for (; i < argc; i++) l.Argv.emplace_back(argv[i]);
  serve::Options opts;
  opts.Log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  opts.Stderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  module::Config cfg{model::ModuleID("modproto"), 1, {}};
  auto p = serve::ModuleProcess::Start(base::Background(), l, cfg, {}, opts);
  // A failed start gives status 1; status 2 is kept for a wrong command line.
  if (!p) {
    std::printf("%s\n", p.error().Text().c_str());
    return 1;
  }
  std::printf("metrics: %zu, actions: %zu\n", (*p)->Metrics().size(), (*p)->Actions().size());
  std::fflush(stdout);
  // One deadline serves both threads: Run receives a copy of this context and the health loop
  // below polls it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(runFor.Nanoseconds()));
  PrintSink sink;
  base::Error runErr;
  // Before C++20 a structured binding can't be captured by [&], hence the copy c. The rest is
  // captured by reference and must outlive the join.
  std::thread run([&, c = ctx] { runErr = (*p)->Run(c, sink); });
  while (!ctx.Done()) {
    data::Health h = (*p)->Health();
    std::printf("health: note=%s pace=%s err=%s\n", h.Note.c_str(), h.Pace.String().c_str(),
                h.Err ? h.Err.Text().c_str() : "none");
    std::fflush(stdout);
    (void)base::SleepFor(ctx, std::chrono::milliseconds(500));
  }
  // The clock covers Stop and the join, so the time printed runs until Run has returned.
  auto t0 = std::chrono::steady_clock::now();
  (*p)->Stop();
  // runErr is written by the other thread and may be read only after this join. A std::thread
  // destroyed while still joinable would end the process.
  run.join();
  cancel();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stopped in %lldms\n", static_cast<long long>(ms));
  if (runErr) {
    std::printf("run: %s\n", runErr.Text().c_str());
    return 1;
  }
  return 0;
}
