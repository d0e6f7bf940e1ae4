/*
 * Decodes the agent's numbered requests, calls the matching operation and builds the reply.
 * DispatchWith reads the fields through Body, which checks them against the request's length, then
 * calls an AgentOperations object; RealOperations is the one used in service and forwards to the
 * free functions of this namespace. A reply starts with a 32-bit code, and its fields follow when
 * that code is 0. The function's own return value is separate: it is non-zero when the reply could
 * not be built or the connection attempts are used up. Requests share the SessionContext, whose
 * data buffer carries the bytes of data-set reads and writes.
 */
#include "os2agent/dispatcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "os2agent/connections.h"
#include "os2agent/data_set.h"
#include "os2agent/information.h"
#include "os2agent/name_operations.h"
#include "os2agent/restore.h"
#include "platform/os2/os2_sync.h"

namespace os2agent {
namespace {

// The fields of one request body; every read is checked against the body's length.
class Body {
 public:
  // Keeps a pointer into the request buffer, not a copy, so changes made there, as by Block below,
  // show in later reads.
  explicit Body(SessionContext* s) : p_(s->request_buffer), n_(s->request_length) {}
  bool U8(uint32_t at, uint8_t* v) const {
    if (at + 1 > n_) return false;
    *v = p_[at];
    return true;
  }
  bool U16(uint32_t at, uint16_t* v) const {
    // The second test catches wrap-around: with `at` 0xFFFFFFFE, at + 2 is 0 and would pass the
    // first test alone.
    if (at + 2 > n_ || at + 2 < at) return false;
    *v = LoadLe16(p_ + at);
    return true;
  }
  bool U32(uint32_t at, uint32_t* v) const {
    if (at + 4 > n_ || at + 4 < at) return false;
    *v = LoadLe32(p_ + at);
    return true;
  }
  // A plain string from `at`; it ends at its NUL or at the body's end (the NUL behind it).
  bool Plain(uint32_t at, char** text, uint32_t* length) const {
    // An offset equal to the body's length is accepted and gives an empty string of length 0. The
    // pointer goes into the request buffer, so the text lasts no longer than the request does.
    if (at > n_) return false;
    *text = reinterpret_cast<char*>(p_ + at);
    *length = static_cast<uint32_t>(strnlen(*text, n_ - at));
    return true;
  }
  // A counted string at `at`: 16-bit n, then n bytes. Its text ends at its first NUL within them.
  bool Counted(uint32_t at, std::string* text, uint32_t* next) const {
    uint16_t count;
    // U16 has already shown that at + 2 lies within the body, and count is at most 65,535. `next`
    // is set on success alone and points behind all counted bytes, even when the text ended
    // earlier at a NUL.
    if (!U16(at, &count) || at + 2 + count > n_) return false;
    const char* start = reinterpret_cast<const char*>(p_ + at + 2);
    text->assign(start, strnlen(start, count));
    *next = at + 2 + count;
    return true;
  }
  // A request block at `at` (W, N, then N - 2 bytes: N + 2 in all). Its first word becomes its
  // size in memory.
  bool Block(uint32_t at, uint8_t** block, uint16_t* n) const {
    // N counts itself but not the word before it. With N = 10 the block takes 12 bytes, so the
    // next one starts at at + 12.
    if (!U16(at + 2, n) || at + 2 + static_cast<uint32_t>(*n) > n_) return false;
    *block = p_ + at;
    // This overwrites the block's first word in the request itself. A caller that needs the word
    // as sent has to read it before calling Block, as cases 5 and 7 do.
    StoreLe16(*block, static_cast<uint16_t>(*n + 2));
    return true;
  }

 private:
  uint8_t* p_;
  uint32_t n_;
};

uint32_t Put32(SessionContext* s, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  return AppendReply(s, b, 4);
}
uint32_t Put16(SessionContext* s, uint16_t v) {
  uint8_t b[2];
  StoreLe16(b, v);
  return AppendReply(s, b, 2);
}
// The count includes the terminating NUL: "abc" goes out as 4, then the three letters and a 0. An
// empty string is sent as 1 and a single 0.
uint32_t PutCounted(SessionContext* s, const std::string& text) {
  const uint32_t rc = Put16(s, static_cast<uint16_t>(text.size() + 1));
  return rc != 0 ? rc : AppendReply(s, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// Reads the entries of a name-list block within its bounds.
bool ReadSelection(uint8_t* block, uint16_t n, std::vector<SelectionEntry>* out) {
  // `n` is the N that Block returned, so n + 2 is the whole block, the same number Block stored in
  // its first word. A block too short for the list's head is refused before the list functions see
  // it.
  const size_t size = static_cast<size_t>(n) + 2;
  if (size < kNameListHeadSize) return false;
  auto* copy = static_cast<DataSetNameList*>(std::malloc(size));
  if (copy == nullptr) return false;
  std::memcpy(copy, block, size);
  DataSetNameEntry entry{};
  NameListIterator* it = nullptr;
  uint32_t rc = NameListFirst(copy, &entry, &it);
  bool ok = true;
  while (rc == 0) {
    // The name is copied into a string of its own, so no entry in `out` depends on the memory
    // freed below.
    out->push_back({entry.nameSpaceType, entry.selectionType,
                    std::string(entry.name, entry.nameLength)});
    rc = NameListNext(&it, &entry);
  }
  // The walk has to stop because the entries ran out; another code means a damaged list. After a
  // false result `out` may hold the entries read so far, so the caller must drop it.
  if (rc != kSmsErrNoMoreEntries || out->size() > kNameListMaxNames) ok = false;
  // The iterator is ended while the list it walks still exists, and only then is the list freed.
  if (it != nullptr) NameListEnd(&it);
  std::free(copy);
  return ok;
}

// Hands over the address of the session's connection handle, not its value, so the operations work
// on the session's own field. The identity must not outlive the session context.
SessionIdentity Identity(SessionContext* s) { return {s->session_id, &s->connection_handle}; }

// Adds the session's identity and the access check to the free functions. A non-zero code from
// CheckAccess is returned as the answer and the function is not called. Connect, Release,
// SetRestoreOptions, ScanTargetServiceName, ConvertTSAError and GetTargetServiceType forward
// without that check, and IsDataSetExcluded uses RestoreSelection instead. The os2agent:: prefix
// is needed: inside the class the plain name finds the method, which hides the free function of
// the same name.
class RealOperations : public AgentOperations {
 public:
  uint32_t Connect(SessionContext* s, const char* target, const char* user,
                   const char* password) override {
    return os2agent::ConnectToTargetService(Identity(s), target, user, password);
  }
  uint32_t Release(SessionContext* s) override {
    return os2agent::ReleaseTargetService(Identity(s));
  }
  uint32_t SetRestoreOptions(SessionContext* s, uint16_t, uint16_t do_not_check,
                             const std::vector<SelectionEntry>* list) override {
    return os2agent::SetRestoreOptions(Identity(s), do_not_check, list);
  }
  uint32_t ScanTargetServiceName(SessionContext*, uint32_t* sequence, const char* pattern,
                                 std::string* name) override {
    return os2agent::ScanTargetServiceName(sequence, pattern, name);
  }
  uint32_t ScanTargetServiceResource(SessionContext* s, uint32_t* sequence,
                                     std::string* name) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::ScanTargetServiceResource(sequence, name);
  }
  uint32_t GetTargetTypeString(SessionContext* s, uint8_t number, std::string* text,
                               uint32_t* required, uint32_t* disallowed) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::GetTargetTypeString(number, text, required, disallowed);
  }
  uint32_t GetTargetSelectionTypeStr(SessionContext* s, uint8_t number, std::string* first,
                                     std::string* second) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::GetTargetSelectionTypeStr(number, first, second);
  }
  uint32_t ConvertTSAError(SessionContext*, uint32_t code, std::string* text) override {
    return os2agent::ConvertTSAError(code, text);
  }
  uint32_t ScanSupportedNameSpaces(SessionContext* s, uint32_t* sequence, const char* resource,
                                   int32_t* type, std::string* name) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::ScanSupportedNameSpaces(sequence, resource, type, name);
  }
  // There is no list to build or send: the answer is the result of the access check.
  uint32_t BuildResourceList(SessionContext* s) override { return CheckAccess(Identity(s)); }
  uint32_t CatDataSetName(SessionContext* s, uint32_t type, const char* name,
                          const char* terminal, uint16_t is_parent, std::string* out) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::CatDataSetName(type, name, terminal, is_parent, out);
  }
  uint32_t ParseDataSetName(SessionContext* s, uint32_t type, const char* name, uint16_t* count,
                            std::vector<uint16_t>* names,
                            std::vector<uint16_t>* separators) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::ParseDataSetName(type, name, count, names, separators);
  }
  uint32_t SeparateDataSetName(SessionContext* s, uint32_t type, const char* name,
                               std::string* parent, std::string* child) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::SeparateDataSetName(type, name, parent, child);
  }
  uint32_t GetTargetResourceInfo(SessionContext* s, char* resource, ResourceInfo* info) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::GetTargetResourceInfo(resource, info);
  }
  uint32_t GetNameSpaceTypeInfo(SessionContext* s, uint32_t type, uint16_t* reverse,
                                std::string* first, std::string* second) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::GetNameSpaceTypeInfo(type, reverse, first, second);
  }
  uint32_t GetOpenModeOptionString(SessionContext* s, uint8_t number,
                                   std::string* text) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::GetOpenModeOptionString(number, text);
  }
  uint32_t GetTargetServiceType(SessionContext*, const char* name, std::string* type,
                                std::string* version) override {
    return os2agent::GetTargetServiceType(name, type, version);
  }
  uint32_t GetUnsupportedOptions(SessionContext* s, uint32_t* backup,
                                 uint32_t* restore) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::GetUnsupportedOptions(backup, restore);
  }
  uint32_t ScanDataSetBegin(SessionContext* s, int32_t name_space, const std::string& name,
                            const uint8_t* control, uint32_t control_size,
                            const std::vector<SelectionEntry>* selection, bool want,
                            uint32_t* sequence, ScanResult* result) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::ScanDataSetBegin(s->session_id, name_space, name, control, control_size,
                                      selection, want, sequence, result);
  }
  uint32_t ScanNextDataSet(SessionContext* s, uint32_t* sequence, bool want,
                           ScanResult* result) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    // The sequence is passed by value, so the caller's copy stays as it was and the reply repeats
    // the number the client sent.
    return os2agent::ScanNextDataSet(s->session_id, *sequence, want, result);
  }
  uint32_t ScanDataSetEnd(SessionContext* s, uint32_t* sequence) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::ScanDataSetEnd(s->session_id, sequence);
  }
  uint32_t IsDataSetExcluded(SessionContext* s, uint16_t is_parent,
                             const std::string& name) override {
    std::vector<SelectionEntry> restore;
    bool check = false;
    // The session's stored restore selection takes the place of CheckAccess here: if it cannot be
    // fetched, the request is answered as one without a valid connection.
    if (!RestoreSelection(Identity(s), &restore, &check)) return kInvalidConnection;
    return os2agent::IsDataSetExcluded(restore, is_parent, name);
  }
  // Checks access and leaves the sequence alone, so case 19 sends back the number it received.
  uint32_t ReturnToParent(SessionContext* s, uint32_t*) override {
    return CheckAccess(Identity(s));
  }
  uint32_t OpenDataSetForBackup(SessionContext* s, uint32_t sequence, uint32_t mode,
                                uint32_t* handle) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::OpenDataSetForBackup(s->session_id, sequence, mode, handle);
  }
  uint32_t OpenDataSetForRestore(SessionContext* s, uint32_t parent, const std::string* name,
                                 int32_t name_space, uint32_t mode, uint32_t* handle) override {
    *handle = 0;
    // The handle was cleared first, so a refused caller finds 0 and not a leftover value.
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::OpenDataSetForRestore(s->session_id, parent, name, name_space, mode, handle);
  }
  uint32_t WriteDataSet(SessionContext* s, uint32_t handle, uint32_t count) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    // Takes the full identity where the other data-set calls take the session id. The bytes come
    // from the session's data buffer, which has to be filled before this request arrives.
    return os2agent::WriteDataSet(Identity(s), handle, count, s->data_buffer);
  }
  uint32_t ReadDataSet(SessionContext* s, uint32_t handle, uint32_t count,
                       uint32_t* bytes_read) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    // Reads straight into the session's data buffer. The caller must keep `count` within that
    // buffer's capacity, which case 10 does.
    return os2agent::ReadDataSet(s->session_id, handle, count, bytes_read, s->data_buffer);
  }
  uint32_t SetArchiveStatus(SessionContext* s, uint32_t handle, uint32_t set) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::SetArchiveStatus(s->session_id, handle, set);
  }
  uint32_t CloseDataSet(SessionContext* s, uint32_t* handle) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::CloseDataSet(s->session_id, handle);
  }
  uint32_t DeleteDataSet(SessionContext* s, uint32_t sequence) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::DeleteDataSet(s->session_id, sequence);
  }
  uint32_t RenameDataSet(SessionContext* s, uint32_t sequence, uint32_t name_space,
                         const char* new_name) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::RenameDataSet(s->session_id, sequence, name_space, new_name);
  }
  uint32_t NormalizeDataSetName(SessionContext* s, const char* name, uint32_t type,
                                uint16_t is_parent, uint16_t wildcards,
                                std::string* out) override {
    if (uint32_t rc = CheckAccess(Identity(s))) return rc;
    return os2agent::NormalizeDataSetName(name, type, is_parent, wildcards, out);
  }
};

// The first name of a name-list block, read within the block.
bool FirstName(uint8_t* block, uint16_t n, int32_t* name_space, std::string* name) {
  // Same copy and size rule as in ReadSelection, but only the first entry is fetched, so there is
  // no iterator to end. On failure name_space and name keep their old values.
  const size_t size = static_cast<size_t>(n) + 2;
  if (size < kNameListHeadSize) return false;
  auto* copy = static_cast<DataSetNameList*>(std::malloc(size));
  if (copy == nullptr) return false;
  std::memcpy(copy, block, size);
  DataSetNameEntry entry{};
  const bool ok = NameListGetFirst(copy, &entry) == 0;
  if (ok) {
    *name_space = entry.nameSpaceType;
    name->assign(entry.name, entry.nameLength);
  }
  std::free(copy);
  return ok;
}

// Writes the information when it was asked for, then the names. An empty part is sent as a 16-bit
// 0, so the client finds something in each expected place.
uint32_t PutResult(SessionContext* s, bool want, const ScanResult& r) {
  if (want) {
    if (r.information.empty()) {
      if (Put16(s, 0)) return kTransportFailure;
    } else if (AppendReply(s, r.information.data(), static_cast<uint32_t>(r.information.size()))) {
      return kTransportFailure;
    }
  }
  if (r.names.empty()) return Put16(s, 0);
  return AppendReply(s, r.names.data(), static_cast<uint32_t>(r.names.size()));
}

// Binds the request decoder to the operations used in service.
uint32_t Dispatch(SessionContext* s, uint16_t function) {
  return DispatchWith(AgentOperationsTable(), s, function);
}

// Closes the data sets before the scans they were opened from, and gives up the session's slot
// last, when nothing is left that belongs to the session.
void OnSessionEnd(SessionContext* s) {
  ReleaseSessionDataSets(s->session_id);
  ReleaseSessionScans(s->session_id);
  ReleaseSessionSlot(s->session_id);
}

// ConnectToTargetService's handler: the three counted strings, the password wiped from the
// request buffer and the copy after use, and refusals answered ever later.
uint32_t HandleConnect(AgentOperations* ops, SessionContext* s, const Body& body,
                       uint32_t* code) {
  std::string target, user, password;
  uint32_t at = 0;
  // Each call moves `at` to the start of the next string. With counts 3, 5 and 6 the strings start
  // at 0, 5 and 12, and the last one ends before 20.
  if (!body.Counted(0, &target, &at) || !body.Counted(at, &user, &at) ||
      !body.Counted(at, &password, &at)) {
    *code = kMalformedRequest;
    return 0;
  }
  *code = ops->Connect(s, target.c_str(), user.c_str(), password.c_str());
  // Writing through a volatile pointer keeps the compiler from dropping the loop as stores to a
  // string that is not read again.
  volatile char* wipe = password.data();
  for (size_t i = 0; i < password.size(); ++i) wipe[i] = 0;
  // Has to follow the Connect call and the decoding: from here on Body would read zeros.
  std::memset(s->request_buffer, 0, s->request_length);
  if (*code == 0) {
    s->failed_connects = 0;
    return 0;
  }
  // Other error codes neither raise the count nor reset it; a successful connect sets it back to
  // 0.
  if (*code == kConnectRefused) {
    s->failed_connects += 1;
    if (s->failed_connects >= kMaxFailedConnects) return kTransportFailure;
    // The wait doubles with each refusal in a row: 500, 1000, then 2000 milliseconds, as far as
    // the limit allows. The count was raised above, so the shift is at least 0. The refusal is
    // answered after the wait.
    DosSleep(500u << (s->failed_connects - 1));
  }
  return 0;
}

}  // namespace

// The table is created at the first call, once even if several threads arrive together, and is not
// deleted, so the pointer stays valid until the process ends. One object serves all sessions,
// which is why session state travels in SessionContext and not in the class.
AgentOperations* AgentOperationsTable() {
  static RealOperations* table = new RealOperations;
  return table;
}

// Registers both hooks together, so the code that handles requests and the code that frees what
// they opened are installed as a pair.
void InstallDispatcher() { SetDispatcher(Dispatch, OnSessionEnd); }

// Takes the operations as a parameter, so the decoding can run against another implementation. A
// refused or malformed request still returns 0, because its code travels in the reply.
uint32_t DispatchWith(AgentOperations* ops, SessionContext* s, uint16_t function) {
  const Body body(s);
  uint32_t code = 0;
  // These locals are shared by the cases and start at 0 or empty for each request. A case may use
  // one for something other than its name suggests; `length` carries the new handle in cases 6 and
  // 7.
  uint32_t seq = 0, u32 = 0;
  uint16_t w1 = 0, w2 = 0, w3 = 0;
  uint8_t u8 = 0;
  char* text = nullptr;
  uint32_t length = 0;
  std::string out1, out2;
  // The reply's fields, appended when the code is 0.
  auto reply = [&](auto&& append) -> uint32_t {
    StoreLe32(s->reply_cursor, code);
    return code == 0 ? append() : 0;
  };
  auto malformed = [&]() -> uint32_t {
    StoreLe32(s->reply_cursor, kMalformedRequest);
    return 0;
  };
  switch (function) {
    case 0: {
      const uint32_t rc = HandleConnect(ops, s, body, &code);
      // Stored even when HandleConnect returns a transport failure, so the reply area holds the
      // code in both outcomes.
      StoreLe32(s->reply_cursor, code);
      return rc;
    }
    case 1:
      code = ops->Release(s);
      return reply([] { return 0u; });
    case 2: {
      uint8_t* names;
      uint16_t n1, n2, n3;
      if (!body.U16(0, &w1) || !body.Block(2, &names, &n1)) return malformed();
      // Skips the names block, which starts at 2 and takes n1 + 2 bytes. With n1 = 20 it ends
      // before 24, and the control's N is read at 26.
      const uint32_t second = 2 + n1 + 2;
      if (!body.U16(second + 2, &n2)) return malformed();
      uint8_t* control = nullptr;
      // Without a control the position advances by 2 and not by a whole block. Continuing the
      // example, `third` is 26 when n2 is 0, and 24 + 12 = 36 when n2 is 10.
      uint32_t third = second + 2;
      if (n2 != 0) {
        if (!body.Block(second, &control, &n2)) return malformed();
        third = second + n2 + 2;
      }
      std::vector<SelectionEntry> selection;
      bool has_selection = false;
      // The selection is optional: a body that ends before its N, or an N of 0, means none was
      // given. Once N is non-zero, a block that cannot be read makes the whole request malformed.
      if (body.U16(third + 2, &n3) && n3 != 0) {
        uint8_t* block;
        if (!body.Block(third, &block, &n3) || !ReadSelection(block, n3, &selection))
          return malformed();
        has_selection = true;
      }
      int32_t name_space = 0;
      std::string name;
      // Unlike the selection, the name is required, so a list without a readable first entry ends
      // the request before a scan is started.
      if (!FirstName(names, n1, &name_space, &name)) return malformed();
      ScanResult result;
      // The scan control is taken as its first 64 bytes at most, the rest zero.
      code = ops->ScanDataSetBegin(s, name_space, name, control,
                                   control ? std::min<uint32_t>(n2 + 2u, kScanControlCopy) : 0,
                                   has_selection ? &selection : nullptr, w1 != 0, &seq, &result);
      // The || operators fix the field order, sequence before result, and stop at the first append
      // that fails.
      return reply([&] { return Put32(s, seq) || PutResult(s, w1 != 0, result) ? kTransportFailure : 0u; });
    }
    case 3: {
      if (!body.U32(0, &seq) || !body.U16(4, &w1)) return malformed();
      ScanResult result;
      // The sequence is also sent back in the reply, in the same layout as case 2, so a client can
      // read both replies alike.
      code = ops->ScanNextDataSet(s, &seq, w1 != 0, &result);
      return reply([&] { return Put32(s, seq) || PutResult(s, w1 != 0, result) ? kTransportFailure : 0u; });
    }
    case 4:
      if (!body.U32(0, &seq)) return malformed();
      code = ops->ScanDataSetEnd(s, &seq);
      return reply([] { return 0u; });
    case 17: {
      uint8_t* block;
      uint16_t n;
      int32_t name_space = 0;
      std::string name;
      if (!body.U16(0, &w1) || !body.Block(2, &block, &n) ||
          !FirstName(block, n, &name_space, &name))
        return malformed();
      // The verdict is the code itself; the reply has no further fields.
      code = ops->IsDataSetExcluded(s, w1, name);
      return reply([] { return 0u; });
    }
    case 6:
      if (!body.U32(0, &seq) || !body.U32(4, &u32)) return malformed();
      // `length` receives the new handle here. It is still 0 when the operation stores nothing.
      code = ops->OpenDataSetForBackup(s, seq, u32, &length);
      return reply([&] { return Put32(s, length); });
    case 7: {
      uint32_t parent = 0;
      if (!body.U32(0, &parent) || !body.U32(4, &u32) || !body.U16(8, &w1)) return malformed();
      std::string name;
      int32_t name_space = 0;
      bool named = false;
      // This is the block's own first word, and 0 means no name was sent. It is read first because
      // Block replaces it with the size.
      if (w1 != 0) {
        uint8_t* block;
        uint16_t n;
        if (!body.Block(8, &block, &n)) return malformed();
        // A list whose first name cannot be read is treated here as no name: the operation gets a
        // null pointer and decides, where cases 2 and 17 answer malformed.
        named = FirstName(block, n, &name_space, &name);
      }
      code = ops->OpenDataSetForRestore(s, parent, named ? &name : nullptr, name_space, u32,
                                        &length);
      return reply([&] { return Put32(s, length); });
    }
    case 11: {
      uint32_t count = 0;
      // The bytes are what the last RAW_DATA_IN stored; a count beyond them names nothing.
      if (!body.U32(0, &u32) || !body.U32(4, &count) || count > s->raw_in_length)
        return malformed();
      code = ops->WriteDataSet(s, u32, count);
      return reply([] { return 0u; });
    }
    case 9: {
      uint32_t set = 0, date = 0;
      // The body must hold all three words, although the operation receives the first two.
      if (!body.U32(0, &u32) || !body.U32(4, &set) || !body.U32(8, &date)) return malformed();
      code = ops->SetArchiveStatus(s, u32, set);
      return reply([] { return 0u; });
    }
    case 10: {
      uint32_t count = 0, got = 0;
      if (!body.U32(0, &u32) || !body.U32(4, &count)) return malformed();
      // One read fills at most the session's data buffer.
      code = ops->ReadDataSet(s, u32, std::min(count, s->data_capacity), &got);
      // Records how many bytes of the data buffer belong to this read. It is set to 0 on failure,
      // so the count of an earlier read cannot stay behind. The reply itself carries the count,
      // not the bytes.
      s->pending_raw_out = code == 0 ? got : 0;
      return reply([&] { return Put32(s, got); });
    }
    case 27:
      if (!body.U32(0, &u32)) return malformed();
      // The operation may clear the handle it is given, but that is the local copy: the reply
      // holds the code alone.
      code = ops->CloseDataSet(s, &u32);
      return reply([] { return 0u; });
    case 8:
      if (!body.U32(0, &seq) || !body.U32(4, &u32) || !body.Plain(8, &text, &length))
        return malformed();
      code = ops->RenameDataSet(s, seq, u32, text);
      return reply([] { return 0u; });
    case 18:
      if (!body.U32(0, &seq)) return malformed();
      code = ops->DeleteDataSet(s, seq);
      return reply([] { return 0u; });
    case 19:
      if (!body.U32(0, &seq)) return malformed();
      code = ops->ReturnToParent(s, &seq);
      return reply([&] { return Put32(s, seq); });
    case 5: {
      if (!body.U16(0, &w1) || !body.U16(2, &w2)) return malformed();
      // As in case 7, the list's first word says whether a list follows, and it has to be read
      // before Block overwrites it.
      uint16_t w;
      if (!body.U16(4, &w)) return malformed();
      std::vector<SelectionEntry> list;
      const bool given = w != 0;
      if (given) {
        uint8_t* block;
        uint16_t n;
        if (!body.Block(4, &block, &n) || !ReadSelection(block, n, &list)) return malformed();
      }
      // A null pointer means no list was sent, which the operation can tell apart from a list it
      // was given.
      code = ops->SetRestoreOptions(s, w1, w2, given ? &list : nullptr);
      return reply([] { return 0u; });
    }
    case 12:
      if (!body.U32(0, &seq) || !body.Plain(4, &text, &length)) return malformed();
      code = ops->ScanTargetServiceName(s, &seq, text, &out1);
      // The new sequence goes first because it has a fixed size, and the counted text follows it.
      return reply([&] { return (Put32(s, seq) ||
                PutCounted(s, out1)) ? kTransportFailure : 0u; });
    case 13:
      if (!body.U32(0, &seq)) return malformed();
      code = ops->ScanTargetServiceResource(s, &seq, &out1);
      return reply([&] { return (Put32(s, seq) ||
                PutCounted(s, out1)) ? kTransportFailure : 0u; });
    case 14: {
      if (!body.U8(0, &u8)) return malformed();
      uint32_t required = 0, disallowed = 0;
      code = ops->GetTargetTypeString(s, u8, &out1, &required, &disallowed);
      // The two 32-bit masks precede the text, although the operation returns the text first.
      return reply([&] { return (Put32(s, required) ||
                Put32(s, disallowed) ||
                PutCounted(s, out1)) ? kTransportFailure : 0u; });
    }
    case 15:
      if (!body.U8(0, &u8)) return malformed();
      code = ops->GetTargetSelectionTypeStr(s, u8, &out1, &out2);
      return reply([&] { return (PutCounted(s, out1) ||
                PutCounted(s, out2)) ? kTransportFailure : 0u; });
    case 16:
      if (!body.U32(0, &u32)) return malformed();
      code = ops->ConvertTSAError(s, u32, &out1);
      return reply([&] { return PutCounted(s, out1); });
    case 20: {
      if (!body.U32(0, &seq) || !body.Plain(4, &text, &length)) return malformed();
      int32_t type = 0;
      code = ops->ScanSupportedNameSpaces(s, &seq, text, &type, &out1);
      return reply([&] {
        return (Put32(s, seq) ||
                Put32(s, static_cast<uint32_t>(type)) ||
                PutCounted(s, out1)) ? kTransportFailure : 0u;
      });
    }
    case 21:
      code = ops->BuildResourceList(s);
      return reply([] { return 0u; });
    case 22: {
      char* terminal;
      uint32_t terminal_length;
      // w2 is the size of the name's field including its NUL, and the terminal starts right behind
      // it. For "C:DIR" the length is 5: w2 = 6 puts the terminal at 14, while w2 = 5 is refused
      // because the NUL would lie outside the field.
      if (!body.U32(0, &u32) || !body.U16(4, &w1) || !body.U16(6, &w2) || w2 == 0 ||
          !body.Plain(8, &text, &length) || length + 1 > w2 ||
          !body.Plain(8 + w2, &terminal, &terminal_length))
        return malformed();
      code = ops->CatDataSetName(s, u32, text, terminal, w1, &out1);
      return reply([&] { return PutCounted(s, out1); });
    }
    case 23: {
      if (!body.U32(0, &u32) || !body.Plain(4, &text, &length)) return malformed();
      uint16_t count = 0;
      std::vector<uint16_t> names, separators;
      code = ops->ParseDataSetName(s, u32, text, &count, &names, &separators);
      return reply([&] {
        // The count is sent twice, once before each array. Two names give 2, both name positions,
        // 2 again, then both separator positions.
        uint32_t rc = Put16(s, count);
        // Stops at the count or at the vector's end, whichever comes first, so no element past the
        // vector is read.
        for (uint16_t i = 0; i < count && i < names.size(); ++i) rc |= Put16(s, names[i]);
        rc |= Put16(s, count);
        for (uint16_t i = 0; i < count && i < separators.size(); ++i) rc |= Put16(s, separators[i]);
        return rc;
      });
    }
    case 24:
      if (!body.U32(0, &u32) || !body.U16(4, &w1) || !body.U16(6, &w2) ||
          !body.Plain(8, &text, &length))
        return malformed();
      // The two flags choose the halves: a null pointer tells the operation that a half is not
      // wanted.
      code = ops->SeparateDataSetName(s, u32, text, w1 ? &out1 : nullptr, w2 ? &out2 : nullptr);
      return reply([&] {
        uint32_t rc = 0;
        // Only the halves that were asked for are sent, the parent before the child, so the client
        // must read them by the flags it set.
        if (w1) rc |= PutCounted(s, out1);
        if (w2) rc |= PutCounted(s, out2);
        return rc;
      });
    case 25: {
      if (!body.Plain(0, &text, &length)) return malformed();
      ResourceInfo info;
      code = ops->GetTargetResourceInfo(s, text, &info);
      return reply([&] {
        // Seven 32-bit fields and two 16-bit ones, 32 bytes behind the code, in an order the
        // client relies on since no field is labelled.
        return (Put32(s, info.total_blocks) ||
                Put32(s, info.free_blocks) ||
                Put32(s, info.purgeable) ||
                Put32(s, info.not_yet_purgeable) ||
                Put32(s, info.migrated) ||
                Put32(s, info.precompressed) ||
                Put32(s, info.compressed) ||
                Put16(s, info.removable) ||
                Put16(s, info.block_size)) ? kTransportFailure : 0u;
      });
    }
    case 26: {
      if (!body.U32(0, &u32)) return malformed();
      uint16_t reverse = 0;
      code = ops->GetNameSpaceTypeInfo(s, u32, &reverse, &out1, &out2);
      return reply([&] { return (Put16(s, reverse) ||
                PutCounted(s, out1) ||
                PutCounted(s, out2)) ? kTransportFailure : 0u; });
    }
    case 28:
      if (!body.U8(0, &u8)) return malformed();
      code = ops->GetOpenModeOptionString(s, u8, &out1);
      return reply([&] { return PutCounted(s, out1); });
    case 29:
      if (!body.Plain(0, &text, &length)) return malformed();
      code = ops->GetTargetServiceType(s, text, &out1, &out2);
      return reply([&] { return (PutCounted(s, out1) ||
                PutCounted(s, out2)) ? kTransportFailure : 0u; });
    case 31: {
      uint32_t backup = 0, restore = 0;
      code = ops->GetUnsupportedOptions(s, &backup, &restore);
      // Two plain 32-bit masks, backup before restore. The request needs no body, so nothing is
      // checked for length.
      return reply([&] { return (Put32(s, backup) ||
                Put32(s, restore)) ? kTransportFailure : 0u; });
    }
    case 34:
      // The word at offset 8 has to be present, which is why the name starts at 10.
      if (!body.U32(0, &u32) || !body.U16(4, &w1) || !body.U16(6, &w2) || !body.U16(8, &w3) ||
          !body.Plain(10, &text, &length))
        return malformed();
      code = ops->NormalizeDataSetName(s, text, u32, w1, w2, &out1);
      return reply([&] { return PutCounted(s, out1); });
    // Reached by numbers that have no case above, such as 30, 32 and 33. The session goes on: the
    // client gets an ordinary reply with the code and no fields.
    default:
      // The scan, the data-set operations and everything unknown.
      StoreLe32(s->reply_cursor, kFunctionNotSupported);
      return 0;
  }
}

}  // namespace os2agent
