/*
 * Turns the cells of a record into the types the mappings need, and opens a data file and passes
 * it to the reader for its format. The record methods all go through lookup and treat an absent
 * column as no value, not as an error. The `text` flag decides whether strings are interpreted:
 * text cells are inferred and split, while typed values keep their type. parse checks the file
 * before reading it, then loads JSON whole but streams CSV, with the size limit and cancellation
 * enforced on each read.
 */
#include "modules/file/record.h"

#include "base/context.h"
#include "base/syserr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "modules/file/options.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Trims Unicode white space at both ends and returns a view into the same bytes, so the result
// lives only as long as the input. ASCII bytes are settled without decoding.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    base::Rune r = base::DecodeRune(s);
    if (!base::IsSpace(r.r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Finds the start of the last character by stepping back over continuation bytes, at most
    // three. For U+3000, the bytes E3 80 80, start moves from the last byte to E3, and the decoded
    // size of 3 reaches the end exactly.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) start--;
    base::Rune r = base::DecodeRune(s, start);
    // If the decoded character doesn't end where the text ends, the tail is malformed UTF-8 and is
    // kept.
    if (start + r.size != s.size() || !base::IsSpace(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

base::Result<std::string> text(const model::Value& v) {
  switch (v.Type()) {
    case model::Type::String: return std::string(v.Str());
    // The 'f' form with precision -1 gives the shortest exact digits without an exponent, so an
    // identifier such as 1234567890 keeps its usual look.
    case model::Type::Number: return base::FormatFloat(v.Num(), 'f', -1);
    case model::Type::Bool: return std::string(v.Bool() ? "true" : "false");
    default: return base::Fail(base::New("a list is not a single value"));
  }
}

std::optional<double> finiteNumber(std::string_view s) {
  const size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // An empty cell or a lone sign ends here, which also makes s[i] below a valid access.
  if (i == s.size()) return std::nullopt;
  // Every number ParseFloat reads starts, after its sign, with a digit, a
  // point, or the i or n of an infinity or a NaN.
  const char c = s[i];
  if (!((c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N')) return std::nullopt;
  // Plain decimal forms read alike by from_chars (no "+", no "0x", no "_");
  // what it does not read whole goes to ParseFloat.
  const bool plain = s[0] != '+' && std::all_of(s.begin(), s.end(), [](char d) {
    return (d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '-' || d == '+';
  });
  if (plain) {
    double f = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    // A value out of range also fails this test, so 1e400 or 1e-400 is left for ParseFloat to
    // decide.
    if (ec == std::errc() && end == s.data() + s.size()) {
      if (std::isfinite(f)) return f;
      return std::nullopt;
    }
  }
  // A byte no number of ParseFloat's holds (a colon, a space, a letter
  // beyond hex digits, "x", "p" and those of "infinity" and "nan").
  const bool may = std::all_of(s.begin(), s.end(), [](char d) {
    // Setting bit 0x20 lower-cases an ASCII letter, so one range test serves both cases. Digits
    // and signs are compared in their original form.
    const char l = static_cast<char>(d | 0x20);
    return (d >= '0' && d <= '9') || d == '.' || d == '+' || d == '-' || d == '_' || (l >= 'a' && l <= 'f') ||
           l == 'x' || l == 'p' || l == 'i' || l == 'n' || l == 't' || l == 'y';
  });
  if (!may) return std::nullopt;
  if (auto f = base::ParseFloat(s); f && std::isfinite(*f)) return *f;
  return std::nullopt;
}

// Numbers are tried first, so "1" and "0" become numbers and not booleans. Nothing is trimmed
// here: "7 " would stay a string.
model::Value infer(std::string_view s) {
  if (auto f = finiteNumber(s)) return model::Number(*f);
  // Only "true" and "false" can match, and this length test also keeps the loop within low[5].
  if (s.size() == 4 || s.size() == 5) {
    char low[5];
    for (size_t i = 0; i < s.size(); i++) low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    std::string_view l(low, s.size());
    if (l == "true") return model::Bool(true);
    if (l == "false") return model::Bool(false);
  }
  return model::String(s);
}

void splitCell(std::string_view s, std::vector<std::string>& out) {
  out.clear();
  while (true) {
    size_t semi = s.find(';');
    // Without a further semicolon the count is npos, and substr takes the rest. "a; b;;c ;" gives
    // a, b and c: the empty pieces between and after the semicolons are dropped.
    std::string_view piece = trimSpace(s.substr(0, semi));
    if (!piece.empty()) out.emplace_back(piece);
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
}

base::Result<std::string> record::str(std::string_view column) const {
  model::Value v;
  if (!lookup(column, v)) return std::string();
  // The qualification is needed because the member `text` hides the function of that name here.
  return file::text(v);
}

bool record::attr(std::string_view column, model::Value& out) const {
  if (!lookup(column, out)) return false;
  if (text && out.Type() == model::Type::String) out = infer(out.Str());
  return true;
}

// `out` is cleared first and again on failure, so a caller never sees items of an earlier record
// or half a list.
Error record::list(std::string_view column, std::vector<std::string>& out) const {
  out.clear();
  model::Value v;
  if (!lookup(column, v)) return {};
  if (text) {
    splitCell(v.Str(), out);
    return {};
  }
  if (v.Type() == model::Type::List) {
    for (const model::Value& item : v.List()) {
      auto t = file::text(item);
      if (!t) {
        out.clear();
        return Errorf("%s: %w", column, t.error());
      }
      out.push_back(std::move(*t));
    }
    return {};
  }
  // A typed value that is not a list counts as a list of one item.
  auto t = file::text(v);
  if (!t) return Errorf("%s: %w", column, t.error());
  out.push_back(std::move(*t));
  return {};
}

// `out` is written only on success. An absent column returns no error and leaves `present` false,
// so callers must check both before using `out`.
Error record::number(std::string_view column, double& out, bool& present) const {
  present = false;
  model::Value v;
  if (!lookup(column, v)) return {};
  double f = 0;
  if (v.Type() == model::Type::Number) {
    f = v.Num();
  } else if (v.Type() == model::Type::String) {
    std::string_view s = trimSpace(v.Str());
    if (auto quick = finiteNumber(s)) {
      f = *quick;
    } else {
      // finiteNumber refuses infinities as well as plain words, so this second parse tells them
      // apart: "inf" goes on to the "not finite" error, and "x" is reported as not a number.
      auto parsed = base::ParseFloat(s);
      if (!parsed) return Errorf("%s: %q is not a number", column, s);
      f = *parsed;
    }
  } else {
    return Errorf("%s: %v is not a number", column, v.String());
  }
  if (!std::isfinite(f)) return Errorf("%s: %v is not finite", column, f);
  out = f;
  present = true;
  return {};
}

std::string errnoText(int err) { return base::ErrnoText(err); }

// Names are compared exactly, and the first missing one in mapping order is reported together with
// the whole header.
Error checkColumns(const source& s, const std::vector<std::string>& header) {
  for (const std::string& want : s.fields()) {
    bool found = false;
    for (const std::string& h : header) found = found || h == want;
    if (found) continue;
    std::string cols;
    for (size_t i = 0; i < header.size(); i++) {
      if (i) cols += ", ";
      cols += header[i];
    }
    return Errorf("no column %q (columns: %s)", want, cols);
  }
  return {};
}

namespace {

Error tooLarge() {
  return Errorf("larger than %d MiB, the most one data file may hold", kMaxFileBytes >> 20);
}

// A file descriptor read up to kMaxFileBytes.
class fdReader final : public byteReader {
 public:
  fdReader(int fd, const base::Context* ctx) : fd_(fd), ctx_(ctx) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The context is tested before each read, which lets a stop end a long file between two
    // buffers.
    if (ctx_ != nullptr) {
      if (base::Error err = ctx_->Err()) return base::Fail(err);
    }
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Fail(base::New(errnoText(errno)));
      total_ += got;
      // The total is counted here as well because a file can grow after its size was checked.
      if (total_ > kMaxFileBytes) return base::Fail(tooLarge());
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  const base::Context* ctx_;
  int64_t total_ = 0;
};

struct fdCloser {
  int fd;
  // Closes the file on every return path of parse; a failed open leaves -1, which is skipped.
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

readResult parse(const source& s, const recordFunc& fn, const base::Context* ctx) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the regular-file test
  // can refuse it.
  fdCloser f{::open(s.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return {{}, base::New(errnoText(errno))};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return {{}, base::New(errnoText(errno))};
  if (!S_ISREG(st.st_mode)) return {{}, base::New("not a regular file")};
  if (st.st_size > kMaxFileBytes) return {{}, tooLarge()};
  fdReader in(f.fd, ctx);
  if (s.format == "json") {
    std::string data;
    // The size is only a hint for the allocation; the loop reads until read returns 0.
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
      auto n = in.Read(buf, sizeof buf);
      if (!n) return {{}, n.error()};
      if (*n == 0) break;
      data.append(buf, *n);
    }
    return readJSON(data, s.records, fn, ctx);
  }
  // CSV rows reach `fn` while the file is still being read, so a read error can come after some
  // records were delivered. The context is not passed on because the reader `in` already tests it.
  return readCSV(in, s.delim, [&](const std::vector<std::string>& header) { return checkColumns(s, header); }, fn);
}

}  // namespace vantrel::file
