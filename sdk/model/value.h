#pragma once
// Typed attribute values: none, text, number with an optional unit, truth
// value, time, list. Immutable, 32 bytes, cheap to copy: short texts are kept
// inline, long texts and lists are shared.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/vocab.h"

namespace vantrel::model {

enum class Type : uint8_t { None = 0, String = 1, Number = 2, Bool = 3, Time = 4, List = 5 };

// Points of time carry nanoseconds since the Unix epoch.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A unit name of the fixed unit table; a number stores the entry's index.
class Unit : public detail::Text<Unit> {
 public:
  using Text::Text;
  // "unknown unit %q (want one of %q)" for a name outside the table.
  [[nodiscard]] base::Error Validate() const;
};

inline constexpr int kUnitCount = 21;  // the empty unit and 20 names
// The table's name at index i (0 <= i < kUnitCount); "" for index 0.
std::string_view unitName(int i);
// The table index of a name, or -1; matched exactly.
int unitIndex(std::string_view name);

class Value;
using ValueList = std::vector<Value>;

class Value {
 public:
  Value() noexcept { u_.payload = 0; }
  Value(const Value& o) noexcept;
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value() { release(); }

  model::Type Type() const { return static_cast<model::Type>(type_); }
  // The unit's name; empty for non-numbers and numbers without unit.
  model::Unit Unit() const { return model::Unit(unitName(unit_)); }
  std::string_view UnitName() const { return unitName(unit_); }
  int UnitIndex() const { return unit_; }
  // A number carrying the named unit ("" clears it); unknown names and other
  // types give the value unchanged.
  Value In(std::string_view unit) const;

  std::string_view Str() const;
  double Num() const;
  bool Bool() const { return Type() == Type::Bool && u_.payload == 1; }
  TimePoint Time() const;
  int64_t UnixNano() const { return Type() == Type::Time ? static_cast<int64_t>(u_.payload) : 0; }
  std::span<const Value> List() const;
  // The shared element list of a list value, null for others.
  const std::shared_ptr<const ValueList>& ListPtr() const;

  bool Equal(const Value& o) const;
  // What Equal compares, in a word: values Equal calls equal have equal
  // digests. A text gives its length and first bytes, a list its length.
  uint64_t Digest() const {
    uint64_t d = uint64_t{type_} | uint64_t{unit_} << 8;
    switch (Type()) {
      case Type::String: {
        if (len_ == kHeap) return heapDigest();
        uint64_t head = len_ >= 8 ? u_.payload : u_.payload & ((uint64_t{1} << (8 * len_)) - 1);
        return d ^ uint64_t{len_} << 16 ^ head * 0x9E3779B97F4A7C15u;
      }
      case Type::Number:
        return d ^ (u_.payload << 1 == 0 ? 0 : u_.payload);  // 0 and -0 are equal
      case Type::Bool:
      case Type::Time:
        return d ^ u_.payload;
      case Type::List:
        return d ^ List().size();
      default:
        return d;
    }
  }
  void Append(std::string& out) const;
  std::string String() const;

  // Constructors; see String(), Number() ... below.
  static Value makeString(std::string_view s);
  static Value makeNumber(double v);
  static Value makeBool(bool b);
  static Value makeTime(int64_t unixNano);
  static Value makeList(std::shared_ptr<const ValueList> items);

 private:
  struct HeapText;
  static constexpr uint8_t kHeap = 0xFF;
  static constexpr size_t kInline = 24;

  uint64_t heapDigest() const;
  void release() noexcept;
  void copyFrom(const Value& o) noexcept;
  void moveFrom(Value& o) noexcept;

  uint8_t type_ = 0;
  uint8_t unit_ = 0;
  uint8_t len_ = 0;  // inline text length, or kHeap
  union U {
    uint64_t payload;  // number bits, bool, Unix nanoseconds
    char chars[kInline];
    HeapText* heap;
    std::shared_ptr<const ValueList> list;
    U() {}
    ~U() {}
  } u_;
};

Value String(std::string_view s);
Value Number(double v);
Value Bool(bool b);
Value Time(TimePoint t);
Value List(std::shared_ptr<const ValueList> items);
Value List(ValueList items);

}  // namespace vantrel::model
