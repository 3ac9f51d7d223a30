// The resolver source handed to modules that use the world.
#include "internal/module/host.h"
#include "sdk/model/matcher.h"

namespace vantrel::modhost {

namespace {

// Holds its matcher by value and passes both lookups on to it unchanged.
class matcherResolver final : public module::Resolver {
 public:
  explicit matcherResolver(model::Matcher m) : m_(std::move(m)) {}
  base::Result<model::EntityRef> Match(const model::Kind& kind, std::string_view name) override {
    return m_.Match(kind, name);
  }
  base::Result<model::EntityRef> MatchExcept(const model::Kind& kind, std::string_view name,
                                             const std::function<bool(const model::EntityRef&)>& skip) override {
    return m_.MatchExcept(kind, name, skip);
  }

 private:
  model::Matcher m_;
};

}  // namespace

// Each call of the returned function asks current again, so a resolver keeps to the snapshot it
// was made from; newer data needs a new call.
module::WorldFunc WorldOf(std::function<model::SnapshotPtr()> current, std::vector<model::IdentityRule> rules) {
  return [current = std::move(current), rules = std::move(rules)]() -> std::shared_ptr<module::Resolver> {
    model::SnapshotPtr snap = current();
    // Before there is a snapshot the result is null, which callers must expect.
    if (!snap) return nullptr;
    // snap is moved, but rules is not, since later calls need it again.
    return std::make_shared<matcherResolver>(model::NewMatcher(std::move(snap), rules));
  };
}

}  // namespace vantrel::modhost
