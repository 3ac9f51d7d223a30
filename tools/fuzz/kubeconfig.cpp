// A kubeconfig file, read through a memory file so that nothing touches the
// disk; plugins are never run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/kubernetes/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("kubeconfig", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)vantrel::kubernetes::loadConfig(path, "");
  (void)vantrel::kubernetes::loadConfig(path, "other");
  return 0;
}
