/*
 * Holds the storage and behaviour of an attribute value, where the type, unit and length bytes
 * decide which member of the union is live. The factories fill an empty value. From then on
 * copying, moving and releasing must read those bytes before touching the union, and releasing
 * resets them to the empty state. Long texts and lists are shared by reference count, so copies
 * are cheap and the shared contents are not changed after they are built. Readers check the type
 * first and give an empty or zero result on a mismatch.
 */
#include "sdk/model/value.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <new>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::model {

namespace {

// A number stores its position in this table, so reordering entries changes what existing indexes
// mean. The empty name stays at index 0, which is the unit byte of a value without a unit.
constexpr std::array<std::string_view, kUnitCount> kUnits = {
    "",
    "bytes",
    "bytes_per_second",
    "bits",
    "bits_per_second",
    "percent",
    "ratio",
    "seconds",
    "count",
    "per_second",
    "celsius",
    "watts",
    "watt_hours",
    "volts",
    "amperes",
    "hertz",
    "lux",
    "pascals",
    "parts_per_million",
    "micrograms_per_cubic_metre",
    "decibel_milliwatts",
};

// ListPtr returns a reference, so values that are not lists need a null pointer that outlives the
// call.
const std::shared_ptr<const ValueList>& noList() {
  static const std::shared_ptr<const ValueList> none;
  return none;
}

// Writes exactly two digits, so 7 gives "07"; anything above the tens is dropped, which is why a
// year goes through in two halves, 2023 as 20 and 23.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// RFC 3339 in the local zone with up to nine fraction digits, trailing zeros
// dropped.
void appendTime(std::string& out, int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives second 0
  // and fraction -1, which become second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec--;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 0) {
    out += '-';
    year = -year;
  }
  append2(out, year / 100);
  append2(out, year % 100);
  out += '-';
  append2(out, tm.tm_mon + 1);
  out += '-';
  append2(out, tm.tm_mday);
  out += 'T';
  append2(out, tm.tm_hour);
  out += ':';
  append2(out, tm.tm_min);
  out += ':';
  append2(out, tm.tm_sec);
  if (frac != 0) {
    char digits[9];
    // Filled from the right to keep leading zeros: a fraction of 1 becomes 000000001, and
    // 120000000 is later cut to "12".
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The trimming loop needs no lower bound, because a nonzero fraction has at least one nonzero
    // digit.
    int n = 9;
    while (digits[n - 1] == '0') n--;
    out += '.';
    out.append(digits, n);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  // The sign is written before the offset is made positive; 19800 seconds then gives 5 hours and
  // 330 % 60 = 30 minutes, "+05:30".
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 3600));
  out += ':';
  append2(out, static_cast<int>(off / 60 % 60));
}

}  // namespace

std::string_view unitName(int i) { return i >= 0 && i < kUnitCount ? kUnits[i] : std::string_view(); }

int unitIndex(std::string_view name) {
  for (int i = 0; i < kUnitCount; i++) {
    if (kUnits[i].size() == name.size() && kUnits[i] == name) return i;
  }
  return -1;
}

// The empty name passes because it matches index 0; the message lists names from index 1, so it is
// left out there.
base::Error Unit::Validate() const {
  if (unitIndex(s_) >= 0) return {};
  std::string names = "[";
  for (int i = 1; i < kUnitCount; i++) {
    if (i > 1) names += ' ';
    base::AppendQuote(names, kUnits[i]);
  }
  names += ']';
  return base::Errorf("unknown unit %q (want one of %s)", s_, names);
}

// A long text shared between copies.
struct Value::HeapText {
  // Header of a single allocation whose text bytes follow directly after it, without a terminator.
  std::atomic<uint32_t> refs;
  uint32_t size;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

// Must agree with the inline branch of Digest in layout and multiplier. Texts that share their
// length and first eight bytes get the same digest, so equal digests don't prove equal texts.
uint64_t Value::heapDigest() const {
  uint64_t head;
  std::memcpy(&head, u_.heap->data(), sizeof head);  // a heap text is longer than kInline
  return (uint64_t{type_} | uint64_t{u_.heap->size} << 16) ^ head * 0x9E3779B97F4A7C15u;
}

// Leaves the value as type None, so a second release does nothing. The last owner frees the block,
// and acquire-release ordering makes the other owners' earlier use of it happen before that.
void Value::release() noexcept {
  if (type_ == static_cast<uint8_t>(Type::List)) {
    u_.list.~shared_ptr();
  } else if (len_ == kHeap) {
    if (u_.heap->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(u_.heap);
  }
  type_ = 0;
  unit_ = 0;
  len_ = 0;
  u_.payload = 0;
}

// Overwrites the union without releasing it, so the target must hold no list or heap text.
void Value::copyFrom(const Value& o) noexcept {
  type_ = o.type_;
  unit_ = o.unit_;
  len_ = o.len_;
  if (o.type_ == static_cast<uint8_t>(Type::List)) {
    new (&u_.list) std::shared_ptr<const ValueList>(o.u_.list);
  } else if (o.len_ == kHeap) {
    u_.heap = o.u_.heap;
    // Relaxed is enough, since o already holds a reference and the count can't reach zero
    // meanwhile.
    u_.heap->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    std::memcpy(u_.chars, o.u_.chars, kInline);
  }
}

void Value::moveFrom(Value& o) noexcept {
  type_ = o.type_;
  unit_ = o.unit_;
  len_ = o.len_;
  if (o.type_ == static_cast<uint8_t>(Type::List)) {
    new (&u_.list) std::shared_ptr<const ValueList>(std::move(o.u_.list));
    // A moved-from shared_ptr is still a live object and must be destroyed before payload
    // overwrites it.
    o.u_.list.~shared_ptr();
  } else {
    // Also carries a heap pointer over; its count stays the same because o is reset below and
    // gives up its reference.
    std::memcpy(u_.chars, o.u_.chars, kInline);
  }
  o.type_ = 0;
  o.unit_ = 0;
  o.len_ = 0;
  o.u_.payload = 0;
}

Value::Value(const Value& o) noexcept { copyFrom(o); }
Value::Value(Value&& o) noexcept { moveFrom(o); }

Value& Value::operator=(const Value& o) noexcept {
  if (this != &o) {
    // o may be an element of this value's own list, which release could destroy, so the copy is
    // taken first.
    Value tmp(o);
    release();
    moveFrom(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    release();
    moveFrom(o);
  }
  return *this;
}

Value Value::makeString(std::string_view s) {
  Value v;
  v.type_ = static_cast<uint8_t>(Type::String);
  // 24 bytes still fit inline; 25 go to the heap.
  if (s.size() <= kInline) {
    v.len_ = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(v.u_.chars, s.data(), s.size());
  } else {
    void* mem = ::operator new(sizeof(HeapText) + s.size());
    auto* h = new (mem) HeapText{};
    h->refs.store(1, std::memory_order_relaxed);
    h->size = static_cast<uint32_t>(s.size());
    std::memcpy(h->data(), s.data(), s.size());
    v.u_.heap = h;
    v.len_ = kHeap;
  }
  return v;
}

Value Value::makeNumber(double d) {
  Value v;
  v.type_ = static_cast<uint8_t>(Type::Number);
  v.u_.payload = std::bit_cast<uint64_t>(d);
  return v;
}

Value Value::makeBool(bool b) {
  Value v;
  v.type_ = static_cast<uint8_t>(Type::Bool);
  v.u_.payload = b ? 1 : 0;
  return v;
}

Value Value::makeTime(int64_t ns) {
  Value v;
  v.type_ = static_cast<uint8_t>(Type::Time);
  v.u_.payload = static_cast<uint64_t>(ns);
  return v;
}

Value Value::makeList(std::shared_ptr<const ValueList> items) {
  Value v;
  v.type_ = static_cast<uint8_t>(Type::List);
  new (&v.u_.list) std::shared_ptr<const ValueList>(std::move(items));
  return v;
}

Value String(std::string_view s) { return Value::makeString(s); }
Value Number(double v) { return Value::makeNumber(v); }
Value Bool(bool b) { return Value::makeBool(b); }
Value Time(TimePoint t) { return Value::makeTime(t.time_since_epoch().count()); }
Value List(std::shared_ptr<const ValueList> items) { return Value::makeList(std::move(items)); }
Value List(ValueList items) { return Value::makeList(std::make_shared<const ValueList>(std::move(items))); }

// An empty unit finds index 0 and so clears the unit.
Value Value::In(std::string_view unit) const {
  if (Type() != Type::Number) return *this;
  int i = unitIndex(unit);
  if (i < 0) return *this;
  Value v = *this;
  v.unit_ = static_cast<uint8_t>(i);
  return v;
}

// For a short text the view points into this value itself, so it must not outlive or survive a
// change of it.
std::string_view Value::Str() const {
  if (Type() != Type::String) return {};
  if (len_ == kHeap) return std::string_view(u_.heap->data(), u_.heap->size);
  return std::string_view(u_.chars, len_);
}

double Value::Num() const { return Type() == Type::Number ? std::bit_cast<double>(u_.payload) : 0; }

TimePoint Value::Time() const {
  return Type() == Type::Time ? TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(u_.payload))) : TimePoint();
}

std::span<const Value> Value::List() const {
  if (Type() != Type::List || !u_.list) return {};
  return std::span<const Value>(*u_.list);
}

const std::shared_ptr<const ValueList>& Value::ListPtr() const {
  return Type() == Type::List ? u_.list : noList();
}

bool Value::Equal(const Value& o) const {
  if (type_ != o.type_ || unit_ != o.unit_) return false;
  switch (Type()) {
    case Type::String:
      return Str() == o.Str();
    case Type::Number:
      // Compared as doubles, not bits: 0 equals -0, and NaN differs even from itself.
      return std::bit_cast<double>(u_.payload) == std::bit_cast<double>(o.u_.payload);
    case Type::Bool:
    case Type::Time:
      return u_.payload == o.u_.payload;
    case Type::List: {
      // A null list reads as an empty span, so it equals a list with no elements.
      std::span<const Value> a = List(), b = o.List();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        if (!a[i].Equal(b[i])) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Units are not written and texts inside lists are not quoted; nested lists recurse into the same
// buffer.
void Value::Append(std::string& out) const {
  switch (Type()) {
    case Type::None:
      return;
    case Type::String:
      out += Str();
      return;
    case Type::Number:
      base::AppendFloat(out, Num(), 'g', -1);
      return;
    case Type::Bool:
      out += Bool() ? "true" : "false";
      return;
    case Type::Time:
      appendTime(out, UnixNano());
      return;
    case Type::List: {
      out += '[';
      bool first = true;
      for (const Value& v : List()) {
        if (!first) out += ", ";
        first = false;
        v.Append(out);
      }
      out += ']';
      return;
    }
  }
}

std::string Value::String() const {
  std::string s;
  Append(s);
  return s;
}

}  // namespace vantrel::model
