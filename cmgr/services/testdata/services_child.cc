// A second process for the services registry tests. It works on the machine its environment
// names (KEL_MACHINE) and reports on stdout, one line per step:
//   add NAME USECOUNT PERSISTENT  adds a test record      -> "add CODE"
//   list                          walks every record      -> "name NAME"..., "end CODE"
//   count NAME                    finds a record          -> "count USECOUNT" or "error CODE"
//   bump NAME MS                  find-for-update, hold MS ms, use count + 1, update
//                                                         -> "held", "updated CODE"
//   hang NAME                     find-for-update and never let go -> "held"
#include <unistd.h>

#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "cmgr/services/services_registry.h"
#include "cmgr/services/testdata/test_records.h"

namespace {

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  fflush(stdout);
}

uint32_t PrintName(SMNtServiceSummary* summary, void*) {
  Say("name %s", summary->GetServiceName());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  if (!registry) {
    Say("error %08x", code);
    return 1;
  }
  const char* command = argv[1];
  ServiceKey key;
  key.Assign(argc > 2 ? argv[2] : "", "", "");
  if (strcmp(command, "add") == 0 && argc == 5) {
    TestRecordSpec spec;
    spec.name = argv[2];
    spec.use_count = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    SMNtServiceSummary* summary = SMNtServiceSummary::New(NewTestRecord(spec), &code);
    Say("add %08x", registry->Add(summary, static_cast<int16_t>(atoi(argv[4]))));
    delete summary;
    return 0;
  }
  if (strcmp(command, "list") == 0) {
    Say("end %08x", registry->Walk(&PrintName, nullptr, nullptr));
    return 0;
  }
  if (strcmp(command, "count") == 0 && argc == 3) {
    SMNtServiceSummary* found = nullptr;
    code = registry->Find(&key, &found);
    if (code != 0) {
      Say("error %08x", code);
    } else {
      Say("count %u", found->GetRecord(nullptr)->useCount);
    }
    delete found;
    return 0;
  }
  const bool bump = strcmp(command, "bump") == 0 && argc == 4;
  const bool hang = strcmp(command, "hang") == 0 && argc == 3;
  if (bump || hang) {
    RegistryPosition* position = nullptr;
    SMNtServiceSummary* summary = nullptr;
    code = registry->FindForUpdate(&key, &position, &summary);
    if (code != 0) {
      Say("error %08x", code);
      return 1;
    }
    Say("held");
    if (hang) {
      for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[3])));
    ++summary->GetRecord(nullptr)->useCount;
    Say("updated %08x", registry->Update(position, summary));
    delete summary;
    return 0;
  }
  return 2;
}
