#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/format.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "base/yaml.h"
#include "modules/file/load.h"
#include "modules/file/state.h"

namespace vantrel::file {
namespace {

// A folder of data files removed at the end of the test.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-file-load-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be an array of
    // its own and not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A prepared source from YAML (without path) over a file holding data.
  source src(std::string_view name, std::string_view data, std::string_view mapping) {
    const std::string path = dir_ + "/" + std::string(name);
    // The stream is a temporary, closed at the end of the statement, so the data is on disk before
    // anything loads it. Binary mode keeps the byte count equal to data's size.
    std::ofstream(path, std::ios::binary) << data;
    // The path is quoted by %q, while the mapping goes in as it is and must be valid inside a YAML
    // flow map.
    auto node = yaml::Parse(base::Sprintf("{files: [{path: %q, %s}]}", path, mapping));
    EXPECT_TRUE(node) << node.error().Text();
    auto o = decodeOptions(*node);
    EXPECT_TRUE(o) << o.error().Text();
    // Runs before the source is copied out, so each test gets a prepared one.
    base::Error err = o->prepare();
    EXPECT_FALSE(err) << err.Text();
    return o->files.at(0);
  }
  loaded loadText(std::string_view name, std::string_view data, std::string_view mapping) {
    // The instance inv becomes the first part of each reference, as in inv/host/a.
    return load(src(name, data, mapping), "inv");
  }

  std::string dir_;
};

std::vector<std::string> texts(const std::vector<problem>& probs) {
  std::vector<std::string> out;
  for (const problem& p : probs) out.push_back(base::Sprintf("%d: %s", p.line, p.msg));
  return out;
}

TEST_F(LoadTest, EntityRows) {
  const std::string data =
      "id,name,status,note,tags,role,up,to,rate\n"
      "a,,Warning,disk full,x; y;;z,web,1,b;c,1.5;2\n"  // 2
      "b,Bee,ok,,,web,1,,\n"                           // 3
      "c,,degraded,,,db,,,\n"                          // 4
      ",,,,,,,,\n"                                     // 5
      "d,,,,,,,d,\n"                                   // 6
      "e,,,,,,,a;b,1;2;3\n"                            // 7
      "f,,,,,,,a;b,\n"                                 // 8
      "g,,,,,,,a,-1\n"                                 // 9
      "h,,crit,,,web,1,,\n";                           // 10
  loaded l = loadText("hosts.csv", data,
                      "entities: {kind: host, id: id, name: name, status: status, reason: note, tags: tags, "
                      "attrs: [role, up], units: {up: seconds}, edges: [{rel: talks_to, to: to, kind: host, rate: rate, "
                      "unit: requests}]}");
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(texts(l.probs), (std::vector<std::string>{
                                "4: status \"degraded\" (want ok, warn, crit, down or unknown)",
                                "5: empty id",
                                "6: to: d relates to itself",
                                "7: rate: 3 rates for 2 in to",
                                "9: rate: \"-1\" is not a rate",
                            }));
  // The rows left are a, b, f and h, at positions 0 to 3.
  ASSERT_EQ(l.ents.size(), 4u);
  const mapped& a = l.ents[0];
  EXPECT_EQ(a.ent.Ref, "inv/host/a");
  // The name cell is empty, so the identifier is used.
  EXPECT_EQ(a.ent.Name, "a");
  EXPECT_EQ(a.ent.Source, "inv");
  EXPECT_EQ(a.ent.Status.Level, model::StatusLevel::Warn);
  EXPECT_EQ(a.ent.Status.Reason, "disk full");
  // The cell is "x; y;;z": blanks are trimmed and the empty item is dropped.
  EXPECT_EQ(a.ent.Tags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(a.ent.Attrs.at("up").UnitName(), "seconds");
  EXPECT_EQ(a.ent.Attrs.at("role").Str(), "web");
  ASSERT_EQ(a.edges.size(), 2u);
  EXPECT_EQ(a.edges[1].To, "inv/host/c");
  // Rates pair with targets by position: 1.5 goes to b and 2 to c.
  EXPECT_EQ(a.edges[1].Traffic.Rate, 2);
  EXPECT_EQ(a.edges[1].Traffic.Unit, model::TrafficUnit::Requests);
  EXPECT_EQ(a.edges[0].Weight, 1);
  EXPECT_EQ(l.ents[1].ent.Name, "Bee");
  EXPECT_EQ(l.ents[1].line, 3);
  EXPECT_EQ(l.ents[2].ent.Ref, "inv/host/f");
  // The edges of f exist, but their traffic is unknown, which is not the same as a rate of zero.
  EXPECT_FALSE(l.ents[2].edges.at(0).Traffic.Known());
  EXPECT_EQ(l.ents[3].ent.Status.Level, model::StatusLevel::Crit);
  EXPECT_TRUE(l.stamp.exists);
  EXPECT_EQ(l.stamp.size, static_cast<int64_t>(data.size()));
}

// Covers both time notations, points sharing a time, and which rows imply an entity.
TEST_F(LoadTest, SeriesRowsAndTimes) {
  const std::string data =
      "host,ts,cpu,mem\n"
      "a,1700000000.25,10,20\n"          // 2
      "a,2023-11-14T22:13:20Z,11,\n"     // 3: the same second as 1700000000
      "a,2023-11-14T22:13:20,5Z,12,\n"   // 4: a comma before the fraction
      "b,,1,1\n"                         // 5
      "b,2024-05-01 10:00:00,1,1\n"      // 6
      "b,1700000000,x,1\n"               // 7
      "c,1700000000,,\n"                 // 8
      "a,1700000000.25,13,21\n"          // 9: same time as line 2, later wins
      "d,-1.5,1,\n"                      // 10
      "d,1e12,1,\n";                     // 11
  loaded l = loadText("m.csv", data,
                      "series: {kind: host, id: host, time: ts, metrics: {cpu: {field: cpu, unit: percent}, "
                      "mem: {field: mem}}}");
  ASSERT_FALSE(l.err) << l.err.Text();
  // "a,2023-11-14T22:13:20,5Z" has one cell too many, so it is a reader problem after the mapping's.
  EXPECT_EQ(texts(l.probs), (std::vector<std::string>{
                                "5: empty ts",
                                "6: ts \"2024-05-01 10:00:00\" is neither RFC 3339 nor Unix seconds",
                                "7: cpu: \"x\" is not a number",
                                "11: ts \"1e12\" is beyond the years 1678 to 2262",
                                "4: record on line 4: wrong number of fields",
                            }));
  const int64_t s = 1700000000LL * 1000000000;
  // A missing series gives the single point {-1, -1}, which no row here produces, so that it
  // differs from a series with no points.
  auto pts = [&](std::string_view ent, std::string_view metric) {
    auto it = l.points.find(SeriesRef{model::EntityRef(std::string(ent)), std::string(metric)});
    return it == l.points.end() ? std::vector<Point>{{-1, -1}} : it->second->all();
  };
  EXPECT_EQ(pts("inv/host/a", "cpu"), (std::vector<Point>{{s, 11}, {s + 250000000, 13}}));
  EXPECT_EQ(pts("inv/host/a", "mem"), (std::vector<Point>{{s + 250000000, 21}}));
  // A time before 1970: -1.5 s is -1500000000 ns.
  EXPECT_EQ(pts("inv/host/d", "cpu"), (std::vector<Point>{{-1500000000, 1}}));
  EXPECT_EQ(pts("inv/host/b", "mem"), (std::vector<Point>{{-1, -1}}));  // the bad cpu cell dropped the row
  // c has no points but is implied; b is implied by none of its rows.
  std::vector<std::string> implied;
  for (const model::Entity& e : l.implied) implied.push_back(e.Ref.String() + "=" + e.Name);
  // Implied entities stand in the order of their first good row, each once, although a has several
  // rows.
  EXPECT_EQ(implied, (std::vector<std::string>{"inv/host/a=a", "inv/host/c=c", "inv/host/d=d"}));

  // RFC 3339 with an offset and a long fraction.
  auto t = base::ParseRFC3339("2023-11-14T23:13:20.123456789+01:00");
  ASSERT_TRUE(t);
  // 23:13:20 at +01:00 is 22:13:20 UTC, the same second as s, and all nine digits of the fraction
  // are kept.
  EXPECT_EQ(*t, s + 123456789);
}

// Covers the defaults for severity, kind and entity, the two rows that fail, and what the
// identifier depends on.
TEST_F(LoadTest, Events) {
  const std::string data =
      "ts,svc,sev,type,msg,version\n"
      "2026-08-31T13:48:00Z,api,,deploy,rolled out,1.2\n"  // 2
      "2026-08-31T13:48:00Z,api,WARNING,,rolled out,\n"    // 3
      "2026-08-31T13:49:00Z,,Crit,,no entity,\n"           // 4
      "2026-08-31T13:50:00Z,api,fatal,,x,\n"               // 5
      "2026-08-31T13:51:00Z,api,error,,,\n";               // 6
  loaded l = loadText("ev.csv", data,
                      "events: {kind: service, id: svc, time: ts, severity: sev, type: type, message: msg, "
                      "fields: [version]}");
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(texts(l.probs), (std::vector<std::string>{
                                "5: sev \"fatal\" (want debug, info, warn, error or critical)",
                                "6: empty msg",
                            }));
  ASSERT_EQ(l.events.size(), 3u);
  const model::Event& e = l.events[0];
  EXPECT_EQ(e.Entity, "inv/service/api");
  EXPECT_EQ(e.Severity, model::Severity::Info);
  EXPECT_EQ(e.Kind, "deploy");
  // The cell 1.2 arrives as a number, not as text.
  EXPECT_EQ(e.Fields.at("version").Num(), 1.2);
  EXPECT_EQ(e.Source, "inv");
  EXPECT_EQ(l.events[1].Kind, "event");
  EXPECT_EQ(l.events[1].Severity, model::Severity::Warn);
  // An empty version cell leaves the field out; it does not store an empty value.
  EXPECT_TRUE(l.events[1].Fields.empty());
  EXPECT_TRUE(l.events[2].Entity.empty());
  EXPECT_EQ(l.events[2].Severity, model::Severity::Critical);
  EXPECT_TRUE(e.ID.starts_with("event-"));
  // Six characters of prefix and sixteen hex digits, padded with zeros, make 22.
  EXPECT_EQ(e.ID.size(), 22u);

  // The identifier follows entity, time, kind and message, not severity or fields.
  model::Event x = e;
  x.Severity = model::Severity::Error;
  x.Fields.clear();
  EXPECT_EQ(eventID(x), e.ID);
  // Each change touches one of the four hashed fields, the time by a single nanosecond, and each
  // must give another identifier.
  for (auto change : std::vector<std::function<void(model::Event&)>>{
           [](model::Event& v) { v.Message += "!"; }, [](model::Event& v) { v.Kind = "event"; },
           [](model::Event& v) { v.At += std::chrono::nanoseconds(1); },
           [](model::Event& v) { v.Entity = model::EntityRef("inv/service/web"); }}) {
    model::Event y = e;
    change(y);
    EXPECT_NE(eventID(y), e.ID);
  }
  // A known value of the hash: FNV-1a over "\0" "0\0" "event\0" "m\0".
  model::Event z;
  z.Kind = "event";
  z.Message = "m";
  uint64_t h = 14695981039346656037ull;
  // The length 11 is 1 + 2 + 6 + 2 and must be given, because the text holds zero bytes. The
  // literals are split so that "\0" followed by 0 is not read as one octal escape.
  for (char c : std::string("\0" "0\0" "event\0" "m\0", 11)) {
    // The byte is mixed in before the multiplication; the other order would be FNV-1 and give
    // other values.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  EXPECT_EQ(eventID(z), base::Sprintf("event-%016x", h));

  // Re-reading gives the same identifiers.
  loaded again = loadText("ev2.csv", data,
                          "events: {kind: service, id: svc, time: ts, severity: sev, type: type, message: msg}");
  ASSERT_EQ(again.events.size(), 3u);
  // The second file has another name and maps no fields, and neither affects the identifiers.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(again.events[i].ID, l.events[i].ID);
}

TEST_F(LoadTest, AStoppedLoadKeepsNothingAndReadsAgainNextTime) {
  std::string rows = "ts,host,msg\n";
  for (int i = 0; i < 20000; i++) rows += base::Sprintf("%d,h%d,m\n", 1'700'000'000 + i, i);
  source s = src("big.csv", rows, "entities: {kind: host, id: host}");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the load starts, so the outcome does not depend on timing.
  cancel();
  loaded l = load(s, "inv", &ctx);
  EXPECT_EQ(l.err.Text(), "context canceled");
  EXPECT_TRUE(l.ents.empty());
  EXPECT_FALSE(l.read);  // not taken for this stamp's content
  // The same source loads in full without the context, so the stopped load left nothing behind
  // that gets in the way.
  EXPECT_EQ(load(s, "inv").ents.size(), 20000u);
}

// A large JSON file is read within a moment; a deadline that passes while its
// records are parsed ends the load there, keeping nothing.
TEST_F(LoadTest, AStopWhileParsingJSONKeepsNothing) {
  std::string data = "[";
  // The number of records has to keep the load busy past the 30 ms deadline below; with far fewer
  // it could finish first and the test would fail.
  for (int i = 0; i < 200000; i++)
    data += base::Sprintf("%s{\"id\": \"h%d\", \"status\": \"ok\", \"cpu\": %d}\n", i ? "," : "", i, i % 100);
  data += "]";
  source s = src("big.json", data, "entities: {kind: host, id: id, status: status, attrs: [cpu]}");
  // The clock starts here, after the file has been written, so only the load uses up the time.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(30));
  loaded l = load(s, "inv", &ctx);
  EXPECT_EQ(l.err.Text(), "context deadline exceeded");
  EXPECT_TRUE(l.ents.empty());
  EXPECT_FALSE(l.read);
  EXPECT_EQ(load(s, "inv").ents.size(), 200000u);
}

// Three failures of a whole file: it is gone, it is not a regular file, and its JSON breaks off.
TEST_F(LoadTest, WholeFileFailures) {
  source s = src("gone.csv", "", "events: {time: t, message: m}");
  // Removed only after src has written and prepared it, so the source is valid and just the file
  // is missing.
  std::filesystem::remove(s.abs);
  loaded l = load(s, "inv");
  // A missing file still counts as read: its absence is a result with its own stamp, unlike a
  // stopped load.
  EXPECT_TRUE(l.read);
  EXPECT_FALSE(l.stamp.exists);
  EXPECT_EQ(l.err.Text(), "no such file or directory");
  // The folder exists, so stat succeeds and the check for a regular file has to refuse it.
  s.abs = dir_;
  EXPECT_EQ(load(s, "inv").err.Text(), "not a regular file");
  // The first record is complete and has been mapped by the time the second breaks off; the checks
  // below require that it is dropped while the stamp is kept.
  l = loadText("bad.json", "[{\"t\": 1, \"m\": \"x\"}, {", "events: {time: t, message: m}");
  EXPECT_EQ(l.err.Text(), "line 1: unexpected end of JSON input");
  EXPECT_TRUE(l.events.empty());
  EXPECT_TRUE(l.stamp.exists);
}

TEST_F(LoadTest, CombineFiles) {
  const std::string ents = "id,to\na,b\nb,\na,c\n";
  source s1 = src("one.csv", ents, "entities: {kind: host, id: id, edges: [{rel: r, to: to, kind: host}]}");
  source s2 = src("two.csv", "id,to\nb,a\nz,a\n", "entities: {kind: host, id: id, edges: [{rel: r, to: to, kind: host}]}");
  source s3 = src("m1.csv", "h,ts,v\nq,60,1\nq,180,3\nb,60,7\n",
                  "series: {kind: host, id: h, time: ts, metrics: {v: {field: v}}}");
  source s4 = src("m2.csv", "h,ts,v\nq,120,2\nq,180,4\n", "series: {kind: host, id: h, time: ts, metrics: {v: {field: v}}}");
  source s5 = src("gone.csv", "", "entities: {kind: host, id: id}");
  std::filesystem::remove(s5.abs);
  // The order matters: the first file to define an identifier wins, while for points at equal
  // times the last one does.
  std::vector<source> srcs = {s1, s2, s3, s4, s5};
  // The reports below name files by this path, so it is cut to the base name to keep the temporary
  // folder out of the expected texts.
  for (source& s : srcs) s.path = base::BasePath(s.abs);
  std::vector<loaded> files;
  for (const source& s : srcs) files.push_back(load(s, "inv"));
  state st = combine(srcs, files);

  EXPECT_EQ(st.err.Text(), "gone.csv: no such file or directory");
  std::vector<std::string> reps;
  for (const report& r : st.reports) reps.push_back(model::String(r.severity) + " " + r.text);
  EXPECT_EQ(reps, (std::vector<std::string>{
                      "warn one.csv:4: duplicate id \"a\", first at one.csv:2",
                      "warn two.csv:2: duplicate id \"b\", first at one.csv:3",
                      "error gone.csv: no such file or directory",
                  }));
  std::vector<std::string> refs;
  // The maps have no fixed order, so the keys are sorted before they are compared. q has no entity
  // row and is there only because the series name it.
  for (const auto& r : sortedKeys(st.ents, std::less<>())) refs.push_back(r.String() + "@" + st.ents.at(r)->Name);
  EXPECT_EQ(refs, (std::vector<std::string>{"inv/host/a@a", "inv/host/b@b", "inv/host/q@q", "inv/host/z@z"}));
  // The duplicate rows' edges are dropped with them.
  std::vector<std::string> edges;
  for (const auto& k : sortedKeys(st.edges, [](const model::EdgeKey& a, const model::EdgeKey& b) {
         return model::compareEdgeKey(a, b) < 0;
       }))
    edges.push_back(k.String());
  EXPECT_EQ(edges, (std::vector<std::string>{"inv/host/a -r-> inv/host/b", "inv/host/z -r-> inv/host/a"}));
  // Series merged across files; the later file wins on equal times.
  auto q = st.points.at(SeriesRef{model::EntityRef("inv/host/q"), "v"});
  const int64_t sec = 1000000000;
  // m1 gives 60 and 180, m2 gives 120 and 180. At 180 the value 4 of m2 replaces 3.
  EXPECT_EQ(q->all(), (std::vector<Point>{{60 * sec, 1}, {120 * sec, 2}, {180 * sec, 4}}));
  // The merged times are 60 s apart throughout, so the series is packed although m1's own points
  // were 120 s apart.
  EXPECT_TRUE(q->packed());
  int64_t newest = 0;
  ASSERT_TRUE(st.newest(newest));
  EXPECT_EQ(newest, 180 * sec);
}

// What a merge holds, with the addresses its maps point at, in a fixed order.
std::vector<std::string> described(const state& st) {
  // Addresses are part of the text so that a state pointing at an equal copy of a row does not
  // pass for one pointing at the row in files.
  auto at = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
  std::vector<std::string> out;
  for (const auto& [r, e] : st.ents) out.push_back("ent " + r.String() + " " + e->Name + " @" + at(e));
  for (const auto& [k, e] : st.edges) out.push_back("edge " + k.String() + " @" + at(e));
  for (const auto& [k, s] : st.points) {
    std::string pts;
    for (const Point& p : s->all()) pts += base::Sprintf(" %d=%v", p.T, p.V);
    out.push_back("series " + k.Entity.String() + " " + k.Metric + pts);
  }
  for (const auto& [r, d] : st.owner) out.push_back(base::Sprintf("owner %s %d %d %t", r.str(), d.file, d.row, d.implied == 1));
  for (const auto& [r, ds] : st.defs) {
    std::string list;
    for (def d : ds) list += base::Sprintf(" %d/%d/%t", d.file, d.row, d.implied == 1);
    out.push_back("defs " + r.String() + list);
  }
  // Sorting stops here on purpose: the lines from the maps have no order of their own, while the
  // events and reports added below are compared in the order the state holds them.
  std::sort(out.begin(), out.end());
  for (const model::Event& e : st.events) out.push_back(base::Sprintf("event %s %d", e.ID, e.At.time_since_epoch().count()));
  for (const report& r : st.reports) out.push_back("report " + model::String(r.severity) + " " + r.text);
  for (uint32_t n : st.reportCount) out.push_back(base::Sprintf("reports %d", n));
  out.push_back("err " + st.err.Text());
  return out;
}

// One file at a time is read again and merged alone; each time the state is
// what a merge of all files gives.
TEST_F(LoadTest, MergingOneFileGivesWhatMergingAllGives) {
  const char* ents = "entities: {kind: host, id: id, edges: [{rel: r, to: to, kind: host}]}";
  const char* series = "series: {kind: host, id: h, time: ts, metrics: {v: {field: v}}}";
  const char* events = "events: {id: h, kind: host, time: ts, message: msg}";
  // The position in this list is the file number used by the steps; 3 is the only one with events.
  std::vector<source> srcs = {
      src("one.csv", "id,to\na,b\nb,c\n", ents),
      src("two.csv", "id,to\nb,a\nc,\n", ents),
      src("m.csv", "h,ts,v\nq,60,1\na,60,2\n", series),
      src("ev.csv", "h,ts,msg\na,60,up\n", events),
      src("three.csv", "id,to\nz,\n", ents),
      src("m2.csv", "h,ts,v\nq,90,5\nq,60,6\n", series),
  };
  for (source& s : srcs) s.path = base::BasePath(s.abs);
  std::vector<loaded> files;
  for (const source& s : srcs) files.push_back(load(s, "inv"));
  state st = combine(srcs, files);

  struct step {
    const char* what;
    size_t file;
    const char* data;  // null removes the file
    std::vector<std::string> refs;  // touched: where a winner changed or was read again
  };
  // Each step starts from the files and the state the previous one left, so their order cannot be
  // changed without new expected values.
  const step steps[] = {
      {"two defines a after one did, and drops b", 1, "id,to\nc,a\na,b\n",
       {"inv/host/c"}},
      {"one drops a: two's row wins, its duplicate report goes", 0, "id,to\nb,c\n", {"inv/host/a", "inv/host/b"}},
      {"one is gone: b was only there", 0, nullptr, {"inv/host/b"}},
      {"the series name b and z: b implied, z stays three's", 2, "h,ts,v\nb,60,1\nz,120,2\nq,60,3\n",
       {"inv/host/b", "inv/host/q"}},
      {"one is back with b twice and a before two's", 0, "id,to\na,b\nb,c\nb,q\n", {"inv/host/a", "inv/host/b"}},
      {"events change and repeat one", 3, "h,ts,msg\na,30,down\nb,60,up\na,30,down\n", {}},
      {"the same rows again", 1, "id,to\nc,a\na,b\n", {"inv/host/c"}},
      {"three defines q, implied until now, and drops z", 4, "id,to\nq,a\n", {"inv/host/q", "inv/host/z"}},
      {"m2 drops q: m's series alone again", 5, "h,ts,v\ny,60,1\n", {"inv/host/y"}},
      {"m2 names q again, later than m", 5, "h,ts,v\nq,240,1\ny,60,1\n", {"inv/host/y"}},
      {"two rewritten with a row that fails", 1, "id,to\nc,a\n,b\na,\n", {"inv/host/c"}},
  };
  for (const step& sp : steps) {
    SCOPED_TRACE(sp.what);
    const std::string& abs = srcs[sp.file].abs;
    if (sp.data) {
      std::ofstream(abs, std::ios::binary | std::ios::trunc) << sp.data;
    } else {
      std::filesystem::remove(abs);
    }
    // The new content is loaded and put in place first, and the old one is handed to update, which
    // gets both.
    loaded old = std::exchange(files[sp.file], load(srcs[sp.file], "inv"));
    touched t = update(st, srcs, files, sp.file, old);
    // The old rows are freed before described follows the state's pointers, so a pointer left
    // behind does not find its row still alive.
    old = {};
    // combine builds the state afresh from the same files, so addresses, order and counts have to
    // agree as well as values.
    EXPECT_EQ(described(st), described(combine(srcs, files)));
    std::vector<std::string> refs;
    for (const model::EntityRef& r : t.refs) refs.push_back(r.String());
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, sp.refs);
    EXPECT_EQ(t.events, sp.file == 3);
  }
  // The duplicate's text names the winner's file and line after the partial merges.
  std::vector<std::string> reps;
  for (const report& r : st.reports) reps.push_back(r.text);
  EXPECT_EQ(reps, (std::vector<std::string>{
                      "one.csv:4: duplicate id \"b\", first at one.csv:3",
                      "two.csv:3: empty id",
                      "two.csv:4: duplicate id \"a\", first at one.csv:2",
                  }));
}

TEST(State, ReportsAndEvents) {
  std::vector<problem> probs;
  for (int i = 25; i >= 1; i--) probs.push_back({i, "p"});
  probs.push_back({1, "second of line 1"});
  std::vector<report> r = reports("f.csv", probs);
  // There are 26 problems: 20 are shown and one closing line counts the other 6.
  ASSERT_EQ(r.size(), 21u);
  EXPECT_EQ(r[0].text, "f.csv:1: p");
  // Two problems of one line keep the order in which they were added.
  EXPECT_EQ(r[1].text, "f.csv:1: second of line 1");
  EXPECT_EQ(r[19].text, "f.csv:19: p");
  EXPECT_EQ(r[20].text, "f.csv: 6 more problems not shown");
  // A cell's raw bytes in a problem are made valid UTF-8 before they are shown.
  EXPECT_EQ(reports("f.csv", {{3, "bad status \"\xff\xfe\""}})[0].text, "f.csv:3: bad status \"\xef\xbf\xbd\"");

  auto ev = [](std::string id, int64_t t, model::Severity s) {
    model::Event e;
    e.ID = std::move(id);
    e.At = model::TimePoint(std::chrono::nanoseconds(t));
    e.Severity = s;
    return e;
  };
  // x comes twice with the same time but another severity. The first one is kept, which the Warn
  // below shows, and y moves to the front by its time.
  std::vector<model::Event> u = uniqueEvents({ev("x", 5, model::Severity::Warn), ev("y", 1, model::Severity::Info),
                                              ev("x", 5, model::Severity::Error), ev("z", 5, model::Severity::Info)});
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].ID, "y");
  EXPECT_EQ(u[1].ID, "x");
  EXPECT_EQ(u[1].Severity, model::Severity::Warn);
  EXPECT_EQ(u[2].ID, "z");

  state st;
  int64_t t = 0;
  // An empty state has no newest time and says so by returning false.
  EXPECT_FALSE(st.newest(t));
  st.events = u;
  st.moveEvents(10 * base::Second);
  ASSERT_TRUE(st.newest(t));
  // The latest events were at 5 ns, and the move adds 10 s.
  EXPECT_EQ(t, 5 + 10 * base::Second.Nanoseconds());
}

TEST(Series, PackIndexWithin) {
  const int64_t m = 60 * base::Second.Nanoseconds();
  std::vector<Point> even = {{0, 1}, {m, 2}, {2 * m, 3}, {3 * m, 4}};
  series s = pack(even);
  // Points one step apart are stored packed, and all() must give back the same points.
  EXPECT_TRUE(s.packed());
  EXPECT_EQ(s.step, m);
  EXPECT_EQ(s.all(), even);
  // The range includes its start and excludes its end, so the point at 3m is left out.
  EXPECT_EQ(s.within(m, 3 * m), (std::vector<Point>{{m, 2}, {2 * m, 3}}));
  // Both bounds are 1 ns later, which loses the point at m and gains the one at 3m.
  EXPECT_EQ(s.within(m + 1, 3 * m + 1), (std::vector<Point>{{2 * m, 3}, {3 * m, 4}}));
  EXPECT_TRUE(s.within(m, m).empty());
  // The end is exactly the first point's time, so nothing is in range.
  EXPECT_TRUE(s.within(-5 * m, 0).empty());
  EXPECT_TRUE(s.within(4 * m, 9 * m).empty());
  int64_t last = 0;
  ASSERT_TRUE(s.last(last));
  EXPECT_EQ(last, 3 * m);

  // The steps are m and then 2m, so the series cannot be packed, but it must answer the same
  // reads.
  std::vector<Point> gap = {{0, 1}, {m, 2}, {3 * m, 4}};
  series g = pack(gap);
  EXPECT_FALSE(g.packed());
  EXPECT_EQ(g.within(m, 4 * m), (std::vector<Point>{{m, 2}, {3 * m, 4}}));
  // No point lies at 2m; the index is that of the first point at or after it, the one at 3m.
  EXPECT_EQ(g.index(2 * m), 2u);

  // A single point has no step but counts as packed; the reads around 7 check both bounds.
  series one = pack(std::vector<Point>{{7, 1}});
  EXPECT_TRUE(one.packed());
  EXPECT_EQ(one.within(7, 8).size(), 1u);
  EXPECT_TRUE(one.within(8, 9).empty());
  EXPECT_TRUE(one.within(0, 7).empty());
  series none = pack({});
  EXPECT_TRUE(none.packed());
  // An empty series has no last time, and last reports that by returning false.
  EXPECT_FALSE(none.last(last));
  EXPECT_TRUE(none.within(INT64_MIN, INT64_MAX).empty());

  // Times at both ends of the 64-bit range: the gap overflows, so the series
  // stays irregular, and reads at the extremes do not overflow.
  const int64_t lo = INT64_MIN + 1, hi = INT64_MAX - 1;
  series wide = pack(std::vector<Point>{{lo, 1}, {hi, 2}});
  EXPECT_FALSE(wide.packed());
  EXPECT_EQ(wide.within(INT64_MIN, INT64_MAX).size(), 2u);
  const int64_t big = INT64_MAX / 2;
  // The two steps are equal and each fits in 64 bits, so these points are packed in spite of their
  // distance.
  series far = pack(std::vector<Point>{{-big, 1}, {0, 2}, {big, 3}});
  EXPECT_TRUE(far.packed());
  // Past the last point the index equals the number of points; before the first it is 0.
  EXPECT_EQ(far.index(INT64_MAX), 3u);
  EXPECT_EQ(far.index(INT64_MIN), 0u);
  EXPECT_EQ(far.index(1), 2u);
  EXPECT_EQ(far.all().back(), (Point{big, 3}));

  std::vector<Point> dup = {{3, 1}, {1, 2}, {3, 5}, {2, 0}, {1, 9}};
  sortPoints(dup);
  // Time 1 has the values 2 and 9, time 3 has 1 and 5; the later entry of each pair stays.
  EXPECT_EQ(dup, (std::vector<Point>{{1, 9}, {2, 0}, {3, 5}}));
}

}  // namespace
}  // namespace vantrel::file
