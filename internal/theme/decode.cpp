/*
 * Overlays a configuration's YAML mapping onto a theme that already holds values, writing straight
 * into its fields. DecodeTheme walks the sections in a fixed order with a nested mapping reader
 * for each, and hands colours to DecodeColour and durations to decodeDuration. Problems take two
 * routes: wrong types collect in the shared errs while reading goes on, but a malformed colour
 * text ends it through the return value. Ranges are not checked here; Theme::Validate does that on
 * a filled theme.
 */
#include "internal/theme/decode.h"

#include "base/duration.h"
#include "base/format.h"

namespace vantrel::theme {

base::Error DecodeColour(const yaml::Node& n, Colour& out, yaml::ErrorList& errs) {
  const yaml::Node& r = n.Resolve();
  if (!r.present() || r.IsNull()) return {};
  if (!r.IsScalar()) {
    // A list or mapping is only recorded and success returned, so the caller goes on to the next
    // key.
    errs.TypeError(r, "string");
    return {};
  }
  auto c = ParseColour(r.value());
  if (!c) return base::Errorf("line %d: %w", r.line(), c.error());
  // Written only after a successful parse, so a bad text leaves the old colour in place.
  out = *c;
  return {};
}

namespace {

using Mode = yaml::MappingReader::Mode;

// A duration token: duration text such as 120ms or 2.4s.
void decodeDuration(const yaml::Node& n, base::Duration& out, yaml::ErrorList& errs) {
  const yaml::Node& r = n.Resolve();
  if (!r.present() || r.IsNull()) return;
  // The string tag is required: a bare 120, which YAML resolves to an integer, carries no unit and
  // is reported as a type error.
  if (r.IsScalar() && r.tag() == yaml::kStrTag) {
    if (auto d = base::ParseDuration(r.value())) {
      out = *d;
      return;
    }
  }
  // Reached by a string that does not parse as well as by a wrong node, so a bad duration does not
  // stop the reading as a bad colour does.
  errs.TypeError(r, "time.Duration");
}

}  // namespace

base::Error DecodeTheme(const yaml::Node& n, Theme& t, yaml::ErrorList& errs, bool strict) {
  Mode mode = strict ? Mode::Strict : Mode::Lenient;
  yaml::MappingReader top(n, "theme.Theme", errs, mode);
  top.Read("name", t.Name);

  {
    yaml::MappingReader r(top.Get("colours"), "theme.Colours", errs, mode);
    const std::pair<const char*, Colour*> keys[] = {
        {"background", &t.Colours.Background}, {"surface", &t.Colours.Surface},
        {"surface_raised", &t.Colours.SurfaceRaised}, {"border", &t.Colours.Border},
        {"grid_minor", &t.Colours.GridMinor}, {"grid_major", &t.Colours.GridMajor},
        {"edge", &t.Colours.Edge}, {"text", &t.Colours.Text},
        {"text_muted", &t.Colours.TextMuted}, {"accent", &t.Colours.Accent},
        {"focus", &t.Colours.Focus},
    };
    for (const auto& [key, c] : keys) {
      // Returning here skips the remaining sections and the Finish calls, and colours already read
      // stay written, so after an error t can mix old and new tokens.
      if (base::Error err = DecodeColour(r.Get(key), *c, errs)) return err;
    }
    (void)r.Finish();
  }
  {
    yaml::MappingReader r(top.Get("status"), "theme.Status", errs, mode);
    const std::pair<const char*, Colour*> keys[] = {
        {"ok", &t.Status.OK}, {"warn", &t.Status.Warn}, {"fail", &t.Status.Fail},
        {"info", &t.Status.Info}, {"unknown", &t.Status.Unknown},
    };
    for (const auto& [key, c] : keys) {
      if (base::Error err = DecodeColour(r.Get(key), *c, errs)) return err;
    }
    (void)r.Finish();
  }
  {
    yaml::MappingReader r(top.Get("spacing"), "theme.Spacing", errs, mode);
    r.Read("xs", t.Spacing.XS);
    r.Read("s", t.Spacing.S);
    r.Read("m", t.Spacing.M);
    r.Read("l", t.Spacing.L);
    r.Read("xl", t.Spacing.XL);
    (void)r.Finish();
  }
  {
    yaml::MappingReader r(top.Get("radius"), "theme.Radius", errs, mode);
    r.Read("s", t.Radius.S);
    r.Read("m", t.Radius.M);
    r.Read("l", t.Radius.L);
    (void)r.Finish();
  }
  {
    yaml::MappingReader r(top.Get("motion"), "theme.Motion", errs, mode);
    decodeDuration(r.Get("fast"), t.Motion.Fast, errs);
    decodeDuration(r.Get("normal"), t.Motion.Normal, errs);
    decodeDuration(r.Get("slow"), t.Motion.Slow, errs);
    decodeDuration(r.Get("lod"), t.Motion.LOD, errs);
    decodeDuration(r.Get("pulse"), t.Motion.Pulse, errs);
    r.Read("pulse_depth", t.Motion.PulseDepth);
    r.Read("camera_spring", t.Motion.CameraSpring);
    r.Read("pinch_zoom", t.Motion.PinchZoom);
    r.Read("wheel_zoom", t.Motion.WheelZoom);
    (void)r.Finish();
  }
  {
    yaml::MappingReader r(top.Get("type"), "theme.Typography", errs, mode);
    r.Read("ui_family", t.Type.UIFamily);
    r.Read("value_family", t.Type.ValueFamily);
    r.Read("caption", t.Type.Caption);
    r.Read("body", t.Type.Body);
    r.Read("value", t.Type.Value);
    r.Read("title", t.Type.Title);
    r.Read("heading", t.Type.Heading);
    (void)r.Finish();
  }
  top.Read("bloom", t.Bloom);
  top.Read("depth", t.Depth);
  (void)top.Finish();
  // Empty even when errs has gathered problems, so a caller has to look at both.
  return {};
}

}  // namespace vantrel::theme
