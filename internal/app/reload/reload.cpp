/*
 * Turns edits of the configuration file into parsed, ready-to-apply changes without blocking the
 * main thread. A watch task collects inotify events, waits for the file to go quiet, and passes
 * new content through a one-slot channel. The driver gives that content, or the bare path, to a
 * second task, which parses it, diffs it against a copy of the configuration in force and builds
 * the affected module instances. Applying the result is left to the caller, who must take it
 * before the next reload can start. The remaining functions turn errors and diffs into short
 * texts.
 */
#include "internal/app/reload/reload.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/syserr.h"
#include "internal/kernel/log.h"
#include "sdk/module/registry.h"

namespace vantrel::app {

// The array's 32 bytes are exactly the length SHA-256 writes, so a different hash would need a
// different array size.
digest sha256(std::string_view bytes) {
  digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// ---- the watch ----

namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The kernel sends IN_IGNORED unasked when a watch is dropped, so it appears here but not in the
// requested mask.
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

base::Error sysErr(const char* what, int errnum) { return base::Errorf("%s: %s", what, base::ErrnoText(errnum)); }

}  // namespace

configWatch::configWatch(kernel::Logger& log, std::function<void()> wake)
    : log_(log), saved_(1, wake), wake_(std::move(wake)) {}

configWatch::~configWatch() { close(); }

// Every early failure return destroys w, whose close() copes with a half-built watch: descriptors
// still at -1 are skipped and a task that never started is not joined.
base::Result<std::unique_ptr<configWatch>> configWatch::watchFile(const std::string& path, kernel::Logger& log,
                                                                  std::string_view seen, std::function<void()> wake) {
  std::unique_ptr<configWatch> w(new configWatch(log, std::move(wake)));
  w->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return base::Fail(sysErr("inotify", errno));
  w->stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_ < 0) return base::Fail(sysErr("eventfd", errno));
  w->names_.push_back(base::CleanPath(path));
  // realpath returns null when the file does not exist; then just the configured path's folder is
  // watched. Links are resolved once, here, not again while the watch runs.
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string r = base::CleanPath(real);
    std::free(real);
    if (r != w->names_.front()) w->names_.push_back(r);
  }
  for (const std::string& name : w->names_) {
    std::string folder = base::DirPath(name);
    int wd = inotify_add_watch(w->fd_, folder.c_str(), kFolderEvents);
    if (wd < 0) return base::Fail(base::Errorf("watch %s: %s", folder, base::ErrnoText(errno)));
    // When both names lie in one folder, inotify returns the same descriptor twice and emplace
    // keeps the first entry.
    w->folders_.emplace(wd, folder);
  }
  w->seen_ = sha256(seen);
  // Started last, because the task reads names_ and folders_ without a lock; they must not change
  // from here on. The raw pointer stays valid since close() joins the task before the object goes.
  w->task_ = std::jthread([p = w.get()] { p->run(); });
  return w;
}

// The task blocks in poll and takes no stop token, so the eventfd write is what ends it. The
// descriptors are closed after the join, as the task still polls them until then. Setting them to
// -1 makes a second call do nothing.
void configWatch::close() {
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
  }
  if (task_.joinable()) task_.join();
  for (int* fd : {&fd_, &stop_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void configWatch::remember(std::string_view content) {
  digest d = sha256(content);
  std::lock_guard g(mu_);
  seen_ = d;
}

// Each relevant event moves the deadline to 250 ms after itself, and the file is read once the
// deadline passes. Events at 0, 100 and 200 ms thus give one read at about 450 ms.
void configWatch::run() {
  using clock = std::chrono::steady_clock;
  clock::time_point due{};
  bool armed = false;
  for (;;) {
    int timeout = -1;
    if (armed) {
      // Rounded up, since rounding down would make poll return at once, over and over, during the
      // last millisecond. The lower clamp matters too: a negative timeout would make poll wait
      // without limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.Warn("config watch", {{"err", sysErr("poll", errno)}});
      break;
    }
    // Checked before the deadline, so closing during the quiet time drops the pending read.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) && !events(due, armed)) break;
    if (armed && clock::now() >= due) {
      armed = false;
      fire();
    }
  }
  // Reached on every way out of the loop. No wake runs here, so the owner learns of it by asking
  // ended().
  ended_.store(true);
}

// Takes every pending event; false when the task is to end.
bool configWatch::events(std::chrono::steady_clock::time_point& due, bool& armed) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN means the queue is drained.
      if (errno == EAGAIN) return true;
      log_.Warn("config watch", {{"err", sysErr("read inotify", errno)}});
      return false;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // On a queue overflow events were lost and the descriptor is -1, which matches no folder.
      // The file may have changed unnoticed, so this counts as an event of ours.
      bool ours = (ev->mask & IN_Q_OVERFLOW) != 0;
      auto folder = folders_.find(ev->wd);
      // Losing one folder ends the whole watch, even if the other is still there.
      if (folder != folders_.end() && (ev->mask & kFolderGone)) {
        log_.Warn("config watch",
                  {{"err", base::Errorf("%s was removed or moved; the config is no longer watched", folder->second)}});
        return false;
      }
      // Events about the folder itself carry no name and are passed over. The name is padded with
      // zero bytes up to len, so it is read as a C string.
      if (folder != folders_.end() && ev->len > 0) {
        std::string path = base::JoinPath({folder->second, std::string_view(ev->name)});
        ours = std::find(names_.begin(), names_.end(), path) != names_.end();
      }
      if (ours) {
        due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kQuiet.Nanoseconds());
        armed = true;
      }
    }
  }
}

// Failed and empty reads leave the digest alone, so they do not make unchanged content count as
// new afterwards.
void configWatch::fire() {
  reads_++;
  auto text = base::ReadRegularFile(names_.front(), kernel::kMaxConfigFile, base::Folder::ReadError);
  // An empty file (one being replaced) delivers nothing. A failed read is
  // handed on as such, so that the reload says why nothing was loaded.
  if (!text) {
    unreadable_.store(true);
    if (wake_) wake_();
    return;
  }
  if (text->empty()) return;
  digest d = sha256(*text);
  {
    // remember() sets the digest from the main thread, hence the lock. Comparing and storing under
    // one lock keeps an update from slipping in between.
    std::lock_guard g(mu_);
    if (d == seen_) return;
    seen_ = d;
  }
  (void)saved_.TryRecv();
  if (saved_.TrySend(std::move(*text))) delivered_++;
}

// ---- the reload task's work ----

base::Error reloadError(const base::Error& err) {
  const std::string text = err.Text();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c != '"' && c != '`') {
      out += c;
      i++;
      continue;
    }
    size_t j = i + 1;
    // A backslash inside double quotes skips the character after it, so an escaped quote does not
    // end the string; back quotes have no escapes. An unclosed quote drops the rest of the text.
    // For example, bad "x" here becomes bad here.
    if (c == '"') {
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    } else {
      while (j < text.size() && text[j] != '`') j++;
    }
    i = std::min(j + 1, text.size());
    if (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return base::New(modhost::Scrub(out));
}

base::Result<configChange> parseChange(const base::Context& ctx, const module::Registry& reg, std::string content,
                                       const kernel::Config& inForce) {
  auto cfg = kernel::ParseConfig(content);
  if (!cfg) return base::Fail(reloadError(cfg.error()));
  configChange c;
  c.diff = kernel::Diff(inForce, *cfg);
  std::vector<kernel::ModuleConfig> entries;
  for (const kernel::ModuleConfig& m : cfg->Modules) {
    auto in = [&m](const std::vector<std::string>& names) {
      // Binary search needs Added and Changed sorted by name; an unsorted list would silently
      // leave modules unbuilt.
      return std::binary_search(names.begin(), names.end(), m.Name);
    };
    if (in(c.diff.Added) || in(c.diff.Changed)) entries.push_back(m);
  }
  if (!entries.empty()) {
    modhost::Built b = modhost::Build(ctx, reg, entries);
    if (b.Err) return base::Fail(reloadError(b.Err));
    for (modhost::Instance& inst : b.Instances) {
      std::string name = inst.Name.str();
      c.built.emplace(std::move(name), std::move(inst));
    }
  }
  c.cfg = std::move(*cfg);
  c.text = std::move(content);
  return c;
}

// Unlike the watch, this passes an empty file on to the parser.
base::Result<configChange> readConfig(const base::Context& ctx, const module::Registry& reg, const std::string& path,
                                      const kernel::Config& inForce) {
  auto text = base::ReadRegularFile(path, kernel::kMaxConfigFile, base::Folder::ReadError);
  if (!text) return base::Fail(reloadError(text.error()));
  return parseChange(ctx, reg, std::move(*text), inForce);
}

// ---- notes ----

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Exact comparison: a change of Known or From alone makes a place count as moved.
bool samePlace(const model::Place& a, const model::Place& b) {
  return a.Lat == b.Lat && a.Lon == b.Lon && a.Known == b.Known && a.From == b.From;
}

}  // namespace

// Places are matched by name, so a renamed one counts as one added and one removed.
std::vector<std::string> placeNote(bool changed, const kernel::Places& old, const kernel::Places& next) {
  if (!changed) return {};
  int64_t added = 0, moved = 0, removed = 0;
  for (const auto& [name, p] : next.Names) {
    auto o = old.Names.find(name);
    if (o == old.Names.end())
      added++;
    else if (!samePlace(o->second, p))
      moved++;
  }
  for (const auto& [name, p] : old.Names)
    if (!next.Names.contains(name)) removed++;
  std::vector<std::string> parts;
  for (auto [n, what] : {std::pair{added, "added"}, std::pair{moved, "moved"}, std::pair{removed, "removed"}})
    if (n > 0) parts.push_back(base::Sprintf("%d %s %s", n, n == 1 ? "place" : "places", what));
  // The flag was set but no count rose, so the general text stands in.
  if (parts.empty()) parts.push_back("places changed");
  return parts;
}

std::string changeNote(const kernel::Places& old, const kernel::Places& next,
                       const std::function<bool(std::string_view)>& heldBack, const kernel::ConfigDiff& d) {
  std::vector<std::string> restarted, changed;
  // A changed module is noted as restarted unless heldBack says otherwise; without that function
  // all are.
  for (const std::string& name : d.Changed) (heldBack && heldBack(name) ? changed : restarted).push_back(name);
  std::vector<std::string> parts;
  auto names = [&parts](const std::vector<std::string>& list, const char* what) {
    if (!list.empty()) parts.push_back(joined(list, ", ") + " " + what);
  };
  names(d.Added, "added");
  names(d.Removed, "removed");
  names(restarted, "restarted");
  names(changed, "changed");
  for (std::string& p : placeNote(d.Places, old, next)) parts.push_back(std::move(p));
  const std::pair<bool, const char*> fixed[] = {
      {d.Theme, "theme changed"},
      {d.Keymap, "keys changed"},
      {d.Effects, "effects changed"},
      {d.Home, "home changed"},
      {d.Watch, "watch_config changed"},
      {d.Chrome, "lens bar changed"},
      {d.Topology, "topology changed"},
      {d.Geo, "geo changed"},
      {d.Checks, "revocation and update checks changed"},
  };
  for (auto [set, text] : fixed)
    if (set) parts.push_back(text);
  if (d.Later.size() == 1) parts.push_back(d.Later.front() + " waits for a restart");
  if (d.Later.size() > 1) parts.push_back(joined(d.Later, ", ") + " wait for a restart");
  if (parts.empty()) return "";
  return "config: " + joined(parts, "; ");
}

// ---- the driver ----

reloads::reloads(base::Context c, const module::Registry& r, std::string p, std::function<void()> w)
    : ctx(std::move(c)), reg(r), path(std::move(p)), wake(w), done_(1, std::move(w)) {}

// Waits for a running parse and build to finish, since the task uses ctx, reg, path and done_ of
// this object.
reloads::~reloads() {
  if (task_.joinable()) task_.join();
  if (watch) watch->close();
}

void reloads::start(std::optional<std::string> content, bool asked, const kernel::Config& inForce) {
  // The content of a queued request is not kept, just the flags, so several requests fold into
  // one. queuedAsked stays set once any of them was asked for.
  if (busy) {
    queued = true;
    if (asked) queuedAsked = true;
    return;
  }
  // Neither the task nor finished() clears busy; that falls to the code that takes the result.
  busy = true;
  // The previous task put its result and ended; its result was taken.
  if (task_.joinable()) task_.join();
  // inForce is copied into the task, so the main thread may replace its configuration meanwhile.
  task_ = std::jthread([this, content = std::move(content), asked, old = inForce]() mutable {
    auto r = content ? parseChange(ctx, reg, std::move(*content), old) : readConfig(ctx, reg, path, old);
    reloaded out;
    out.asked = asked;
    if (r)
      out.c = std::move(*r);
    else
      out.err = r.error();
    (void)done_.TrySend(std::move(out));
  });
}

}  // namespace vantrel::app
