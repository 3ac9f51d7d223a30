// The index check task, taking its results on the main thread, revoking
// and letting go of running external modules, and an index added by hand.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/format.h"
#include "base/path.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"
#include "internal/packages/packages.h"
#include "internal/packages/remote/external.h"

namespace vantrel::packages {

const base::Error errCantRead = base::New("can't read it");

namespace {

constexpr size_t kListLimit = revocation::kMaxIndex + 1;

base::Duration uniform(base::Duration upTo) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, upTo.Nanoseconds() - 1);
  return base::Duration(d(gen));
}

std::string joined(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += (out.empty() ? "" : "; ") + m;
  return out;
}

}  // namespace

base::Duration randomPause(bool first, base::Duration interval) {
  if (first) return 60 * base::Second + uniform(540 * base::Second);
  return interval + uniform(900 * base::Second);
}

std::unique_ptr<revocation::Fetcher> fetchIndex(const std::string& url) {
  auto h = std::make_unique<revocation::HTTP>();
  h->URL = url;
  return h;
}

std::shared_ptr<revocation::Store> openRevocations(std::shared_ptr<const signing::Verifier> v,
                                                   std::shared_ptr<kernel::Logger> log, std::string dir) {
  if (dir.empty()) {
    auto paths = kernel::hostPaths();
    if (!paths) {
      if (log) log->Warn("revocation lists are not kept", {{"err", paths.error()}});
      return nullptr;
    }
    dir = paths->RevocationsDir;
  }
  auto say = [log](std::string_view line) {
    if (log) log->Warn(line);
  };
  return revocation::Store::Open(dir, revocation::Builtin(), v ? *v : signing::Verifier{}, say);
}

void runChecks(const base::Context& ctx, std::shared_ptr<revocation::Store> store,
               std::shared_ptr<revocation::Fetcher> f, std::shared_ptr<base::Chan<fetchResult>> results,
               checkSettings s, pauseFunc pause) {
  base::Duration wait = pause(true, s.revocations.Interval);
  for (;;) {
    if (base::SleepFor(ctx, std::chrono::nanoseconds(wait.Nanoseconds()))) return;
    revocation::Store::Fetched got = store->Fetch(ctx, *f, s.revocations.Check);
    if (ctx.Done()) return;
    if (results->Send(ctx, fetchResult{got.Index, got.Held, got.Err})) return;
    wait = pause(false, s.revocations.Interval);
  }
}

modules::modules(shell& sh, std::shared_ptr<held> h, std::shared_ptr<kernel::Logger> log, clockFunc now)
    : sh_(sh), h_(std::move(h)), log_(std::move(log)), now_(std::move(now)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  modulesDir = []() -> base::Result<std::string> {
    auto p = kernel::hostPaths();
    if (!p) return base::Fail(p.error());
    return p->ModulesDir;
  };
  downloadsDir = []() -> base::Result<std::string> {
    auto p = kernel::hostPaths();
    if (!p) return base::Fail(p.error());
    return p->DownloadsDir;
  };
  got = [this](const installResult& r) { return gotNote(r); };
  updated = [this](const installResult& r) { return updatedNote(r); };
}

modules::~modules() {
  stopChecks();
  cancel_();
  joinInstalls();
  joinDownloads();
}

void modules::useChecks(const kernel::Config& cfg) {
  indexURL = cfg.Revocations.URL;
  if (!h_->revs || !checks.fetcher) return;
  checkSettings want{cfg.Revocations, cfg.Updates};
  if (checks.stop && checks.running == want) return;
  stopChecks();
  if (!want.revocations.Check && !want.updates.Check) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  checks.results = std::make_shared<base::Chan<fetchResult>>(1);
  checks.running = want;
  checks.stop = cancel;
  std::shared_ptr<revocation::Fetcher> f = checks.fetcher(want.revocations.URL);
  checks.task = std::thread(runChecks, ctx, h_->revs, std::move(f), checks.results, want, checks.pause);
}

void modules::stopChecks() {
  if (!checks.stop) return;
  checks.stop();
  if (checks.task.joinable()) checks.task.join();
  checks.stop = nullptr;
  checks.results.reset();
}

bool modules::pollChecks() {
  offerPending();
  if (!checks.results) return false;
  auto r = checks.results->TryRecv();
  if (!r) return false;
  return tookCheck(*r);
}

bool modules::tookCheck(const fetchResult& r) {
  if (r.err || !r.idx) {
    if (log_) log_->Info("revocation check failed: " + revocation::CheckFailure(r.err));
    return false;
  }
  std::vector<std::string> msgs;
  if (r.added) {
    sh_.staleSources(false);
    for (auto& m : recheckRevocations()) msgs.push_back(std::move(m));
  }
  if (checks.running.updates.Check) {
    std::string n = sh_.noticeUpdate(r.idx->Latest);
    if (!n.empty()) msgs.push_back(std::move(n));
  }
  if (checks.running.updates.Check && checks.running.updates.Download) {
    sh_.downloadNewer(r.idx->Latest);
    sh_.downloadNewerRelease();
  }
  if (!msgs.empty()) sh_.note(joined(msgs));
  return !msgs.empty() || r.added;
}

std::vector<std::string> modules::recheckRevocations() {
  std::vector<std::string> msgs;
  if (!h_->revs) return msgs;
  auto list = sh_.instances();
  if (!list) return msgs;
  for (const modhost::Instance& inst : *list) {
    auto* ext = dynamic_cast<remote::Module*>(inst.Module.get());
    if (!ext) continue;
    std::optional<revocation::Entry> now = ext->Revoked();
    auto had = h_->refused.Get(inst.Name.str());
    bool already = had && revokedState(had->State);
    if (now && !already)
      msgs.push_back(revoke(inst.Name, *now));
    else if (!now && already)
      msgs.push_back(lift(inst.Name));
  }
  return msgs;
}

std::string modules::revoke(const model::ModuleID& name, const revocation::Entry& e) {
  std::string state = "revoked (" + e.Reason + ")";
  h_->refused.set(name.str(), e.Text, state);
  if (sh_.running(name)) {
    int64_t seq = h_->revs ? h_->revs->Held()->Sequence : 0;
    if (log_) log_->Warn(base::Sprintf("stopped %s: %s by list %d", name.str(), state, seq));
    queueChange(sourceRequest{name.str(), false, std::nullopt});
  }
  sh_.staleSources(true);
  return name.str() + " is " + state + ": " + e.Text;
}

std::string modules::lift(const model::ModuleID& name) {
  h_->refused.set(name.str(), "", "");
  auto inst = sh_.instance(name.str());
  if (inst && !sh_.turnedOff(name.str())) queueChange(sourceRequest{name.str(), false, *inst});
  sh_.staleSources(true);
  return name.str() + " is no longer revoked";
}

void modules::queueChange(sourceRequest c) {
  // One waiting change per instance: a later one takes the earlier's place.
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->name == c.name) {
      pending_.erase(it);
      break;
    }
  if (pending_.empty() && sh_.request(c)) return;
  pending_.push_back(std::move(c));
  sh_.note("too many changes to sources at once; try again");
}

void modules::offerPending() {
  while (!pending_.empty()) {
    if (!sh_.request(pending_.front())) return;
    pending_.pop_front();
  }
}

base::Result<std::string> readList(const std::string& path) {
  std::string p = base::ExpandHome(path);
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return base::Fail(errCantRead);
  std::string out;
  char buf[65536];
  bool bad = false;
  while (out.size() < kListLimit) {
    size_t want = std::min(sizeof buf, kListLimit - out.size());
    size_t n = std::fread(buf, 1, want, f);
    out.append(buf, n);
    if (n < want) {
      bad = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  if (bad) return base::Fail(errCantRead);
  return out;
}

std::string listRefusal(const base::Error& err) {
  if (base::Is(err, errCantRead)) return errCantRead.Text();
  return revocation::Refusal(err);
}

void modules::addRevocations(const std::string& path) {
  if (!h_->revs) return;
  auto bytes = readList(path);
  base::Result<bool> added = bytes ? h_->revs->Add(*bytes) : base::Result<bool>(base::Fail(bytes.error()));
  if (!added) {
    sh_.note("revocation list refused: " + listRefusal(added.error()));
    return;
  }
  int64_t seq = h_->revs->Held()->Sequence;
  std::vector<std::string> msgs{*added ? base::Sprintf("revocation list %d added", seq)
                                       : base::Sprintf("revocation list %d is held already", seq)};
  for (auto& m : recheckRevocations()) msgs.push_back(std::move(m));
  sh_.note(joined(msgs));
}

std::string modules::staleList() const {
  if (!h_->revs) return {};
  auto idx = h_->revs->Held();
  if (!idx || idx->Published == revocation::Date{}) return {};
  auto age = now_() - std::chrono::system_clock::time_point(idx->Published);
  int64_t days = std::chrono::duration_cast<std::chrono::seconds>(age).count() / 86400;
  if (days > 30) return base::Sprintf("revocation list is %d days old", days);
  return {};
}

}  // namespace vantrel::packages
