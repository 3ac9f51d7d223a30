/*
 * Compares a test's text with a golden file, or rewrites that file when the environment variable
 * is set; the error quotes only the first differing line.
 */
#include "base/testing/golden.h"

#include <cstdlib>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/readfile.h"

namespace vantrel::base {

Error MatchGoldenText(const std::string& got, const std::string& path) {
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) return WriteFileAtomic(path, got, 0644);
  auto want = ReadFile(path);
  if (!want) return Errorf("no golden %s (VANTREL_UPDATE_GOLDEN=1 writes it): %w", path, want.error());
  if (*want == got) return {};
  size_t line = 1, i = 0;
  for (; i < got.size() && i < want->size() && got[i] == (*want)[i]; i++)
    if (got[i] == '\n') line++;
  // Searching back from i - 1 skips a newline at i itself, which still ends the line being quoted.
  // For "one\ntwo!" against "one\ntwo", i is 7, from is 4 and the quote is "two!".
  size_t from = got.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  size_t to = got.find('\n', i);
  return Errorf("%s differs from line %d: got %q", path, line, got.substr(from, to == std::string::npos ? to : to - from));
}

}  // namespace vantrel::base
