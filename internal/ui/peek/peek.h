#pragma once
// The peek card's content: what an entity, an event mark, a flow band or a
// group of entities is, as the card shows it. A Card keeps its source and
// the snapshot it was built from (so an event it shows stays valid) and is
// rebuilt only when either changes; its rows reuse their buffers.
//
// Threads: the main thread only, like the window that owns the card.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/timeaxis/timeaxis.h"
#include "internal/ui/ui.h"
#include "sdk/model/snapshot.h"

namespace vantrel::theme {
struct Theme;
}

namespace vantrel::peek {

// The most bytes of a module's name, reason or message, and of a value,
// that a card shapes.
inline constexpr size_t kTextCap = 512;
inline constexpr size_t kValueCap = 2048;
// The most attributes, fields and kinds a card lists.
inline constexpr size_t kRows = 5;

// The entity's name when the world has it with one; else the ref's native
// part. Appended to out.
void AppendName(std::string& out, const model::Snapshot* w, const model::EntityRef& ref);
// The name of the entity's smallest member_of target when the world has
// that target; false when it has none or the target is not in the world.
bool AppendMemberOf(std::string& out, const model::Snapshot& w, const model::EntityRef& ref);

class Card {
 public:
  // The entity's card; null when there is no world or it lacks the entity.
  const ui::Peek* Of(const model::SnapshotPtr& w, const model::EntityRef& ref, const theme::Theme& th);
  const ui::Peek* OfEvent(const model::SnapshotPtr& w, const model::Event* ev, const theme::Theme& th,
                          const timeaxis::Location& loc);
  const ui::Peek* OfFlow(const model::SnapshotPtr& w, const model::EntityRef& from, const model::EntityRef& to,
                         model::TrafficUnit unit, bool thin, const theme::Theme& th, double rate);
  // A group of members, the first its lead.
  const ui::Peek* OfGroup(const model::SnapshotPtr& w, std::span<const model::EntityRef> members,
                          const theme::Theme& th);

  // How many times a card was built (for tests and benchmarks).
  uint64_t Builds() const { return builds_; }

 private:
  enum class kind { none, entity, event, flow, group };
  void reset(kind k, const model::SnapshotPtr& w);
  void done();
  std::string& row(std::string_view key);
  void build(const model::Entity& e, const theme::Theme& th);
  void buildEvent(const theme::Theme& th, const timeaxis::Location& loc);
  void buildFlow(const theme::Theme& th);
  void buildGroup(std::span<const model::EntityRef> members, const theme::Theme& th);

  kind kind_ = kind::none;
  model::SnapshotPtr world_;
  model::EntityRef ref_;
  const model::Event* ev_ = nullptr;
  model::EntityRef from_, to_;
  model::TrafficUnit unit_ = model::TrafficUnit::None;
  bool thin_ = false;
  double rate_ = 0;
  model::EntityRef lead_;
  size_t count_ = 0;
  ui::Peek card_;
  std::vector<ui::PeekRow> spare_;  // rows of earlier cards, with their buffers
  std::vector<std::pair<std::string_view, int64_t>> kinds_;  // scratch of buildGroup
  uint64_t builds_ = 0;
};

}  // namespace vantrel::peek
