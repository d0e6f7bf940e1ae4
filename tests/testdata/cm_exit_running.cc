// cm_exit_running: a program linked against kelcmnt that starts the connection manager, serves
// one connection and ends without stopping it, its threads still running. It must end as any
// program does (exit code 0) and not pull the object away from under its threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "cmgr/kelcmnt/connect_manager_base.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ConnectManagerBase* manager = SMTargetGlobal();
  if (manager == nullptr) return 3;
  if (manager->Start() != 0) return 4;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1562);
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 5;
  const unsigned char version_request[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  if (write(fd, version_request, sizeof version_request) != 8) return 6;
  unsigned char reply[28];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n <= 0) return 7;
    got += static_cast<size_t>(n);
  }
  printf("served\n");
  return 0;  // the listener and the connection's thread still run
}
