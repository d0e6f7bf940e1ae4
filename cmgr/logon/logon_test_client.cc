// logon_test_client: speaks the logon pipe from a process of its own, for tests that need a
// second process or another account.
//
//   logon_test_client [--as-uid N] COMMAND...
//     logon USER DOMAIN PASSWORD   prints "logon STATUS ID"
//     settoken ID                  prints "settoken STATUS" (ID "last": the last logon's)
//     release ID                   prints "release STATUS"
//     pid                          prints "pid STATUS PID"
//     identity                     prints "identity FSUID" (the calling thread's)
//
// Numbers are printed and read in hexadecimal. --as-uid drops to that uid (and gid) first.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmgr/logon/logon_pipe_client.h"
#include "platform/win32/security/test_accounts.h"
#include "platform/win32/security/token.h"

int main(int argc, char** argv) {
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--as-uid") {
    const uid_t uid = static_cast<uid_t>(strtoul(argv[i + 1], nullptr, 10));
    if (!kel::testing::BecomeAccount(uid)) {
      perror("dropping privileges");
      return 2;
    }
    i += 2;
  }
  LogonPipeClient client;
  uint32_t last = 0;
  auto parse_id = [&](const char* text) {
    return std::string(text) == "last" ? last : static_cast<uint32_t>(strtoul(text, nullptr, 16));
  };
  while (i < argc) {
    const std::string command = argv[i++];
    if (command == "logon" && i + 3 <= argc) {
      uint32_t id = 0;
      const uint32_t status = client.Logon(argv[i], argv[i + 1], argv[i + 2], &id);
      last = id;
      i += 3;
      printf("logon %08X %08X\n", status, id);
    } else if (command == "settoken" && i < argc) {
      const uint32_t id = parse_id(argv[i++]);
      printf("settoken %08X\n", client.SetThreadToken(id));
    } else if (command == "release" && i < argc) {
      const uint32_t id = parse_id(argv[i++]);
      printf("release %08X\n", client.Release(id));
    } else if (command == "pid") {
      uint32_t pid = 0;
      const uint32_t status = client.GetServerProcessId(&pid);
      printf("pid %08X %08X\n", status, pid);
    } else if (command == "identity") {
      printf("identity %08X\n", kel::CurrentThreadKernelIdentity().uid);
    } else {
      fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
