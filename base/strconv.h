#pragma once
// Number and quoted-text conversions with Go's strconv grammar, independent
// of the C locale.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

// strconv.FormatFloat / AppendFloat: fmt is one of 'e' 'E' 'f' 'g' 'G';
// prec -1 gives the shortest text that reads back; bits is 32 or 64.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits = 64);

// strings.EqualFold for ASCII: equal when ASCII letters match in either case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s with its ASCII capitals in lower case; every other byte as it is.
std::string LowerASCII(std::string_view s);

std::string Itoa(int64_t v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v, int base = 10, bool upper = false);

// strconv.Quote: a double-quoted literal with Go's escapes.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s, bool asciiOnly = false);

// Errors of the parsers below wrap one of these, as Go's *NumError does.
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// The payload of a parse error (As<NumError>(err)): the function, the input
// and the cause (ErrSyntax, ErrRange or a bad base or bit size).
struct NumError {
  std::string func;
  std::string num;
  Error err;
};

// strconv.QuoteRune: a single-quoted character literal.
void AppendQuoteRune(std::string& out, char32_t r, bool asciiOnly = false);
// strconv.CanBackquote: s can be written as a back-quoted literal unchanged.
bool CanBackquote(std::string_view s);

// strconv.Unquote of a double-quoted, back-quoted or single-quoted literal;
// the error is ErrSyntax.
Result<std::string> Unquote(std::string_view s);

// strconv.ParseFloat / ParseInt / ParseUint with Go's grammar and texts:
// `strconv.ParseFloat: parsing "x": invalid syntax`. Base 0 reads a 0b, 0o,
// 0x or 0 prefix and allows underscores; bits 0 means 64. A float out of
// range is an error (wrapping ErrRange), not an infinity; one too small
// reads as zero.
Result<double> ParseFloat(std::string_view s, int bits = 64);
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace vantrel::base
