#pragma once
// The demo's thirteen CSV files and the configuration profile that loads them
// through the file module.
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::demo {

struct File {
  std::string Name;  // a bare file name
  std::string Data;  // the whole file
  bool operator==(const File&) const = default;
};

// The configuration text with every data file's path made absolute under folder.
std::string Profile(std::string_view folder);

using Record = std::span<const std::string_view>;
using WriteRecord = std::function<void(Record)>;

// One CSV file: the header record, then every record rows writes; fields are
// quoted only where needed, records end in a line feed.
std::string writeCSV(std::initializer_list<std::string_view> header, const std::function<void(const WriteRecord&)>& rows);

}  // namespace vantrel::demo
