// The kernel's view of a listening socket, for tests that cannot include the Linux socket
// headers beside winsock.h.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

namespace kel::winsock::testing {

// The most connections the kernel queues for `fd` before accept (-1 when unknown). For a
// listening socket TCP_INFO reports it in tcpi_sacked.
int64_t ListenQueueLimit(int fd) {
  tcp_info info = {};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  if (info.tcpi_state != TCP_LISTEN) return -1;
  return info.tcpi_sacked;
}

// The kernel's cap on every listen queue (net.core.somaxconn), -1 when unknown.
int64_t KernelListenQueueCap() {
  FILE* f = fopen("/proc/sys/net/core/somaxconn", "r");
  if (f == nullptr) return -1;
  long long value = -1;
  if (fscanf(f, "%lld", &value) != 1) value = -1;
  fclose(f);
  return value;
}

}  // namespace kel::winsock::testing
