/*
 * Drives a TSA requester through a fixed table of calls and turns what comes back into text, so
 * that runs over different requesters can be compared string by string. RunTsaCases walks kCases
 * from top to bottom with one Context: a case makes its call, formats the outputs with the helpers
 * above the table and returns the completion code, while the lines added to the agent's log during
 * the call are cut out. State carries over from case to case (the connection, read positions, the
 * current scan and its records), so an entry can't be moved or dropped without looking at its
 * neighbours.
 */
#include "tsaresp/kelsmapi/testdata/tsa_cases.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/util/string_list.h"
#include "nttsa/sms/crc32.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"

namespace {

// The result is cut at 1023 characters without an error, since vsnprintf stops at the buffer's
// size. Long outputs such as records are therefore appended as std::string outside the format. The
// attribute lets the compiler check the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Prints bytes in memory order, two digits each, so the 4-byte number 4 comes out as 04000000 on a
// little-endian machine, not as 00000004.
std::string Hex(const void* data, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += Format("%02x", static_cast<const uint8_t*>(data)[i]);
  return out;
}

// Records as the bytes in use after their size field: what both requesters must agree on,
// whichever buffer size each allocated.
std::string Record(const DataSetNameList* list) {
  // A missing record gets a text of its own, which keeps it apart from a record with no bytes in
  // use, "nl[]".
  if (list == nullptr) return "nl(null)";
  return "nl[" + Hex(reinterpret_cast<const uint8_t*>(list) + 2, list->dataSize) + "]";
}
std::string Record(const ScanInformation* info) {
  if (info == nullptr) return "si(null)";
  return "si[" + Hex(reinterpret_cast<const uint8_t*>(info) + 2, info->infoSize) + "]";
}

// The text must not be null, because std::string can't append a null pointer. Cases whose result
// may be missing pass "(null)" in its place.
std::string Text(const char* text) { return std::string("\"") + text + "\""; }

// The comma also follows the last item: two names give {"FAKE","FAKE.SECOND",} and a null list
// gives {}. Items are printed in list order, so a different order counts as a different result.
std::string Texts(const StringList* list) {
  std::string out = "{";
  for (; list != nullptr; list = list->next) out += Text(list->text) + ",";
  return out + "}";
}

// Name-space list texts start with their 4-byte type.
std::string TypedTexts(const StringList* list) {
  // Every item must have 4 type bytes before its name. They are printed in hex because they can
  // hold zeros, which would end a string at once: type 4 with the name LONG NAMES gives
  // 04000000:"LONG NAMES".
  std::string out = "{";
  for (; list != nullptr; list = list->next) {
    out += Hex(list->text, 4) + ":" + Text(list->text + 4) + ",";
  }
  return out + "}";
}

// What one run of the table carries between cases. The sequence and the two records belong to the
// scan in progress: "scan begin" fills them, the "scan next" cases pass them back in, and the
// "scan end" cases give them up and clear the pointers.
struct Context {
  SMTsaServiceRequestor* r;
  bool remote;
  uint32_t sequence = 0;
  ScanInformation* info = nullptr;
  DataSetNameList* name = nullptr;
};

// Builds a list holding one name, with a backslash as the separator. The caller owns the result
// and releases it with free().
DataSetNameList* MakeList(const char* name, int32_t selection_type = 0) {
  DataSetNameList* list = nullptr;
  NameListMakeSingle(&list, 0, selection_type, "\\", nullptr, name);
  return list;
}

// Builds a scan control with 3 bytes of other information at its end. It comes from calloc, so the
// fields not set here are zero and ScanBegin can release it with free().
ScanControl* MakeControl() {
  const uint16_t other = 3;
  ScanControl* control = static_cast<ScanControl*>(calloc(1, sizeof(ScanControl) + other + 4));
  // The two sizes differ on purpose: bufferSize is the whole allocation, including 4 spare bytes,
  // while controlSize counts what is in use, here 62 + 3 = 65.
  control->bufferSize = static_cast<uint16_t>(sizeof(ScanControl) + other + 4);
  control->controlSize = static_cast<uint16_t>(62 + other);
  control->scanType = 1;
  control->childrenOnly = 1;
  control->otherInfoSize = other;
  // Copies exactly the 3 letters without a terminator; the length is known from otherInfoSize
  // alone.
  memcpy(ScanControlOtherInfo(control), "xyz", other);
  return control;
}

// Sends the fake's user name with the given password. The record is a local vector, so its bytes
// are valid for the duration of the call and no longer.
uint32_t Connect(Context& c, const char* password, bool with_terminator) {
  const auto auth = FakeTsaAuthentication(password, with_terminator);
  return c.r->ConnectToTargetService("FAKE", kFakeTsaUser, auth.data());
}

// Reads and reports the byte count, a checksum and two checks on the buffer instead of the data
// itself. The output is written whatever the completion code, so a read that fails half way still
// shows how much arrived before the failure.
uint32_t Read(Context& c, uint32_t handle, uint32_t wanted, std::string* out) {
  // The 16 extra bytes keep buffer[wanted] and buffer[0] valid even when wanted is 0. The 0xEE
  // fill also exposes bytes that were counted but not delivered: a run of equal values breaks the
  // rising pattern at the second byte.
  std::vector<uint8_t> buffer(wanted + 16, 0xEE);
  // Starts at a value no case asks for, so a call that leaves the count alone is visible in the
  // output. The loop and the checksum below are both limited to wanted, which keeps such a count
  // from running past the buffer.
  uint32_t read = 0xFFFFFFFF;
  const uint32_t rc = c.r->ReadDataSet(handle, wanted, &read, buffer.data());
  // The pattern rises by one and wraps after 250: if the first byte is 249, the next ones must be
  // 250, 0 and 1. With nothing read the loop doesn't run and the pattern counts as kept.
  bool pattern = true;
  for (uint32_t i = 0; i < read && i < wanted; ++i) {
    // Each read of these cases starts where the data set stood; the bytes say where that was.
    pattern = pattern && buffer[i] == static_cast<uint8_t>((buffer[0] + i) % 251);
  }
  *out = Format("read=%u crc=%08X pattern=%d untouched=%d", read,
                ComputeCrc32(read < wanted ? read : wanted, 0, buffer.data()), pattern ? 1 : 0,
                buffer[wanted] == 0xEE ? 1 : 0);
  return rc;
}

// Begins a scan and takes ownership of the three inputs, any of which may be null since free()
// accepts that. This lets the cases build their arguments inside the call. The records received
// stay in the context for the cases that follow.
uint32_t ScanBegin(Context& c, DataSetNameList* resource, ScanControl* control,
                   DataSetNameList* selection, bool want_information, std::string* out) {
  // The pointers start as null, so whatever the output shows afterwards came from this call.
  // Without want_information no address is passed, and the information prints as "si(null)".
  c.info = nullptr;
  c.name = nullptr;
  const uint32_t rc = c.r->ScanDataSetBegin(resource, control, selection, &c.sequence,
                                            want_information ? &c.info : nullptr, &c.name);
  *out = Format("seq=%u ", c.sequence) + Record(c.info) + " " + Record(c.name);
  free(resource);
  free(control);
  free(selection);
  return rc;
}

// One row of the table. The two codes are what a local and a remote requester must return; run
// makes the call and leaves its outputs as text. It is a plain function pointer, so the lambdas
// can't capture and reach shared state through the Context alone.
struct Case {
  const char* name;
  uint32_t local_code;
  uint32_t remote_code;
  uint32_t (*run)(Context& c, std::string* out);
};

// Stands outside the codes a case can expect: a remote_code with this value is replaced by
// local_code before it is compared.
constexpr uint32_t kSame = 0xFFFFFFFF;  // remote_code: as local_code

// The order is part of the cases. Those marked unconnected come before "connect", the refused
// password must leave the requester unconnected for it, and the reads continue from where the one
// before stopped. A new case that changes the connection, a read position or the scan affects all
// that follow.
const Case kCases[] = {
    {"module version", 0, kSame,
     [](Context& c, std::string* out) {
       ModuleVersionInfo v;
       // The filler makes a field that the call doesn't set stand out. It matters most for the
       // module name, which the test expects to be empty: a zeroed struct would give that result
       // without any call.
       memset(&v, 0xAB, sizeof v);
       const uint32_t rc = c.r->GetModuleVersion(&v);
       *out = Format("%s %u.%u.%u %s %u.%u.%u", Text(v.moduleName).c_str(), v.majorVersion,
                     v.minorVersion, v.revision, Text(v.osName).c_str(), v.osMajorVersion,
                     v.osMinorVersion, v.osRevision);
       return rc;
     }},
    {"convert error unconnected", 0, kSame,
     [](Context& c, std::string* out) {
       char text[255] = {};
       const uint32_t rc = c.r->ConvertTSAError(0x12345678, text);
       *out = Text(text);
       return rc;
     }},
    {"service type unconnected", 0, kSame,
     [](Context& c, std::string* out) {
       char type[41] = {}, version[11] = {};
       const uint32_t rc = c.r->GetTargetServiceType("FAKE", type, version);
       *out = Text(type) + " " + Text(version);
       return rc;
     }},
    {"target services unconnected", 0, kSame,
     [](Context& c, std::string* out) {
       StringList* list = nullptr;
       const uint32_t rc = c.r->ListTargetServiceNames("*", &list);
       *out = Texts(list);
       FreeStringList(list);
       return rc;
     }},
    {"no target services", 0, kSame,
     [](Context& c, std::string* out) {
       StringList* list = nullptr;
       const uint32_t rc = c.r->ListTargetServiceNames("NONE", &list);
       *out = Texts(list);
       FreeStringList(list);
       return rc;
     }},
    {"scan target service name", 0, kSame,
     [](Context& c, std::string* out) {
       // The sequence goes in and comes back changed or not, so it is printed with the name.
       // Starting at 1 instead of 0 asks for an entry other than the first.
       uint32_t sequence = 1;
       char name[49] = {};
       const uint32_t rc = c.r->ScanTargetServiceName(&sequence, "*", name);
       *out = Format("seq=%u ", sequence) + Text(name);
       return rc;
     }},
    {"build resource list unconnected", kCmErrNotConnected, kSame,
     [](Context& c, std::string*) { return c.r->BuildResourceList(); }},
    // The remote requester sends it without a connection, and the agent refuses it.
    {"name spaces unconnected", kCmErrNotConnected, kSmsErrInvalidConnection,
     [](Context& c, std::string* out) {
       uint32_t sequence = 0;
       int32_t type = -1;
       char name[64] = {};
       const uint32_t rc = c.r->ScanSupportedNameSpaces(&sequence, "C:", &type, name);
       *out = Text(name);
       return rc;
     }},
    {"connect with a wrong password", kSmsErrLoginDenied, kSame,
     [](Context& c, std::string*) { return Connect(c, "guess", true); }},
    {"connect", 0, kSame, [](Context& c, std::string*) { return Connect(c, kFakeTsaPassword, true); }},
    {"connect again", kCmErrAlreadyConnected, kSame,
     [](Context& c, std::string*) { return Connect(c, kFakeTsaPassword, true); }},
    {"build resource list", 0, kSame,
     [](Context& c, std::string*) { return c.r->BuildResourceList(); }},
    {"convert error of zero", kSmsErrInvalidMessageNumber, kSame,
     [](Context& c, std::string* out) {
       // The call is expected to fail, and the initial text shows whether it wrote to the buffer
       // all the same. Both requesters have to agree on that too.
       char text[255] = "untouched";
       const uint32_t rc = c.r->ConvertTSAError(0, text);
       *out = Text(text);
       return rc;
     }},
    {"delete", 0, kSame, [](Context& c, std::string*) { return c.r->DeleteDataSet(0x55); }},
    {"delete a bad handle", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string*) { return c.r->DeleteDataSet(kFakeBadHandle); }},
    {"not excluded", 0, kSame,
     [](Context& c, std::string*) {
       DataSetNameList* list = MakeList("C:\\DIR\\FILE");
       const uint32_t rc = c.r->IsDataSetExcluded(0, list);
       free(list);
       return rc;
     }},
    {"excluded", kSmsErrExcluded, kSame,
     [](Context& c, std::string*) {
       // Same name as in the case before; the first argument alone changes the fake's answer.
       // Exclusion is reported through the completion code, so there is no output to record.
       DataSetNameList* list = MakeList("C:\\DIR\\FILE");
       const uint32_t rc = c.r->IsDataSetExcluded(1, list);
       free(list);
       return rc;
     }},
    {"list name spaces", 0, kSame,
     [](Context& c, std::string* out) {
       StringList* list = nullptr;
       const uint32_t rc = c.r->ListNameSpaces("C:", &list);
       *out = TypedTexts(list);
       FreeStringList(list);
       return rc;
     }},
    {"list no name spaces", 0, kSame,
     [](Context& c, std::string* out) {
       StringList* list = nullptr;
       const uint32_t rc = c.r->ListNameSpaces("EMPTY", &list);
       *out = TypedTexts(list);
       // The test expects "{}" here, which TypedTexts gives for a null list, so there is nothing
       // to free.
       return rc;
     }},
    {"list a long name space", 0, kSame,
     [](Context& c, std::string* out) {
       StringList* list = nullptr;
       // The type takes up the first 4 bytes of the item, and the name after it comes back shorter
       // than the 63 characters that "a long name space" gets from ScanSupportedNameSpaces for the
       // same resource.
       const uint32_t rc = c.r->ListNameSpaces("LONG", &list);
       *out = TypedTexts(list);
       FreeStringList(list);
       return rc;
     }},
    {"list resources", 0, kSame,
     [](Context& c, std::string* out) {
       StringList* list = nullptr;
       const uint32_t rc = c.r->ListResources(&list);
       *out = Texts(list);
       FreeStringList(list);
       return rc;
     }},
    {"name space info", 0, kSame,
     [](Context& c, std::string* out) {
       // The value is printed in hex because the fake builds it from the type asked for: type 4
       // gives 0104, and type 77, which is 4D in hex, gives 014D in the next case.
       uint16_t value = 0;
       StringBuffer* first = nullptr;
       StringBuffer* second = nullptr;
       const uint32_t rc = c.r->GetNameSpaceTypeInfo(4, &value, &first, &second);
       *out = Format("%04X ", value) + Text(first ? StringBufferText(first) : "(null)") + " " +
              Text(second ? StringBufferText(second) : "(null)");
       FreeStringBuffer(&first);
       FreeStringBuffer(&second);
       return rc;
     }},
    {"name space info with an overlong separator", 0, kSame,
     [](Context& c, std::string* out) {
       // The first text is recorded by its length, which the test expects to be 255.
       uint16_t value = 0;
       StringBuffer* first = nullptr;
       StringBuffer* second = nullptr;
       const uint32_t rc = c.r->GetNameSpaceTypeInfo(77, &value, &first, &second);
       *out = Format("%04X %zu ", value, first ? strlen(StringBufferText(first)) : 0) +
              Text(second ? StringBufferText(second) : "(null)");
       FreeStringBuffer(&first);
       FreeStringBuffer(&second);
       return rc;
     }},
    {"name space info refused", kSmsErrInvalidNameSpace, kSame,
     [](Context& c, std::string*) {
       uint16_t value = 0;
       StringBuffer* first = nullptr;
       StringBuffer* second = nullptr;
       const uint32_t rc = c.r->GetNameSpaceTypeInfo(99, &value, &first, &second);
       FreeStringBuffer(&first);
       FreeStringBuffer(&second);
       return rc;
     }},
    {"open for backup", 0, kSame,
     [](Context& c, std::string* out) {
       // The test expects the handle 00000101. The read and close cases below use the constant
       // kFakeSmallDataSet, logged by the agent as the same 00000101, so they depend on this open
       // having run.
       uint32_t handle = 0;
       const uint32_t rc = c.r->OpenDataSetForBackup(1, 0x10, &handle);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"open for backup refused", kSmsErrInvalidSequence, kSame,
     [](Context& c, std::string* out) {
       // The handle starts as 0x77 so that the output tells whether a refused open overwrites it.
       uint32_t handle = 0x77;
       const uint32_t rc = c.r->OpenDataSetForBackup(0, 0, &handle);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"read more than the data set holds", 0, kSame,
     [](Context& c, std::string* out) { return Read(c, kFakeSmallDataSet, 200000, out); }},
    {"read at the end", 0, kSame,
     [](Context& c, std::string* out) { return Read(c, kFakeSmallDataSet, 10, out); }},
    {"read nothing", 0, kSame,
     [](Context& c, std::string* out) { return Read(c, kFakeSmallDataSet, 0, out); }},
    {"close", 0, kSame,
     [](Context& c, std::string* out) {
       // The handle is passed by address, and its value after the call is part of the result.
       uint32_t handle = kFakeSmallDataSet;
       const uint32_t rc = c.r->CloseDataSet(&handle);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"close a bad handle", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string*) {
       uint32_t handle = kFakeBadHandle;
       return c.r->CloseDataSet(&handle);
     }},
    {"open a failing data set", 0, kSame,
     [](Context& c, std::string* out) {
       // Prepares the next case, which reads until the fake reports an error. There the test
       // expects 65535 bytes, one full piece, along with the error code.
       uint32_t handle = 0;
       const uint32_t rc = c.r->OpenDataSetForBackup(2, 0, &handle);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"read until the data set fails", kSmsErrReadFile, kSame,
     [](Context& c, std::string* out) { return Read(c, kFakeFailingDataSet, 200000, out); }},
    {"read a bad handle", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string* out) { return Read(c, kFakeBadHandle, 100, out); }},
    {"open for restore", 0, kSame,
     [](Context& c, std::string* out) {
       uint32_t handle = 0;
       // The requester gets the name for the length of the call; the case still owns it and frees
       // it afterwards.
       DataSetNameList* name = MakeList("C:\\RESTORED");
       const uint32_t rc = c.r->OpenDataSetForRestore(0x10, name, 3, &handle);
       free(name);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"open for restore without a name", 0, kSame,
     [](Context& c, std::string* out) {
       uint32_t handle = 0;
       const uint32_t rc = c.r->OpenDataSetForRestore(0x11, nullptr, 3, &handle);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"open for restore refused", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string*) {
       // The bad handle goes in as the first argument, since an open has no data set handle of its
       // own to spoil.
       uint32_t handle = 0;
       return c.r->OpenDataSetForRestore(kFakeBadHandle, nullptr, 3, &handle);
     }},
    {"open mode option", 0, kSame,
     [](Context& c, std::string* out) {
       char text[128] = {};
       const uint32_t rc = c.r->GetOpenModeOptionString(2, text);
       *out = Text(text);
       return rc;
     }},
    {"open mode option filling the buffer", 0, kSame,
     [](Context& c, std::string* out) {
       // This option's text is expected to be 127 characters long, which with its terminator fills
       // the 128 bytes exactly. Its length is enough to show that nothing was cut.
       char text[128] = {};
       const uint32_t rc = c.r->GetOpenModeOptionString(7, text);
       *out = Format("%zu", strlen(text));
       return rc;
     }},
    {"open mode option refused", kSmsErrOpenOptionUnused, kSame,
     [](Context& c, std::string*) {
       char text[128] = {};
       return c.r->GetOpenModeOptionString(9, text);
     }},
    {"rename", 0, kSame,
     [](Context& c, std::string*) { return c.r->RenameDataSet(0x55, 7, "NEWNAME"); }},
    // The responder refuses a name it would have to cut.
    {"rename to an overlong name", 0, kSmsErrInvalidName,
     [](Context& c, std::string*) {
       return c.r->RenameDataSet(0x55, 7, std::string(3000, 'n').c_str());
     }},
    {"return to parent", 0, kSame,
     [](Context& c, std::string* out) {
       // The handle is both input and output: the fake answers 00000120 with 00000012, so an
       // unchanged handle can't pass for a result.
       uint32_t handle = 0x120;
       const uint32_t rc = c.r->ReturnToParent(&handle);
       *out = Format("%08X", handle);
       return rc;
     }},
    {"return to parent refused", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string*) {
       uint32_t handle = kFakeBadHandle;
       return c.r->ReturnToParent(&handle);
     }},
    {"scan begin", 0, kSame,
     [](Context& c, std::string* out) {
       return ScanBegin(c, MakeList("C:"), MakeControl(), MakeList("*.TXT", 2), true, out);
     }},
    {"scan next", 0, kSame,
     [](Context& c, std::string* out) {
       // Passes in the records left by the case before, not null pointers, and prints what the
       // pointers refer to after the call.
       const uint32_t rc = c.r->ScanNextDataSet(&c.sequence, &c.info, &c.name);
       *out = Format("seq=%u ", c.sequence) + Record(c.info) + " " + Record(c.name);
       return rc;
     }},
    {"scan next without information", 0, kSame,
     [](Context& c, std::string* out) {
       // Without an address for the information, c.info keeps the record from the case before. It
       // is left out of the output for that reason.
       const uint32_t rc = c.r->ScanNextDataSet(&c.sequence, nullptr, &c.name);
       *out = Format("seq=%u ", c.sequence) + Record(c.name);
       return rc;
     }},
    {"scan next past the end", kSmsErrNoMoreDataSets, kSame,
     [](Context& c, std::string*) { return c.r->ScanNextDataSet(&c.sequence, &c.info, &c.name); }},
    {"scan end", 0, kSame,
     [](Context& c, std::string* out) {
       // Prints 1 for a pointer that the call set to null and 0 for one it left, so both
       // requesters must treat the caller's pointers alike.
       const uint32_t rc = c.r->ScanDataSetEnd(&c.sequence, &c.info, &c.name);
       *out = Format("%d %d", c.info == nullptr, c.name == nullptr);
       // Cleared whatever the call did, so that no later case can pass on a record from a finished
       // scan.
       c.info = nullptr;
       c.name = nullptr;
       return rc;
     }},
    {"scan begin without control or information", 0, kSame,
     [](Context& c, std::string* out) {
       return ScanBegin(c, MakeList("D:"), nullptr, nullptr, false, out);
     }},
    {"scan end again", 0, kSame,
     [](Context& c, std::string*) {
       // Ends the scan opened by the case before, which asked for no information, so c.info is
       // null on entry.
       const uint32_t rc = c.r->ScanDataSetEnd(&c.sequence, &c.info, &c.name);
       c.info = nullptr;
       c.name = nullptr;
       return rc;
     }},
    {"scan begin finding nothing", kSmsErrNoDataSets, kSame,
     [](Context& c, std::string*) {
       // The output is thrown away: for a scan that finds nothing, the completion code alone is
       // compared.
       std::string ignored;
       return ScanBegin(c, MakeList("NONE"), nullptr, nullptr, true, &ignored);
     }},
    {"scan end of an unknown scan", kSmsErrInvalidSequence, kSame,
     [](Context& c, std::string*) {
       // A sequence of its own leaves the one in the context as it was.
       uint32_t sequence = 999;
       return c.r->ScanDataSetEnd(&sequence, nullptr, nullptr);
     }},
    {"name spaces", 0, kSame,
     [](Context& c, std::string* out) {
       uint32_t sequence = 1;
       int32_t type = -1;
       char name[64] = {};
       const uint32_t rc = c.r->ScanSupportedNameSpaces(&sequence, "C:", &type, name);
       *out = Format("seq=%u type=%d ", sequence, type) + Text(name);
       return rc;
     }},
    {"name spaces at the end", kSmsErrNoMoreNames, kSame,
     [](Context& c, std::string*) {
       // One past the last entry: the list for "C:" has two names, and the case above still gets
       // one for sequence 1.
       uint32_t sequence = 2;
       int32_t type = -1;
       char name[64] = {};
       return c.r->ScanSupportedNameSpaces(&sequence, "C:", &type, name);
     }},
    {"a long name space", 0, kSame,
     [](Context& c, std::string* out) {
       // The test expects 63 characters, which with the terminator fill the 64-byte buffer.
       uint32_t sequence = 0;
       int32_t type = -1;
       char name[64] = {};
       const uint32_t rc = c.r->ScanSupportedNameSpaces(&sequence, "LONG", &type, name);
       *out = Format("seq=%u type=%d %zu", sequence, type, strlen(name));
       return rc;
     }},
    {"target service resource", 0, kSame,
     [](Context& c, std::string* out) {
       uint32_t sequence = 2;
       char name[32] = {};
       const uint32_t rc = c.r->ScanTargetServiceResource(&sequence, name);
       *out = Format("seq=%u ", sequence) + Text(name);
       return rc;
     }},
    {"target service resource at the end", kSmsErrNoMoreResources, kSame,
     [](Context& c, std::string*) {
       // The resource list has three names; sequence 2 still yields one in the case above, and 3
       // is the end.
       uint32_t sequence = 3;
       char name[32] = {};
       return c.r->ScanTargetServiceResource(&sequence, name);
     }},
    {"archive status", 0, kSame,
     [](Context& c, std::string*) { return c.r->SetArchiveStatus(0x55, 1, 0x2A210000); }},
    {"archive status refused", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string*) { return c.r->SetArchiveStatus(kFakeBadHandle, 1, 2); }},
    {"restore options", 0, kSame,
     [](Context& c, std::string*) {
       DataSetNameList* selection = MakeList("C:\\KEEP", 1);
       const uint32_t rc = c.r->SetRestoreOptions(1, 2, selection);
       free(selection);
       return rc;
     }},
    {"restore options without a selection", 0, kSame,
     [](Context& c, std::string*) { return c.r->SetRestoreOptions(0xFFFF, 0, nullptr); }},
    {"target service address", 0, kCmErrApiNotSupported,
     [](Context& c, std::string*) { return c.r->GetTargetServiceAddress(1, 2, 3); }},
    {"resource info", 0, kSame,
     [](Context& c, std::string* out) {
       // removable starts at 9 while the others start at 0, so a flag that wasn't set can't be
       // mistaken for an answer of 0.
       uint16_t block = 0, removable = 9;
       uint32_t total = 0, free_blocks = 0, v[5] = {};
       const uint32_t rc = c.r->GetTargetResourceInfo("C:", &block, &total, &free_blocks,
                                                      &removable, &v[0], &v[1], &v[2], &v[3],
                                                      &v[4]);
       *out = Format("%u %u %u %u %u %u %u %u %u", block, total, free_blocks, removable, v[0],
                     v[1], v[2], v[3], v[4]);
       return rc;
     }},
    {"resource info of an unknown resource", kSmsErrVolumeNotFound, kSame,
     [](Context& c, std::string*) {
       uint16_t block = 0, removable = 0;
       uint32_t total = 0, free_blocks = 0, v[5] = {};
       return c.r->GetTargetResourceInfo("Z:", &block, &total, &free_blocks, &removable, &v[0],
                                         &v[1], &v[2], &v[3], &v[4]);
     }},
    {"type string", 0, kSame,
     [](Context& c, std::string* out) {
       char text[128] = {};
       uint32_t v1 = 0, v2 = 0;
       const uint32_t rc = c.r->GetTargetTypeString(3, text, &v1, &v2);
       *out = Text(text) + Format(" %u %u", v1, v2);
       return rc;
     }},
    {"type string refused", kSmsErrScanTypeUnused, kSame,
     [](Context& c, std::string*) {
       char text[128] = {};
       uint32_t v1 = 0, v2 = 0;
       return c.r->GetTargetTypeString(20, text, &v1, &v2);
     }},
    {"selection type strings", 0, kSame,
     [](Context& c, std::string* out) {
       char exclude[128] = {}, include[128] = {};
       const uint32_t rc = c.r->GetTargetSelectionTypeStr(2, exclude, include);
       *out = Text(exclude) + " " + Text(include);
       return rc;
     }},
    {"selection type strings refused", kSmsErrSelectionTypeUnused, kSame,
     [](Context& c, std::string*) {
       char exclude[128] = {}, include[128] = {};
       return c.r->GetTargetSelectionTypeStr(9, exclude, include);
     }},
    {"unsupported options", 0, kSame,
     [](Context& c, std::string* out) {
       uint32_t backup = 0, restore = 0;
       const uint32_t rc = c.r->GetUnsupportedOptions(&backup, &restore);
       *out = Format("%08X %08X", backup, restore);
       return rc;
     }},
    {"write two full pieces", 0, kSame,
     [](Context& c, std::string*) {
       // 131070 is 2 * 65535, so the data fills two pieces with no remainder. The test counts the
       // agent's log lines to see that no third, empty write follows.
       std::vector<uint8_t> data(131070);
       // The values start at 3 and repeat every 256 bytes, which doesn't divide 65535: the second
       // piece starts with 252, so the two pieces differ.
       for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
       return c.r->WriteDataSet(0x80000010, static_cast<uint32_t>(data.size()), data.data());
     }},
    {"write a short piece", 0, kSame,
     [](Context& c, std::string*) { return c.r->WriteDataSet(0x80000010, 5, "hello"); }},
    {"write nothing", 0, kSame,
     [](Context& c, std::string*) { return c.r->WriteDataSet(0x80000010, 0, ""); }},
    {"write a bad handle", kSmsErrInvalidDataSetHandle, kSame,
     [](Context& c, std::string*) { return c.r->WriteDataSet(kFakeBadHandle, 3, "abc"); }},
    {"cat name", 0, kCmErrApiNotSupported,
     [](Context& c, std::string* out) {
       // The name operations from here to "separate name" succeed locally and are refused by the
       // remote requester. Their results start as null, which gives the output "(null)" if nothing
       // is handed back.
       StringBuffer* result = nullptr;
       const uint32_t rc = c.r->CatDataSetName(0, "C:\\DIR", "FILE", 1, &result);
       *out = Text(result ? StringBufferText(result) : "(null)");
       FreeStringBuffer(&result);
       return rc;
     }},
    {"parse name", 0, kCmErrApiNotSupported,
     [](Context& c, std::string* out) {
       // The arrays are plain allocations released with free(), unlike the string buffers. The
       // count alone is recorded.
       uint16_t count = 0;
       uint16_t* names = nullptr;
       uint16_t* separators = nullptr;
       const uint32_t rc = c.r->ParseDataSetName(0, "C:\\DIR", &count, &names, &separators);
       *out = Format("%u", count);
       free(names);
       free(separators);
       return rc;
     }},
    {"separate name", 0, kCmErrApiNotSupported,
     [](Context& c, std::string* out) {
       StringBuffer* parent = nullptr;
       StringBuffer* child = nullptr;
       const uint32_t rc = c.r->SeparateDataSetName(0, "C:\\DIR\\FILE", &parent, &child);
       *out = Text(parent ? StringBufferText(parent) : "(null)") + " " +
              Text(child ? StringBufferText(child) : "(null)");
       FreeStringBuffer(&parent);
       FreeStringBuffer(&child);
       return rc;
     }},
    {"release", 0, kSame, [](Context& c, std::string*) { return c.r->ReleaseTargetService(); }},
    {"release again", kCmErrNotConnected, kSame,
     [](Context& c, std::string*) { return c.r->ReleaseTargetService(); }},
    {"connect with a count that leaves out the terminator", 0, kSame,
     [](Context& c, std::string*) { return Connect(c, kFakeTsaPassword, false); }},
};

}  // namespace

// Runs the whole table even when a case returns an unexpected code; comparing is left to the
// caller. The last case connects again, so the requester is still connected on return and its
// owner has to release it.
std::vector<TsaCaseResult> RunTsaCases(SMTsaServiceRequestor* requester, bool remote,
                                       const TsaAgentLog& agent_log) {
  std::vector<TsaCaseResult> results;
  Context context{requester, remote};
  for (const Case& c : kCases) {
    TsaCaseResult result;
    result.name = c.name;
    const uint32_t remote_code = c.remote_code == kSame ? c.local_code : c.remote_code;
    result.expected_code = remote ? remote_code : c.local_code;
    // Worked out from the two expected codes and not from the kind of requester, so a case carries
    // the same mark in both runs and the caller may look at either.
    result.differs = remote_code != c.local_code;
    // The log may already hold lines from before this run, so the case's share starts at its
    // present length. The log must not be reset while the table runs: substr throws if the start
    // lies beyond the end.
    const size_t before = agent_log().size();
    result.code = c.run(context, &result.output);
    result.agent = agent_log().substr(before);
    results.push_back(result);
  }
  return results;
}
