// Readers of the sections that check their own values.
#include <cctype>
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"
#include "base/url.h"
#include "base/utf8.h"
#include "internal/kernel/config_read.h"

namespace vantrel::kernel {

namespace {

// When a value is refused, joined shows the line and trail lists in the order given here. The link
// modes are spelled out again in readTopology's own message, so a change to them has to be made
// there too.
const std::vector<std::string> kLinkModes = {"groups", "focus", "all"};
const std::vector<std::string> kLineModes = {"all", "selection", "off"};
const std::vector<std::string> kTrailModes = {"selection", "all", "off"};

bool oneOf(const std::vector<std::string>& modes, const yaml::Node& v) {
  if (!v.IsScalar()) return false;
  for (const auto& m : modes) {
    if (v.value() == m) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// A flag as the YAML reader reads a boolean; false when it does not.
bool readFlag(const yaml::Node& v, bool& out) {
  // The decoder's own message goes to a throwaway list, so the section reader can report the flag
  // in its own words. The setting in out changes only on success.
  yaml::ErrorList scratch;
  // Starts from the current setting, which therefore stays if the decoder succeeds without writing
  // a value.
  bool got = out;
  if (!yaml::DecodeInto(v, got, scratch) || !scratch.empty()) return false;
  out = got;
  return true;
}

// The walk shared by revocations and updates: field(key, value) for each
// pair in order, the first error ending it.
base::Error eachField(const yaml::Node& node, std::string_view section, std::string_view want,
                      const std::function<base::Error(const yaml::Node&, const yaml::Node&)>& field) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return base::Errorf("line %d: %s must be a mapping with %s", n.line(), section, want);
  for (const auto& [k, v] : n.Pairs()) {
    if (base::Error err = field(k, v.Resolve())) return err;
  }
  return {};
}

}  // namespace

// Compares the written text rather than decoding a boolean, so True or yes is refused. The comma
// expression assigns out and then yields an empty error; on refusal out is untouched.
base::Error readReduceMotion(const yaml::Node& node, ReduceMotion& out) {
  const yaml::Node& v = node.Resolve();
  if (v.IsScalar()) {
    if (v.value() == "auto") return out = ReduceMotion::Auto, base::Error{};
    if (v.value() == "true") return out = ReduceMotion::On, base::Error{};
    if (v.value() == "false") return out = ReduceMotion::Off, base::Error{};
  }
  return base::Errorf("line %d: reduce_motion %q: want true, false or auto", v.line(), v.value());
}

base::Error readEffects(const yaml::Node& node, Effects& out) {
  const yaml::Node& v = node.Resolve();
  if (v.IsScalar()) {
    if (v.value() == "full") return out = Effects::Full, base::Error{};
    if (v.value() == "low") return out = Effects::Low, base::Error{};
  }
  return base::Errorf("line %d: effects %q: want full or low", v.line(), v.value());
}

// Takes a whole number of bytes, or of MiB or GiB by suffix, with space allowed around the number.
// 1536MiB becomes s = 1536 and unit = 1048576, so bytes = 1610612736. The result is written only
// after both limits hold.
base::Error readMemoryLimit(const yaml::Node& node, ByteSize& out) {
  const yaml::Node& v = node.Resolve();
  const std::string& written = v.value();
  std::string_view s = base::TrimSpace(written);
  int64_t unit = 1;
  if (s.ends_with("GiB")) {
    s = base::TrimSpace(s.substr(0, s.size() - 3));
    unit = 1LL << 30;
  } else if (s.ends_with("MiB")) {
    s = base::TrimSpace(s.substr(0, s.size() - 3));
    unit = 1LL << 20;
  }
  auto atLeast = [&] { return base::Errorf("line %d: memory_limit %q must be at least 256 MiB", v.line(), written); };
  auto tooLarge = [&] { return base::Errorf("line %d: memory_limit %q is too large", v.line(), written); };
  auto n = base::ParseInt(s, 10, 64);
  if (!n) {
    // A number too long for 64 bits is still a whole number: it is too large
    // (or, negative, too small), not a fraction.
    if (base::Is(n.error(), base::ErrRange)) return s.starts_with("-") ? atLeast() : tooLarge();
    // Sorts out why the number failed to parse. 1.5GiB leaves 1.5, digits and a dot alone, so the
    // advice is to use MiB; a lone dot has no digit and 12KB has letters, so both get the general
    // message.
    bool digit = false, onlyNumber = !s.empty();
    for (char c : s) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c != '.') {
        onlyNumber = false;
      }
    }
    if (digit && onlyNumber) {
      return base::Errorf("line %d: memory_limit %q must be a whole number; use MiB for a fraction of a GiB",
                          v.line(), written);
    }
    return base::Errorf("line %d: memory_limit %q must be bytes, MiB or GiB, such as 1536MiB", v.line(), written);
  }
  // Widened before multiplying: a 64-bit count times 2^30 can exceed 64 bits, and a wrapped
  // product could fall within the limits. Negative counts end at the minimum check.
  __int128 bytes = static_cast<__int128>(*n) * unit;
  if (bytes < kMinMemoryLimit) return atLeast();
  if (bytes > INT64_MAX) return tooLarge();
  out = static_cast<ByteSize>(bytes);
  return {};
}

base::Error readTopology(const yaml::Node& node, Topology& out) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return base::Errorf("line %d: topology must be a mapping with blobs_below or links", n.line());
  for (const auto& [k, val] : n.Pairs()) {
    const yaml::Node& v = val.Resolve();
    if (k.value() == "blobs_below") {
      double zoom = 0;
      yaml::ErrorList scratch;
      // The tag must be a number's, so a quoted "0.5" is refused even if the decoder would convert
      // it.
      bool number = v.IsScalar() && (v.tag() == yaml::kIntTag || v.tag() == yaml::kFloatTag);
      // The negated range refuses NaN as well, for which both comparisons are false. Both ends
      // count: 0 and 1 are accepted.
      if (!number || !yaml::DecodeInto(v, zoom, scratch) || !(zoom >= 0 && zoom <= 1)) {
        return base::Errorf("line %d: topology blobs_below %q: want a zoom from 0, for never, to 1", v.line(),
                            v.value());
      }
      // Written straight to out, so a bad field further on returns an error with this one already
      // changed.
      out.BlobsBelow = zoom;
    } else if (k.value() == "links") {
      if (!oneOf(kLinkModes, v)) {
        return base::Errorf("line %d: topology links %q: want groups, focus or all", v.line(), v.value());
      }
      out.Links = v.value();
    } else {
      return base::Errorf("line %d: unknown topology field %q (want blobs_below or links)", k.line(), k.value());
    }
  }
  return {};
}

base::Error readGeo(const yaml::Node& node, Geo& out) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return base::Errorf("line %d: geo must be a mapping with lines or trails", n.line());
  for (const auto& [k, val] : n.Pairs()) {
    const yaml::Node& v = val.Resolve();
    const std::vector<std::string>* modes = nullptr;
    std::string* field = nullptr;
    if (k.value() == "lines") {
      modes = &kLineModes;
      field = &out.Lines;
    } else if (k.value() == "trails") {
      modes = &kTrailModes;
      field = &out.Trails;
    } else {
      return base::Errorf("line %d: unknown geo field %q (want lines or trails)", k.line(), k.value());
    }
    if (!oneOf(*modes, v)) {
      return base::Errorf("line %d: geo %s %q: want %s", v.line(), k.value(), v.value(), joined(*modes));
    }
    *field = v.value();
  }
  return {};
}

base::Error readObservations(const yaml::Node& node, Observations& out, yaml::ErrorList& errs) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return base::Errorf("line %d: observations must be a mapping with show and least", n.line());
  for (const auto& [k, val] : n.Pairs()) {
    const yaml::Node& v = val.Resolve();
    if (k.value() == "show") {
      // The list is shared with other readers, so a change in its size marks a failure here.
      size_t before = errs.size();
      if (!yaml::DecodeInto(v, out.Show, errs) || errs.size() != before) return {};  // gathered; ends the section
    } else if (k.value() == "least") {
      std::string_view s = v.IsScalar() ? std::string_view(v.value()) : std::string_view();
      if (s == "info") {
        out.Least = model::StatusLevel::OK;
      } else if (s == "warn") {
        out.Least = model::StatusLevel::Warn;
      } else if (s == "crit") {
        out.Least = model::StatusLevel::Crit;
      } else {
        return base::Errorf("line %d: observations least %q: want info, warn or crit", v.line(), v.value());
      }
    } else {
      return base::Errorf("line %d: unknown observations field %q (want show or least)", k.line(), k.value());
    }
  }
  return {};
}

// The walk and the mapping check come from eachField. The callback returns base::Error{} by name
// because its return type is deduced, and a bare {} would not compile.
base::Error readRevocations(const yaml::Node& node, Revocations& out) {
  return eachField(node, "revocations", "check, interval and url", [&](const yaml::Node& k, const yaml::Node& v) {
    if (k.value() == "check") {
      if (!readFlag(v, out.Check)) return base::Errorf("line %d: revocations check: want true or false", v.line());
    } else if (k.value() == "interval") {
      // Null keeps the interval that out came in with, as it keeps the address for url below.
      if (v.IsNull()) return base::Error{};
      std::optional<base::Duration> d;
      if (v.IsScalar()) {
        if (auto parsed = base::ParseDuration(v.value())) d = *parsed;
      }
      if (!d) {
        return base::Errorf("line %d: revocations interval %q: want a duration such as 24h", v.line(), v.value());
      }
      // Checked after parsing, so 30m is told it is too short rather than malformed; exactly 1h
      // passes.
      if (*d < base::Hour) return base::Errorf("line %d: revocations interval %s: want at least 1h", v.line(), *d);
      out.Interval = *d;
    } else if (k.value() == "url") {
      if (v.IsNull()) return base::Error{};
      // An address with a user in it is refused by isHTTPSURL too. The message leaves the text
      // out, where the interval message quotes it.
      if (!v.IsScalar() || !isHTTPSURL(v.value())) {
        return base::Errorf("line %d: revocations url: want an https URL", v.line());
      }
      out.URL = v.value();
    } else {
      return base::Errorf("line %d: unknown revocations field %q (want check, interval or url)", k.line(),
                          k.value());
    }
    return base::Error{};
  });
}

base::Error readUpdates(const yaml::Node& node, Updates& out) {
  return eachField(node, "updates", "check and download", [&](const yaml::Node& k, const yaml::Node& v) {
    bool* field = nullptr;
    if (k.value() == "check") {
      field = &out.Check;
    } else if (k.value() == "download") {
      field = &out.Download;
    } else {
      return base::Errorf("line %d: unknown updates field %q (want check or download)", k.line(), k.value());
    }
    if (!readFlag(v, *field)) return base::Errorf("line %d: updates %s: want true or false", v.line(), k.value());
    return base::Error{};
  });
}

namespace {

// One rule; false when a wrong type was gathered (the rule ends there).
base::Error readIdentityRule(const yaml::Node& node, IdentityRule& rule, yaml::ErrorList& errs, bool& gathered) {
  const yaml::Node& n = node.Resolve();
  // A null item would be a rule with nothing in it; it is refused like any
  // other item that is not a mapping.
  if (!n.IsMapping()) {
    return base::Errorf("line %d: identity rule must be a mapping with name, match and keys", n.line());
  }
  // Set before the fields are read, because the Validate error below reports rule.Line.
  rule.Line = n.line();
  for (const auto& [k, v] : n.Pairs()) {
    size_t before = errs.size();
    const std::string& key = k.value();
    if (key == "name") {
      yaml::DecodeInto(v, rule.Name, errs);
    } else if (key == "match") {
      yaml::DecodeInto(v, rule.Match, errs);
    } else if (key == "kinds") {
      std::vector<std::string> kinds;
      // Read as strings first, from which assign then builds Kinds; a failed read leaves Kinds
      // alone.
      if (yaml::DecodeInto(v, kinds, errs)) rule.Kinds.assign(kinds.begin(), kinds.end());
    } else if (key == "keys") {
      yaml::DecodeInto(v, rule.Keys, errs);
    } else {
      return base::Errorf("line %d: unknown identity rule field %q (want name, match, kinds or keys)", k.line(),
                          key);
    }
    // A rule with a wrong type ends here, before Validate can complain of fields not yet read.
    // Setting gathered makes readList drop it and go on with the next rule.
    if (errs.size() != before) {
      gathered = true;
      return {};
    }
  }
  if (base::Error err = rule.Validate()) return base::Errorf("line %d: %w", rule.Line, err);
  return {};
}

}  // namespace

base::Error readIdentity(const yaml::Node& node, std::vector<IdentityRule>& out, yaml::ErrorList& errs) {
  return readList(node, out, errs, "[]kernel.IdentityRule", readIdentityRule);
}

base::Error readKeymap(const yaml::Node& v, command::Overrides& out) {
  auto overrides = command::ReadOverrides(v);
  if (!overrides) return overrides.error();
  // Reached only on success, so bad overrides leave out as it was; their error passes through with
  // no line added.
  out = std::move(*overrides);
  return {};
}

bool isHTTPSURL(std::string_view text) {
  auto u = base::ParseURL(text);
  // The tests run left to right, so u is looked into only once it has parsed. Plain http, a
  // missing host or a user before the host each give false.
  return u && u->scheme == "https" && !u->host.empty() && u->userInfo.empty();
}

}  // namespace vantrel::kernel
