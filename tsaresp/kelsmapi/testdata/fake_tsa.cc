// libkelfaketsa.so: the recording target service agent of the tests (fake_tsa.h).
#include "tsaresp/kelsmapi/testdata/fake_tsa.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "nttsa/sms/crc32.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/win32/module/module.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"

namespace {

// 4 MiB. The size is checked before a line is added, so the log can pass the limit by one line.
constexpr size_t kLogLimit = 4 << 20;
// Each scan yields indexes 0, 1 and 2: one from the begin and two from the next calls.
constexpr uint32_t kScanDataSets = 3;

// One open scan, which owns both records. Callers get the bare pointers, and these die with the
// next step, the end of the scan or the release of the connection.
struct Scan {
  uint32_t index = 0;
  DataSetNameList* name = nullptr;
  ScanInformation* information = nullptr;
};

// Running totals of all writes to one handle, whatever the sizes of the pieces.
struct Written {
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

// Everything the fake remembers, shared by all connections and guarded by the one mutex. Entries
// hold the mutex for their whole body, log line included, so the log's order is the order of the
// calls.
struct State {
  std::mutex mutex;
  std::string log;
  // Identifier to forced code. A missing key means no forced answer, and 0 is never stored.
  std::map<uint32_t, uint32_t> answers;
  // Handles that are connected now; a released one is removed and so counts as dead.
  std::set<uint32_t> connections;
  // Starts above 0 because 0 stands for no connection, and counts upward, so a released handle
  // doesn't come back to life.
  uint32_t next_connection = 0x1001;
  // Read offsets by data set handle alone: two connections that open the same handle share one
  // offset. An entry here is also what marks a handle as open for reading.
  std::map<uint32_t, uint64_t> positions;
  std::map<uint32_t, Written> written;
  // Connection 0x1001 with sequence 1 has the key 0x0000100100000001, so equal sequences of two
  // connections don't collide.
  std::map<uint64_t, Scan> scans;  // (connection << 32) | sequence
  std::map<uint32_t, uint32_t> next_sequence;  // per connection, from 1

  // Frees the records of scans that were never ended.
  ~State() {
    for (auto& [key, scan] : scans) {
      free(scan.name);
      free(scan.information);
    }
  }
};

// Built on the first call, which the language makes safe between threads, so no entry can meet a
// state that isn't constructed yet.
State& S() {
  static State state;
  return state;
}

// The data every data set is cut from: byte i is i % 251, so a piece starting at any offset is
// a copy from the right place.
const uint8_t* Pattern() {
  // The 251 extra bytes let a full piece of 65,536 start at any offset from 0 to 250 without
  // running past the end.
  static uint8_t pattern[65536 + 251];
  // The initializer of a local static runs once, so the table is filled on the first call only.
  static const bool filled = [] {
    for (uint32_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<uint8_t>(i % 251);
    return true;
  }();
  (void)filled;
  return pattern;
}

// Shows a connection as 0 for none, c for live and x for unknown or released. The number itself
// stays out, so expected log texts don't depend on how many connects came before.
const char* Conn(const State& s, uint32_t connection) {
  if (connection == 0) return "0";
  return s.connections.count(connection) ? "c" : "x";
}

// Null and an empty text stay distinguishable in the log: the first has no quotes.
std::string Text(const char* text) { return text == nullptr ? "(null)" : "\"" + std::string(text) + "\""; }

std::string Hex(const void* data, size_t length) {
  std::string out;
  // Two digits and the terminator.
  char b[3];
  for (size_t i = 0; i < length; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
    out += b;
  }
  return out;
}

// A name list as its in-use bytes (everything after bufferSize).
std::string List(const DataSetNameList* list) {
  if (list == nullptr) return "(null)";
  // The capacity in the first two bytes is left out, so lists with equal content log the same
  // however large their buffers are.
  return "[" + Hex(reinterpret_cast<const uint8_t*>(list) + 2, list->dataSize) + "]";
}

// Results longer than 511 characters are cut. The hex of a name list can be longer than that, so
// callers append it to the result instead of passing it through here.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Records one call and hands the code back, so that an entry can log and return in a single
// statement. The code is printed even when it is 0.
uint32_t Log(State& s, const std::string& call, uint32_t code) {
  const std::string line = call + Format(" = %08X\n", code);
  if (s.log.size() < kLogLimit) s.log += line;
  // With the variable set, lines also go to a file, which lets a test read the calls of a fake
  // loaded in another process. The size limit above doesn't apply to it.
  if (const char* path = getenv(kFakeTsaLogEnv); path != nullptr && *path != '\0') {
    // Opened for each line in append mode and written with one call, so lines go to the end of the
    // file even when several writers share it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A failed write is ignored: the log must not change what the entry answers.
      [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
      close(fd);
    }
  }
  return code;
}

// The forced answer for `id`, or 0.
uint32_t Forced(State& s, uint32_t id) {
  // A lookup with find leaves the map alone, where the index operator would add a 0 for every
  // identifier asked about.
  auto it = s.answers.find(id);
  return it == s.answers.end() ? 0 : it->second;
}

bool Live(State& s, uint32_t connection) { return s.connections.count(connection) != 0; }

// The common opening of an entry bound to a connection: a forced answer or a dead connection.
uint32_t Check(State& s, uint32_t id, uint32_t connection) {
  // The forced answer comes first, so a test can set the code of an entry even for a dead
  // connection. Entries do their work only when the result is 0, so a forced code also suppresses
  // their side effects.
  if (uint32_t forced = Forced(s, id)) return forced;
  return Live(s, connection) ? 0 : kSmsErrInvalidConnection;
}

// Cuts the text to size - 1 characters and always terminates it, so a fixed caller buffer can't
// overflow.
void Copy(char* buffer, size_t size, const std::string& text) {
  snprintf(buffer, size, "%s", text.c_str());
}

// The size follows from the handle, so a test picks it by choosing the handle: an ordinary one
// with low half 0x0123 holds 291 bytes. The endless and the failing data set never run out.
uint64_t DataSetSize(uint32_t handle) {
  if (handle >= kFakeEndlessDataSet || handle == kFakeFailingDataSet) return UINT64_MAX;
  if (handle == kFakeSmallDataSet) return kFakeSmallDataSetSize;
  return handle & 0xFFFF;
}

// The records of data set `index` of a scan, replacing those it held.
uint32_t MakeScanRecords(Scan* scan, bool want_information) {
  // The records from the previous step end here, so pointers a caller got earlier are no longer
  // valid.
  free(scan->name);
  free(scan->information);
  // Cleared before anything new is allocated: if that fails, the later cleanup of the scan finds
  // null and frees nothing twice.
  scan->name = nullptr;
  scan->information = nullptr;
  const std::string name = Format("C:\\DIR\\FILE%u", scan->index);
  if (NameListMakeSingle(&scan->name, 0, 0, "\\", nullptr, name.c_str()) != 0) {
    return kSmsErrOutOfMemory;
  }
  if (want_information) {
    const uint16_t other = 3;
    // Zeroed memory, so fields not set below read as 0 rather than as leftovers. The block also
    // has room for the three extra bytes and two more.
    scan->information =
        static_cast<ScanInformation*>(calloc(1, sizeof(ScanInformation) + other + 2));
    if (scan->information == nullptr) return kSmsErrOutOfMemory;
    ScanInformation* i = scan->information;
    i->bufferSize = static_cast<uint16_t>(sizeof(ScanInformation) + other + 2);
    i->infoSize = static_cast<uint16_t>(48 + other);
    i->attributes = 0x20;
    i->nameSpaceType = 0;
    // Sizes grow with the index so that records can't be mistaken for each other: index 1 has 2000
    // and 2048. Only index 0 is marked as a parent.
    i->primarySize = 1000 * (scan->index + 1);
    i->allocatedSize = 1024 * (scan->index + 1);
    i->modifiedFlag = 1;
    i->parentFlag = scan->index == 0 ? 1 : 0;
    i->accessTime = 0x2A214000u + scan->index;
    i->createTime = 0x2A210000u;
    i->modifyTime = 0x2A212000u;
    i->otherInfoSize = other;
    memcpy(ScanInformationOtherInfo(i), "abc", other);
  }
  return 0;
}

// ---- The entries ----

uint32_t BuildResourceList(uint32_t connection) {
  // Does nothing but check and log: the result is the forced code, the dead-connection code or 0.
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return Log(s, Format("BuildResourceList %s", Conn(s, connection)),
             Check(s, kSmApiBuildResourceList, connection));
}

uint32_t CatDataSetName(uint32_t connection, int32_t name_space_type, const char* parent,
                        const char* child, uint32_t append_argument, StringBuffer** result) {
  // Small arguments arrive as 32 bits and are cut to the width the call is about, so 0x00010001
  // counts as 1. Stray upper bits thus never reach the log.
  const uint16_t append_separator = static_cast<uint16_t>(append_argument);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiCatDataSetName, connection);
  // The backslash is put between the parts whatever the append argument says; that argument is
  // only logged.
  if (code == 0 && CopyStringsToBuffer(3, result, parent, "\\", child) == nullptr) {
    code = kSmsErrOutOfMemory;
  }
  return Log(s, Format("CatDataSetName %s %d %s %s %u", Conn(s, connection), name_space_type,
                       Text(parent).c_str(), Text(child).c_str(), append_separator),
             code);
}

uint32_t CloseDataSet(uint32_t connection, uint32_t* handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Kept for the log line, because a successful close clears the caller's handle.
  const uint32_t given = *handle;
  uint32_t code = Check(s, kSmApiCloseDataSet, connection);
  // Handle 0 is refused too, which is the answer a close request without a handle ends with. Other
  // handles are accepted even if they were never opened.
  if (code == 0 && (given == kFakeBadHandle || given == 0)) code = kSmsErrInvalidDataSetHandle;
  if (code == 0) {
    // Forgetting the offset makes later reads of the handle fail until it is opened again.
    s.positions.erase(given);
    *handle = 0;
  }
  return Log(s, Format("CloseDataSet %s %08X", Conn(s, connection), given), code);
}

uint32_t ConnectToTargetService(uint32_t* connection, const char* service_name,
                                const char* user_name, const void* authentication) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counts the bytes of the record's text, so the check below can stay within them.
  const uint16_t n = AuthRecordCount(authentication);
  const char* password = AuthRecordText(authentication);
  uint32_t code = Forced(s, kSmApiConnectToTargetService);
  // The text must be terminated inside the record; the log shows how many bytes came.
  const bool well_formed = n >= 1 && memchr(password, '\0', n) != nullptr;
  // The order matters: the password is compared only after a terminator was found inside the
  // record, as the comparison would otherwise read past its end.
  if (code == 0 &&
      !(strcmp(user_name, kFakeTsaUser) == 0 && well_formed &&
        strcmp(password, kFakeTsaPassword) == 0)) {
    code = kSmsErrLoginDenied;
  }
  // The handle is written and registered only on success, so a failed logon leaves the caller's
  // variable and the live count alone.
  if (code == 0) {
    *connection = s.next_connection++;
    s.connections.insert(*connection);
  }
  // The password itself never goes into the log: only its length and form.
  return Log(s, Format("ConnectToTargetService %s %s n=%u%s", Text(service_name).c_str(),
                       Text(user_name).c_str(), n, well_formed ? "" : " malformed"),
             code);
}

uint32_t ConvertTSAError(uint32_t connection, uint32_t code_in, char* text) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only a forced answer is looked up, not the connection, so error texts can be had before a
  // connect or after a release.
  uint32_t code = Forced(s, kSmApiConvertTSAError);
  // Code 0 is no error and has no text; the buffer stays as it was.
  if (code == 0 && code_in == 0) code = kSmsErrInvalidMessageNumber;
  if (code == 0) Copy(text, kSmErrorTextSize, Format("Fake text of %08X", code_in));
  return Log(s, Format("ConvertTSAError %s %08X", Conn(s, connection), code_in), code);
}

uint32_t DeleteDataSet(uint32_t connection, uint32_t handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiDeleteDataSet, connection);
  // Deleting touches no other state: offsets and write totals of the handle remain.
  if (code == 0 && handle == kFakeBadHandle) code = kSmsErrInvalidDataSetHandle;
  return Log(s, Format("DeleteDataSet %s %08X", Conn(s, connection), handle), code);
}

uint32_t IsDataSetExcluded(uint32_t connection, uint32_t flag_argument, DataSetNameList* list) {
  const uint16_t flag = static_cast<uint16_t>(flag_argument);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiIsDataSetExcluded, connection);
  // The lowest bit of the flag alone decides, so 3 is excluded and 2 is not. The list is logged
  // but never consulted.
  if (code == 0 && (flag & 1)) code = kSmsErrExcluded;
  return Log(s, Format("IsDataSetExcluded %s %u ", Conn(s, connection), flag) + List(list), code);
}

uint32_t GetNameSpaceTypeInfo(uint32_t connection, int32_t type, uint16_t* value,
                              StringBuffer** separator1, StringBuffer** separator2) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiGetNameSpaceTypeInfo, connection);
  // Number 99 is the one name space the fake doesn't know, for testing the error path.
  if (code == 0 && type == 99) code = kSmsErrInvalidNameSpace;
  if (code == 0) {
    *value = static_cast<uint16_t>(0x100 + type);
    // Name space 77 has a separator far longer than any caller should size a buffer for.
    const std::string first = type == 77 ? std::string(600, 'x') : "\\";
    if (CopyToStringBuffer(separator1, first.c_str(), -1) == nullptr ||
        CopyToStringBuffer(separator2, ":", -1) == nullptr) {
      code = kSmsErrOutOfMemory;
    }
  }
  return Log(s, Format("GetNameSpaceTypeInfo %s %d", Conn(s, connection), type), code);
}

uint32_t OpenDataSetForBackup(uint32_t connection, uint32_t sequence, uint32_t mode,
                              uint32_t* handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiOpenDataSetForBackup, connection);
  // Sequence 0 is never handed out by a scan, so it can't name a data set. Other values aren't
  // compared with the open scans.
  if (code == 0 && sequence == 0) code = kSmsErrInvalidSequence;
  if (code == 0) {
    *handle = sequence >= 0x80000000u ? sequence : kFakeDataSetBase + sequence;
    // Opening a handle again starts its data from the beginning.
    s.positions[*handle] = 0;
  }
  return Log(s, Format("OpenDataSetForBackup %s %08X %08X", Conn(s, connection), sequence, mode),
             code);
}

uint32_t OpenDataSetForRestore(uint32_t connection, uint32_t parent, DataSetNameList* name,
                               uint32_t mode, uint32_t* handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiOpenDataSetForRestore, connection);
  // The parent handle is judged only by this one value; it needn't be open.
  if (code == 0 && parent == kFakeBadHandle) code = kSmsErrInvalidDataSetHandle;
  // Built from the parent's low half, so parent 0x12345 gives 0x80002345. No read offset is
  // stored, so this open alone doesn't make the handle readable; writes don't need one.
  if (code == 0) *handle = 0x80000000u | (parent & 0xFFFF);
  return Log(s, Format("OpenDataSetForRestore %s %08X %08X ", Conn(s, connection), parent, mode) +
                    List(name),
             code);
}

uint32_t GetOpenModeOptionString(uint32_t connection, uint32_t bit_argument, char* text) {
  // Cut to 8 bits before the range check, so 0x101 is treated as bit 1.
  const uint8_t bit = static_cast<uint8_t>(bit_argument);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiGetOpenModeOptionString, connection);
  // Bits 0 to 7 have texts.
  if (code == 0 && bit >= 8) code = kSmsErrOpenOptionUnused;
  // Bit 7's text fills the whole buffer.
  if (code == 0) {
    Copy(text, kSmOptionTextSize,
         bit == 7 ? std::string(200, 'o') : Format("Open mode option %u", bit));
  }
  return Log(s, Format("GetOpenModeOptionString %s %u", Conn(s, connection), bit), code);
}

uint32_t ParseDataSetName(uint32_t connection, int32_t type, const char* name, uint16_t* count,
                          uint16_t** name_positions, uint16_t** separator_positions) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiParseDataSetName, connection);
  // The name isn't parsed: the answer is one component with both positions 0. The fake keeps no
  // pointer to the two arrays, so freeing them falls to the caller.
  if (code == 0) {
    *count = 1;
    *name_positions = static_cast<uint16_t*>(calloc(1, sizeof(uint16_t)));
    *separator_positions = static_cast<uint16_t*>(calloc(1, sizeof(uint16_t)));
  }
  return Log(s, Format("ParseDataSetName %s %d %s", Conn(s, connection), type, Text(name).c_str()),
             code);
}

uint32_t ReadDataSet(uint32_t connection, uint32_t handle, uint32_t wanted, uint32_t* read,
                     void* buffer) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  *read = 0;
  uint32_t code = Check(s, kSmApiReadDataSet, connection);
  // Looked up before the code is known, but used only while the code is 0, which the next check
  // ties to an offset having been found.
  auto position = s.positions.find(handle);
  if (code == 0 && (handle == kFakeBadHandle || position == s.positions.end())) {
    code = kSmsErrInvalidDataSetHandle;
  }
  // The first read succeeds and moves the offset; the one after it fails. A reader thus meets the
  // error in the middle of a stream.
  if (code == 0 && handle == kFakeFailingDataSet && position->second > 0) code = kSmsErrReadFile;
  if (code == 0) {
    // At offset 65,535 of a set of 100,000 bytes 34,465 are left, and a request for 65,535 gets
    // just those. At the end the count is 0 with code 0, so the end of the data isn't an error.
    const uint64_t left = DataSetSize(handle) - position->second;
    const uint32_t n = left < wanted ? static_cast<uint32_t>(left) : wanted;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t done = 0; done < n;) {
      const uint32_t piece = n - done < 65536 ? n - done : 65536;
      // The byte at offset p is (p + handle) % 251, whatever pieces it was read in. Adding the
      // handle makes neighbouring data sets differ, so data from the wrong one is noticed.
      memcpy(out + done, Pattern() + (position->second + done + handle) % 251, piece);
      done += piece;
    }
    // The offset moves by what was delivered, not by what was asked for.
    position->second += n;
    *read = n;
  }
  if (handle >= kFakeEndlessDataSet) return code;  // a benchmark's stream is not logged
  return Log(s, Format("ReadDataSet %s %08X %u -> %u", Conn(s, connection), handle, wanted, *read),
             code);
}

uint32_t ReleaseTargetService(uint32_t* connection) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *connection;
  uint32_t code = Check(s, kSmApiReleaseTargetService, given);
  // Taken before the connection is erased; afterwards the same call would show x.
  const char* shown = Conn(s, given);
  if (code == 0) {
    s.connections.erase(given);
    s.next_sequence.erase(given);
    // Scans the caller left open end with the connection, and their records are freed. Erasing
    // yields the next element, which keeps the loop valid while the map shrinks.
    for (auto it = s.scans.begin(); it != s.scans.end();) {
      // The upper half of the key is the connection.
      if ((it->first >> 32) == given) {
        free(it->second.name);
        free(it->second.information);
        it = s.scans.erase(it);
      } else {
        ++it;
      }
    }
    *connection = 0;
  }
  return Log(s, Format("ReleaseTargetService %s", shown), code);
}

uint32_t RenameDataSet(uint32_t connection, uint32_t handle, uint32_t value, const char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiRenameDataSet, connection);
  // Nothing is renamed: the value and the new name show up only in the log.
  if (code == 0 && handle == kFakeBadHandle) code = kSmsErrInvalidDataSetHandle;
  return Log(s, Format("RenameDataSet %s %08X %08X ", Conn(s, connection), handle, value) +
                    Text(name),
             code);
}

uint32_t ReturnToParent(uint32_t connection, uint32_t* handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *handle;
  uint32_t code = Check(s, kSmApiReturnToParent, connection);
  if (code == 0 && given == kFakeBadHandle) code = kSmsErrInvalidDataSetHandle;
  // The parent is the handle without its last hex digit, so 0x1234 gives 0x123 and a test can work
  // out the result.
  if (code == 0) *handle = given >> 4;
  return Log(s, Format("ReturnToParent %s %08X", Conn(s, connection), given), code);
}

uint32_t ScanDataSetBegin(uint32_t connection, DataSetNameList* resource, ScanControl* control,
                          DataSetNameList* selection, uint32_t* sequence,
                          ScanInformation** information, DataSetNameList** name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiScanDataSetBegin, connection);
  DataSetNameEntry first = {};
  // Null is tested before the list is read. A missing or empty list, or one whose first name is
  // NONE, has nothing to scan; later names aren't looked at.
  if (code == 0 && (resource == nullptr || NameListGetFirst(resource, &first) != 0 ||
                    strcmp(first.name, "NONE") == 0)) {
    code = kSmsErrNoDataSets;
  }
  if (code == 0) {
    // The counter starts at 0 and is raised before use, so the first scan of a connection gets
    // sequence 1.
    const uint32_t seq = ++s.next_sequence[connection];
    Scan& scan = s.scans[(uint64_t{connection} << 32) | seq];
    code = MakeScanRecords(&scan, information != nullptr);
    if (code == 0) {
      *sequence = seq;
      *name = scan.name;
      // The caller receives the scan's own records, not copies, and must not free them. A null
      // argument means no information was wanted, and then none was made.
      if (information != nullptr) *information = scan.information;
    }
  }
  // The line is built for failed calls as well, so a test can check how the arguments arrived even
  // when the scan is refused.
  std::string call = Format("ScanDataSetBegin %s ", Conn(s, connection)) + List(resource);
  call += control == nullptr ? " nocontrol"
                             : Format(" control(%08X,%u,%u,%u)", control->scanType,
                                      control->parentsOnly, control->childrenOnly,
                                      control->otherInfoSize) +
                                   Hex(ScanControlOtherInfo(control), control->otherInfoSize);
  call += " " + List(selection);
  call += information != nullptr ? " info" : " noinfo";
  return Log(s, call, code);
}

uint32_t ScanDataSetEnd(uint32_t connection, uint32_t* sequence, ScanInformation** information,
                        DataSetNameList** name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *sequence;
  uint32_t code = Check(s, kSmApiScanDataSetEnd, connection);
  // The key includes the connection, so one connection can't end another's scan.
  auto it = s.scans.find((uint64_t{connection} << 32) | given);
  if (code == 0 && it == s.scans.end()) code = kSmsErrInvalidSequence;
  if (code == 0) {
    free(it->second.name);
    free(it->second.information);
    s.scans.erase(it);
    *sequence = 0;
    // The caller's pointers led to records that were just freed, so they are cleared along with
    // the sequence. Either argument may be null.
    if (information != nullptr) *information = nullptr;
    if (name != nullptr) *name = nullptr;
  }
  return Log(s, Format("ScanDataSetEnd %s %u", Conn(s, connection), given), code);
}

uint32_t ScanSupportedNameSpaces(uint32_t connection, uint32_t* sequence, const char* resource,
                                 int32_t* type, char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *sequence;
  uint32_t code = Check(s, kSmApiScanSupportedNameSpaces, connection);
  if (code == 0) {
    // The sequence is the index of the next name: C: gives type 0, then type 4, and the third call
    // reports no more. No state is kept between calls.
    if (strcmp(resource, "C:") == 0 && given < 2) {
      *type = given == 0 ? 0 : 4;
      Copy(name, kSmNameSpaceNameSize, given == 0 ? "DOS" : "LONG NAMES");
      *sequence = given + 1;
    } else if (strcmp(resource, "LONG") == 0 && given == 0) {
      *type = 5;
      // 70 characters are offered and Copy cuts them to the buffer, which tests the longest name a
      // caller can receive.
      Copy(name, kSmNameSpaceNameSize, std::string(70, 'n'));
      *sequence = 1;
    } else {
      code = kSmsErrNoMoreNames;
    }
  }
  return Log(s, Format("ScanSupportedNameSpaces %s %u %s", Conn(s, connection), given,
                       Text(resource).c_str()),
             code);
}

uint32_t ScanNextDataSet(uint32_t connection, uint32_t* sequence, ScanInformation** information,
                         DataSetNameList** name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *sequence;
  uint32_t code = Check(s, kSmApiScanNextDataSet, connection);
  auto it = s.scans.find((uint64_t{connection} << 32) | given);
  if (code == 0 && it == s.scans.end()) code = kSmsErrInvalidSequence;
  // With three data sets, the call made at index 2 fails. The scan stays open after that, and
  // ending it remains the caller's task.
  if (code == 0 && it->second.index + 1 >= kScanDataSets) code = kSmsErrNoMoreDataSets;
  if (code == 0) {
    ++it->second.index;
    // Replaces the scan's records, so the name and the information from the previous step must not
    // be used any more.
    code = MakeScanRecords(&it->second, information != nullptr);
    if (code == 0) {
      *name = it->second.name;
      if (information != nullptr) *information = it->second.information;
    }
  }
  return Log(s, Format("ScanNextDataSet %s %u %s", Conn(s, connection), given,
                       information != nullptr ? "info" : "noinfo"),
             code);
}

uint32_t ScanTargetServiceName(uint32_t connection, uint32_t* sequence, const char* pattern,
                               char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *sequence;
  // The connection isn't checked, so services can be listed before a connect.
  uint32_t code = Forced(s, kSmApiScanTargetServiceName);
  static const char* const kNames[] = {"FAKE", "FAKE.SECOND"};
  // The pattern isn't matched: NONE finds nothing and any other text finds both names. The limit
  // on the sequence also keeps the index inside the array.
  if (code == 0 && (strcmp(pattern, "NONE") == 0 || given >= 2)) code = kSmsErrNoMoreNames;
  if (code == 0) {
    Copy(name, kSmServiceNameSize, kNames[given]);
    *sequence = given + 1;
  }
  return Log(s, Format("ScanTargetServiceName %s %u %s", Conn(s, connection), given,
                       Text(pattern).c_str()),
             code);
}

uint32_t ScanTargetServiceResource(uint32_t connection, uint32_t* sequence, char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t given = *sequence;
  static const char* const kResources[] = {"C:", "D:", "Registry"};
  uint32_t code = Check(s, kSmApiScanTargetServiceResource, connection);
  // Must come before the copy, because the sequence from the caller is used as the array index.
  if (code == 0 && given >= 3) code = kSmsErrNoMoreResources;
  if (code == 0) {
    Copy(name, kSmResourceNameSize, kResources[given]);
    *sequence = given + 1;
  }
  return Log(s, Format("ScanTargetServiceResource %s %u", Conn(s, connection), given), code);
}

uint32_t SeparateDataSetName(uint32_t connection, int32_t type, const char* name,
                             StringBuffer** parent, StringBuffer** child) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiSeparateDataSetName, connection);
  if (code == 0) {
    const char* cut = strrchr(name, '\\');
    // The length of the parent is the position of the last backslash. For C:\DIR\FILE0 that is 6,
    // giving C:\DIR and FILE0; without a backslash the parent is empty and the child is the whole
    // name.
    const int32_t at = cut == nullptr ? 0 : static_cast<int32_t>(cut - name);
    // Either result may be left out by passing null.
    if ((parent != nullptr && CopyToStringBuffer(parent, name, at) == nullptr) ||
        (child != nullptr && CopyToStringBuffer(child, cut ? cut + 1 : name, -1) == nullptr)) {
      code = kSmsErrOutOfMemory;
    }
  }
  return Log(s, Format("SeparateDataSetName %s %d %s", Conn(s, connection), type,
                       Text(name).c_str()),
             code);
}

uint32_t SetArchiveStatus(uint32_t connection, uint32_t handle, uint32_t flags, uint32_t time) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiSetArchiveStatus, connection);
  // Flags and time are logged as they came and stored nowhere.
  if (code == 0 && handle == kFakeBadHandle) code = kSmsErrInvalidDataSetHandle;
  return Log(s, Format("SetArchiveStatus %s %08X %08X %08X", Conn(s, connection), handle, flags,
                       time),
             code);
}

uint32_t SetRestoreOptions(uint32_t connection, uint32_t first_argument, uint32_t second_argument,
                           DataSetNameList* selection) {
  const uint16_t first = static_cast<uint16_t>(first_argument);
  const uint16_t second = static_cast<uint16_t>(second_argument);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // No option value is refused; a test reads the log to see what arrived.
  const uint32_t code = Check(s, kSmApiSetRestoreOptions, connection);
  return Log(s, Format("SetRestoreOptions %s %04X %04X ", Conn(s, connection), first, second) +
                    List(selection),
             code);
}

uint32_t GetTargetServiceAddress(uint32_t connection, uint32_t v1, uint32_t v2, uint32_t v3) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Needs no connection and answers 0 unless a code is forced.
  return Log(s, Format("GetTargetServiceAddress %s %u %u %u", Conn(s, connection), v1, v2, v3),
             Forced(s, kSmApiGetTargetServiceAddress));
}

uint32_t GetTargetResourceInfo(uint32_t connection, const char* resource, uint16_t* block_size,
                               uint32_t* total_blocks, uint32_t* free_blocks, uint16_t* removable,
                               uint32_t* v1, uint32_t* v2, uint32_t* v3, uint32_t* v4,
                               uint32_t* v5) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiGetTargetResourceInfo, connection);
  // Only C: has figures. D: and Registry appear in the resource scan but are refused here, which
  // gives a test a listed resource that fails.
  if (code == 0 && strcmp(resource, "C:") != 0) code = kSmsErrVolumeNotFound;
  // The five values differ from one another, so a mix-up of the fields on their way to the caller
  // is visible.
  if (code == 0) {
    *block_size = 512;
    *total_blocks = 1000000;
    *free_blocks = 250000;
    *removable = 0;
    *v1 = 1;
    *v2 = 2;
    *v3 = 3;
    *v4 = 4;
    *v5 = 5;
  }
  return Log(s, Format("GetTargetResourceInfo %s %s", Conn(s, connection), Text(resource).c_str()),
             code);
}

uint32_t GetTargetTypeString(uint32_t connection, uint32_t bit_argument, char* text, uint32_t* v1,
                             uint32_t* v2) {
  const uint8_t bit = static_cast<uint8_t>(bit_argument);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiGetTargetTypeString, connection);
  // Bits 0 to 15 are known. For bit 5 the two numbers are 5 and 15, so a swap of them would show.
  if (code == 0 && bit >= 16) code = kSmsErrScanTypeUnused;
  if (code == 0) {
    Copy(text, kSmOptionTextSize, Format("Scan type %u", bit));
    *v1 = bit;
    *v2 = bit * 3u;
  }
  return Log(s, Format("GetTargetTypeString %s %u", Conn(s, connection), bit), code);
}

uint32_t GetTargetSelectionTypeStr(uint32_t connection, uint32_t type_argument, char* exclude_text,
                                   char* include_text) {
  const uint8_t type = static_cast<uint8_t>(type_argument);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiGetTargetSelectionTypeStr, connection);
  // Types 0 to 7 are known. The two texts begin differently, so exchanged buffers are noticed.
  if (code == 0 && type >= 8) code = kSmsErrSelectionTypeUnused;
  if (code == 0) {
    Copy(exclude_text, kSmOptionTextSize, Format("Exclude %u", type));
    Copy(include_text, kSmOptionTextSize, Format("Include %u", type));
  }
  return Log(s, Format("GetTargetSelectionTypeStr %s %u", Conn(s, connection), type), code);
}

uint32_t GetTargetServiceType(uint32_t connection, const char* name, char* type_text,
                              char* version_text) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Forced(s, kSmApiGetTargetServiceType);
  // An empty name is the only one refused; every other gets the same type and version, with or
  // without a connection.
  if (code == 0 && name[0] == '\0') code = kSmsErrInvalidName;
  if (code == 0) {
    Copy(type_text, kSmTypeTextSize, "Fake Target Service");
    Copy(version_text, kSmVersionTextSize, "2.5");
  }
  return Log(s, Format("GetTargetServiceType %s %s", Conn(s, connection), Text(name).c_str()),
             code);
}

uint32_t GetUnsupportedOptions(uint32_t connection, uint32_t* backup, uint32_t* restore) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t code = Check(s, kSmApiGetUnsupportedOptions, connection);
  // Two different masks, so a test can tell the backup value from the restore value.
  if (code == 0) {
    *backup = 0x12;
    *restore = 0x340;
  }
  return Log(s, Format("GetUnsupportedOptions %s", Conn(s, connection)), code);
}

uint32_t WriteDataSet(uint32_t connection, uint32_t handle, uint32_t count, const void* buffer) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = Check(s, kSmApiWriteDataSet, connection);
  // Apart from this one value any handle is accepted, opened or not.
  if (code == 0 && handle == kFakeBadHandle) code = kSmsErrInvalidDataSetHandle;
  if (code == 0) {
    Written& w = s.written[handle];
    w.bytes += count;
    // The previous checksum is the seed, so the total covers all the data written so far and
    // doesn't depend on how it was cut into pieces. The log line below starts from 0 instead and
    // covers just the one piece.
    w.crc = ComputeCrc32(count, w.crc, buffer);
  }
  // Such writes count in the totals but are not logged, like reads of the same handles.
  if (handle >= kFakeEndlessDataSet) return code;
  return Log(s, Format("WriteDataSet %s %08X %u crc=%08X", Conn(s, connection), handle, count,
                       ComputeCrc32(count, 0, buffer)),
             code);
}

// The table, in the NT agent's order of identifiers.
_SMServiceApi g_table[] = {
    {kSmApiConnectToTargetService, ToApiEntry(&ConnectToTargetService)},
    {kSmApiReleaseTargetService, ToApiEntry(&ReleaseTargetService)},
    {kSmApiReturnToParent, ToApiEntry(&ReturnToParent)},
    {kSmApiScanTargetServiceName, ToApiEntry(&ScanTargetServiceName)},
    {kSmApiGetTargetServiceType, ToApiEntry(&GetTargetServiceType)},
    {kSmApiGetTargetServiceAddress, ToApiEntry(&GetTargetServiceAddress)},
    {kSmApiGetTargetResourceInfo, ToApiEntry(&GetTargetResourceInfo)},
    {kSmApiGetUnsupportedOptions, ToApiEntry(&GetUnsupportedOptions)},
    {kSmApiScanTargetServiceResource, ToApiEntry(&ScanTargetServiceResource)},
    {kSmApiScanDataSetBegin, ToApiEntry(&ScanDataSetBegin)},
    {kSmApiScanNextDataSet, ToApiEntry(&ScanNextDataSet)},
    {kSmApiScanDataSetEnd, ToApiEntry(&ScanDataSetEnd)},
    {kSmApiRenameDataSet, ToApiEntry(&RenameDataSet)},
    {kSmApiDeleteDataSet, ToApiEntry(&DeleteDataSet)},
    {kSmApiSetArchiveStatus, ToApiEntry(&SetArchiveStatus)},
    {kSmApiOpenDataSetForRestore, ToApiEntry(&OpenDataSetForRestore)},
    {kSmApiOpenDataSetForBackup, ToApiEntry(&OpenDataSetForBackup)},
    {kSmApiCloseDataSet, ToApiEntry(&CloseDataSet)},
    {kSmApiReadDataSet, ToApiEntry(&ReadDataSet)},
    {kSmApiWriteDataSet, ToApiEntry(&WriteDataSet)},
    {kSmApiIsDataSetExcluded, ToApiEntry(&IsDataSetExcluded)},
    {kSmApiBuildResourceList, ToApiEntry(&BuildResourceList)},
    {kSmApiSetRestoreOptions, ToApiEntry(&SetRestoreOptions)},
    {kSmApiParseDataSetName, ToApiEntry(&ParseDataSetName)},
    {kSmApiCatDataSetName, ToApiEntry(&CatDataSetName)},
    {kSmApiSeparateDataSetName, ToApiEntry(&SeparateDataSetName)},
    {kSmApiGetNameSpaceTypeInfo, ToApiEntry(&GetNameSpaceTypeInfo)},
    {kSmApiScanSupportedNameSpaces, ToApiEntry(&ScanSupportedNameSpaces)},
    {kSmApiGetTargetSelectionTypeStr, ToApiEntry(&GetTargetSelectionTypeStr)},
    {kSmApiGetTargetTypeString, ToApiEntry(&GetTargetTypeString)},
    {kSmApiGetOpenModeOptionString, ToApiEntry(&GetOpenModeOptionString)},
    {kSmApiConvertTSAError, ToApiEntry(&ConvertTSAError)},
    {0, nullptr},
};

// Loaders obtain the table by calling this function through the export list.
_SMServiceApi* SMTsaApiTable() { return g_table; }

// A pair of nulls ends the list.
const KelModuleExport kExports[] = {
    {kFakeTsaApiTableEntry, reinterpret_cast<const void*>(&SMTsaApiTable)},
    {nullptr, nullptr},
};

}  // namespace

KEL_MODULE_EXPORTS(kExports)

#define KEL_FAKE_EXPORT extern "C" __attribute__((visibility("default")))

KEL_FAKE_EXPORT void KelFakeTsaReset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Connections, scans, read offsets and sequence counters are kept, so a handle from before the
  // reset still works and the live count stays true.
  s.log.clear();
  s.answers.clear();
  s.written.clear();
}

KEL_FAKE_EXPORT size_t KelFakeTsaLog(char* buffer, size_t size) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A log that doesn't fit is cut and still terminated.
  if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", s.log.c_str());
  // The full length without the terminator, even when less was copied. A caller can ask with a
  // null buffer first and then bring one of that length plus 1.
  return s.log.size();
}

KEL_FAKE_EXPORT void KelFakeTsaSetAnswer(uint32_t id, uint32_t code) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Setting 0 removes the forced answer and gives the entry its normal behaviour back; it can't be
  // used to force a success.
  if (code == 0) {
    s.answers.erase(id);
  } else {
    s.answers[id] = code;
  }
}

KEL_FAKE_EXPORT int KelFakeTsaLiveConnections() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Goes up with each successful connect and down with each release, so a leaked connection shows
  // as a count above 0.
  return static_cast<int>(s.connections.size());
}

KEL_FAKE_EXPORT uint64_t KelFakeTsaWritten(uint32_t handle, uint32_t* crc) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.written.find(handle);
  // The checksum is optional. A handle never written to answers 0 for both, and looking it up
  // doesn't create an entry.
  if (crc != nullptr) *crc = it == s.written.end() ? 0 : it->second.crc;
  return it == s.written.end() ? 0 : it->second.bytes;
}
