/*
 * Turns the text of proc and etc files into records, walking the text from front to back. Most
 * parsers hand forLines a callback, which can say no more than go on or stop. Those that can fail
 * therefore leave the cause in a captured err, stop, and look at err before they return a result.
 * Views passed between the helpers point into the caller's bytes, while text kept in a record is
 * copied, so the caller may reuse its buffer once a parser has returned.
 */
#include "modules/localhost/parse.h"

#include <array>

#include "base/timemath.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace vantrel::localhost {
namespace {

// The rune at s[i] is white space; sets n to its size.
bool spaceAt(std::string_view s, size_t i, size_t& n) {
  // n is at least 1 on each path, even for a broken encoding: callers step by n and would
  // otherwise loop for ever.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    n = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  base::Rune r = base::DecodeRune(s, i);
  n = r.size ? r.size : 1;
  // kRuneError with size 1 means the byte did not decode. Such a byte counts as text, so it stays
  // part of the word around it.
  return !(r.r == base::kRuneError && r.size == 1) && base::IsSpace(r.r);
}

// Splits at the first sep and drops it. Without a sep the whole of s is the first part and found
// is false; found tells that apart from an empty second part.
std::pair<std::string_view, std::string_view> cut(std::string_view s, std::string_view sep, bool& found) {
  size_t i = s.find(sep);
  found = i != std::string_view::npos;
  if (!found) return {s, {}};
  return {s.substr(0, i), s.substr(i + sep.size())};
}

base::Result<uint64_t> parseUnsigned(std::string_view s) { return base::ParseUint(s, 10, 64); }
base::Result<int64_t> parseInteger(std::string_view s) { return base::ParseInt(s, 10, 64); }

}  // namespace

void forLines(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The length is tested before a "\r" is dropped, so that byte counts towards the limit.
    if (line.size() > kMaxLine) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return;
    // Must come before the step past the newline: npos + 1 wraps to 0, and the last line would be
    // read again without end. A text that ends in "\n" leaves through the loop's condition
    // instead, so "a\n" gives one line and no empty one after it.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise start is the offset of the open word's first byte.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (spaceAt(s, i, n)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of s has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t i = 0, n;
  while (i < s.size() && spaceAt(s, i, n)) i += n;
  s.remove_prefix(i);
  // An ASCII byte is always a rune of its own: ASCII space at the end is
  // dropped, and an ASCII non-space there ends the text.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && spaceAt(s, s.size() - 1, n)) s.remove_suffix(1);
  // A last byte of 0x80 or more may belong to a wide space, which cannot be judged from its last
  // byte alone, so that case goes on to the forward walk.
  if (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) return s;
  // Walk back over trailing space: find the end of the last non-space rune.
  size_t end = 0;
  // Decodes from the front to stay on rune boundaries. For "x y" followed by U+3000, end becomes 1
  // after x and 3 after y, then stays, and the result is "x y".
  for (size_t j = 0; j < s.size(); j += n) {
    if (!spaceAt(s, j, n)) end = j + n;
  }
  return s.substr(0, end);
}

// Keeps the order of texts, so callers pick results by position. The first bad text fails the
// whole call and the later ones are not looked at.
base::Result<std::vector<uint64_t>> uints(const std::vector<std::string_view>& texts) {
  std::vector<uint64_t> out;
  out.reserve(texts.size());
  for (auto t : texts) {
    auto v = parseUnsigned(t);
    if (!v) return base::Fail(v.error());
    out.push_back(*v);
  }
  return out;
}

// Expects the columns without the leading "cpu" label, which parseStat has taken off.
base::Result<cpuTimes> parseCPUTimes(const std::vector<std::string_view>& f) {
  if (f.size() < 4) return base::Fail(base::Errorf("%d cpu fields, want at least 4", f.size()));
  cpuTimes t;
  // Columns past the eighth are ignored. They hold guest time, which the kernel has already
  // counted in the first two, so adding them would count it twice.
  for (size_t i = 0; i < f.size() && i < 8; i++) {
    auto v = parseUnsigned(f[i]);
    if (!v) return base::Fail(v.error());
    t.total += *v;
    // Columns 3 and 4, idle and iowait, count towards total but not busy. "1 2 3 4 5 6 7 8" gives
    // total 36 and busy 36 - 4 - 5 = 27.
    if (i != 3 && i != 4) t.busy += *v;
  }
  return t;
}

base::Result<procStat> parseStat(std::string_view b) {
  procStat st;
  bool sawCPU = false;
  base::Error err;
  forLines(b, [&](std::string_view line) {
    auto f = fields(line);
    if (f.empty()) return true;
    std::vector<std::string_view> rest(f.begin() + 1, f.end());
    // The exact match has to come before the prefix test below, which "cpu" would pass too and so
    // land among the single processors.
    if (f[0] == "cpu") {
      auto t = parseCPUTimes(rest);
      if (!t) {
        err = t.error();
        return false;
      }
      st.total = *t;
      sawCPU = true;
    } else if (f[0].starts_with("cpu")) {
      auto t = parseCPUTimes(rest);
      if (!t) {
        err = base::Errorf("%s: %w", f[0], t.error());
        return false;
      }
      // Processors are kept in file order under their own labels; a gap in the numbering, such as
      // cpu0 then cpu2, is left as it is.
      st.cpus.push_back({std::string(f[0]), *t});
    } else if (f.size() == 2 && f[0] == "btime") {
      auto v = parseInteger(f[1]);
      if (!v) {
        err = base::Errorf("btime: %w", v.error());
        return false;
      }
      // The conversion saturates: a second count too large for the clock's range becomes its first
      // or last time point instead of overflowing.
      st.boot = base::SinceEpochSat<std::chrono::seconds>(*v);
    }
    return true;
  });
  // A malformed line is reported ahead of a missing cpu line, since the walk may have stopped
  // before reaching one.
  if (err) return base::Fail(err);
  if (!sawCPU) return base::Fail(base::New("no cpu line"));
  return st;
}

base::Result<memInfo> parseMeminfo(std::string_view b) {
  memInfo m;
  base::Error err;
  forLines(b, [&](std::string_view line) {
    bool ok;
    auto [key, rest] = cut(line, ":", ok);
    if (!ok) return true;
    // Chooses the field that the line fills. Other keys are passed over before their value is
    // parsed, so an odd value there cannot fail the reading. A repeated key overwrites the earlier
    // value.
    uint64_t* into = key == "MemTotal"       ? &m.total
                     : key == "MemAvailable" ? &m.available
                     : key == "SwapTotal"    ? &m.swapTotal
                     : key == "SwapFree"     ? &m.swapFree
                                             : nullptr;
    if (into == nullptr) return true;
    // " 16 kB" is trimmed first, then cut into "16" and "kB", and stored as 16384. With no unit,
    // or one other than "kB", the number is stored unscaled.
    auto [num, unit] = cut(trimSpace(rest), " ", ok);
    auto v = parseUnsigned(num);
    if (!v) {
      err = base::Errorf("%s: %w", key, v.error());
      return false;
    }
    *into = unit == "kB" ? *v * 1024 : *v;
    return true;
  });
  if (err) return base::Fail(err);
  // Zero stands for both a missing line and a stated total of 0; either one fails.
  if (m.total == 0) return base::Fail(base::New("no MemTotal"));
  return m;
}

base::Result<std::map<std::string, ioCounters>> parseDiskstats(std::string_view b) {
  std::map<std::string, ioCounters> out;
  base::Error err;
  forLines(b, [&](std::string_view line) {
    auto f = fields(line);
    if (f.empty()) return true;
    if (f.size() < 13) {
      err = base::Errorf("diskstats line has %d fields, want at least 13", f.size());
      return false;
    }
    // uints keeps this order, so below (*v)[0] is f[5], (*v)[1] is f[9] and (*v)[2] is f[12]. One
    // bad number fails the whole file, not just its device.
    auto v = uints({f[5], f[9], f[12]});
    if (!v) {
      err = base::Errorf("%s: %w", f[2], v.error());
      return false;
    }
    // The first two are counts of 512-byte sectors and the third is milliseconds. A device listed
    // twice keeps its last line.
    out[std::string(f[2])] = {(*v)[0] * 512, (*v)[1] * 512, base::Millisecond * int64_t((*v)[2])};
    return true;
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::map<std::string, netCounters>> parseNetDev(std::string_view b) {
  std::map<std::string, netCounters> out;
  base::Error err;
  forLines(b, [&](std::string_view line) {
    bool ok;
    auto [name, rest] = cut(line, ":", ok);
    // Passes over the table's headings, which have no colon or hold a "|" before it.
    if (!ok || name.find('|') != std::string_view::npos) return true;
    std::string n(trimSpace(name));
    auto f = fields(rest);
    if (f.size() < 9) {
      err = base::Errorf("net/dev line has %d fields, want at least 9", f.size());
      return false;
    }
    // With the name cut off, column 0 is the bytes received and column 8 the bytes sent.
    auto v = uints({f[0], f[8]});
    if (!v) {
      err = base::Errorf("%s: %w", n, v.error());
      return false;
    }
    out[n] = {(*v)[0], (*v)[1]};
    return true;
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<mount>> parseMountinfo(std::string_view b) {
  std::vector<mount> out;
  base::Error err;
  forLines(b, [&](std::string_view line) {
    bool ok;
    // The number of fields before " - " varies, so the type and device are counted from the
    // separator and not from the start of the line.
    auto [before, after] = cut(line, " - ", ok);
    auto fb = fields(before);
    auto fa = fields(after);
    // A blank line fails here as well, unlike in parseStat and parseDiskstats, because it has no
    // separator.
    if (!ok || fb.size() < 5 || fa.size() < 2) {
      err = base::Errorf("malformed mountinfo line %q", line);
      return false;
    }
    out.push_back({unescapeOctal(fb[4]), std::string(fa[0]), unescapeOctal(fa[1])});
    return true;
  });
  if (err) return base::Fail(err);
  return out;
}

// Turns a backslash and three octal digits into one byte: "\040" is 4 * 8 = 32, a space. Anything
// else, such as "\04" at the end or "\400", which is 256, is copied as it stands.
std::string unescapeOctal(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; k++) {
        char c = s[i + k];
        if (c < '0' || c > '7') octal = false;
        v = v * 8 + (c - '0');
      }
      if (octal && v <= 255) {
        out += char(v);
        // Skips the three digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

base::Result<pidStat> parsePidStat(std::string_view b) {
  b = trimSpace(b);
  size_t open = b.find('(');
  // comm may itself hold spaces and parentheses, so it runs from the first "(" to the last ")".
  // "(my (odd) cmd)" gives "my (odd) cmd".
  size_t close = b.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail(base::New("stat has no (comm)"));
  }
  // The fields after comm, split in place: only the first 22 are kept.
  std::array<std::string_view, 22> f;
  size_t count = 0;
  std::string_view rest = b.substr(close + 1);
  size_t start = std::string_view::npos;
  auto keep = [&](size_t end) {
    if (count < f.size()) f[count] = rest.substr(start, end - start);
    // Counts past the array's end too, so that the error below can tell the true number of fields.
    count++;
  };
  for (size_t i = 0, n; i < rest.size(); i += n) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    // Handles ASCII here and leaves the rest to spaceAt; both branches set n, which the loop steps
    // by.
    bool space = c < 0x80 ? (n = 1, c == ' ' || (c >= '\t' && c <= '\r')) : spaceAt(rest, i, n);
    if (space) {
      if (start != std::string_view::npos) keep(i);
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) keep(rest.size());
  if (count < 22) return base::Fail(base::Errorf("stat has %d fields after comm, want at least 22", count));
  auto pid = parseInteger(trimSpace(b.substr(0, open)));
  auto ppid = parseInteger(f[1]);
  std::array<uint64_t, 6> nums{};
  base::Error numErr;
  // Offsets into the fields after comm, where 0 is the state and 1 the parent. Their order fixes
  // nums: flags, the two CPU times, start, rss, threads.
  const size_t at[] = {6, 11, 12, 19, 21, 17};
  for (size_t k = 0; k < nums.size(); k++) {
    auto v = parseUnsigned(f[at[k]]);
    if (!v) {
      numErr = v.error();
      break;
    }
    nums[k] = *v;
  }
  if (!pid || !ppid || numErr) {
    // Joins up to three causes: pid, parent, and the first bad number among nums.
    return base::Fail(base::Join({pid ? base::Error() : pid.error(), ppid ? base::Error() : ppid.error(), numErr}));
  }
  pidStat s;
  s.pid = *pid;
  s.ppid = *ppid;
  s.comm = std::string(b.substr(open + 1, close - open - 1));
  // Bit 21 of the flags marks a kernel thread: 2129984 has it set, 4194304 (bit 22 alone) does
  // not.
  s.kernel = (nums[0] & (1u << 21)) != 0;
  s.cpu = nums[1] + nums[2];
  s.start = nums[3];
  s.rss = nums[4];
  s.threads = nums[5];
  return s;
}

std::string parseCmdline(std::string_view b) {
  std::string out;
  while (!b.empty()) {
    size_t z = b.find('\0');
    std::string_view piece = b.substr(0, z);
    // Empty arguments are dropped, so no double spaces appear and the NUL at the end adds nothing.
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    if (z == std::string_view::npos) break;
    b.remove_prefix(z + 1);
  }
  return out;
}

uidFound parseUID(std::string_view b) {
  uidFound got;
  forLines(b, [&](std::string_view line) {
    if (!line.starts_with("Uid:")) return true;
    auto f = fields(line.substr(4));
    if (!f.empty()) {
      if (auto v = parseInteger(f[0])) got = {*v, true};
    }
    // The first "Uid:" line settles the answer. If its first number is missing or bad, found stays
    // false and later lines are not tried.
    return false;
  });
  return got;
}

std::map<int64_t, std::string> parsePasswd(std::string_view b) {
  std::map<int64_t, std::string> out;
  forLines(b, [&](std::string_view line) {
    size_t a = line.find(':');
    if (a == std::string_view::npos) return true;
    std::string_view rest = line.substr(a + 1);
    size_t c = rest.find(':');
    if (c == std::string_view::npos) return true;  // fewer than 3 parts
    std::string_view third = rest.substr(c + 1);
    third = third.substr(0, third.find(':'));
    // Entries with a bad ID are left out; when names share an ID the last one wins.
    if (auto v = parseInteger(third)) out[*v] = std::string(line.substr(0, a));
    return true;
  });
  return out;
}

std::string parseOSRelease(std::string_view b) {
  std::string pretty, name;
  forLines(b, [&](std::string_view line) {
    bool ok;
    auto [key, value] = cut(line, "=", ok);
    if (!ok) return true;
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    return true;
  });
  // An empty PRETTY_NAME counts as absent. With neither key the result is empty.
  return pretty.empty() ? name : pretty;
}

std::string parseCgroup(std::string_view b) {
  std::string unified;
  bool found = false;
  std::string systemd;
  forLines(b, [&](std::string_view line) {
    bool ok1, ok2;
    auto [id, rest] = cut(line, ":", ok1);
    (void)id;
    if (!ok1) return true;
    // Cuts at the second colon alone, so colons in the path stay: "0::/a:b" gives "/a:b".
    auto [controllers, path] = cut(rest, ":", ok2);
    if (!ok2) return true;
    if (controllers == "name=systemd") {
      systemd = path;
      found = true;
      return false;
    }
    if (controllers.empty()) unified = path;
    return true;
  });
  // found, not an empty test on systemd, decides, so a systemd line with an empty path still wins.
  return found ? systemd : unified;
}

}  // namespace vantrel::localhost
