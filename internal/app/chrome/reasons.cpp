#include "internal/app/chrome/reasons.h"

#include "base/strconv.h"

namespace vantrel::app {

void frameReasons::add(cause c, steadyTime now) {
  if (since == steadyTime{}) since = now;
  auto elapsed = now - since;
  if (elapsed >= std::chrono::seconds(1)) {
    double secs = std::chrono::duration<double>(elapsed).count();
    for (size_t i = 0; i < count.size(); i++) {
      rate[i] = static_cast<double>(count[i]) / secs;
      count[i] = 0;
    }
    since = now;
  }
  auto i = static_cast<size_t>(c);
  if (i < count.size()) count[i]++;
}

std::string& frameReasons::appendRates(std::string& buf) const {
  // Room for every cause at a high rate, so that a warm buffer never grows
  // when more causes than before show at once.
  buf.reserve(buf.size() + 48 * rate.size());
  bool first = true;
  for (size_t i = 0; i < rate.size(); i++) {
    if (rate[i] == 0) continue;
    if (!first) buf += "  ";
    first = false;
    buf += self::String(static_cast<cause>(i));
    buf += ' ';
    base::AppendFloat(buf, rate[i], 'f', 1);
    buf += "/s";
  }
  return buf;
}

}  // namespace vantrel::app
