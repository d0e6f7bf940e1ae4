// keldb: looks into the indexed files and the message database of a machine.
//
//   keldb info FILE...        each file's header, and each index member's keys with positions
//   keldb msg DIR TYPE ID     one record of the message database in DIR
//   keldb dump DIR            every record of the System Control Database in DIR, in key order
//   keldb check DIR           checks and repairs every record's keys; the entries, then the
//                             counters; exit 0 no problem, 1 problems found and corrected, 2 error
//
// Files and directories are Linux paths on one of the machine's drives (KEL_MACHINE); they are
// opened read-only and shared, so a running program's databases can be looked at.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/base/list.h"
#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/db/control_walk.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/resource_file.h"
#include "platform/win32/crt/crt.h"

namespace {

using namespace corelib;

int Usage() {
  std::fprintf(stderr,
               "usage: keldb info FILE...\n       keldb msg DIR TYPE ID\n       keldb dump DIR\n"
               "       keldb check DIR\n");
  return 2;
}

bool WindowsDirectory(const std::string& linux_dir, std::string* windows) {
  return kel::crt::DrivePathOfHostPath(linux_dir, windows);
}

bool WindowsFile(const std::string& linux_file, std::string* windows) {
  return kel::crt::DrivePathOfHostPath(linux_file, windows);
}

// Two upper-case digits a byte with no separator: the bytes 0A FF give "0AFF".
std::string Hex(const uint8_t* bytes, int length) {
  std::string out;
  char two[4];
  for (int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02X", bytes[i]);
    out += two;
  }
  return out;
}

void PrintHeader(const CtHeader& h, const char* indent) {
  static const char* const kKinds[] = {"fixed-length data", "index", "variable-length data"};
  // The inner cast to 16 bits keeps a negative value from being sign-extended: -1 prints as
  // 0xFFFF, not 0xFFFFFFFF. A kind outside 0 to 2 prints as "?" instead of indexing past kKinds.
  std::printf("%sformat 0x%X, %s, node size %u, record length %u, extension %u, open mode 0x%04X\n",
              indent, static_cast<unsigned>(static_cast<uint16_t>(h.format)),
              h.kind >= 0 && h.kind <= 2 ? kKinds[h.kind] : "?", h.node_size, h.record_length,
              h.extension, static_cast<unsigned>(static_cast<uint16_t>(h.open_mode)));
  std::printf("%skey length %d, key type %u, duplicates %u, members %d, member %d\n", indent,
              h.key_length, h.key_type, h.duplicates, h.members, h.member_number);
  std::printf("%srecords %u, free head %u, logical end %u, physical end %u, root %u\n", indent,
              h.record_count, h.free_head, h.logical_end, h.physical_end, h.root);
  std::printf("%sleaf: %u entries, %u bytes; internal: %u entries, %u bytes\n", indent, h.leaf_max,
              h.leaf_limit, h.internal_max, h.internal_limit);
}

// Walks a member's keys from the first one at or above a key of zero bytes. Both engine calls
// write the key they found into found, and CT_NextKey() continues from there. Position 0 ends the
// loop, so CT_State is looked at afterwards to tell a finished walk from one that broke off; the
// latter gives 1.
int PrintKeys(int16_t member, int length) {
  std::vector<uint8_t> key(length, 0), found(length, 0);
  int count = 0;
  for (uint32_t at = CT_FindKeyAtLeast(member, key.data(), found.data()); at != 0;
       at = CT_NextKey(member, found.data())) {
    std::printf("    %s -> %u\n", Hex(found.data(), length).c_str(), at);
    ++count;
  }
  if (CT_State != 0) {
    std::printf("    walk ended with engine state %d\n", CT_State);
    return 1;
  }
  std::printf("    %d keys\n", count);
  return 0;
}

// A file that cannot be looked at does not stop the others. It sets the status to 2, while a
// broken key walk ORs in 1, so one of each in that order gives 3.
int Info(int argc, char** argv) {
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    std::string name;
    if (!WindowsFile(argv[i], &name)) {
      std::fprintf(stderr, "keldb: %s lies on no drive of this machine\n", argv[i]);
      status = 2;
      continue;
    }
    std::printf("%s (%s)\n", argv[i], name.c_str());
    // The files take turns under file number 0, so one has to be closed before the next is opened.
    const int16_t state = CT_OpenFile(0, name.c_str(), 0x0011);
    if (state != 0) {
      std::printf("  cannot open: engine state %d\n", state);
      status = 2;
      continue;
    }
    const CtHeader header = CT_ViewFile(0).header;
    PrintHeader(header, "  ");
    if (header.kind == kCtIndex) {
      // Member 0 is the file itself, hence the inclusive bound: with members 2 the passes are 0, 1
      // and 2. The header of member 0 has been printed above, so the loop prints it for the later
      // ones.
      for (int16_t k = 0; k <= header.members; ++k) {
        const CtHeader member = CT_ViewFile(k).header;
        std::printf("  member %d:\n", k);
        if (k > 0) PrintHeader(member, "    ");
        status |= PrintKeys(k, member.key_length);
      }
    } else if (header.kind == kCtVariableData) {
      std::printf("  free-space index:\n");
      // The header read above describes the data file and not this index, so the key length is
      // given here as 6 bytes.
      status |= PrintKeys(0, 6);
    }
    CT_CloseFile(0);
  }
  return status;
}

int Message(int argc, char** argv) {
  if (argc != 5) return Usage();
  std::string directory;
  if (!WindowsDirectory(argv[2], &directory)) {
    std::fprintf(stderr, "keldb: %s lies on no drive of this machine\n", argv[2]);
    return 2;
  }
  // Base 0 takes decimal, 0x and leading-zero octal forms. The type is then cut to 16 bits, so
  // 65537 becomes 1.
  const int16_t type = static_cast<int16_t>(std::strtol(argv[3], nullptr, 0));
  const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  PathRecord* path = PATH_New(kDefaultPathCapacity);
  PATH_SetText(path, directory.c_str());
  ResourceFile* rsc = RSC_New(path, "4.0a");
  ErrorObject* error = RSC_Open(rsc);
  // A database that does not open is reported but does not end the command: rsc is still asked,
  // and can answer from its built-in records.
  if (error != nullptr) {
    char code[kCodeTextSize];
    std::fprintf(stderr, "keldb: the message database does not open (%s); built-in records only\n",
                 EH_FormatCode(EH_LastInChain(error), code));
    EH_Free(error);
  }
  void* data = nullptr;
  int16_t length = 0;
  error = RSC_ReadCopy(rsc, &data, type, id, &length);
  int status = 0;
  if (error != nullptr) {
    char code[kCodeTextSize];
    std::printf("type %d id 0x%X: not found (%s)\n", type, id, EH_FormatCode(error, code));
    EH_Free(error);
    status = 1;
  } else {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A record counts as text when it ends in a zero byte and the bytes before it are printable,
    // newlines or tabs. 48 69 00 prints as "Hi", while 01 00 prints as the digits 0100.
    bool text = length > 0 && bytes[length - 1] == 0;
    for (int i = 0; text && i + 1 < length; ++i) text = std::isprint(bytes[i]) || bytes[i] == '\n' || bytes[i] == '\t';
    std::printf("type %d id 0x%X, %d bytes: ", type, id, length);
    if (text) {
      std::printf("\"%s\"\n", static_cast<const char*>(data));
    } else {
      std::printf("%s\n", Hex(bytes, length).c_str());
    }
    // RSC_ReadCopy() hands over a copy that belongs to this function, so it is freed apart from
    // rsc.
    FreeMemory(data);
  }
  RSC_Free(rsc);
  return status;
}

// Prints the codes of the whole chain on one line and then frees it, so the caller must not use
// error afterwards.
void PrintError(const char* what, ErrorObject* error) {
  std::fprintf(stderr, "keldb: %s:", what);
  for (ErrorObject* e = error; e != nullptr; e = e->next) {
    char code[kCodeTextSize];
    std::fprintf(stderr, " %s", EH_FormatCode(e, code));
  }
  std::fprintf(stderr, "\n");
  EH_Free(error);
}

// The check's entry texts come from the message database beside the program.
ResourceFile* ProgramMessages() {
  char self[4096];
  // readlink() writes no terminating zero, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return nullptr;
  self[n] = '\0';
  std::string dir(self);
  // Cuts the program's own name off: /opt/kel/keldb leaves /opt/kel.
  dir = dir.substr(0, dir.rfind('/'));
  std::string windows;
  if (!WindowsDirectory(dir, &windows)) return nullptr;
  PathRecord* path = PATH_New(kDefaultPathCapacity);
  PATH_SetText(path, windows.c_str());
  ResourceFile* rsc = RSC_New(path, "4.0a");
  // A failed open is dropped here; as in Message(), the object stays in use without its database.
  EH_Free(RSC_Open(rsc));
  RSC_SetCurrent(rsc);
  return rsc;
}

int Control(int argc, char** argv, bool check) {
  if (argc != 3) return Usage();
  std::string directory;
  if (!WindowsDirectory(argv[2], &directory)) {
    std::fprintf(stderr, "keldb: %s lies on no drive of this machine\n", argv[2]);
    return 2;
  }
  PathRecord path;
  PATH_InitDefault(&path);
  PATH_SetText(&path, directory.c_str());
  ControlDatabase* db = nullptr;
  ErrorObject* error = SCD_OpenAny(&path, &db);
  // Destroyed before the error is looked at, so both outcomes release it.
  PATH_Destroy(&path);
  if (error != nullptr) {
    PrintError("the System Control Database does not open", error);
    return 2;
  }
  int status = 0;
  if (!check) {
    error = SCD_DumpAll(db, stdout);
    if (error != nullptr) {
      PrintError("the dump stopped", error);
      status = 2;
    }
  } else {
    ResourceFile* rsc = ProgramMessages();
    CheckReport report;
    CheckReport_Init(&report, stdout);
    error = SCD_CheckAll(db, &report);
    std::printf("\nProblems found: %u\nProblems corrected: %u\nProblem numbers:",
                static_cast<unsigned>(report.problem_count), static_cast<unsigned>(report.corrected_count));
    for (uint32_t i = 0; i < report.problem_numbers->count; ++i) {
      uint16_t number = 0;
      EH_Free(CL_GetAt(report.problem_numbers, i, &number));
      std::printf(" %u", static_cast<unsigned>(number));
    }
    std::printf("\n");
    // The counters above are printed even when the check stopped early. An error then gives 2
    // whatever was counted; without one, a single problem found is enough for 1.
    if (error != nullptr) {
      PrintError("the check stopped", error);
      status = 2;
    } else {
      status = report.problem_count > 0 ? 1 : 0;
    }
    CheckReport_Destroy(&report);
    if (rsc != nullptr) {
      // The current message source is cleared before rsc is freed, so that no pointer to the freed
      // object stays behind.
      RSC_SetCurrent(nullptr);
      RSC_Free(rsc);
    }
  }
  DB_Free(&db->base);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // The commands use the engine, so it is set up before they are chosen. They return their status
  // instead of exiting, which lets each branch below reach CT_Free().
  if (CT_Init(3, 132, 4) != 0) return 2;
  const std::string command = argv[1];
  int status;
  if (command == "info" && argc >= 3) {
    status = Info(argc, argv);
  } else if (command == "msg") {
    status = Message(argc, argv);
  } else if (command == "dump") {
    status = Control(argc, argv, false);
  } else if (command == "check") {
    status = Control(argc, argv, true);
  } else {
    status = Usage();
  }
  CT_Free();
  return status;
}
