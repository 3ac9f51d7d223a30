// The control subcommand: one request line out, one answer line back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/syserr.h"
#include "internal/control/control.h"
#include "internal/kernel/paths.h"

namespace vantrel::control {

// A const at namespace scope would be private to this source file; the extern declaration in
// control.h is what lets others link to it.
const char* const kUsage =
    "usage: vantrel control '<request as one line of JSON>'\n"
    "       such as vantrel control '{\"op\":\"run\",\"command\":\"lens.show\",\"args\":{\"lens\":\"geo\"}}'";

namespace {

// Counts the closing newline too: an answer is accepted only when its newline lies within the
// first 4 MiB.
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

using json = nlohmann::json;

// Folds A to Z only, so "OK" equals "ok" while bytes outside ASCII must match exactly. The equal
// lengths checked first keep b[i] in range.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads the top-level "ok" of an answer line: names matched without regard
// to case, the last repeat counting; anything but a boolean there, or a
// line that is not one object, is not ok.
struct okReader : nlohmann::json_sax<json> {
  // 0 outside the top value, 1 directly inside it, more in nested ones. Each start must be matched
  // by an end, or later keys are judged at the wrong level.
  int depth = 0;
  // True only between the top-level "ok" name and its value. Every value handler clears it, so it
  // cannot carry over to the next member.
  bool atOK = false;
  bool ok = false;
  bool bad = false;

  // The only place that can set ok to true. At depth 0 the whole line is a bare true or false,
  // which is no answer object.
  bool value(bool b) {
    if (depth == 1 && atOK) ok = b;
    else if (depth == 0) bad = true;
    atOK = false;
    return true;
  }
  // Resets ok as well as ignoring the value, since the last repeat counts: {"ok":true,"ok":1} ends
  // as not ok.
  bool other() {
    if (depth == 1 && atOK) ok = false;
    if (depth == 0) bad = true;
    atOK = false;
    return true;
  }
  bool null() override { return other(); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    // An object given as the value of "ok" is no boolean, so it undoes an earlier true. This must
    // be tested before depth goes up.
    if (depth == 1 && atOK) ok = false;
    atOK = false;
    depth++;
    return true;
  }
  bool key(string_t& k) override {
    // The depth test keeps {"result":{"ok":true}} from passing as success.
    atOK = depth == 1 && sameKey(k, "ok");
    return true;
  }
  bool end_object() override {
    depth--;
    return true;
  }
  bool start_array(std::size_t) override {
    // An array as the top value is refused for the whole line, however its contents look.
    if (depth == 0) bad = true;
    if (depth == 1 && atOK) ok = false;
    atOK = false;
    depth++;
    return true;
  }
  bool end_array() override {
    depth--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    bad = true;
    return false;
  }
};

bool answerOK(const std::string& line) {
  okReader r;
  bool parsed = json::sax_parse(line, &r, json::input_format_t::json, false);
  return parsed && !r.bad && r.ok;
}

void say(std::FILE* err, const std::string& text) {
  std::fputs(text.c_str(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace

int CLI(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const PathFn& socketPath,
        base::Duration deadline) {
  // The protocol ends a request at a line feed, so an argument containing one would be sent as two
  // requests.
  if (args.size() != 1 || args[0].find_first_of("\r\n") != std::string::npos) {
    say(err, kUsage);
    return 2;
  }
  base::Result<std::string> where = socketPath ? socketPath() : [] () -> base::Result<std::string> {
    auto paths = kernel::hostPaths();
    if (!paths) return base::Fail(paths.error());
    return paths->ControlSocket;
  }();
  if (!where) {
    say(err, "control: " + where.error().Text());
    return 1;
  }
  const std::string& path = *where;
  auto dialled = Dial(path);
  if (!dialled) {
    say(err, dialled.error().Text());
    return 1;
  }
  int fd = *dialled;
  // Closes the descriptor on every return from here on; Dial leaves it to the caller.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};

  using clock = std::chrono::steady_clock;
  auto until = clock::now() + std::chrono::nanoseconds(deadline.Nanoseconds());
  auto left = [&] {
    // Rounded up, so 0.4 ms left still gives a wait of 1 and 0 means the time has really run out.
    return static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count()));
  };

  std::string line = args[0] + "\n";
  // Cleared so that a send failing without an errno gets the plain text below and not the reason
  // of some earlier call.
  errno = 0;
  if (!SendAll(fd, line, deadline, -1)) {
    say(err, "control: " + std::string(errno == 0 ? "the request could not be sent" : base::ErrnoText(errno)));
    return 1;
  }

  std::string got;
  std::string why;
  for (;;) {
    size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      // Bytes after the first newline are dropped: one request was sent, so one line is the
      // answer.
      got.resize(nl + 1);
      break;
    }
    // Comes after the search for a newline, so an answer of exactly 4 MiB including its newline
    // still passes.
    if (got.size() >= kMaxAnswer) {
      why = "the answer is longer than 4 MiB";
      break;
    }
    int wait = left();
    if (wait == 0) {
      why = "no answer within the deadline";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = base::ErrnoText(errno);
      break;
    }
    // A wait that ran out is not judged here; the next round finds left() at 0 and gives the
    // reason.
    if (n == 0) continue;
    char buf[16384];
    // Never 0, because the size check above has passed. That matters: a zero-byte read returns 0
    // and would be taken for the end of the connection.
    size_t room = std::min(sizeof buf, kMaxAnswer - got.size());
    // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline; the resulting EAGAIN
    // goes round the loop again.
    ssize_t r = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      why = "the connection ended";
      break;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      why = base::ErrnoText(errno);
      break;
    }
  }
  // Part of an answer is never printed: out gets a whole line or nothing.
  if (!why.empty()) {
    say(err, "control: no answer: " + why);
    return 1;
  }
  // A refusal from the server is printed as well; only the exit code tells it from success.
  std::fwrite(got.data(), 1, got.size(), out);
  std::fflush(out);
  got.pop_back();
  return answerOK(got) ? 0 : 1;
}

}  // namespace vantrel::control
