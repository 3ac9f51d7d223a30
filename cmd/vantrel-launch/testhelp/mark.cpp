// A shared library the test target needs; it reports the file it was loaded from.
#include <dlfcn.h>

const char* launchMarkFrom() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&launchMarkFrom), &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}
