/*
 * Records drawing commands, checks their nesting and writes them out as text. Appends go through
 * add, which stamps the current layer and pulsed flag, so changing those affects only later
 * commands; the pulse itself acts when a colour is read through Drawn. Matrices are kept beside
 * the commands and found by index. Pushes and pops keep running counts, from which Validate gives
 * its verdict, and Reset clears all of this for the next frame.
 */
#include "internal/draw/list.h"

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::draw {

// Sets the layer back without appending a marker, and returns the pulse to 1 with pulsing off, so
// these settings must be made again for each frame.
void List::Reset() {
  cmds_.clear();
  transforms_.clear();
  layer_ = LayerBase;
  depth_ = 0;
  pulse_ = 1;
  pulsed_ = 0;
  clips_ = xforms_ = 0;
  badAt_ = -1;
  badClip_ = false;
}

std::optional<Affine> List::Transform(const Command& c) const {
  // The kind is checked first because a text command keeps its run id in the same field.
  if (c.Kind != KindPushTransform || c.Run >= transforms_.size()) return std::nullopt;
  return transforms_[c.Run];
}

void List::SetDepth(float d) {
  if (!(d > 0)) {
    depth_ = 0;  // negative or NaN
  } else {
    depth_ = d < 1 ? d : 1;
  }
}

void List::SetPulse(float p) {
  // NaN needs its own test: it fails both comparisons below and would be stored, spoiling the
  // alpha of pulsed commands.
  if (std::isnan(p)) {
    pulse_ = 1;
  } else {
    pulse_ = p < 0 ? 0 : p > 1 ? 1 : p;
  }
}

void List::SetLayer(draw::Layer l) {
  layer_ = l;
  add(KindLayer).Layer = l;
}

void List::Text(RunID run, Point origin, draw::Color col) {
  Command& c = add(KindText);
  c.Run = run;
  c.P0 = origin;
  c.Color = col;
}

void List::PushClip(draw::Rect r) {
  add(KindPushClip).Rect = r;
  clips_++;
}

void List::PopClip() {
  add(KindPopClip);
  // Only the first bad pop is kept, whichever stack it hits. On an empty list this pop takes
  // clips_ to -1 and records command 0.
  if (--clips_ < 0 && badAt_ < 0) {
    badAt_ = static_cast<int64_t>(cmds_.size()) - 1;
    badClip_ = true;
  }
}

void List::PushTransform(const Affine& t) {
  // The index is the size before the matrix is stored, so the first one gets 0.
  add(KindPushTransform).Run = static_cast<RunID>(transforms_.size());
  transforms_.push_back(t);
  xforms_++;
}

void List::PopTransform() {
  add(KindPopTransform);
  if (--xforms_ < 0 && badAt_ < 0) {
    badAt_ = static_cast<int64_t>(cmds_.size()) - 1;
    badClip_ = false;
  }
}

base::Error List::Validate() const {
  // Comes first because the counts can return to zero after a bad pop: pop-clip then push-clip
  // ends with clips_ at 0. Past this check neither count is negative, so one above zero means a
  // push left open.
  if (badAt_ >= 0) {
    return base::Errorf("draw: command %d pops an empty %s stack", badAt_, badClip_ ? "clip" : "transform");
  }
  if (clips_ != 0 || xforms_ != 0) {
    return base::Errorf("draw: unbalanced stacks at end of list (clip %d, transform %d)", clips_, xforms_);
  }
  return {};
}

namespace {

// Three decimals, half away from zero, no negative zero, shortest form
// without exponent; non-finite values as NaN, +Inf, -Inf.
void appendNum(std::string& out, float v) {
  // 12.3456 comes out as 12.346, while -0.0004 rounds to -0, which the next line turns into 0.
  double d = std::round(static_cast<double>(v) * 1000.0) / 1000.0;
  if (d == 0) d = 0;  // drops the sign of -0
  base::AppendFloat(out, d, 'f', -1, 64);
}

void appendPoint(std::string& out, Point p) {
  appendNum(out, p.X);
  out += ',';
  appendNum(out, p.Y);
}

void appendBox(std::string& out, const Rect& r) {
  appendPoint(out, {r.X, r.Y});
  out += ' ';
  appendNum(out, r.W);
  out += 'x';
  appendNum(out, r.H);
}

void appendChannel(std::string& out, float v) {
  static constexpr char hex[] = "0123456789abcdef";
  double d = v > 0 ? (v < 1 ? static_cast<double>(v) : 1.0) : 0.0;  // NaN gives 0
  // 0.5 gives 127.5, which rounds to 128 and is written as the two digits 80.
  int b = static_cast<int>(std::round(d * 255.0));
  out += hex[b >> 4];
  out += hex[b & 15];
}

void appendColor(std::string& out, const Color& c) {
  out += '#';
  appendChannel(out, c.R);
  appendChannel(out, c.G);
  appendChannel(out, c.B);
  appendChannel(out, c.A);
}

const char* layerName(Layer l) {
  switch (l) {
    case LayerBase: return "base";
    case LayerEmissive: return "emissive";
    case LayerOverlay: return "overlay";
    case LayerFar: return "far";
  }
  return nullptr;
}

}  // namespace

std::string List::Dump(const std::function<std::string(RunID)>& name) const {
  std::string out;
  for (const Command& drawn : cmds_) {
    // A pulsed command shows the colour it is drawn with.
    Command c = drawn;
    c.Color = Drawn(drawn);
    switch (c.Kind) {
      case KindFill:
        out += "fill ";
        appendBox(out, c.Rect);
        out += " r=";
        appendNum(out, c.Radius);
        out += ' ';
        appendColor(out, c.Color);
        break;
      case KindStroke:
        out += "stroke ";
        appendBox(out, c.Rect);
        out += " r=";
        appendNum(out, c.Radius);
        out += " w=";
        appendNum(out, c.Width);
        out += ' ';
        appendColor(out, c.Color);
        break;
      case KindLine:
        out += "line ";
        appendPoint(out, c.P0);
        out += " -> ";
        appendPoint(out, c.P1);
        out += " w=";
        appendNum(out, c.Width);
        out += ' ';
        appendColor(out, c.Color);
        break;
      case KindText:
        out += "text ";
        base::AppendQuote(out, name ? name(c.Run) : std::string());
        out += " at ";
        appendPoint(out, c.P0);
        out += ' ';
        appendColor(out, c.Color);
        break;
      case KindPushClip:
        out += "clip ";
        appendBox(out, c.Rect);
        break;
      case KindPopClip: out += "pop-clip"; break;
      case KindPushTransform: {
        // A matrix that is not found prints as six zeros, not as the identity.
        Affine t = Transform(c).value_or(Affine{});
        out += "transform [";
        const float f[6] = {t.A, t.B, t.C, t.D, t.E, t.F};
        for (int i = 0; i < 6; i++) {
          if (i) out += ' ';
          appendNum(out, f[i]);
        }
        out += ']';
        break;
      }
      case KindPopTransform: out += "pop-transform"; break;
      case KindLayer: {
        const char* n = layerName(c.Layer);
        if (!n) continue;  // a layer above 3 writes nothing
        out += "layer ";
        out += n;
        break;
      }
      // Skips the newline below as well, so an unknown kind leaves no blank line.
      default: continue;
    }
    out += '\n';
  }
  return out;
}

}  // namespace vantrel::draw
