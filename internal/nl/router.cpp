/*
 * Turns a short typed phrase into a command with arguments and a label. Route collapses the spaces
 * and lower-cases the text, then tries the rules in a fixed order and returns the first result. A
 * rule that does not fit gives nullopt, which hands the text on to the next one. The time,
 * comparison, kind and explain rules stand alone as functions; the later ones sit inside Route
 * because they ask its finders about the names they captured. The rules share one set of compiled
 * patterns.
 */
#include "internal/nl/router.h"

#include <re2/re2.h>
#include <date/tz.h>

#include <array>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/timewin/timewin.h"
#include "sdk/model/vocab.h"

namespace vantrel::nl {

namespace {

// The patterns are written for what Route passes on: lower-cased words with single spaces. They
// are used with FullMatch, so a phrase with extra words does not fit.
struct patterns {
  // The plural s stays outside the unit group, so "2 hours" captures "2" and "hour". The count may
  // be missing, as in "last week".
  RE2 lastWords{R"(^(?:last|past)\s+(?:(\d+)\s+)?(minute|min|hour|day|week)s?$)"};
  RE2 last{R"(^(?:last|past)\s+(\S+)$)"};
  RE2 since{R"(^since\s+(\d{1,2}):(\d{2})$)"};
  RE2 compare{R"(^([\p{L}_][\p{L}\d_.\-/]*)\s*(>=|<=|>|<)\s*(-?\d+(?:\.\d+)?)$)"};
  RE2 explain{R"(^explain(?:\s+(?:this|that|it))?$)"};
  RE2 goTo{R"(^(focus|open|go to)\s+(?:on\s+)?(?:the\s+)?(.+)$)"};
  // The first group is lazy so that " by " can end it: "treemap of hosts by memory" gives "hosts"
  // and "memory", and plain "treemap" gives two empty strings.
  RE2 treemap{R"(^(?:show\s+)?(?:a\s+|the\s+)?treemap(?:\s+of\s+(?:the\s+)?(.+?))?(?:\s+by\s+(.+))?$)"};
  RE2 flow{R"(^(?:show\s+)?(?:the\s+)?(?:flows?|traffic)\s+(of|into|out of|from|by|to|through|around|for)\s+(?:the\s+)?(.+)$)"};
  // The outer group holds the whole phrase and the inner one only the word before "ago": "3d ago"
  // gives "3d ago" and "3d", "yesterday" leaves the inner one empty.
  RE2 earlier{R"(^compare\s+(?:(?:it|this|that)\s+)?(?:with|to|against)\s+(yesterday|last week|before|earlier|(\S+)\s+ago)$)"};
  RE2 pair{R"(^compare\s+(.+?)\s+(?:and|with|to|against|vs\.?|versus)\s+(.+)$)"};
  // The target is lazy and the question mark optional after it, so "where is frankfurt?" captures
  // "frankfurt" alone.
  std::array<RE2, 3> onMap{RE2(R"(^(?:show\s+)?(?:me\s+)?(?:a\s+|the\s+)?map\s+(?:of|around|for)\s+(?:the\s+)?(.+?)\??$)"),
                           RE2(R"(^where(?:\s+is|\s+are|'s)\s+(?:the\s+)?(.+?)\??$)"),
                           RE2(R"(^(?:show\s+)?(?:me\s+)?(?:the\s+)?(.+?)\s+on\s+(?:a|the)\s+map\??$)")};
  std::vector<model::Kind> kinds = model::CoreKinds();
};

const patterns& rules() {
  // Built on the first call, which the language makes safe between threads, and only read
  // afterwards.
  static const patterns p;
  return p;
}

std::string spanText(base::Duration d) {
  std::string s;
  timewin::AppendSpan(s, d);
  return s;
}

Routed routed(std::string id, command::Args args, std::string label) {
  return Routed{std::move(id), std::move(args), std::move(label)};
}

Routed showLast(base::Duration d) {
  std::string span = spanText(d);
  return routed("time.last", {{"span", span}}, "Show the last " + span);
}

// The text is tried whole first, then without "s", then without "es". "processes" becomes
// "processe", which is no kind, and then "process"; "process" itself already matches whole.
std::optional<std::string> kindOf(std::string_view text) {
  auto known = [](std::string_view t) -> std::optional<std::string> {
    for (const model::Kind& k : rules().kinds)
      if (k.view() == t) return k.str();
    return std::nullopt;
  };
  if (auto k = known(text)) return k;
  if (text.ends_with("s"))
    if (auto k = known(text.substr(0, text.size() - 1))) return k;
  if (text.ends_with("es"))
    if (auto k = known(text.substr(0, text.size() - 2))) return k;
  return std::nullopt;
}

// Adds the endings kindOf strips, for labels: "host" gives "hosts", "process" gives "processes".
std::string plural(const std::string& kind) { return kind + (kind.ends_with("s") ? "es" : "s"); }

// The count times the unit, or none when it does not fit in nanoseconds.
std::optional<base::Duration> times(std::string_view digits, base::Duration unit) {
  int64_t n = 0;
  for (char c : digits) {
    // Tested before the multiplication, since signed overflow would be undefined. The digits come
    // from a \d+ group, so c - '0' stays within 0 to 9.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Zero gives none, so "last 0 days" is no span. The division checks the product without
  // computing it: a week is 604800000000000 ns, so 15250 weeks fit and 15251 do not.
  if (n <= 0 || n > std::numeric_limits<int64_t>::max() / unit.Nanoseconds()) return std::nullopt;
  return base::Duration(n * unit.Nanoseconds());
}

std::optional<Routed> lastWords(std::string_view t) {
  std::string count, unit;
  if (!RE2::FullMatch(t, rules().lastWords, &count, &unit)) return std::nullopt;
  // "min" and "minute" both end up in the last branch.
  base::Duration u = unit == "hour" ? base::Hour : unit == "day" ? 24 * base::Hour
                     : unit == "week" ? 7 * 24 * base::Hour : base::Minute;
  auto d = times(count.empty() ? "1" : count, u);
  if (!d) return std::nullopt;
  return showLast(*d);
}

std::optional<Routed> last(std::string_view t) {
  std::string word;
  if (!RE2::FullMatch(t, rules().last, &word)) return std::nullopt;
  // Takes compact spans such as "90m"; a word ParseSpan refuses, such as "tuesday", leaves the
  // text to the later rules.
  auto d = timewin::ParseSpan(word);
  if (!d) return std::nullopt;
  return showLast(*d);
}

// The instant of a local wall time: the end of a gap it falls in, the
// earlier of two it repeats at.
model::TimePoint instant(const ClockTime& c, date::local_seconds wall) {
  // Without a zone the wall time is UTC already, so its count carries over unchanged.
  if (!c.Loc.Zone) return model::TimePoint(wall.time_since_epoch());
  // Without the choose argument to_sys throws for a wall time that is skipped or repeated.
  return c.Loc.Zone->to_sys(wall, date::choose::earliest);
}

std::optional<Routed> since(std::string_view t, const ClockTime& c) {
  int hour = 0, minute = 0;
  // The pattern only limits the number of digits, so 24:00 and 7:60 have to be turned away here.
  if (!RE2::FullMatch(t, rules().since, &hour, &minute) || hour > 23 || minute >= 60) return std::nullopt;
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(c.At);
  date::local_seconds local = c.Loc.Zone ? c.Loc.Zone->to_local(now) : date::local_seconds(now.time_since_epoch());
  date::local_days day = date::floor<date::days>(local);
  // Each day is converted on its own, so the day before uses the zone's offset of that day instead
  // of a fixed 24 hours back.
  auto at = [&](date::local_days d) { return instant(c, d + std::chrono::hours(hour) + std::chrono::minutes(minute)); };
  model::TimePoint moment = at(day);
  // A time not yet passed today means yesterday's: at 08:00 in UTC "since 9:05" gives 22h55m.
  if (moment >= c.At) moment = at(day - date::days(1));
  auto span = std::chrono::floor<std::chrono::minutes>(c.At - moment);
  // Whole minutes only: 30 seconds after 8:00, "since 8:00" floors to 0 and gives none, while
  // "since 7:59" is 90 seconds and gives 1m.
  if (span.count() <= 0) return std::nullopt;
  return showLast(base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()));
}

std::optional<Routed> compare(std::string_view t) {
  std::string name, op, num;
  if (!RE2::FullMatch(t, rules().compare, &name, &op, &num)) return std::nullopt;
  // The filter text is joined without spaces and the label with them. The name is not looked up,
  // so a comparison with an unknown name is routed too.
  return routed("filter.set", {{"text", name + op + num}}, "Show where " + name + " " + op + " " + num);
}

std::optional<Routed> kind(std::string_view t) {
  auto k = kindOf(t);
  if (!k) return std::nullopt;
  return routed("filter.set", {{"text", "kind:" + *k}}, "Show only " + plural(*k));
}

std::optional<Routed> explain(std::string_view t) {
  if (!RE2::FullMatch(t, rules().explain)) return std::nullopt;
  return routed("nl.explain", {}, "Explain the focus, selection or view");
}

}  // namespace

std::optional<Routed> Router::Route(std::string_view text) const {
  // Measured in bytes on the text as typed, before any of it is copied or matched.
  if (text.size() > kMaxRouted) return std::nullopt;
  std::string joined;
  for (std::string_view w : command::fields(text)) joined += (joined.empty() ? "" : " ") + std::string(w);
  const std::string t = base::ToLowerString(joined);
  if (t.empty()) return std::nullopt;
  const patterns& p = rules();

  // The worded form goes before the compact one, since "last week" also has the shape of the
  // second pattern.
  if (auto r = lastWords(t)) return r;
  if (auto r = last(t)) return r;
  if (Clock)
    if (auto r = since(t, Clock())) return r;
  if (auto r = compare(t)) return r;
  if (auto r = kind(t)) return r;
  if (auto r = explain(t)) return r;

  std::string a, b;
  if (FindEntity && RE2::FullMatch(t, p.goTo, &a, &b)) {
    // An unknown name does not end the routing; the text goes on to the rules below.
    if (auto e = FindEntity(b)) {
      if (a == "open") return routed("view.open", {{"ref", e->Ref}}, "Open " + e->Name + " in Detail");
      return routed("view.focus", {{"ref", e->Ref}}, "Focus " + e->Name);
    }
  }
  {
    std::string of, by;
    if (RE2::FullMatch(t, p.treemap, &of, &by)) {
      // The lambda lets the whole treemap rule give up at once: with an unknown kind or measure
      // nothing is routed, rather than a treemap that ignores half of the phrase.
      auto r = [&]() -> std::optional<Routed> {
        command::Args args;
        std::string label = "Show Treemap";
        if (!of.empty()) {
          auto k = kindOf(of);
          if (!k) return std::nullopt;
          args.Set("kind", *k);
          label = "Show " + plural(*k) + " in Treemap";
        }
        if (!by.empty()) {
          auto m = FindMeasure ? FindMeasure(by) : std::nullopt;
          if (!m) return std::nullopt;
          args.Set("by", *m);
          label += " by " + *m;
        }
        return routed("treemap.show", std::move(args), std::move(label));
      }();
      if (r) return r;
    }
  }
  if (RE2::FullMatch(t, p.flow, &a, &b)) {
    // "from" and "by" ask for a flow source first. "from" may then fall back to an entity, but
    // "by" may not, so "traffic by db-1" stays unrouted when db-1 is only an entity.
    if ((a == "from" || a == "by") && FindFlowSource)
      if (auto choice = FindFlowSource(b)) return routed("flow.choose", {{"choice", *choice}}, "Show Flow from " + b);
    if (a != "by" && FindEntity)
      if (auto e = FindEntity(b)) return routed("flow.show", {{"ref", e->Ref}}, "Show Flow around " + e->Name);
  }
  {
    std::string phrase, spanWord;
    if (RE2::FullMatch(t, p.earlier, &phrase, &spanWord)) {
      std::optional<base::Duration> ago;
      // Three outcomes are kept apart: a known distance, none given ("before", "earlier"), and a
      // word that is no span, which clears fits and lets the text go on to the pair rule.
      bool fits = true;
      if (phrase == "yesterday") ago = 24 * base::Hour;
      else if (phrase == "last week") ago = 7 * 24 * base::Hour;
      else if (!spanWord.empty()) {
        auto d = timewin::ParseSpan(spanWord);
        if (d) ago = *d;
        else fits = false;
      }
      if (fits && !ago) return routed("compare.before", {}, "Compare the focus with the window before");
      if (fits) return routed("compare.before", {{"ago", spanText(*ago)}}, "Compare the focus with " + phrase);
    }
  }
  // Comes after the earlier-time rule because its pattern is wider: "compare it to 3d ago" would
  // also split into "it" and "3d ago".
  if (FindEntity && RE2::FullMatch(t, p.pair, &a, &b)) {
    if (auto first = FindEntity(a))
      if (auto second = FindEntity(b))
        return routed("compare.entities", {{"a", first->Ref}, {"b", second->Ref}},
                      "Compare " + first->Name + " with " + second->Name);
  }
  for (const RE2& re : p.onMap) {
    std::string target;
    if (!RE2::FullMatch(t, re, &target)) continue;
    if (FindPlace)
      if (auto place = FindPlace(target))
        return routed("geo.show", {{"place", *place}}, "Show " + *place + " on the map");
    if (FindEntity)
      if (auto e = FindEntity(target)) return routed("geo.show", {{"ref", e->Ref}}, "Show " + e->Name + " on the map");
    // The first pattern that matches settles the target, so the finders are not asked again about
    // another reading of the same text.
    break;
  }
  return std::nullopt;
}

}  // namespace vantrel::nl
