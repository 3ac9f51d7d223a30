// list_changes and list_flows.
#include <algorithm>
#include <map>
#include <tuple>

#include "base/format.h"
#include "internal/lens/flow/flow.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/timewin/timewin.h"

namespace vantrel::lookup {

namespace {

// The most changes listed; the rest are only counted.
constexpr size_t kChanges = 30;
// Lines shown for each direction when the call gives no top.
constexpr int kFlows = 10;
const std::string kNoChanges = "no changes at warn or above";

std::string changeName(const observe::Change& c) {
  switch (c.Op) {
    case observe::Op::Appeared: return "appeared";
    case observe::Op::Gone: return "went away";
    case observe::Op::Event: return "event " + c.Event;
    case observe::Op::Moved: return "moved from " + c.From + " to " + c.Onto;
    default: return "status to " + model::String(c.To);
  }
}

// Identifies one summed flow. Unit and source are part of the key, so rates in different units, or
// the same traffic reported by two sources, are not added together. The views made by tie point
// into the keys and last only for the comparison.
struct flowKey {
  bool out;
  model::EntityRef other;
  model::TrafficUnit unit;
  model::ModuleID source;
  auto tie() const { return std::make_tuple(out, other.view(), static_cast<int>(unit), source.view()); }
  bool operator<(const flowKey& o) const { return tie() < o.tie(); }
};

struct flowLine {
  flowKey key;
  double rate = 0;
};

}  // namespace

std::string changeLine(const Lookup& l, const observe::Group& g) {
  std::string text;
  g.AppendText(text);
  std::string out = base::Sprintf("%s %s; kind %s, %s", utcSecond(g.Last), text, g.Kind.view(), changeName(g.Change));
  if (!g.Seen) out += ", unseen";
  for (size_t i = 0; i < g.Refs.size(); i++) {
    out += i == 0 ? ": " : ", ";
    out += g.Refs[i].view();
    out += " (";
    // Names is matched to Refs by position and may be shorter, hence the check.
    if (i < g.Names.size()) out += g.Names[i];
    if (!l.entity(g.Refs[i].view())) out += ", no longer in the world";
    out += ")";
  }
  // N can exceed the refs listed: 12 with 5 refs adds " and 7 more". For an event N is not used
  // this way.
  if (g.Change.Op != observe::Op::Event && g.N > static_cast<int64_t>(g.Refs.size()))
    out += base::Sprintf(" and %d more", g.N - static_cast<int64_t>(g.Refs.size()));
  return out;
}

base::Result<std::string> Lookup::listChanges(const base::Context&, const command::Args& args) const {
  // Pointers into changes, so filtering and reversing neither copy the groups nor alter the stored
  // list.
  std::vector<const observe::Group*> kept;
  for (const observe::Group& g : changes) kept.push_back(&g);
  std::optional<Time> since;
  if (const std::string* s = args.Get("since")) {
    if (auto span = timewin::ParseSpan(*s)) {
      since = now - std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(span->Nanoseconds()));
      // Goes by a group's last occurrence, so one that began earlier but went on into the span
      // stays, as does one exactly at its start.
      std::erase_if(kept, [&](const observe::Group* g) { return g->Last < *since; });
    }
  }
  if (kept.empty()) return since ? kNoChanges + " since " + utcSecond(*since) : kNoChanges;
  // Turns the stored order around, so that the cut at kChanges drops the earliest. With 45 kept,
  // 30 are printed and the last line counts 15.
  std::reverse(kept.begin(), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size() && i < kChanges; i++) out += changeLine(*this, *kept[i]) + "\n";
  if (kept.size() > kChanges) out += base::Sprintf("(%d earlier changes)\n", kept.size() - kChanges);
  return out;
}

base::Result<std::string> Lookup::listFlows(const base::Context&, const command::Args& args) const {
  const std::string* ref = args.Get("ref");
  const model::Entity* e = ref ? entity(*ref) : nullptr;
  if (!e) return base::Fail(base::Errorf("%s is not in the world", ref ? *ref : ""));
  int top = kFlows;
  if (const std::string* t = args.Get("top")) top = std::atoi(t->c_str());

  // Entities linked as the same are treated as one, so their flows are added up together. Without
  // links the group is just the entity itself.
  std::vector<model::EntityRef> group = world->SameAs(e->Ref);
  if (group.empty()) group.push_back(e->Ref);
  auto member = [&](const model::EntityRef& r) { return std::find(group.begin(), group.end(), r) != group.end(); };
  std::map<model::EntityRef, model::EntityRef> named;  // far end: the first ref of its group
  // Far ends linked as the same share one name, so their rates meet in one line. The answer is
  // remembered to ask the world once for each far end; the reference stays valid because a map
  // does not move its elements.
  auto nameOf = [&](const model::EntityRef& far) -> const model::EntityRef& {
    auto it = named.find(far);
    if (it != named.end()) return it->second;
    std::vector<model::EntityRef> same = world->SameAs(far);
    return named.emplace(far, same.empty() ? far : same.front()).first->second;
  };
  std::map<flowKey, double> sums;
  auto add = [&](const model::Edge& edge, bool out) {
    // An edge without a known rate is left out, not counted as zero.
    if (!edge.Traffic.Known()) return;
    const model::EntityRef& far = out ? edge.To : edge.From;
    // Traffic between members of the group is internal; it would otherwise show up once as out and
    // once as in.
    if (member(far)) return;
    // A new key starts at 0, so rates of 3 and 4 from two members to the same far end give 7.
    sums[flowKey{out, nameOf(far), edge.Traffic.Unit, edge.Source}] += edge.Traffic.Rate;
  };
  for (const model::EntityRef& r : group) {
    world->Out(r, [&](const model::Edge& edge) { add(edge, true); });
    world->In(r, [&](const model::Edge& edge) { add(edge, false); });
  }
  if (sums.empty()) return "no flows with a known rate in or out of " + e->Name;
  std::vector<flowLine> lines;
  for (const auto& [k, rate] : sums) lines.push_back({k, rate});
  // Sorts by unit and source first, as rates compare only within those. higherFirst is asked both
  // ways round; if neither rate comes first, the ref decides, which keeps the output the same from
  // run to run.
  std::stable_sort(lines.begin(), lines.end(), [](const flowLine& a, const flowLine& b) {
    if (a.key.unit != b.key.unit) return a.key.unit < b.key.unit;
    if (a.key.source != b.key.source) return a.key.source.view() < b.key.source.view();
    if (higherFirst(a.rate, b.rate)) return true;
    if (higherFirst(b.rate, a.rate)) return false;
    return a.key.other.view() < b.key.other.view();
  });

  std::string out = base::Sprintf("flows of %s (%s", e->Name, e->Ref.view());
  if (group.size() == 2) out += ", with 1 entity linked as the same";
  else if (group.size() > 2) out += base::Sprintf(", with %d entities linked as the same", group.size() - 1);
  out += ") per second, largest first in each unit and source:\n";
  // Incoming flows are listed first, then outgoing ones, each with its own count against top.
  for (bool dir : {false, true}) {
    int n = 0;
    for (const flowLine& f : lines) {
      if (f.key.out != dir) continue;
      // Goes on counting past top instead of stopping, because n is needed below: 14 incoming
      // flows with a top of 10 end in "(4 more in)".
      if (++n > top) continue;
      std::string rate;
      flow::AppendRate(rate, f.key.unit, f.rate);
      // The far end may have no entity in the world; its kind is then left empty and its native
      // name stands in.
      const model::Entity* far = world->Entity(f.key.other);
      out += base::Sprintf("%s %s %s %s %s %s %s, reported by %s\n", dir ? "out" : "in", rate,
                           model::String(f.key.unit), dir ? "to" : "from", f.key.other.view(),
                           far ? far->Kind.str() : std::string(), far ? far->Name : f.key.other.Native(),
                           f.key.source.view());
    }
    if (n > top) out += base::Sprintf("(%d more %s)\n", n - top, dir ? "out" : "in");
  }
  return out;
}

}  // namespace vantrel::lookup
