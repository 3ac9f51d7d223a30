/*
 * Feeds CSV and JSON text to the readers and checks the records they hand out, the row problems
 * they collect and the errors that end a whole file. The helpers turn each record into a plain row
 * inside the callback, so that tests can compare vectors afterwards. CSV input comes through a
 * string reader whose chunk size can be set, while JSON is passed as one complete text. The last
 * tests check how single cells become numbers, booleans, strings and lists, including a comparison
 * of finiteNumber with ParseFloat on generated cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/format.h"
#include "base/pcg.h"
#include "base/strconv.h"
#include "modules/file/options.h"
#include "modules/file/record.h"
#include "modules/file/testutil.h"

namespace vantrel::file {
namespace {

using testing::stringReader;

// A copy of one CSV record, with the defaulted comparison letting whole vectors be checked at
// once.
struct row {
  int line;
  std::vector<std::string> cells;  // the columns asked for, "<absent>" when missing
  bool operator==(const row&) const = default;
};

// Binary mode keeps the bytes as they are, so line ends and column counts don't depend on the
// platform.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Passes no header check, so a column missing from the header shows up as "<absent>" in the rows
// instead of failing the file.
readResult csvRows(std::string_view data, char32_t delim, const std::vector<std::string>& cols, std::vector<row>& rows,
                   size_t chunk = 65536) {
  stringReader in(data, chunk);
  return readCSV(in, delim, nullptr, [&](const record& r) {
    row out{r.line, {}};
    for (const std::string& c : cols) {
      auto s = r.str(c);
      model::Value v;
      // str gives "" for an absent column as well, so lookup is asked too, and its answer decides
      // between the cell's text and the marker.
      out.cells.push_back(r.lookup(c, v) ? *s : "<absent>");
    }
    rows.push_back(out);
  });
}

TEST(CSV, FixtureLinesAndProblems) {
  const std::string data = slurp(VANTREL_TESTDATA "/hosts.csv");
  // Tiny chunks exercise lines that straddle buffer refills.
  for (size_t chunk : {size_t{65536}, size_t{1}, size_t{7}}) {
    std::vector<row> rows;
    readResult res = csvRows(data, ',', {"id", "name", "note"}, rows, chunk);
    ASSERT_FALSE(res.err) << res.err.Text();
    std::vector<row> want = {
        {3, {"web-1", "Web one", "ok"}},
        {6, {"web-2", "Web\ntwo, spanning\nthree lines", "fine"}},
        {10, {"web-4", "padded", "quoted \"x\""}},
    };
    EXPECT_EQ(rows, want) << "chunk " << chunk;
    std::vector<problem> probs = {
        {9, "record on line 9: wrong number of fields"},
        {11, "parse error on line 11, column 10: bare \" in non-quoted field"},
    };
    EXPECT_EQ(res.probs, probs);
  }
}

TEST(CSV, Faults) {
  struct tc {
    std::string data;
    std::string err;                // whole-file failure
    std::vector<problem> probs;     // row problems
    char32_t delim = ',';
  };
  const std::vector<tc> cases = {
      {"", "no header row", {}},
      {"# only\n#comments\n\n", "no header row", {}},
      {"a, a\n", "column \"a\" appears twice", {}},
      {"a,\"b\n", "header: parse error on line 1, column 6: extraneous or missing \" in quoted field", {}},
      {"a,b\n1,2\n", "header: csv: invalid field or comment delimiter", {}, '#'},
      {"a,b\n\"x\"y,2\n3,4\n", "", {{2, "parse error on line 2, column 3: extraneous or missing \" in quoted field"}}},
      {"a,b\n\"x\n\ny\"z,1\n", "", {{2, "record on line 2; parse error on line 4, column 2: extraneous or missing \" in quoted field"}}},
      {"a,b\n1,2,3\n4\n", "", {{2, "record on line 2: wrong number of fields"}, {3, "record on line 3: wrong number of fields"}}},
      {"a,b\r\n1,2\r\n", "", {}},
      {"a,b\n1,\"open\n", "", {{2, "parse error on line 2, column 9: extraneous or missing \" in quoted field"}}},
  };
  for (const tc& c : cases) {
    std::vector<row> rows;
    readResult res = csvRows(c.data, c.delim, {"a"}, rows);
    EXPECT_EQ(res.err.Text(), c.err) << c.data;
    EXPECT_EQ(res.probs, c.probs) << c.data;
  }
}

// Cells are found by column name in a narrow header and in a wide one
// alike, a missing column and an empty cell being absent.
TEST(CSV, NarrowAndWideHeadersFindTheSameCells) {
  for (int width : {3, 16, 17, 40}) {
    std::string head, cells;
    for (int c = 0; c < width; c++) {
      head += (c ? "," : "") + base::Sprintf("c%d", c);
      // Cell 1 is left empty at every width, to show that an empty cell and the unknown column
      // "nope" both come out absent.
      cells += (c ? "," : "") + (c == 1 ? std::string() : base::Sprintf("v%d", c));
    }
    std::vector<row> rows;
    const std::string last = base::Sprintf("c%d", width - 1);
    readResult res = csvRows(head + "\n" + cells + "\n", ',', {"c0", "c1", last, "nope"}, rows);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(rows, (std::vector<row>{{2, {"v0", "<absent>", base::Sprintf("v%d", width - 1), "<absent>"}}})) << width;
  }
}

TEST(CSV, TabsKeepEmptyCells) {
  const std::string data = slurp(VANTREL_TESTDATA "/hosts.tsv");
  std::vector<row> rows;
  readResult res = csvRows(data, '\t', {"id", "role", "note"}, rows);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.probs.empty());
  // The empty role of h2 keeps its place, so "db" still lands under note. Trimming must therefore
  // not swallow a tab that is the delimiter.
  std::vector<row> want = {{2, {"h1", "web", "<absent>"}}, {3, {"h2", "<absent>", "db"}}};
  EXPECT_EQ(rows, want);
  // Leading spaces are still trimmed, and a delimiter of two bytes splits.
  rows.clear();
  // The literal is split before the b because a hex escape takes every hex digit that follows, and
  // b is one.
  res = csvRows("a\xC2\xA7" "b\n  x\xC2\xA7 y\n", U'\u00A7', {"a", "b"}, rows);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(rows, (std::vector<row>{{2, {"x", "y"}}}));
}

TEST(CSV, HeaderCheckStopsTheFile) {
  source s;
  s.entities.emplace();
  s.entities->id = "hostname";
  // The role column exists, so only hostname can cause the error.
  s.entities->attrs = {"role"};
  stringReader in("id,role\nx,y\n");
  int seen = 0;
  readResult res = readCSV(in, ',', [&](const auto& h) { return checkColumns(s, h); }, [&](const record&) { seen++; });
  EXPECT_EQ(res.err.Text(), "no column \"hostname\" (columns: id, role)");
  // The check runs before any row is handed out, so a file with the wrong header delivers no
  // records.
  EXPECT_EQ(seen, 0);
}

struct jsonRow {
  int line;
  std::string id;
};

readResult jsonRows(std::string_view data, std::string_view path, std::vector<jsonRow>& rows) {
  return readJSON(data, path, [&](const record& r) {
    EXPECT_FALSE(r.text);
    // The "?" appears only if str fails. A record without an id gives "" instead.
    rows.push_back({r.line, r.str("id").value_or("?")});
  });
}

TEST(JSON, RecordsPathAndLines) {
  const std::string data = slurp(VANTREL_TESTDATA "/records.json");
  std::vector<std::string> owners, tags, ns;
  readResult res = readJSON(data, "data.items", [&](const record& r) {
    owners.push_back(r.str("meta.owner").value_or("?"));
    std::vector<std::string> t;
    EXPECT_FALSE(r.list("tags", t));
    // The values are typed here, so "y;z" stays one tag; only text cells are split at semicolons.
    for (auto& x : t) tags.push_back(x);
    ns.push_back(r.str("n").value_or("?"));
  });
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(owners, (std::vector<std::string>{"whole", ""}));
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y;z"}));
  // The missing n reads as "", and the large one is written with all its digits, not with an
  // exponent.
  EXPECT_EQ(ns, (std::vector<std::string>{"", "1234567890"}));
  EXPECT_EQ(res.probs, (std::vector<problem>{{7, "record is not an object"}}));

  std::vector<jsonRow> rows;
  // These calls must all fail before a record is delivered. The message names what was found at
  // the place where the path stopped fitting: an object instead of the array, an array instead of
  // an object, a missing field or a plain string.
  res = jsonRows(data, "", rows);
  EXPECT_EQ(res.err.Text(), "want an array of records, found {");
  res = jsonRows(data, "data.skip.x", rows);
  EXPECT_EQ(res.err.Text(), "want an object holding x, found [");
  res = jsonRows(data, "data.nothing", rows);
  EXPECT_EQ(res.err.Text(), "records: no field \"nothing\"");
  res = jsonRows(data, "meta.source", rows);
  EXPECT_EQ(res.err.Text(), "want an array of records, found test");
}

TEST(JSON, Faults) {
  struct tc {
    std::string data;
    std::string err;
    std::vector<int> lines;  // of the records read
  };
  const std::vector<tc> cases = {
      {"", "unexpected end of JSON input", {}},
      {"  \n ", "unexpected end of JSON input", {}},
      {"[]", "", {}},
      {"[\n{\"id\":1},\n{\"id\":2}", "", {2, 3}},
      {"[{\"id\":1},\n", "", {1}},
      {"[\n{\"id\":1},\n{\"id\":2},\n{\"id\" 3}\n]", "line 4: ", {2, 3}},
      {"[\n{\"id\":1},\n{\"n\":1e400}]", "line 3: ", {2}},
      {"[{\"id\":1} {\"id\":2}]", "line 1: invalid character '{' after array element", {1}},
      {"null", "want an array of records, found null", {}},
      {"[{\"id\":\"a\"}] trailing garbage", "", {1}},
  };
  for (const tc& c : cases) {
    std::vector<jsonRow> rows;
    readResult res = jsonRows(c.data, "", rows);
    EXPECT_EQ(res.err.Text().substr(0, c.err.size()), c.err) << c.data << " gave " << res.err.Text();
    if (c.err.empty()) {
      // An empty prefix matches any text, so success needs this check of its own.
      EXPECT_FALSE(res.err) << c.data;
    }
    std::vector<int> lines;
    for (auto& r : rows) lines.push_back(r.line);
    EXPECT_EQ(lines, c.lines) << c.data;
  }
}

TEST(JSON, AStopDuringParsingEndsWithinAFewRecords) {
  std::string data = "[";
  for (int i = 0; i < 100000; i++) data += base::Sprintf("%s{\"id\": \"h%d\"}\n", i ? "," : "", i);
  data += "]";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int seen = 0;
  // The init-capture makes a new reference to the structured binding, which not every compiler
  // lets a plain [&] capture.
  readResult res = readJSON(data, "", [&, &cancel = cancel](const record&) {
    if (++seen == 1000) cancel();
  }, &ctx);
  EXPECT_EQ(res.err.Text(), "context canceled");
  EXPECT_TRUE(res.probs.empty());
  EXPECT_GE(seen, 1000);
  // The reader may pass on up to 100 more records after the cancel, which leaves it free to test
  // the context only now and then.
  EXPECT_LE(seen, 1100);  // not the other 99,000
}

TEST(JSON, ValuesAndObjects) {
  std::string data = R"([{"b": true, "n": 2.5, "big": 1e21, "o": {"z": 1, "a": "<&>", "l": [1, null, "x"]},
      "l": [1, null, [2]], "s": "hello", "nul": null}])";
  readResult res = readJSON(data, "", [](const record& r) {
    model::Value v;
    ASSERT_TRUE(r.attr("b", v));
    EXPECT_EQ(v.Type(), model::Type::Bool);
    EXPECT_EQ(r.str("n").value(), "2.5");
    EXPECT_EQ(r.str("big").value(), "1000000000000000000000");
    // An object is read as JSON text with its keys sorted and <, > and & escaped, so the same
    // content gives the same string whatever the key order in the file.
    EXPECT_EQ(r.str("o").value(), R"({"a":"\u003c\u0026\u003e","l":[1,null,"x"],"z":1})");
    EXPECT_FALSE(r.lookup("nul", v));
    ASSERT_TRUE(r.attr("l", v));
    // Nulls are dropped from a list: [1, null, [2]] keeps two items.
    EXPECT_EQ(v.String(), "[1, [2]]");
    EXPECT_EQ(r.str("l").error().Text(), "a list is not a single value");
    std::vector<std::string> items;
    // The inner [2] has no single text, so the whole list is refused and not just that item.
    EXPECT_EQ(r.list("l", items).Text(), "l: a list is not a single value");
    double f = 0;
    bool present = false;
    EXPECT_EQ(r.number("s", f, present).Text(), "s: \"hello\" is not a number");
    EXPECT_EQ(r.number("b", f, present).Text(), "b: true is not a number");
    EXPECT_FALSE(r.number("n", f, present));
    EXPECT_TRUE(present);
    EXPECT_EQ(f, 2.5);
  });
  EXPECT_FALSE(res.err) << res.err.Text();
}

// finiteNumber answers as ParseFloat with a finiteness test does, on forms
// from_chars reads and on ones it leaves to ParseFloat.
TEST(Cells, FiniteNumberIsParseFloatsFiniteAnswer) {
  std::vector<std::string> cells = {"",     "+",    "-",     ".",      "1.",    ".5",    "-0",     "007",  "1e5",
                                    "1E+05", "1e",  "1e5e5", "1-2",    "+3",    "0x1p4", "1_000",  "0x_1p0", "inf",
                                    "-Inf",  "nan", "NaN",   "1e400",  "1e-400", "9007199254740993", " 1", "1 ", "web-1",
                                    "2026-12-01T00:00:00Z", "12.5%", "--1", "+-1", "1..2", "Infinity", "0X1P-2", "0x1.8p1"};
  // The seed is fixed, so a failing cell turns up again on the next run. The alphabet leans
  // towards characters of numbers, which makes near-misses of one to six characters common.
  base::PCG rng(5, 6);
  const std::string alphabet = "0123456789.eE+-x_niTZ:pa";
  for (int i = 0; i < 20000; i++) {
    std::string c;
    for (int n = 1 + static_cast<int>(rng.IntN(6)); n > 0; n--) c += alphabet[static_cast<size_t>(rng.IntN(static_cast<int>(alphabet.size())))];
    cells.push_back(c);
  }
  for (const std::string& c : cells) {
    auto want = base::ParseFloat(c);
    const bool finite = want && std::isfinite(*want);
    auto got = finiteNumber(c);
    ASSERT_EQ(got.has_value(), finite) << c;
    if (finite) {
      // The equality below cannot tell -0 from 0, so the sign is compared separately.
      ASSERT_EQ(std::signbit(*got), std::signbit(*want)) << c;
    }
    if (finite) {
      ASSERT_EQ(*got, *want) << c;
    }
  }
}

TEST(Cells, InferSplitAndNumbers) {
  struct tc {
    std::string cell;
    model::Type type;
  };
  // Cells that spell infinities or NaN, or that overflow, stay strings, so no attribute turns into
  // a number that isn't finite.
  for (const tc& c : std::vector<tc>{{"42", model::Type::Number},
                                     {"-1.5e3", model::Type::Number},
                                     {"TRUE", model::Type::Bool},
                                     {"hello", model::Type::String},
                                     {"inf", model::Type::String},
                                     {"NaN", model::Type::String},
                                     {"1e400", model::Type::String},
                                     {"a;b", model::Type::String}}) {
    EXPECT_EQ(infer(c.cell).Type(), c.type) << c.cell;
  }
  std::vector<std::string> out;
  splitCell("a; b;;c ;", out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));

  // The spaces around 7 are gone before attr sees the cell, because infer does not trim and would
  // otherwise call it a string. In column w, "inf" parses but is not finite, while "1e400" does
  // not parse at all, hence the two different messages.
  stringReader in("n,t,w\n 7 ,a; b;;c,inf\nx,,1e400\n");
  std::vector<std::string> got;
  readResult res = readCSV(in, ',', nullptr, [&](const record& r) {
    double f = 0;
    bool present = false;
    base::Error err = r.number("n", f, present);
    got.push_back(err ? err.Text() : base::Sprintf("%v", f));
    err = r.number("w", f, present);
    got.push_back(err ? err.Text() : base::Sprintf("%v", f));
    model::Value v;
    got.push_back(r.attr("n", v) ? base::Sprintf("%d", int(v.Type())) : "absent");
    std::vector<std::string> tags;
    (void)r.list("t", tags);
    got.push_back(base::Sprintf("%d tags", tags.size()));
  });
  EXPECT_FALSE(res.err);
  EXPECT_EQ(got, (std::vector<std::string>{"7", "w: +Inf is not finite", "2", "3 tags", "n: \"x\" is not a number",
                                           "w: \"1e400\" is not a number", "1", "0 tags"}));
}

}  // namespace
}  // namespace vantrel::file
