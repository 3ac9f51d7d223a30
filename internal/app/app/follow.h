#pragma once
// The leader-chain test that refuses a follow closing a loop; pure.
#include <cstddef>

namespace vantrel::app {

// True when follower following leader would close a loop: leader is the
// follower, or the chain of leaders from leader (next gives a window's
// leader, none when it follows nobody) reaches it. At most limit steps are
// taken, so even a chain that loops already ends.
template <typename T, typename Next>
bool wouldLoop(T leader, T follower, T none, Next next, size_t limit) {
  for (size_t i = 0; leader != none && i <= limit; i++, leader = next(leader))
    if (leader == follower) return true;
  return false;
}

}  // namespace vantrel::app
