/*
 * Checks the conversions between the module's protobuf messages and the app's model types in both
 * directions, down to absent fields, narrowed numbers and refused input. Decoding cases start from
 * text protos through fromText or from messages built in place. The round trip takes richSet
 * through EncodeChangeSet, sends the parts as bytes through a Joiner in joinBytes, and compares
 * the outcome with expectSameSet. The Joiner's bounds are tried with parts that partOf pads to an
 * exact size. The last tests pin the linked schema and let protoc read an encoded set from a file.
 */
#include "sdk/wire/wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "base/pcg.h"
#include "base/process.h"
#include "base/yaml.h"
#include "lornwick/module/v1/module.pb.h"
#include "sdk/data/series.h"

namespace vantrel::wire {
namespace {

using model::EntityRef;

model::TimePoint at(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }

model::ChangeSet fromText(const std::string& textproto) {
  pb::ChangeSet m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(textproto, &m)) << textproto;
  return DecodeChangeSet(&m);
}

TEST(Decode, AbsentAndLossyFields) {
  EXPECT_TRUE(DecodeChangeSet(nullptr).Empty());

  // Traffic: absent, empty unit, capitalised, known.
  struct {
    const char* traffic;
    // 255 is what a unit name outside the known set decodes to. Names match exactly, so both ""
    // and "Bytes" end there and Validate refuses the edge, while absent traffic gives None and
    // passes.
    model::TrafficUnit unit;
    bool refused;
  } edges[] = {
      {"", model::TrafficUnit::None, false},
      {"traffic { rate: 2 unit: \"\" }", static_cast<model::TrafficUnit>(255), true},
      {"traffic { rate: 2 unit: \"Bytes\" }", static_cast<model::TrafficUnit>(255), true},
      {"traffic { rate: 2 unit: \"bytes\" }", model::TrafficUnit::Bytes, false},
  };
  for (const auto& c : edges) {
    auto set = fromText((std::string("edges { from: \"a/host/x\" to: \"a/host/y\" rel: \"talks_to\" "
                                                     "source: \"a\" ") + c.traffic + " }"));
    ASSERT_EQ(set.Edges.size(), 1u);
    EXPECT_EQ(set.Edges[0].Traffic.Unit, c.unit) << c.traffic;
    EXPECT_EQ(bool(set.Edges[0].Validate()), c.refused) << c.traffic;
  }

  // Text format lets events stand between the upserts; the repeated field keeps its own order, so
  // x, y and z become Upserts 0, 1 and 2.
  auto set = fromText(R"(
    upserts { ref: "a/host/x" place { lat: 0 lon: 0 } status: 9 }
    upserts { ref: "a/host/y" }
    events { id: "e" severity: 300 }
    upserts { ref: "a/host/z" attrs { key: "n" value { number_value: 3 unit: "bytes" } }
              attrs { key: "f" value { number_value: 3 unit: "furlongs" } }
              attrs { key: "s" value { string_value: "t" unit: "bytes" } }
              attrs { key: "l" value { list_value { values { list_value { values { bool_value: true } } } } } }
              attrs { key: "e" value { list_value { } } }
              attrs { key: "o" value { unit: "bytes" } }
              attrs { key: "t" value { time_value: -5 } } }
  )");
  ASSERT_EQ(set.Upserts.size(), 3u);
  // The presence of the place message makes it known, not its coordinates: 0,0 is a real position,
  // and y without a place stays unknown.
  EXPECT_TRUE(set.Upserts[0].Place.Known);
  EXPECT_EQ(set.Upserts[0].Place.Lat, 0);
  EXPECT_FALSE(set.Upserts[1].Place.Known);
  EXPECT_EQ(int(set.Upserts[0].Status.Level), 9);
  // Severity keeps its low 8 bits: 300 - 256 = 44. The status 9 above fits and passes unchanged.
  EXPECT_EQ(int(set.Events[0].Severity), 44);
  const auto& a = set.Upserts[2].Attrs;
  EXPECT_EQ(a.at("n").UnitName(), "bytes");
  EXPECT_EQ(a.at("f").Type(), model::Type::Number);
  EXPECT_EQ(a.at("f").UnitName(), "");
  EXPECT_EQ(a.at("s").Str(), "t");
  ASSERT_EQ(a.at("l").Type(), model::Type::List);
  ASSERT_EQ(a.at("l").List().size(), 1u);
  ASSERT_EQ(a.at("l").List()[0].Type(), model::Type::List);
  EXPECT_TRUE(a.at("l").List()[0].List()[0].Bool());
  EXPECT_EQ(a.at("e").Type(), model::Type::List);
  EXPECT_TRUE(a.at("e").List().empty());
  // A unit with no value beside it makes no value at all, whereas the empty list above stays a
  // List and isn't taken for None.
  EXPECT_EQ(a.at("o").Type(), model::Type::None);
  EXPECT_EQ(a.at("t").UnixNano(), -5);
}

TEST(Decode, ParamTypesHealthSeriesVersions) {
  pb::ActionsResponse acts;
  for (int t : {1, 2, 3, 0, 7, -1}) acts.add_actions()->add_params()->set_type(static_cast<pb::ParamType>(t));
  std::vector<int> got;
  for (const auto& a : DecodeActions(acts.actions())) got.push_back(int(a.Params[0].Type));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 0, 0, 0}));

  pb::HealthResponse h;
  // Setting the field is what counts, not its text: an empty error is still an error and keeps its
  // empty message.
  h.set_error("");
  h.set_pace(-1);
  data::Health dh = DecodeHealth(h);
  EXPECT_TRUE(dh.Err);
  EXPECT_EQ(dh.Err.Text(), "");
  EXPECT_EQ(dh.Pace.Nanoseconds(), 0);
  h.clear_error();
  h.set_disconnected(true);
  EXPECT_FALSE(DecodeHealth(h).Err);
  EXPECT_TRUE(DecodeHealth(h).Disconnected);

  pb::QuerySeriesResponse qs;
  auto* good = qs.add_series();
  good->mutable_ref()->set_entity("a/host/x");
  good->add_times(1);
  good->add_values(2);
  qs.add_series();  // no points
  auto* bad = qs.add_series();
  bad->mutable_ref()->set_entity("a/host/y");
  bad->mutable_ref()->set_metric("cpu");
  // Times and values travel as parallel arrays, so unequal lengths leave points that can't be
  // paired; 3 against 2 fails the whole call, the good series included.
  for (int i = 0; i < 3; i++) bad->add_times(i);
  for (int i = 0; i < 2; i++) bad->add_values(i);
  auto r = DecodeSeries(qs.series());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "series a/host/y cpu: 3 times and 2 values");
  // With the unequal series gone the other two decode. The one without points is kept, so
  // positions still match the message.
  qs.mutable_series()->RemoveLast();
  r = DecodeSeries(qs.series());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Points, (std::vector<data::Point>{{1, 2}}));
  EXPECT_TRUE((*r)[1].Points.empty());

  // The major number has to match; the minor may differ either way, as 1.9 and 1.0 both pass
  // against the app's 1.7. An empty text stands for no error.
  struct {
    Version module;
    const char* want;
  } versions[] = {{{1, 9}, ""},
                  {{1, 0}, ""},
                  {{2, 0}, "the module speaks contract 2.0, and this app speaks 1.7"},
                  {{0, 0}, "the module speaks contract 0.0, and this app speaks 1.7"}};
  for (const auto& c : versions) EXPECT_EQ(CheckVersion(HostVersion, c.module).Text(), c.want);
  pb::InfoResponse info;
  info.set_kind("k");
  info.add_capabilities("series");
  auto di = DecodeInfo(&info);
  // No contract was set in the message, so the version reads 0.0, which the table above shows
  // CheckVersion to refuse.
  EXPECT_EQ(di.Contract, (Version{0, 0}));
  EXPECT_EQ(di.Info.Kind, "k");
  EXPECT_EQ(di.Capabilities, (std::vector<std::string>{"series"}));
}

TEST(Encode, QueriesClampAndLeaveZeroTimesAbsent) {
  struct {
    int64_t top;
    int32_t want;
  } tops[] = {{-5, 0}, {3000000000LL, 2147483647}, {7, 7}};
  for (const auto& c : tops) {
    data::SeriesQuery q;
    // Top is an int, so the 64-bit sample is cut to that range first: 3000000000 is already
    // 2147483647 when the encoder gets it, and the clampCount check below is the one that sees the
    // full value. -5 passes this cut and is raised to 0 by the encoder.
    q.Top = int(std::clamp<int64_t>(c.top, INT32_MIN, INT32_MAX));
    EXPECT_EQ(EncodeSeriesQuery(q).top(), c.want);
    EXPECT_EQ(clampCount(c.top), c.want);
  }
  data::SeriesQuery q;
  pb::SeriesQuery m = EncodeSeriesQuery(q);
  // Filter and window are sent even for a default query, but a zero time is left out, so an open
  // end shows as an absent field.
  EXPECT_TRUE(m.has_filter());
  ASSERT_TRUE(m.has_window());
  EXPECT_FALSE(m.window().has_from());
  EXPECT_FALSE(m.window().has_to());
  q.Window.From = at(5);
  q.Filter.Statuses = {model::StatusLevel::Crit};
  m = EncodeSeriesQuery(q);
  EXPECT_EQ(m.window().from(), 5);
  EXPECT_FALSE(m.window().has_to());
  EXPECT_EQ(m.filter().statuses(0), pb::STATUS_LEVEL_CRIT);

  module::ActionRequest ar{model::ModuleID("a"), "restart", EntityRef("a/service/x"), {{"wait", "5s"}}};
  pb::DoRequest d = EncodeActionRequest(ar);
  EXPECT_EQ(d.params().at("wait"), "5s");
  EXPECT_EQ(d.entity(), "a/service/x");
}

// The options tree as the module receives it.
std::string nodeText(const pb::YamlNode& n) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(n, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(Encode, OptionsTreeGoldens) {
  struct {
    const char* yaml;
    const char* key;
    const char* want;
  } cases[] = {
      {"k: {a: b}", "k",
       "kind: 4 style: 32 tag: \"!!map\" line: 1 column: 4 content { kind: 8 tag: \"!!str\" value: \"a\" line: 1 "
       "column: 5 } content { kind: 8 tag: \"!!str\" value: \"b\" line: 1 column: 8 }"},
      {"a: &x [1, 2]\nb: *x\n", "b",
       "kind: 16 value: \"x\" line: 2 column: 4 content { kind: 2 style: 32 tag: \"!!seq\" anchor: \"x\" line: 1 "
       "column: 4 content { kind: 8 tag: \"!!int\" value: \"1\" line: 1 column: 8 } content { kind: 8 tag: "
       "\"!!int\" value: \"2\" line: 1 column: 11 } }"},
      {"k: !!str 5", "k", "kind: 8 style: 1 tag: \"!!str\" value: \"5\" line: 1 column: 4"},
      {"k: \"q\"", "k", "kind: 8 style: 2 tag: \"!!str\" value: \"q\" line: 1 column: 4"},
      {"k: 'q'", "k", "kind: 8 style: 4 tag: \"!!str\" value: \"q\" line: 1 column: 4"},
      {"k: |\n  l\n", "k", "kind: 8 style: 8 tag: \"!!str\" value: \"l\\n\" line: 1 column: 4"},
      {"k: >\n  f\n", "k", "kind: 8 style: 16 tag: \"!!str\" value: \"f\\n\" line: 1 column: 4"},
      {"k: <<", "k", "kind: 8 tag: \"!!merge\" value: \"<<\" line: 1 column: 4"},
  };
  for (const auto& c : cases) {
    auto root = yaml::Parse(c.yaml);
    ASSERT_TRUE(root) << c.yaml;
    module::Config cfg{model::ModuleID("m"), 3, root->Find(c.key)};
    pb::ConfigureRequest req = EncodeConfig(cfg);
    EXPECT_EQ(req.name(), "m");
    EXPECT_EQ(req.line(), 3);
    ASSERT_TRUE(req.has_options());
    EXPECT_EQ(nodeText(req.options()), c.want) << c.yaml;
  }
  EXPECT_FALSE(EncodeConfig(module::Config{model::ModuleID("m"), 1, {}}).has_options());
}

// A change set holding every value type, edges with traffic and events.
model::ChangeSet richSet(int entities) {
  model::ChangeSet s;
  for (int i = 0; i < entities; i++) {
    model::Entity e;
    e.Ref = EntityRef("m/host/h" + std::to_string(i));
    e.Kind = "host";
    e.Name = "host " + std::to_string(i);
    e.Source = "m";
    e.Status = {model::StatusLevel::Warn, "busy"};
    e.Tags = {"prod", "eu"};
    e.Seen = at(1700000000000000000 + i);
    e.Place = {51.5f, -0.125f, true, model::PlaceSource::Module};
    e.Attrs.emplace("s", model::String("text"));
    e.Attrs.emplace("n", model::Number(1.5).In("bytes"));
    e.Attrs.emplace("b", model::Bool(true));
    e.Attrs.emplace("t", model::Value::makeTime(-42));
    e.Attrs.emplace("l", model::List(model::ValueList{model::Number(1), model::List(model::ValueList{})}));
    e.Attrs.emplace("z", model::Value());
    s.Upserts.push_back(e);
  }
  s.Removes = {EntityRef("m/host/gone")};
  s.RemoveEdges = {{EntityRef("m/host/a"), EntityRef("m/host/b"), "talks_to"}};
  model::Edge ed;
  ed.From = EntityRef("m/host/h0");
  ed.To = EntityRef("m/host/h1");
  ed.Rel = "talks_to";
  ed.Weight = 2;
  ed.Source = "m";
  ed.Traffic = {12.5, model::TrafficUnit::Requests};
  s.Edges.push_back(ed);
  model::Event ev;
  ev.ID = "e1";
  ev.Entity = EntityRef("m/host/h0");
  ev.At = at(99);
  ev.Severity = model::Severity::Error;
  ev.Kind = "restart";
  ev.Message = "restarted";
  ev.Source = "m";
  ev.Fields.emplace("code", model::Number(3));
  s.Events.push_back(ev);
  return s;
}

void expectSameSet(const model::ChangeSet& a, const model::ChangeSet& b) {
  // Sizes come first and are fatal because the loops index both sides by the length of a. A fatal
  // failure leaves this helper, not the test that called it.
  ASSERT_EQ(a.Upserts.size(), b.Upserts.size());
  for (size_t i = 0; i < a.Upserts.size(); i++) {
    EXPECT_TRUE(model::entityEqual(a.Upserts[i], b.Upserts[i])) << i;
    EXPECT_EQ(a.Upserts[i].Seen, b.Upserts[i].Seen);
  }
  ASSERT_EQ(a.Edges.size(), b.Edges.size());
  for (size_t i = 0; i < a.Edges.size(); i++) EXPECT_TRUE(model::edgeEqual(a.Edges[i], b.Edges[i]));
  EXPECT_EQ(a.Removes, b.Removes);
  EXPECT_EQ(a.RemoveEdges, b.RemoveEdges);
  ASSERT_EQ(a.Events.size(), b.Events.size());
  for (size_t i = 0; i < a.Events.size(); i++) {
    EXPECT_EQ(a.Events[i].ID, b.Events[i].ID);
    EXPECT_EQ(a.Events[i].At, b.Events[i].At);
    EXPECT_EQ(a.Events[i].Severity, b.Events[i].Severity);
    EXPECT_TRUE(model::attrsEqual(a.Events[i].Fields, b.Events[i].Fields));
  }
}

// Parts through bytes and back, joined.
model::ChangeSet joinBytes(const std::vector<pb::RunResponse>& parts, bool* snapshot, size_t* count) {
  Joiner j;
  std::optional<Joined> done;
  *count = 0;
  for (const auto& p : parts) {
    std::string bytes = p.SerializeAsString();
    pb::RunResponse back;
    EXPECT_TRUE(back.ParseFromString(bytes));
    // Add answers on two levels: the outer result is an error or not, and the optional inside is
    // empty until the closing part arrives. With more than one finished set the last is returned,
    // and count lets the caller notice.
    auto r = j.Add(&back);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (r && *r) {
      done = std::move(**r);
      ++*count;
    }
  }
  if (!done) return {};
  *snapshot = done->Snapshot;
  return std::move(done->Set);
}

TEST(ChangeSets, RoundTripThroughPartsAndTheJoiner) {
  for (size_t maxPart : {size_t(300), kMaxPartBytes}) {
    model::ChangeSet in = richSet(40);
    auto parts = EncodeChangeSet(in, true, maxPart);
    ASSERT_FALSE(parts.empty());
    if (maxPart == 300) {
      EXPECT_GT(parts.size(), 10u);
    }
    for (size_t i = 0; i < parts.size(); i++) {
      EXPECT_EQ(parts[i].continued(), i + 1 < parts.size());
      // Among several parts, one with fewer than two upserts is let off, as a single item may be
      // larger than the limit by itself.
      if (parts[i].change_set().upserts_size() > 1 || parts.size() == 1) {
        EXPECT_LE(parts[i].ByteSizeLong(), maxPart);
      }
    }
    EXPECT_TRUE(parts[0].snapshot());
    bool snap = false;
    size_t sets = 0;
    model::ChangeSet out = joinBytes(parts, &snap, &sets);
    EXPECT_EQ(sets, 1u);
    EXPECT_TRUE(snap);
    expectSameSet(in, out);

    // The joiner hands over what DecodeChangeSet gives for the joined parts.
    pb::ChangeSet whole;
    // MergeFrom appends repeated fields, so merging in part order rebuilds the lists as they were
    // before the split.
    for (const auto& p : parts) whole.MergeFrom(p.change_set());
    expectSameSet(DecodeChangeSet(&whole), out);
  }

  // Lossy steps: a place narrows to 32 bits, enums keep 8 bits, unknown units go.
  auto d = fromText(R"(upserts { ref: "m/host/x" place { lat: 51.123456789 lon: 1e-50 } status: 258
                               attrs { key: "n" value { number_value: 1 unit: "parsecs" } } })");
  // 51.123456789 becomes the nearest 32-bit float, and 1e-50 lies below the smallest one and turns
  // into 0. The status keeps 8 bits: 258 - 256 = 2.
  EXPECT_EQ(d.Upserts[0].Place.Lat, 51.123456789f);
  EXPECT_EQ(d.Upserts[0].Place.Lon, 0.0f);
  EXPECT_EQ(int(d.Upserts[0].Status.Level), 2);
  EXPECT_EQ(d.Upserts[0].Attrs.at("n").UnitName(), "");
}

TEST(Joiner, PartsFollowTheFirstFlag) {
  pb::RunResponse p1, p2, p3;
  p1.set_snapshot(true);
  p1.set_continued(true);
  p1.mutable_change_set()->add_removes("m/host/1");
  p2.set_continued(true);
  p2.mutable_change_set()->add_removes("m/host/2");
  p3.mutable_change_set()->add_removes("m/host/3");
  Joiner j;
  EXPECT_FALSE(*j.Add(&p1));
  EXPECT_FALSE(*j.Add(&p2));
  auto r = j.Add(&p3);
  ASSERT_TRUE(r && *r);
  // p1 alone carries the snapshot flag, so the first part decides for the whole set and p3, which
  // closes it, needs no flag.
  EXPECT_TRUE((*r)->Snapshot);
  EXPECT_EQ((*r)->Set.Removes, (std::vector<EntityRef>{"m/host/1", "m/host/2", "m/host/3"}));
  // A continued part without change set keeps the set open; an empty end delivers an empty delta.
  pb::RunResponse open, close;
  open.set_continued(true);
  EXPECT_FALSE(*j.Add(&open));
  EXPECT_TRUE(j.Pending());
  r = j.Add(&close);
  ASSERT_TRUE(r && *r);
  // The same Joiner starts over after a finished set: the snapshot flag of the earlier set doesn't
  // carry into this one.
  EXPECT_FALSE((*r)->Snapshot);
  EXPECT_TRUE((*r)->Set.Empty());
}

// A part of exactly `bytes` encoded bytes holding `items` removes.
pb::RunResponse partOf(size_t bytes, int items) {
  pb::RunResponse p;
  p.set_continued(true);
  for (int i = 0; i < items; i++) p.mutable_change_set()->add_removes("");
  // The first remove serves as padding, so items must be at least 1. Length prefixes grow with the
  // string, so the size is approached in steps: grow by half the gap, at least one byte, then drop
  // what went over.
  std::string* pad = p.mutable_change_set()->mutable_removes(0);
  while (p.ByteSizeLong() < bytes) pad->resize(pad->size() + std::max<size_t>(1, (bytes - p.ByteSizeLong()) / 2));
  while (p.ByteSizeLong() > bytes) pad->pop_back();
  // Some sizes can't be hit, as when a pad growing from 127 to 128 bytes also widens its length
  // prefix. Near 1 MiB the prefixes stay 3 bytes wide, so the sizes used here work out.
  EXPECT_EQ(p.ByteSizeLong(), bytes);
  return p;
}

TEST(Joiner, BoundsOnBytesAndItems) {
  // 64 parts of 1 MiB each are exactly the bound; one byte more fails.
  for (size_t extra : {size_t(0), size_t(1)}) {
    Joiner j;
    pb::RunResponse p = partOf(size_t(1) << 20, 1);
    base::Error err;
    // The same part is added 63 times, which relies on Add leaving its message intact. With a last
    // part of equal size the total is 64 * 1048576 = 67108864 bytes.
    for (int i = 0; i < 63 && !err; i++) {
      auto r = j.Add(&p);
      if (!r) err = r.error();
    }
    pb::RunResponse last = partOf((size_t(1) << 20) + extra, 1);
    last.set_continued(false);
    // Size changed by the flag: pad again to the exact size.
    last = partOf((size_t(1) << 20) + extra + 2, 1);
    // Clearing the flag can make the part shorter, so it was built two bytes too large and is now
    // trimmed from the pad to the exact size.
    last.set_continued(false);
    while (last.ByteSizeLong() > (size_t(1) << 20) + extra) last.mutable_change_set()->mutable_removes(0)->pop_back();
    ASSERT_EQ(last.ByteSizeLong(), (size_t(1) << 20) + extra);
    auto r = j.Add(&last);
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "the module's change set is larger than 64 MiB");
      EXPECT_FALSE(j.Pending());
    }
  }
  for (int extra : {0, 1}) {
    Joiner j;
    pb::RunResponse p;
    p.set_continued(true);
    // Short removes, about 3 bytes each, keep the total far below 64 MiB, so the item bound is
    // what decides: 9 * 100000 + 100000 = 1000000 passes and 1000001 fails.
    for (int i = 0; i < 100000; i++) p.mutable_change_set()->add_removes("r");
    for (int i = 0; i < 9; i++) ASSERT_TRUE(j.Add(&p));
    pb::RunResponse last;
    for (int i = 0; i < 100000 + extra; i++) last.mutable_change_set()->add_removes("r");
    auto r = j.Add(&last);
    if (extra == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->Set.Removes.size(), 1000000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "the module's change set holds more than 1000000 items");
    }
  }
}

TEST(Schema, DescriptorPoolHoldsTheServiceInOrder) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "lornwick/module/v1/module.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "lornwick.module.v1");
  EXPECT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->message_type_count(), 45);
  const auto* svc = file->FindServiceByName("ModuleService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "lornwick.module.v1.ModuleService");
  const char* names[] = {"Info",        "Configure", "Health", "Run",     "Discover", "Metrics",
                         "QuerySeries", "QueryEvents", "Subscribe", "Search", "Actions",  "Do"};
  ASSERT_EQ(svc->method_count(), 12);
  // Names are compared by position, so reordering the service fails too. Run and Subscribe stream
  // from the module; no method streams towards it.
  for (int i = 0; i < 12; i++) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), names[i]);
    bool stream = m->name() == "Run" || m->name() == "Subscribe";
    EXPECT_EQ(m->server_streaming(), stream) << m->name();
    EXPECT_FALSE(m->client_streaming());
  }
}

// Three entities, deterministic bytes, read by protoc itself. By hand:
//   protoc -I sdk/proto/modulev1 --decode=lornwick.module.v1.RunResponse
//     lornwick/module/v1/module.proto < build/sdk/wire/three.bin
TEST(Schema, ProtocDecodesAnEncodedSet) {
  model::ChangeSet s = richSet(3);
  s.Events.clear();
  s.Edges.clear();
  s.Removes.clear();
  s.RemoveEdges.clear();
  for (auto& e : s.Upserts) {
    e.Attrs.erase("l");
    e.Attrs.erase("z");
  }
  auto parts = EncodeChangeSet(s, true);
  ASSERT_EQ(parts.size(), 1u);
  std::string bytes;
  {
    // The streams live in their own block because CodedOutputStream hands over its buffered bytes
    // when destroyed, so the string is complete after the block. Deterministic mode fixes the
    // order of map entries, which protobuf otherwise leaves open.
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(parts[0].SerializeToCodedStream(&coded));
  }
  std::string file = std::string(VANTREL_BINARY_DIR) + "/sdk/wire/three.bin";
  // The temporary stream is closed at the end of this statement, so the file is flushed before
  // protoc opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  std::string root = VANTREL_PROTO_ROOT;
  auto out = base::Output({"sh", "-c",
                           "protoc -I '" + root + "' --decode=lornwick.module.v1.RunResponse "
                           "lornwick/module/v1/module.proto < '" + file + "'"},
                          1 << 20, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Status, 0) << out->Stderr;
  std::ifstream want(std::string(VANTREL_TESTDATA) + "/three.txt");
  std::stringstream ws;
  ws << want.rdbuf();
  EXPECT_EQ(out->Stdout, ws.str());
}

}  // namespace
}  // namespace vantrel::wire
