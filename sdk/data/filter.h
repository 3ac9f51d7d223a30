#pragma once
// The filter language that selects entities: "kind:host status:warn #prod
// mem>2GiB name~db". ParseFilter reads it, String prints it canonically,
// Match tests an entity. Pure and safe on any thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/record.h"

namespace vantrel::data {

// A comparison operator: "!=", ">=", "<=", "=", ">", "<", "~", or "has" for
// a presence test.
class Op : public model::detail::Text<Op> {
 public:
  using Text::Text;
};

// One attribute test.
struct Predicate {
  std::string Key;
  data::Op Op;
  std::string Value;  // empty for "has"

  bool Match(const model::Entity& e) const;
};

// Does the entity offer this metric.
using Offers = std::function<bool(const model::Entity&, std::string_view metric)>;
// Is the entity linked as the same thing to this reference.
using Linked = std::function<bool(const model::Entity&, const model::EntityRef&)>;

struct Filter {
  std::vector<model::Kind> Kinds;
  std::vector<model::ModuleID> Sources;
  std::vector<model::StatusLevel> Statuses;
  std::vector<std::string> Metrics;
  std::vector<model::EntityRef> SameAs;
  std::vector<std::string> Tags;
  std::vector<Predicate> Attrs;
  data::Offers Offers;  // may be null: then metric terms match nothing
  data::Linked Linked;  // may be null: then same_as matches the reference only

  // The canonical text; "" for the empty filter. The functions are not printed.
  std::string String() const;
  bool Match(const model::Entity& e) const;
  // True when all seven lists are empty.
  bool IsZero() const;
};

// The bad term of a filter text: its first byte counted from 1, its length
// in bytes, and its own error. Text "column %d: %v"; wraps Err.
struct FilterError {
  int Col = 0;
  int Len = 0;
  base::Error Err;
};

// The filter, or an error holding a FilterError (base::As<FilterError>).
[[nodiscard]] base::Result<Filter> ParseFilter(std::string_view text);

// Printed-value form: the text as it stands when it reads back unchanged,
// else a quoted literal.
std::string quote(std::string_view s);

}  // namespace vantrel::data
