#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "internal/notices/notices.h"
#include "internal/terms/terms.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::fputs(vantrel::base::Sprintf("vantrel %s\n", VANTREL_VERSION).c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--licenses") == 0) {
      std::fputs(vantrel::notices::Text().c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--license-terms") == 0) {
      std::fputs(vantrel::terms::Text().c_str(), stdout);
      return 0;
    }
  }
  std::fputs("usage: vantrel [flags]\n", stderr);
  return 2;
}
