#include "child_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kestrin {

namespace {

// VmData of this process in bytes, 0 if unknown.
std::size_t DataBytes() {
  const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (status < 0) return 0;
  char text[4096];
  const ssize_t length = read(status, text, sizeof text - 1);
  close(status);
  if (length <= 0) return 0;
  text[length] = '\0';
  const char* line = std::strstr(text, "\nVmData:");
  if (line == nullptr) return 0;
  const unsigned long long kib = std::strtoull(line + std::strlen("\nVmData:"), nullptr, 10);
  return static_cast<std::size_t>(kib) * 1024;
}

}  // namespace

std::size_t RunDataHeadroom(std::size_t memory_limit_ceiling) {
  return 3 * memory_limit_ceiling + (std::size_t{256} << 20);
}

void ApplyRunLimits(std::size_t headroom) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const std::size_t data = DataBytes();
  rlimit current{};
  if (data == 0 || getrlimit(RLIMIT_DATA, &current) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(data + headroom);
  if (current.rlim_max != RLIM_INFINITY && wanted > current.rlim_max) wanted = current.rlim_max;
  const rlimit limit{wanted, wanted};
  setrlimit(RLIMIT_DATA, &limit);
}

}  // namespace kestrin
