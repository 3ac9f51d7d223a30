/*
 * ParseJSON drives the library's SAX parser over the text, and the handler class checks each event
 * against the bounds before passing it on to the library's document builder. A handler that
 * returns false stops the parser, so the value that crosses a limit is never stored. The flags
 * left in the handler then decide which error ParseJSON words.
 */
#include "base/jsonbound.h"

#include <nlohmann/json.hpp>

#include <new>
#include <optional>

#include "base/format.h"

namespace vantrel::base {

const Error ErrJSONTooLarge = New("too large");

namespace {

using json = nlohmann::json;
using dom = nlohmann::detail::json_sax_dom_parser<json>;

// Builds the document through the library's own builder, counting as it goes.
class bounded {
 public:
  // The false turns off the builder's own exceptions; failures arrive through parse_error instead.
  bounded(json& out, JSONBounds b) : dom_(out, false), b_(b) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(json::string_t& v) { return value() && dom_.string(v); }
  bool binary(json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  // Keys do not count as values: {"a":1} counts two, the object and the 1.
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    depth_--;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    errorAt = pos;
    outOfRange = e.id == 406;  // a number too large for a double
    return false;
  }

  std::optional<std::size_t> errorAt;
  bool outOfRange = false;
  bool tooDeep = false, tooMany = false;

 private:
  bool value() {
    // The bound is inclusive: with MaxValues 1000 the 1000th value passes and the 1001st stops the
    // read.
    if (++values_ > b_.MaxValues) {
      tooMany = true;
      return false;
    }
    return true;
  }
  // depth_ counts the containers open now, since end_object and end_array take one off: [[],[]]
  // reaches 2, not 3. A refused opening is not undone because the parse ends there.
  bool open() {
    if (++depth_ > b_.MaxDepth) {
      tooDeep = true;
      return false;
    }
    return value();
  }

  dom dom_;
  JSONBounds b_;
  int depth_ = 0;
  int64_t values_ = 0;
};

}  // namespace

Error ParseJSON(std::string_view text, json& out, JSONBounds b) {
  // Cleared before the NUL check, whose early return relies on it.
  out = json();
  // JSON text holds no raw NUL; the parser would take one for its end.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return Errorf("syntax error at byte %d", nul);
  bounded rd(out, b);
  bool ok = false;
  try {
    // The last two arguments demand that one value fill the text and refuse comments.
    ok = json::sax_parse(text.begin(), text.end(), &rd, json::input_format_t::json, true, false);
  } catch (const std::bad_alloc&) {
    out = json();
    return Wrap("too large: out of memory", ErrJSONTooLarge);
  } catch (const std::exception&) {
    out = json();
    return New("unreadable JSON");
  }
  if (ok) return {};
  // A stopped parse leaves a half-built document behind, so it is dropped before the error is
  // chosen.
  out = json();
  if (rd.tooDeep) return Wrap(Sprintf("too large: nested deeper than %d", b.MaxDepth), ErrJSONTooLarge);
  if (rd.tooMany) return Wrap(Sprintf("too large: more than %d values", b.MaxValues), ErrJSONTooLarge);
  // At the end of input the parser counts one byte past it.
  size_t at = rd.errorAt ? std::min(*rd.errorAt, text.size()) : text.size();
  if (rd.outOfRange) return Errorf("number out of range at byte %d", at);
  return Errorf("syntax error at byte %d", at);
}

}  // namespace vantrel::base
