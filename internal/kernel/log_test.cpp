/*
 * Checks how the ring splits and numbers lines, the text of levels, values and records, and the
 * logger's filtering, inherited attributes and behaviour with many writing threads. The
 * single-threaded tests compare exact text where they can. The threaded one parses each line back
 * with parseLine instead, because the order and times of its records vary. LineFormat changes the
 * process's time zone and puts it back before it ends.
 */
#include "internal/kernel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/strconv.h"
#include "sdk/secret/secret.h"
#include "internal/kernel/string_writer.h"


namespace vantrel::kernel {
namespace {

// One parsed line: key=value pairs in order, values unquoted.
using Record = std::vector<std::pair<std::string, std::string>>;

// Parses a line of the log grammar; fails on anything else.
bool parseLine(std::string_view line, Record& rec) {
  // Cleared first so that one Record can be reused from line to line; after a failure it holds the
  // pairs read so far.
  rec.clear();
  size_t i = 0;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos || eq == i) return false;
    std::string key(line.substr(i, eq - i));
    if (key.find_first_of(" \"") != std::string::npos) return false;
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      // A backslash takes the character after it along, so an escaped quote does not end the
      // value. The step of two can pass the end of the line, which the test below treats as an
      // unclosed quote.
      size_t j = i + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      if (j >= line.size()) return false;
      auto v = base::Unquote(line.substr(i, j - i + 1));
      if (!v) return false;
      value = *v;
      i = j + 1;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(i, end - i));
      // AppendLogValue quotes empty values and those holding "=" or a double quote, so a bare one
      // here means the line was written wrongly.
      if (value.empty() || value.find_first_of("=\"") != std::string::npos) return false;
      i = end;
    }
    rec.emplace_back(std::move(key), std::move(value));
    if (i < line.size()) {
      if (line[i] != ' ') return false;
      i++;
      // A blank must be followed by another pair; one at the end of the line is an error.
      if (i == line.size()) return false;
    }
  }
  // Static, so the patterns are compiled once and not for each of the thousands of lines
  // SixteenThreads checks.
  static const std::regex timeRe(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  static const std::regex levelRe(R"((DEBUG|INFO|WARN|ERROR)([+-]\d+)?)");
  return rec.size() >= 3 && rec[0].first == "time" && std::regex_match(rec[0].second, timeRe) &&
         rec[1].first == "level" && std::regex_match(rec[1].second, levelRe) &&
         rec[2].first == "msg";
}

struct Secretish {
  std::string String() const { return "[redacted]"; }
};

// The count is kept outside the object because String() is const and the tests pass temporaries.
struct Counted {
  int* calls;
  std::string String() const {
    ++*calls;
    return "x";
  }
};

// The writes of "\n" and "" together account for the two empty lines between b and c. The doubled
// feed after c keeps an empty line, while the run of feeds after d adds none.
TEST(Ring, WriteSplitsLines) {
  Ring r(8);
  r.Write("a\nb\n");
  r.Write("\n");
  r.Write("");
  r.Write("c\n\nd\n\n\n");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"a", "b", "", "", "c", "", "d"}));
  // The count returned covers the line feed: 3 + 1 = 4.
  EXPECT_EQ(r.Write("xyz\n"), 4u);
}

TEST(Ring, CursorsAfterWrap) {
  Ring r(2000);
  // One line more than the ring holds, so "1" is pushed out. Cursors count lines ever written, not
  // slots, which is why next is 2001 and not 2000.
  for (int i = 1; i <= 2001; i++) r.Write(std::to_string(i) + "\n");
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), "2001");
  auto all = r.Since(0);
  EXPECT_EQ(all.lines, lines);
  EXPECT_EQ(all.next, 2001u);
  // A cursor at or past the end yields no lines and comes back as 2001, so a reader that is ahead
  // is set right.
  for (uint64_t c : {2001u, 5000u}) {
    auto t = r.Since(c);
    EXPECT_TRUE(t.lines.empty());
    EXPECT_EQ(t.next, 2001u);
  }
  // Cursor 1999 means that 1999 lines were already seen, leaving 2000 and 2001.
  auto tail = r.Since(1999);
  EXPECT_EQ(tail.lines, (std::vector<std::string>{"2000", "2001"}));
}

// The name is that of the closest named level at or below the value, plus the distance: 7 is WARN
// (4) + 3. Nothing is named below DEBUG, so -6 counts down from it as DEBUG-2.
TEST(Log, LevelNames) {
  EXPECT_EQ(LevelDebug.String(), "DEBUG");
  EXPECT_EQ(LevelInfo.String(), "INFO");
  EXPECT_EQ(Level{2}.String(), "INFO+2");
  EXPECT_EQ(Level{7}.String(), "WARN+3");
  EXPECT_EQ(LevelError.String(), "ERROR");
  EXPECT_EQ(Level{12}.String(), "ERROR+4");
  EXPECT_EQ(Level{-6}.String(), "DEBUG-2");
}

TEST(Log, Quoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"start", "start"},
      {"windows open at quit", "\"windows open at quit\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say\"hi", "\"say\\\"hi\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"/home/ann/x.yaml", "/home/ann/x.yaml"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"bad\xff", "\"bad\\xff\""},
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Log, LineFormat) {
  const char* oldTZ = std::getenv("TZ");
  // Copied because the text getenv points to may not survive the setenv below.
  std::string saved = oldTZ ? oldTZ : "";
  // One hour ahead of UTC, two in summer. The November time falls outside summer time, so 13:03
  // UTC must print as 14:03 with +01:00. tzset makes the C library take up the new zone.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2026-11-07T13:03:09.120999Z
  int64_t t = int64_t{1794056589} * 1'000'000'000 + 120'999'000;
  base::Error err = base::New("no such file");
  std::string line;
  AppendRecord(line, t, LevelWarn, "windows open at quit",
               {{"path", "/tmp/a b"}, {"err", err}, {"n", 42}, {"ok", true}, {"ratio", 0.5},
                {"token", Secretish{}}, {"none", base::Error()}});
  // The 120.999 milliseconds are cut to .120, not rounded up to .121, and an Error holding no
  // error prints as <nil>.
  EXPECT_EQ(line,
            "time=2026-11-07T14:03:09.120+01:00 level=WARN msg=\"windows open at quit\" "
            "path=\"/tmp/a b\" err=\"no such file\" n=42 ok=true ratio=0.5 token=[redacted] "
            "none=<nil>\n");
  setenv("TZ", "UTC0", 1);
  tzset();
  line.clear();
  AppendRecord(line, t, LevelInfo, "start", {});
  EXPECT_EQ(line, "time=2026-11-07T13:03:09.120Z level=INFO msg=start\n");
  // A TZ that was unset has to be removed again; setting it to an empty text would not bring back
  // the system's default zone.
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Log, SecretsRedacted) {
  StringWriter out;
  auto [log, ring] = NewLogger(out, LevelInfo, 4);
  secret::Secret token("hunter2");
  log->Warn("login", {{"token", token}});
  // The absence of the secret alone would also hold if the attribute were dropped, so the redacted
  // text is looked for too.
  EXPECT_EQ(out.text.find("hunter2"), std::string::npos);
  EXPECT_NE(out.text.find(" token=[redacted]\n"), std::string::npos) << out.text;
}

// The count staying at 0 shows that String() is not called for a dropped record. A count of 1
// after Info shows that the writer and the ring share one formatted text.
TEST(Log, BelowLevelFormatsNothing) {
  StringWriter out;
  auto [log, ring] = NewLogger(out, LevelInfo, 4);
  int calls = 0;
  log->Debug("hidden", {{"v", Counted{&calls}}});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out.text.empty());
  EXPECT_TRUE(ring->Lines().empty());
  log->Info("shown", {{"v", Counted{&calls}}});
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(ring->Lines().size(), 1u);
  EXPECT_EQ(ring->Lines()[0] + "\n", out.text);
}

// Sixteen threads log 100 records each while a reader follows the ring. The file, the ring and the
// reader must each end up with all 1600 records, whole and without repeats.
TEST(Log, SixteenThreads) {
  char name[] = "/tmp/vt_log_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file usable without its name, so nothing is left in /tmp even
  // when an assertion ends the test early.
  unlink(name);
  FdWriter out(fd);
  constexpr int kThreads = 16, kEach = 100;
  // Room for 2000 lines exceeds the 1600 written, so a slow reader cannot miss lines through
  // wrapping.
  auto [log, ring] = NewLogger(out, LevelInfo, 2000);

  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread reader([&, ring = ring] {
    uint64_t cursor = 0;
    for (;;) {
      // The flag is read before the ring. If it was set, the writers had already finished and this
      // pass collects the rest; read afterwards, it could hide lines written in between.
      bool last = done.load();
      auto t = ring->Since(cursor);
      cursor = t.next;
      for (auto& l : t.lines) seen.push_back(std::move(l));
      if (last) break;
      std::this_thread::yield();
    }
  });
  {
    // Leaving this block joins the jthreads, so done is set after the last record is written.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kThreads; w++) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; i++) {
          std::string text = "line " + std::to_string(i);
          // The blank in text and the "=" in tag make both values quoted, which takes parseLine
          // through its quoted branch.
          log->Info("work item", {{"worker", w}, {"seq", i}, {"text", text}, {"tag", "a=b"}});
        }
      });
    }
  }
  done = true;
  reader.join();

  std::string file;
  char buf[65536];
  ssize_t n;
  // Writing left the file offset at the end.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) file.append(buf, static_cast<size_t>(n));
  close(fd);

  auto check = [&](const std::vector<std::string>& lines, const char* where) {
    SCOPED_TRACE(where);
    std::set<std::pair<int, int>> keys;
    Record rec;
    for (const auto& l : lines) {
      ASSERT_TRUE(parseLine(l, rec)) << l;
      // Time, level and msg, then the four attributes.
      ASSERT_EQ(rec.size(), 7u) << l;
      EXPECT_EQ(rec[2].second, "work item");
      EXPECT_EQ(rec[5].second, "line " + rec[4].second);
      EXPECT_EQ(rec[6].second, "a=b");
      // Inserting a worker and seq pair a second time fails, which catches repeated records; the
      // size check after the loop catches lost ones.
      EXPECT_TRUE(keys.emplace(std::stoi(rec[3].second), std::stoi(rec[4].second)).second) << l;
    }
    EXPECT_EQ(keys.size(), size_t{kThreads * kEach});
  };
  std::vector<std::string> fileLines;
  // With a line feed known to end the file, the find in the loop below always succeeds.
  ASSERT_TRUE(file.ends_with('\n'));
  for (size_t i = 0, nl; i < file.size(); i = nl + 1) {
    nl = file.find('\n', i);
    fileLines.push_back(file.substr(i, nl - i));
  }
  check(fileLines, "file");
  check(ring->Lines(), "ring");
  check(seen, "cursor reader");
}

}  // namespace
}  // namespace vantrel::kernel

namespace vantrel::kernel {
namespace {
// Inherited pairs come before the record's own, and a grandchild keeps those of its parent. The
// level is inherited as well, so the Debug record is dropped and two lines remain in the shared
// ring.
TEST(Log, WithAddsAttributesAfterTheMessage) {
  StringWriter out;
  auto [log, ring] = NewLogger(out, LevelInfo, 8);
  auto child = log->With({{"module", "web"}});
  auto grandchild = child->With({{"n", 2}});
  child->Info("up", {{"k", "v"}});
  grandchild->Debug("hidden");
  grandchild->Warn("down");
  ASSERT_EQ(ring->Lines().size(), 2u);
  EXPECT_NE(ring->Lines()[0].find("msg=up module=web k=v"), std::string::npos) << ring->Lines()[0];
  EXPECT_NE(ring->Lines()[1].find("msg=down module=web n=2"), std::string::npos) << ring->Lines()[1];
}
}  // namespace
}  // namespace vantrel::kernel
