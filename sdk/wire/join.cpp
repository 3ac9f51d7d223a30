// Joining the parts of a streamed change set.
#include "lornwick/module/v1/module.pb.h"
#include "sdk/wire/items.h"
#include "sdk/wire/wire.h"

namespace vantrel::wire {

// Collects streamed parts into one change set, with state kept in the Joiner between calls. The
// first part opens a set and fixes its snapshot flag, later ones append, and one not marked as
// continued closes and returns it.
const base::Error ErrSetTooLarge = base::New("the module's change set is larger than 64 MiB");
const base::Error ErrSetTooMany = base::New("the module's change set holds more than 1000000 items");

namespace {

size_t countItems(const pb::ChangeSet& s) {
  return size_t(s.removes_size()) + size_t(s.remove_edges_size()) + size_t(s.upserts_size()) +
         size_t(s.edges_size()) + size_t(s.events_size());
}

}  // namespace

base::Result<std::optional<Joined>> Joiner::Add(const pb::RunResponse* part) {
  if (!pending_) {
    pending_ = true;
    snapshot_ = part && part->snapshot();
    bytes_ = 0;
    items_ = 0;
    set_ = model::ChangeSet{};
  }
  if (part) {
    // Totals are checked before decoding, so a part that breaks a limit is never appended. Exactly
    // 1000000 items still pass.
    bytes_ += part->ByteSizeLong();
    if (part->has_change_set()) items_ += countItems(part->change_set());
    base::Error err;
    if (bytes_ > kMaxJoinedBytes) err = ErrSetTooLarge;
    else if (items_ > kMaxJoinedItems) err = ErrSetTooMany;
    if (err) {
      // Ends the failed set, so the next part starts a new one.
      pending_ = false;
      set_ = model::ChangeSet{};
      return base::Fail(err);
    }
    if (part->has_change_set()) appendChangeSet(part->change_set(), set_);
  }
  if (part && part->continued()) return std::optional<Joined>();
  pending_ = false;
  Joined done{snapshot_, std::move(set_)};
  // A moved-from set has unspecified contents, hence the explicit reset.
  set_ = model::ChangeSet{};
  return std::optional<Joined>(std::move(done));
}

}  // namespace vantrel::wire
