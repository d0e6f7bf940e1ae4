// nt_connection_child: an agent connection in a process of another account, for the caller case
// of a service that is neither the system account nor the user.
//
//   nt_connection_child UID USER PASSWORD
//
// Becomes uid UID (and its gid) keeping the capabilities that let a process take other
// identities on its threads, connects as USER through the machine's logon pipe, begins a scan
// (a test scan) and prints, in hexadecimal, what the kernel checks for the thread:
//   connect CODE
//   between FSUID      (after Connect: the process's own)
//   inside FSUID CAPS  (during the bracketed operation; CAPS 1 when backup and restore are on)
//   after FSUID        (after it)
#include <linux/capability.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nttsa/kelsmant/sm_nt_connection.h"
#include "nttsa/kelsmant/testdata/test_scan.h"
#include "nttsa/sms/name_list.h"
#include "platform/win32/security/token.h"

namespace {

kel::TokenIdentity g_inside;

SMScan* ProbeScan(bool registry, uint32_t* code) {
  g_inside = kel::CurrentThreadKernelIdentity();
  return NewTestScan(registry, code);
}

// setuid with the permitted capabilities kept, then every permitted one made effective again.
bool BecomeKeepingCapabilities(uid_t uid) {
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (auto& d : data) d.effective = d.permitted;
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (!BecomeKeepingCapabilities(static_cast<uid_t>(strtoul(argv[1], nullptr, 10)))) {
    perror("becoming the account");
    return 2;
  }
  SMConnectionBase::SetScanFactoryForTesting(&ProbeScan);
  uint32_t code = 0;
  std::unique_ptr<SMNtConnection> c(SMNtConnection::New(&code));
  const size_t length = strlen(argv[3]) + 1;
  std::vector<uint8_t> auth(2 + length, 0);
  auth[0] = static_cast<uint8_t>(length);
  memcpy(auth.data() + 2, argv[3], length);
  code = c->Connect(argv[2], auth.data());
  printf("connect %08X\n", code);
  printf("between %08X\n", kel::CurrentThreadKernelIdentity().uid);
  DataSetNameList* list = nullptr;
  NameListMakeSingle(&list, 0, 0, ":", "\\", "C:");
  uint32_t handle = 0;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  code = c->ScanDataSetBegin(list, nullptr, nullptr, &handle, &info, &names);
  FreeNameList(list);
  printf("inside %08X %d (scan %08X)\n", g_inside.uid,
         g_inside.backup_enabled && g_inside.restore_enabled ? 1 : 0, code);
  printf("after %08X\n", kel::CurrentThreadKernelIdentity().uid);
  c.reset();
  return 0;
}
