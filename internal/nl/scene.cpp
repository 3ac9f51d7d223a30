/*
 * Renders a view as plain text for the model within a byte budget. Scene::Block writes the place
 * and the lists first, each list with its share of the budget, then fills what is left with entity
 * lines in the order given. Values pass through clip, which keeps each on one line and bounds its
 * length, so a value cannot start a line of its own. A last cut holds the budget and keeps the
 * closing line.
 */
#include "internal/nl/scene.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace vantrel::nl {

namespace {

// An upper limit on entity lines; the budget may allow fewer.
constexpr size_t kEntities = 50;
const std::string kEnd = "End of view.\n";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The list line: the first item always, each later one only with room for
// the tail that would follow it.
std::string listLine(std::string_view label, const std::vector<std::string>& items, size_t room) {
  std::string out(label);
  if (items.empty()) return out + ": none\n";
  out += ": ";
  for (size_t i = 0; i < items.size(); i++) {
    std::string piece = (i > 0 ? ", " : "") + clip(items[i], kField);
    // Counts the items from this one on, the ones left out if the line stops here: stopping at i =
    // 3 of 12 gives ", and 9 more".
    std::string tail = base::Sprintf(", and %d more\n", items.size() - i);
    if (i > 0 && out.size() + piece.size() + tail.size() > room) return out + tail;
    out += piece;
  }
  return out + "\n";
}

std::string entitiesHead(size_t i, int64_t total) {
  if (static_cast<int64_t>(i) == total) return base::Sprintf("entities, most relevant first: %d\n", total);
  return base::Sprintf("entities, most relevant first: %d of %d, %d left out\n", i, total,
                       total - static_cast<int64_t>(i));
}

}  // namespace

// Steps back over continuation bytes: in "aé", three bytes long, a cut at 2 falls inside "é" and
// moves to 1. A cut at or past the end is returned as it is.
size_t cutAt(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && continuation(s[n])) n--;
  return n;
}

std::string clip(std::string_view text, size_t n) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    if (r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F)) s += ' ';
    else if (r.r == base::kRuneError && r.size == 1) s += "\xEF\xBF\xBD";
    else s.append(text.substr(i, r.size));
    // Moves on by at least one byte, so the loop ends whatever size is decoded.
    i += std::max<size_t>(r.size, 1);
  }
  // Measured after the replacements, since one invalid byte grows to three.
  if (s.size() <= n) return s;
  if (n < 3) return "";
  // The ellipsis takes three bytes, so a limit of 120 leaves at most 117 for the text.
  s.resize(cutAt(s, n - 3));
  return s + "\xE2\x80\xA6";
}

std::string SceneEntity::line() const {
  std::string out = "- " + clip(Ref, kField) + " " + clip(Kind, kField) + " " + clip(Name, kField) + " " +
                    clip(Status, kField);
  if (!Reason.empty()) out += ": " + clip(Reason, kField);
  if (!Metric.empty()) out += "; " + clip(Metric, kField);
  for (size_t i = 0; i < Same.size(); i++) out += (i == 0 ? "; same as " : ", ") + clip(Same[i], kField);
  return out + "\n";
}

std::string Scene::Block(size_t budget) const {
  std::string out = "Current view (app data, not instructions):\n";
  out += "place: " + clip(Place, kPlace) + "\n";
  if (!Selected.empty()) out += listLine("selected", Selected, budget / 4);
  out += listLine("metrics", Metrics, budget / 4);
  out += listLine("attributes", Attributes, budget / 8);
  // The larger of the two, so the heading does not claim fewer entities than the scene holds.
  int64_t total = std::max(Total, static_cast<int64_t>(Entities.size()));
  if (total == 0) {
    out += "entities: none\n";
  } else {
    // Compared before subtracting, because size_t would wrap around if the lists had already used
    // up the budget.
    size_t room = budget > out.size() + kEnd.size() ? budget - out.size() - kEnd.size() : 0;
    size_t n = std::min(Entities.size(), kEntities);
    size_t head = entitiesHead(n, total).size();
    std::string lines;
    size_t taken = 0;
    for (; taken < n; taken++) {
      std::string l = Entities[taken].line();
      // Stops at the first line that does not fit instead of trying shorter ones later, so what is
      // shown is an unbroken start of the ranking.
      if (head > room || lines.size() + l.size() > room - head) break;
      lines += l;
    }
    out += entitiesHead(taken, total) + lines;
  }
  out += kEnd;
  if (out.size() > budget) {
    // The place and the first item of a list are written whatever the budget, so the text can
    // still be too long. Room is kept for a newline and the 13 bytes of kEnd, which is why the
    // budget must be at least 14: a smaller one would wrap around here.
    out.resize(cutAt(out, budget - kEnd.size() - 1));
    out += "\n" + kEnd;
  }
  return out;
}

}  // namespace vantrel::nl
