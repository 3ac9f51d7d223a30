// CSV rows after Go's encoding/csv with a comment character "#", leading
// white space trimmed, strict quotes and a fixed number of fields per row.
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/utf8.h"
#include "modules/file/record.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr char32_t kComment = '#';

// A delimiter must not collide with quotes or line ends. The replacement character is refused
// because bytes that are not UTF-8 decode to it, and surrogates because they have no encoding.
bool validDelim(char32_t r) {
  return r != 0 && r != '"' && r != '\r' && r != '\n' && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF) &&
         r != base::kRuneError;
}

size_t lengthNL(std::string_view b) { return !b.empty() && b.back() == '\n' ? 1 : 0; }

char32_t nextRune(std::string_view b) {
  if (b.empty()) return 0;
  return base::DecodeRune(b).r;
}

// How one row read ended.
enum class rowStatus { ok, eof, malformed, failed };

// Reads rows one at a time: read calls readRecord for the syntax and then compares the number of
// fields. readRecord pulls lines through readLine, collects the unescaped cells in record_ and
// cuts fields from it at the end. The byteReader passed in must outlive this object.
class csvReader {
 public:
  csvReader(byteReader& in, char32_t comma) : in_(in), comma_(comma) {
    buf_.resize(kBufferSize);
    base::AppendRune(commaText_, comma);
  }

  // 0 lets the first good row set the number, here the header; above 0, rows must match it; below
  // 0, nothing is compared.
  int fieldsPerRecord = 0;
  // Views into record_, so they hold after ok and until the next read.
  std::vector<std::string_view> fields;
  int recordLine = 0;

  // Reads the next row into fields; the error holds the fault's words.
  rowStatus read(Error& err) {
    rowStatus st = readRecord(err);
    if (st == rowStatus::ok || st == rowStatus::malformed) {
      if (fieldsPerRecord > 0) {
        if (static_cast<int>(fields.size()) != fieldsPerRecord && st == rowStatus::ok) {
          err = Errorf("record on line %d: wrong number of fields", recordLine);
          st = rowStatus::malformed;
        }
      } else if (fieldsPerRecord == 0 && st == rowStatus::ok) {
        fieldsPerRecord = static_cast<int>(fields.size());
      }
    }
    return st;
  }

 private:
  // One line with its line feed, "\r\n" made "\n"; false at the end.
  bool readLine(std::string& line, Error& err) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        if (eof_) break;
        auto n = in_.Read(buf_.data(), buf_.size());
        if (!n) {
          err = n.error();
          return false;
        }
        if (*n == 0) {
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = *n;
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) break;
    }
    // A last line without a line feed still counts as a line; only an empty rest means the end.
    if (line.empty()) return false;
    if (line.back() != '\n' && line.back() == '\r') line.pop_back();
    numLine_++;
    // Done on the joined line, so a "\r\n" split between two reads is found too.
    if (size_t n = line.size(); n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line[n - 2] = '\n';
      line.pop_back();
    }
    return true;
  }

  Error parseError(int line, int col, std::string_view what) const {
    if (recordLine != line)
      return Errorf("record on line %d; parse error on line %d, column %d: %s", recordLine, line, col, what);
    return Errorf("parse error on line %d, column %d: %s", line, col, what);
  }

  // White space at the start of a field, the delimiter never counted as such
  // (so an empty cell between two tabs stays a cell).
  size_t leadingSpace(std::string_view b) const {
    // Most fields start with an ASCII character that is no space.
    if (!b.empty() && static_cast<unsigned char>(b[0]) < 0x80) {
      const char c = b[0];
      if (static_cast<char32_t>(c) == comma_ || !(c == ' ' || (c >= '\t' && c <= '\r'))) return 0;
    }
    size_t i = 0;
    while (i < b.size()) {
      base::Rune r = base::DecodeRune(b, i);
      if (r.r == comma_ || !base::IsSpace(r.r)) return i;
      i += r.size;
    }
    return std::string_view::npos;
  }

  rowStatus readRecord(Error& err) {
    if (comma_ == kComment || !validDelim(comma_)) {
      err = base::New("csv: invalid field or comment delimiter");
      return rowStatus::failed;
    }
    Error readErr;
    bool more = false;
    while (true) {
      more = readLine(line_, readErr);
      // readLine also returns false on a failed read, so the error must be looked at before more,
      // or a failure would pass for the end.
      if (readErr) {
        err = readErr;
        return rowStatus::failed;
      }
      if (!more) return rowStatus::eof;
      // # starts a comment only as the first character of a line, with no space before it; lines
      // inside a quoted cell are not tested, as they are read further below.
      if (nextRune(line_) == kComment) continue;
      if (line_.size() == lengthNL(line_)) continue;
      break;
    }
    const size_t commaLen = commaText_.size();
    recordLine = numLine_;
    record_.clear();
    ends_.clear();
    std::string_view line = line_;
    int col = 1, lineNo = numLine_;
    Error fault;
    while (true) {
      size_t i = leadingSpace(line);
      if (i == std::string_view::npos) {
        i = line.size();
        col -= static_cast<int>(lengthNL(line));
      }
      line.remove_prefix(i);
      col += static_cast<int>(i);
      if (line.empty() || line[0] != '"') {
        size_t at = commaLen == 1 ? line.find(commaText_[0]) : line.find(commaText_);
        std::string_view field = at == std::string_view::npos ? line.substr(0, line.size() - lengthNL(line)) : line.substr(0, at);
        // With a comma as delimiter, in a, b"c the second cell starts at column 4 after the space
        // and the quote is at index 1, so the fault is at column 5.
        if (size_t q = field.find('"'); q != std::string_view::npos) {
          fault = parseError(numLine_, col + static_cast<int>(q), "bare \" in non-quoted field");
          break;
        }
        record_.append(field);
        // Offsets, not views, because record_ may move while it grows.
        ends_.push_back(record_.size());
        if (at != std::string_view::npos) {
          line.remove_prefix(at + commaLen);
          col += static_cast<int>(at + commaLen);
          continue;
        }
        break;
      }
      // A quoted field.
      line.remove_prefix(1);
      col += 1;
      bool done = false;
      while (!done) {
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
          record_.append(line.substr(0, q));
          line.remove_prefix(q + 1);
          col += static_cast<int>(q + 1);
          // A doubled quote is one quote of the text, so this is tested before the closing cases:
          // "a""b",c gives a"b and c.
          if (!line.empty() && line[0] == '"') {
            record_ += '"';
            line.remove_prefix(1);
            col += 1;
          } else if (line.substr(0, commaLen) == commaText_ && !line.empty()) {
            line.remove_prefix(commaLen);
            col += static_cast<int>(commaLen);
            ends_.push_back(record_.size());
            done = true;  // next field
          } else if (lengthNL(line) == line.size()) {
            ends_.push_back(record_.size());
            goto finished;
          } else {
            // The closing quote must be followed at once by the delimiter or the line end: "a" ,b
            // fails at column 3, the place of that quote.
            fault = parseError(numLine_, col - 1, "extraneous or missing \" in quoted field");
            goto finished;
          }
        } else if (!line.empty()) {
          // The cell goes on over the line end, and the line feed belongs to it. readLine
          // overwrites line_, so line must be set anew before it is used again.
          record_.append(line);
          col += static_cast<int>(line.size());
          more = readLine(line_, readErr);
          if (readErr) {
            err = readErr;
            return rowStatus::failed;
          }
          line = more ? std::string_view(line_) : std::string_view();
          if (more) {
            lineNo++;
            col = 1;
          }
        } else {
          // The input ended inside the quotes.
          fault = parseError(lineNo, col, "extraneous or missing \" in quoted field");
          goto finished;
        }
      }
    }
  finished:
    if (fault) {
      err = fault;
      return rowStatus::malformed;
    }
    // record_ is complete now, so views into it hold. Cells ab, empty and c have the ends 2, 2 and
    // 3.
    fields.clear();
    size_t start = 0;
    for (size_t end : ends_) {
      fields.emplace_back(record_.data() + start, end - start);
      start = end;
    }
    return rowStatus::ok;
  }

  byteReader& in_;
  char32_t comma_;
  std::string commaText_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int numLine_ = 0;
  std::string line_;
  std::string record_;
  std::vector<size_t> ends_;
};

class csvRecord final : public record {
 public:
  // The header's names by column, and for a wide header by name: a row
  // asks for a few of a handful, where comparing them in turn beats walking
  // a tree.
  const std::vector<std::string>* names = nullptr;
  const std::map<std::string, size_t, std::less<>>* index = nullptr;  // wide headers only
  const std::vector<std::string_view>* cells = nullptr;

  // A cell that is empty after trimming counts as absent, the same as an unknown column. The index
  // is within cells because rows with another number of fields than the header never get here.
  bool lookup(std::string_view column, model::Value& out) const override {
    size_t at = 0;
    if (index) {
      auto it = index->find(column);
      if (it == index->end()) return false;
      at = it->second;
    } else {
      while (at < names->size() && (*names)[at] != column) at++;
      if (at == names->size()) return false;
    }
    std::string_view cell = trimSpace((*cells)[at]);
    if (cell.empty()) return false;
    out = model::String(cell);
    return true;
  }
};

}  // namespace

// The first row is the header, and a fault there ends the read. After it, a malformed row becomes
// a problem and reading goes on, while a failed read sets err and stops.
readResult readCSV(byteReader& in, char32_t delim, const headerCheck& check, const recordFunc& fn) {
  readResult res;
  // Skip a byte-order mark.
  class bomSkipper final : public byteReader {
   public:
    explicit bomSkipper(byteReader& in) : in_(in) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (first_) {
        first_ = false;
        size_t got = 0;
        // A read may give fewer bytes than asked for, so the mark is collected in a loop. Input
        // shorter than three bytes is kept in head_ and handed out below.
        while (got < 3) {
          auto r = in_.Read(head_ + got, 3 - got);
          if (!r) return r;
          if (*r == 0) break;
          got += *r;
        }
        headLen_ = got;
        if (got == 3 && std::string_view(head_, 3) == "\xEF\xBB\xBF") headLen_ = 0;
      }
      if (headPos_ < headLen_) {
        size_t k = std::min(n, headLen_ - headPos_);
        std::memcpy(buf, head_ + headPos_, k);
        headPos_ += k;
        return k;
      }
      return in_.Read(buf, n);
    }

   private:
    byteReader& in_;
    bool first_ = true;
    char head_[3] = {};
    size_t headLen_ = 0, headPos_ = 0;
  } src(in);

  csvReader r(src, delim);
  Error err;
  rowStatus st = r.read(err);
  if (st == rowStatus::eof) {
    res.err = base::New("no header row");
    return res;
  }
  if (st != rowStatus::ok) {
    res.err = Errorf("header: %w", err);
    return res;
  }
  std::vector<std::string> names;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < r.fields.size(); i++) {
    std::string name(trimSpace(r.fields[i]));
    // Names are compared after trimming, so "a" and "a " clash. The key is copied here, before
    // name is moved into names.
    if (!index.emplace(name, i).second) {
      res.err = Errorf("column %q appears twice", name);
      return res;
    }
    names.push_back(std::move(name));
  }
  if (check) {
    if (Error e = check(names)) {
      res.err = e;
      return res;
    }
  }
  csvRecord rec;
  rec.text = true;
  rec.names = &names;
  if (names.size() > 16) rec.index = &index;
  // read refills this same vector, so rec is set up once, and its cells are good only during the
  // call of fn.
  rec.cells = &r.fields;
  while (true) {
    err = Error();
    st = r.read(err);
    if (st == rowStatus::eof) break;
    if (st == rowStatus::failed) {
      res.err = err;
      // The problems found so far are dropped, but fn has already had the earlier rows.
      res.probs.clear();
      return res;
    }
    if (st == rowStatus::malformed) {
      res.probs.push_back({r.recordLine, err.Text()});
      continue;
    }
    rec.line = r.recordLine;
    fn(rec);
  }
  return res;
}

}  // namespace vantrel::file
