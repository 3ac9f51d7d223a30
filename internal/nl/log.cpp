// The request log, its decorator of providers, and the one-line clipping.
#include "internal/nl/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/jsontext.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "internal/nl/json_text.h"

namespace vantrel::nl {

namespace {

using clock = std::chrono::system_clock;

// Reads errno, so it has to be called before anything else can change it; tail therefore builds
// its error first and closes the file afterwards.
base::Error sysErr(const char* op, const std::string& path) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// Empty text stays empty, so that the writer still omits the member. Valid JSON is returned as it
// was, the compacted probe being thrown away. Anything else is quoted: the text a b becomes "a b".
std::string validJSON(const std::string& raw) {
  if (raw.empty()) return raw;
  std::string probe;
  if (AppendRawJSON(probe, raw, false)) return raw;
  std::string out;
  base::AppendJSONString(out, raw);
  return out;
}

void appendCommas(std::string& out, int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  if (n < 0) out += '-';
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is with 6 and with 3 left, giving 1,234,567; the test on i keeps 123 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

// The folder made 0700 when missing and narrowed when wider.
base::Error privateFolder(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no folder part, so there is nothing to make or narrow.
  if (dir.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::path made;
    // Creates the path one level at a time: for /a/b it tries /, /a and /a/b. EEXIST is accepted
    // because the upper levels are often there already, or another process may have just made
    // them.
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", made.string());
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return sysErr("stat", dir.string());
  // Only the innermost folder is narrowed, and only by taking away group and other rights: 0755
  // becomes 0700, while 0500 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return sysErr("chmod", dir.string());
  return {};
}

// Returns the entries in file order, oldest first. A missing file gives an empty list and no
// error, as nothing may have been logged or rolled yet; other failures are reported through err.
std::vector<LogEntry> tail(const std::string& path, base::Error& err) {
  std::vector<LogEntry> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) err = sysErr("open", path);
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err = sysErr("stat", path);
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("read %s: not a file", path);
    ::close(fd);
    return out;
  }
  int64_t size = st.st_size;
  int64_t from = std::max<int64_t>(0, size - kLogTail);
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  // pread may return less than asked, so it is repeated until the buffer is full. Reaching the end
  // early means the file shrank after fstat, and the buffer is then cut to what was read.
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysErr("read", path);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  std::string_view rest(buf);
  // Starting inside the file usually lands in the middle of a line, so everything up to the first
  // line feed is dropped. With no line feed in the whole tail, nothing is left to parse.
  if (from > 0) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // A line that does not parse is skipped, so one cut off by a crash does not hide the others.
    if (auto e = ParseLogEntry(line)) out.push_back(std::move(*e));
  }
  return out;
}

class logged : public Provider {
 public:
  logged(std::shared_ptr<Provider> p, std::shared_ptr<Log> log, std::string provider, std::string model)
      : p_(std::move(p)), log_(std::move(log)), provider_(std::move(provider)), model_(std::move(model)) {}

  nl::Caps Caps() const override { return p_->Caps(); }

  Events Chat(const base::Context& ctx, const Request& req) override {
    // Built before the provider is called, so At is the time the request started. The provider
    // gets req itself; only the logged copy has its raw values replaced.
    LogEntry e{clock::now(), provider_, model_, Loggable(req), {}, {}};
    Events inner = p_->Chat(ctx, req);
    auto q = std::make_shared<base::Chan<Event>>(0);
    std::jthread task([q, ctx, log = log_, e = std::move(e), inner = std::move(inner)]() mutable {
      bool reading = true;
      while (std::optional<Event> ev = inner.Next()) {
        // Both members are copied out before the event is moved into the queue. A later usage
        // event replaces an earlier one, and an error event without an error is logged as the word
        // error.
        if (ev->Kind == EventKind::Usage) e.Usage = ev->Usage;
        if (ev->Kind == EventKind::Error) e.Err = ev->Err ? ev->Err.Text() : "error";
        // Sends under Background, not ctx, so that the end of the request does not itself stop the
        // remaining events from being forwarded. A failed send ends the reading.
        if (!q->Send(base::Background(), std::move(*ev)).ok()) {
          reading = false;
          break;
        }
      }
      // A reader that stopped early left on the request's own end, if any.
      if (!reading && e.Err.empty())
        if (base::Error err = ctx.Err()) e.Err = err.Text();
      // Lets go of the provider's stream before the log is written.
      inner = Events();
      if (log)
        if (base::Error err = log->Append(e); err && log->Warn) log->Warn(err);
      // Closing comes last, so a reader that has seen the end of the answer can already find its
      // line in the log.
      q->Close();
    });
    return Events(std::move(q), std::move(task));
  }

 private:
  std::shared_ptr<Provider> p_;
  std::shared_ptr<Log> log_;
  std::string provider_, model_;
};

}  // namespace

// Works on a copy, leaving the caller's request alone. Tool schemas are not replaced, so an
// invalid one still makes ToJSON fail.
Request Loggable(const Request& req) {
  Request out = req;
  for (Message& m : out.Messages) {
    m.Replay = validJSON(m.Replay);
    for (ToolCall& c : m.Calls) c.Args = validJSON(c.Args);
  }
  return out;
}

base::Result<std::string> ToJSON(const LogEntry& e) {
  std::string out = "{\"at\":";
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.At.time_since_epoch()).count();
  out += '"';
  base::AppendRFC3339(out, ns, base::TimeFraction::Nano, base::TimeZone::Local);
  out += "\",\"provider\":";
  base::AppendJSONString(out, e.Provider);
  out += ",\"model\":";
  base::AppendJSONString(out, e.Model);
  out += ",\"request\":";
  if (base::Error err = AppendJSON(out, e.Request)) return base::Fail(err);
  out += ",\"usage\":";
  AppendJSON(out, e.Usage);
  if (!e.Err.empty()) {
    out += ",\"error\":";
    base::AppendJSONString(out, e.Err);
  }
  out += '}';
  return out;
}

// Only at must be readable; a missing or non-text provider, model or error reads as empty. The
// request and usage are dumped back to text so that ParseRequest and ParseUsage apply their own
// rules, and a failure there rejects the line.
base::Result<LogEntry> ParseLogEntry(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::New("not a log line"));
  LogEntry e;
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto at = base::ParseRFC3339(text("at"));
  if (!at) return base::Fail(at.error());
  e.At = clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(*at)));
  e.Provider = text("provider");
  e.Model = text("model");
  e.Err = text("error");
  if (auto it = j.find("request"); it != j.end()) {
    auto r = ParseRequest(it->dump());
    if (!r) return base::Fail(r.error());
    e.Request = std::move(*r);
  }
  if (auto it = j.find("usage"); it != j.end()) {
    auto u = ParseUsage(it->dump());
    if (!u) return base::Fail(u.error());
    e.Usage = *u;
  }
  return e;
}

base::Error AppendLine(const std::string& path, std::string_view line) {
  // Opened for reading too, because the last byte is checked below. The 0600 applies only to a
  // file created here, hence the fchmod after it.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysErr("open", path);
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = sysErr("chmod", path);
  std::string buf;
  struct stat st{};
  // If a crash left a partial line, the new one would be glued to it and both would be lost. The
  // added line feed leaves the partial one on its own, where tail skips it. If the size or last
  // byte cannot be read, the line is written without this step.
  if (!err && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
  }
  if (!err) {
    buf.append(line);
    // One write, so that lines never interleave and a crash cuts one at most.
    ssize_t n;
    do n = ::write(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) err = sysErr("write", path);
    else if (static_cast<size_t>(n) != buf.size()) err = base::Errorf("write %s: short write", path);
  }
  // A failing close is reported only when nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && !err) err = sysErr("close", path);
  return err;
}

// The line is built before the lock is taken, so that other threads wait only for the file work.
base::Error Log::Append(const LogEntry& e) {
  if (Path.empty()) return {};
  auto line = ToJSON(e);
  if (!line) return line.error();
  line->push_back('\n');
  std::lock_guard lock(mu_);
  if (base::Error err = privateFolder(Path)) return err;
  struct stat st{};
  if (::stat(Path.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysErr("stat", Path);
  } else if (st.st_size > 0) {
    int64_t limit = MaxBytes > 0 ? MaxBytes : kLogMax;
    // Rolls before writing: with a limit of 100, a file of 90 bytes and a line of 20 would reach
    // 110, so the file is renamed and AppendLine creates a new one. An empty file is not rolled,
    // so a single line over the limit is still written. The rename replaces an earlier rolled
    // file, which keeps at most two.
    if (st.st_size + static_cast<int64_t>(line->size()) > limit) {
      std::string rolled = Path + ".1";
      if (::rename(Path.c_str(), rolled.c_str()) != 0) return sysErr("rename", Path);
    }
  }
  return AppendLine(Path, *line);
}

base::Result<std::vector<LogEntry>> Log::Last(size_t n) {
  std::vector<LogEntry> out;
  if (Path.empty() || n == 0) return out;
  // Held over both reads, so that an Append on this Log cannot roll the file between them and make
  // entries show up twice or not at all.
  std::lock_guard lock(mu_);
  for (const std::string& p : {Path, Path + ".1"}) {
    base::Error err;
    std::vector<LogEntry> got = tail(p, err);
    if (err) return base::Fail(err);
    // tail gives the oldest first, so each file is walked backwards. Once n entries are found the
    // rolled file is not opened.
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      out.push_back(std::move(*it));
      if (out.size() >= n) return out;
    }
  }
  return out;
}

std::shared_ptr<Provider> Logged(std::shared_ptr<Provider> p, std::shared_ptr<Log> log, std::string provider,
                                 std::string model) {
  return std::make_shared<logged>(std::move(p), std::move(log), std::move(provider), std::move(model));
}

std::string logClipped(std::string_view text) {
  std::string words;
  words.reserve(text.size());
  // Marks a gap that is still owed. It is written only when another word follows, so leading and
  // trailing whitespace vanish and a run becomes one space.
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    if (r.size == 0) break;
    if (base::IsSpace(r.r)) {
      space = !words.empty();
    } else {
      if (space) words += ' ';
      space = false;
      words.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  std::string out;
  out.reserve(words.size());
  for (char c : words) {
    if (c == '`') {
      out += '\'';
      continue;
    }
    // Compares with the last byte written, so a run is split throughout: [[[ becomes [ [ [.
    if ((c == '[' || c == ']') && !out.empty() && out.back() == c) out += ' ';
    out += c;
  }
  constexpr size_t kHead = 300, kWhole = 600;
  if (out.size() <= kWhole) return out;
  // A UTF-8 continuation byte has the form 10xxxxxx; any other byte starts a character.
  auto starts = [&](size_t i) { return (static_cast<unsigned char>(out[i]) & 0xC0) != 0x80; };
  size_t head = kHead;
  while (head > 0 && !starts(head)) head--;
  // The head cut moves back and the tail cut forward, so no character is split and each part stays
  // within 300 bytes. For 2000 bytes of ASCII the cuts are at 300 and 1700, and the middle reads
  // 1,400 bytes.
  size_t from = out.size() - kHead;
  while (from < out.size() && !starts(from)) from++;
  std::string clipped = out.substr(0, head);
  clipped += " \xe2\x80\xa6 ";
  appendCommas(clipped, static_cast<int64_t>(from - head));
  clipped += " bytes \xe2\x80\xa6 ";
  clipped.append(out, from);
  return clipped;
}

}  // namespace vantrel::nl
