// kelservices: the service records of this machine's connection manager.
//
//   kelservices list
//   kelservices add NAME TYPE VERSION SERVICE-LIBRARY RESPONDER-LIBRARY
//                   [RESPONDER-ENTRY [API-TABLE-ENTRY]]
//   kelservices delete NAME [TYPE [VERSION]]
//
// `add` stores a persistent record (a record of the same name, type and version is replaced);
// the entries default to the names under which the system's responder and agent libraries
// export their factory and their API table. Library names are file names of the installation
// directory ("kelsmapi.dll"). The machine is the one KEL_MACHINE names.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/errors/error_text.h"
#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "platform/core/machine.h"

namespace {

constexpr char kResponderEntry[] =
    "?New@SMTsaResponder@@SAPAV1@PAVSMTransport@@PAU_SMServiceApi@@PAU_SMVersion@@PAK@Z";
constexpr char kApiTableEntry[] = "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ";

int Usage() {
  fprintf(stderr,
          "usage: kelservices list\n"
          "       kelservices add NAME TYPE VERSION SERVICE-LIBRARY RESPONDER-LIBRARY "
          "[RESPONDER-ENTRY [API-TABLE-ENTRY]]\n"
          "       kelservices delete NAME [TYPE [VERSION]]\n");
  return 2;
}

int Fail(const char* what, uint32_t code) {
  const char* text = FindErrorText(code);
  fprintf(stderr, "kelservices: %s: 0x%08X %s\n", what, code, text != nullptr ? text : "");
  return 1;
}

std::string AccountName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

// The services registry's mutex belongs to the machine's owner: another account cannot make it,
// and the code alone does not say that the account is why.
void ExplainMutexFailure() {
  struct stat st;
  const std::string root = kel::CurrentMachine()->root();
  if (stat(root.c_str(), &st) != 0 || geteuid() == 0 || geteuid() == st.st_uid) return;
  fprintf(stderr,
          "kelservices: the service records of the machine at %s belong to its owner, account "
          "%s; this program runs as account %s, which may not use them\n",
          root.c_str(), AccountName(st.st_uid).c_str(), AccountName(geteuid()).c_str());
}

uint32_t Print(SMNtServiceSummary* summary, void*) {
  const NtServiceRecord* r = summary->GetRecord(nullptr);
  printf("%s\t%s\t%s\tuse count %u\t%s\t%s\n", r->serviceName, r->serviceType, r->version,
         r->useCount, r->serviceLibrary, r->responderLibrary);
  return 0;
}

// A field's text must fit it whole: a record is never stored with a cut name.
bool Fits(const char* text, size_t field_size) { return strlen(text) < field_size; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  if (!registry) {
    const int result = Fail("the services registry cannot be opened", code);
    if (code == kCmErrRegistryMutexCreate) ExplainMutexFailure();
    return result;
  }

  if (command == "list" && argc == 2) {
    code = registry->Walk(Print, nullptr, nullptr);
    return code == 0 ? 0 : Fail("list", code);
  }
  if (command == "add" && argc >= 7 && argc <= 9) {
    auto* record = new NtServiceRecord{};
    record->size = kNtRecordSize;
    const char* responder_entry = argc > 7 ? argv[7] : kResponderEntry;
    const char* api_entry = argc > 8 ? argv[8] : kApiTableEntry;
    if (!Fits(argv[2], sizeof record->serviceName) || !Fits(argv[3], sizeof record->serviceType) ||
        !Fits(argv[4], sizeof record->version) ||
        !Fits(argv[5], sizeof record->serviceLibrary) ||
        !Fits(argv[6], sizeof record->responderLibrary) ||
        !Fits(responder_entry, sizeof record->responderEntry) ||
        !Fits(api_entry, sizeof record->apiTableEntry)) {
      delete record;
      fprintf(stderr, "kelservices: a text is longer than its field\n");
      return 2;
    }
    SetFieldText(record->serviceName, argv[2]);
    SetFieldText(record->serviceType, argv[3]);
    SetFieldText(record->version, argv[4]);
    SetFieldText(record->serviceLibrary, argv[5]);
    SetFieldText(record->responderLibrary, argv[6]);
    SetFieldText(record->responderEntry, responder_entry);
    SetFieldText(record->apiTableEntry, api_entry);
    SMNtServiceSummary* summary = SMNtServiceSummary::New(record, &code);
    if (summary == nullptr) {
      delete record;
      return Fail("add", code);
    }
    code = registry->Add(summary, 1);
    delete summary;
    if (code == kCmErrRegistryEntryExists) code = 0;  // replaced
    return code == 0 ? 0 : Fail("add", code);
  }
  if (command == "delete" && argc >= 3 && argc <= 5) {
    ServiceKey key;
    key.Assign(argv[2], argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "");
    code = registry->Delete(&key, nullptr);
    return code == 0 ? 0 : Fail("delete", code);
  }
  return Usage();
}
