#include <cstdio>
#include <cstring>

#include "base/format.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::fputs(vantrel::base::Sprintf("vantrel %s\n", VANTREL_VERSION).c_str(), stdout);
      return 0;
    }
  }
  std::fputs("usage: vantrel [flags]\n", stderr);
  return 2;
}
