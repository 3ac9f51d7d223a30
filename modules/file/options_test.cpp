/*
 * Runs option texts through parsing, strict decoding and preparation, and pins both the exact
 * error text and the values filled in on success. The helper returns the first failing stage's
 * message, so an empty string means that all three stages passed. One test drives a table of small
 * YAML documents through it, and the other reads back the prepared sources. Expected messages are
 * compared in full, apart from one that ends in a long list of unit names, so rewording an error
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/yaml.h"
#include "modules/file/options.h"

namespace vantrel::file {
namespace {

// Decodes and prepares options written in YAML; the error text or "".
std::string check(std::string_view text, options* out = nullptr) {
  // Each stage needs the result of the one before, so a syntax error hides decoding errors, and a
  // decoding error hides what prepare would report.
  auto node = yaml::Parse(text);
  if (!node) return node.error().Text();
  auto o = decodeOptions(*node);
  if (!o) return o.error().Text();
  base::Error err = o->prepare();
  // The copy is taken after prepare, so the caller sees the derived `abs`, `format` and `delim`.
  // It is also made when prepare fails, but not when parsing or decoding does, and then `out`
  // keeps its old content.
  if (out) *out = *o;
  return err.Text();
}

// The table pins what is accepted as well as what is refused. The rescan limit is tested on both
// sides: 99ms fails and 100ms passes.
TEST(Options, Messages) {
  struct tc {
    std::string yaml;
    // The whole expected text, with "" for options that must be accepted.
    std::string err;
  };
  // The tail shared by each case whose kind is left out. What stands before it differs: entities
  // and events put their own label there, while an edge without a kind gets only the file's
  // prefix.
  const std::string kindErr = "invalid vocabulary term: kind \"\" (want lowercase letters, digits, '-', '_')";
  // Several rules show only in the expected texts. Paths are compared by the file they lead to, so
  // a.csv and ./a.csv are duplicates. The extension is matched without regard to case, but a
  // written format is not: A.CSV passes while "CSV" fails. Faults within one source are gathered,
  // one per line, so an entity mapping without a kind and an empty event mapping give three lines.
  // A metric's unit must agree across files, so percent in a.csv makes ratio in b.csv an error of
  // files[1].
  const std::vector<tc> cases = {
      {"", "no files configured"},
      {"{files: []}", "no files configured"},
      {"{rescan: 99ms, files: [{path: a.csv, events: {time: t, message: m}}]}", "rescan 99ms is below 100ms"},
      {"{rescan: 100ms, files: [{path: a.csv, events: {time: t, message: m}}]}", ""},
      {"{files: [{path: a.csv, events: {time: t, message: m}}, {path: ./a.csv, events: {time: t, message: m}}]}",
       "files[1]: ./a.csv is listed twice"},
      {"{files: [{path: '', events: {time: t, message: m}}]}", "files[0] (): empty path"},
      {"{files: [{path: A.CSV, events: {time: t, message: m}}]}", ""},
      {"{files: [{path: a.txt, events: {time: t, message: m}}]}",
       "files[0] (a.txt): cannot tell the format from \".txt\"; set format: csv or json"},
      {"{files: [{path: data, events: {time: t, message: m}}]}",
       "files[0] (data): cannot tell the format from \"\"; set format: csv or json"},
      {"{files: [{path: a.csv, format: CSV, events: {time: t, message: m}}]}",
       "files[0] (a.csv): format \"CSV\" (want csv or json)"},
      {"{files: [{path: a.csv, records: x, events: {time: t, message: m}}]}",
       "files[0] (a.csv): records applies only to JSON"},
      {"{files: [{path: a.json, delimiter: ';', events: {time: t, message: m}}]}",
       "files[0] (a.json): delimiter applies only to CSV"},
      {"{files: [{path: a.csv, delimiter: ';;', events: {time: t, message: m}}]}",
       "files[0] (a.csv): delimiter \";;\" must be one character other than a quote or newline"},
      {"{files: [{path: a.csv, delimiter: '\"', events: {time: t, message: m}}]}",
       "files[0] (a.csv): delimiter \"\\\"\" must be one character other than a quote or newline"},
      {"{files: [{path: a.csv, delimiter: '#', events: {time: t, message: m}}]}",
       "files[0] (a.csv): delimiter \"#\" is the comment character"},
      {"{files: [{path: a.csv, delimiter: '§', events: {time: t, message: m}}]}", ""},
      {"{files: [{path: a.csv}]}", "files[0] (a.csv): maps no entities, series or events"},
      {"{files: [{path: a.csv, entities: {name: n}}]}", "files[0] (a.csv): entities: empty id"},
      {"{files: [{path: a.csv, entities: {id: i}}]}", "files[0] (a.csv): entities: " + kindErr},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, edges: [{rel: runs_on, to: t}]}}]}",
       "files[0] (a.csv): " + kindErr},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, edges: [{rel: runs_on, kind: host}]}}]}",
       "files[0] (a.csv): entities.edges[0]: empty to"},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, edges: [{rel: a, to: t, kind: host}, "
       "{rel: b, to: t, kind: host, unit: requests}]}}]}",
       "files[0] (a.csv): entities.edges[1]: unit needs a rate"},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, edges: [{rel: a, to: t, kind: host, rate: r}]}}]}",
       "files[0] (a.csv): entities.edges[0]: rate needs a unit: requests, bytes or messages"},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, units: {size: bytes}}}]}",
       "files[0] (a.csv): entities.units: size is not one of the attrs"},
      {"{files: [{path: a.csv, series: {kind: host, id: h, time: t, metrics: {cpu: {field: c}}}}]}", ""},
      {"{files: [{path: a.csv, series: {kind: host, id: h}}]}",
       "files[0] (a.csv): series: empty time\nseries: no metrics"},
      {"{files: [{path: a.csv, series: {kind: host, id: h, time: t, metrics: {cpu: {unit: percent}}}}]}",
       "files[0] (a.csv): series: metric \"cpu\" needs a name and a field"},
      {"{files: [{path: a.csv, series: {kind: host, id: h, time: t, metrics: {cpu: {field: c, unit: furlongs}}}}]}",
       "files[0] (a.csv): series: metric cpu: unknown unit \"furlongs\""},
      {"{files: [{path: a.csv, series: {kind: host, id: h, time: t, metrics: {cpu: {field: c, unit: percent}}}}, "
       "{path: b.csv, series: {kind: host, id: h, time: t, metrics: {cpu: {field: c, unit: ratio}}}}]}",
       "files[1] (b.csv): series: metric cpu has units \"percent\" and \"ratio\""},
      {"{files: [{path: a.csv, events: {kind: service, time: t, message: m}}]}",
       "files[0] (a.csv): events: kind needs an id field"},
      {"{files: [{path: a.csv, events: {id: s, time: t, message: m}}]}", "files[0] (a.csv): events: " + kindErr},
      {"{files: [{path: a.csv, events: {id: s}}]}",
       "files[0] (a.csv): events: empty time\nevents: empty message\nevents: " + kindErr},
      {"{files: [{path: a.csv, entities: {id: i}, events: {}}]}",
       "files[0] (a.csv): entities: " + kindErr + "\nevents: empty time\nevents: empty message"},
      {"{files: [{path: a.csv, bogus: 1}]}", "line 1: unknown option \"files[0].bogus\" (want delimiter, entities, events, format, path, records, series)"},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, edges: [{rel: a, to: t, kind: host, weight: 2}]}}]}",
       "line 1: unknown option \"files[0].entities.edges[0].weight\" (want kind, rate, rel, to, unit)"},
      {"[1]", "line 1: options must be a mapping"},
      {"{files: [{path: a.csv, entities: {kind: host, id: i, edges: [{rel: a, to: t, kind: host, rate: r, unit: miles}]}}]}",
       "yaml: unmarshal errors:\n  line 1: unknown traffic unit \"miles\" (want one of [\"requests\" \"bytes\" \"messages\"])"},
  };
  for (const tc& c : cases) {
    std::string got = check(c.yaml);
    // A unit's own check lists every unit name; compare up to that list.
    if (c.err.ends_with("\"furlongs\"")) got = got.substr(0, c.err.size());
    // The YAML text is printed on a mismatch, since the loop would otherwise not tell which case
    // failed.
    EXPECT_EQ(got, c.err) << c.yaml;
  }
}

// Four files cover the ways a source is completed: the format and delimiter taken from the
// extension, a delimiter that overrides it, one written as a YAML escape, and a home folder path.
TEST(Options, CompletesSources) {
  options o;
  ASSERT_EQ(check("{replay: true, files: [{path: x.tsv, events: {time: t, message: m}}, "
                  "{path: /tmp/../tmp/y.tsv, delimiter: ';', events: {time: t, message: m}}, "
                  "{path: z.csv, delimiter: \"\\t\", events: {time: t, message: m}}, {path: \"~/w.json\", events: {time: t, message: m}}]}",
                  &o),
            "");
  // A relative path is resolved against the working directory, so the expected value has to be
  // built at run time.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_TRUE(o.replay);
  // The text leaves rescan out, so the default of the options struct must survive decoding.
  EXPECT_EQ(o.rescan, 5 * base::Second);
  // This must be an ASSERT, because the lines below index the vector and would read past its end
  // if a file were missing.
  ASSERT_EQ(o.files.size(), 4u);
  EXPECT_EQ(o.files[0].abs, std::string(cwd) + "/x.tsv");
  EXPECT_EQ(o.files[0].format, "csv");
  EXPECT_EQ(o.files[0].delim, U'\t');
  // The ".." in /tmp/../tmp/y.tsv is resolved in `abs`. The written ';' then wins over the tab
  // that the .tsv extension would give.
  EXPECT_EQ(o.files[1].abs, "/tmp/y.tsv");
  EXPECT_EQ(o.files[1].delim, U';');
  EXPECT_EQ(o.files[2].delim, U'\t');
  EXPECT_EQ(o.files[3].format, "json");
  // Without a HOME there is no value to compare with, so this check is skipped then.
  if (const char* home = getenv("HOME"); home && *home) {
    EXPECT_EQ(o.files[3].abs, std::string(home) + "/w.json");
  }
  // Only a leading "~/" is expanded. A bare "~" and another user's "~user/x" come back unchanged.
  EXPECT_EQ(expandHome("~"), "~");
  EXPECT_EQ(expandHome("~user/x"), "~user/x");
}

}  // namespace
}  // namespace vantrel::file
