// SMNtConnection: one backup engine session on this machine. It logs the engine's user on
// through the connection manager's logon pipe, runs each operation under the user's identity,
// answers the resource, name-space and text requests from the machine, and reaches its scans
// and data sets through the base's handle table.
//
// Who runs each operation depends on the account of the thread that connects:
//   - the local system account: the service puts the user's token on the thread once, for the
//     whole connection;
//   - another account: the token is put on before every operation and the thread reverts after
//     it (one set-thread-token request per operation);
//   - the very user that logs on: the service's token is given back at once (the logon still
//     checks the password) and the thread impersonates itself with the backup and restore
//     privileges enabled.
// Every operation that reaches files or the restore session runs between BeginCall and
// EndCall; so every operation of a connection must run on the thread that connected (the
// connection manager's one thread per connection gives that).
//
// Thread safety: none; see above.
#ifndef NTTSA_KELSMANT_SM_NT_CONNECTION_H_
#define NTTSA_KELSMANT_SM_NT_CONNECTION_H_

#include <cstdint>

#include "cmgr/util/segmented_array.h"
#include "nttsa/kelsmant/sm_connection_base.h"

// The longest user or domain part of a logon name, and the caller's account and domain.
inline constexpr uint32_t kLogonNamePartMax = 99;
inline constexpr uint32_t kResourceListCapacity = 65535;
inline constexpr uint32_t kResourceListBlockHint = 15;

// The engine's block size is 16 bits: a cluster over 32,768 bytes is reported as 32,768 with the
// counts scaled up so the sizes stay right (saturating at 0xFFFFFFFF).
struct ResourceBlocks {
  uint16_t block_size;
  uint32_t total_blocks;
  uint32_t free_blocks;
};
ResourceBlocks ScaleResourceBlocks(uint64_t cluster_bytes, uint64_t total_clusters,
                                   uint64_t free_clusters);

class SMNtConnection : public SMConnectionBase {
 public:
  // A new connection with its restore session; null with *code -131127 without memory.
  static SMNtConnection* New(uint32_t* code);
  ~SMNtConnection() override;

  // Logs `user` (domain/user, domain\user or user) on with the password of the authentication
  // record (16-bit count, then the text and its terminator). Parts over 99 characters are
  // refused with -131073 before anything reaches the pipe; the password copy is wiped.
  uint32_t Connect(const char* user, const void* authentication) override;
  uint32_t BuildResourceList() override;
  uint32_t CloseDataSet(uint32_t* handle) override;
  uint32_t DeleteDataSet(uint32_t handle) override;
  uint32_t GetNameSpaceTypeInfo(int32_t name_space_type, uint16_t* value,
                                StringBuffer** separator1, StringBuffer** separator2) override;
  uint32_t GetTargetResourceInfo(const char* resource, uint16_t* block_size,
                                 uint32_t* total_blocks, uint32_t* free_blocks,
                                 uint16_t* removable, uint32_t* value1, uint32_t* value2,
                                 uint32_t* value3, uint32_t* value4, uint32_t* value5) override;
  uint32_t GetTargetTypeString(uint32_t scan_type_bit, char* text, uint32_t* value1,
                               uint32_t* value2) override;
  uint32_t GetUnsupportedOptions(uint32_t* backup_options, uint32_t* restore_options) override;
  uint32_t OpenDataSetForBackup(uint32_t scan_handle, uint32_t mode, uint32_t* handle) override;
  uint32_t OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* names, uint32_t mode,
                                 uint32_t* handle) override;
  uint32_t ScanDataSetBegin(DataSetNameList* resource, ScanControl* control,
                            DataSetNameList* selection, uint32_t* scan_handle,
                            ScanInformation** information, DataSetNameList** names) override;
  uint32_t ScanNextDataSet(uint32_t* scan_handle, ScanInformation** information,
                           DataSetNameList** names) override;
  uint32_t ScanSupportedNameSpaces(uint32_t* sequence, const char* resource,
                                   int32_t* name_space_type, char* name) override;
  uint32_t ScanTargetServiceResource(uint32_t* sequence, char* name) override;
  uint32_t SetArchiveStatus(uint32_t handle, uint32_t flags, uint32_t time) override;
  uint32_t WriteDataSet(uint32_t handle, uint32_t length, const void* bytes) override;

  // The base's ReadDataSet, ReturnToParent and ScanDataSetEnd under the user's identity: they
  // reach files too.
  uint32_t ReadDataSetInCall(uint32_t handle, uint32_t wanted, uint32_t* read, void* buffer);
  uint32_t ReturnToParentInCall(uint32_t handle);
  uint32_t ScanDataSetEndInCall(uint32_t* scan_handle, ScanInformation** information,
                                DataSetNameList** names);

  // Puts the user's identity on the thread where the case needs it (one pipe request).
  uint32_t BeginCall();
  // Reverts the thread where the case needs it; -131073 when that fails.
  uint32_t EndCall();
  // BeginCall, the operation, EndCall; a failed BeginCall skips the operation, and the
  // operation's error wins over EndCall's.
  // EndCall runs also when the operation throws (the entry then answers its catch-all code).
  template <class Operation>
  uint32_t InCall(Operation operation) {
    uint32_t code = BeginCall();
    if (code != 0) return code;
    struct EndGuard {
      SMNtConnection* connection;
      bool armed = true;
      ~EndGuard() {
        if (armed) connection->EndCall();
      }
    } guard{this};
    code = operation();
    guard.armed = false;
    const uint32_t end = EndCall();
    return code != 0 ? code : end;
  }

  // Whether `resource` is in the resource list (case-insensitive); the list is built first when
  // it is empty.
  bool IsListedResource(const char* resource);

  bool connected() const { return connected_ != 0; }
  bool logon_through_pipe() const { return logon_through_pipe_ != 0; }
  bool impersonating() const { return impersonating_ != 0; }
  bool revert_after_call() const { return revert_after_call_ != 0; }
  bool can_back_up() const { return can_back_up_ != 0; }
  bool can_restore() const { return can_restore_ != 0; }
  uint32_t logon_handle() const { return logon_handle_; }

 private:
  SMNtConnection();
  void FreeResourceList();

  SegmentedArray resource_list_;  // heap strings, owned
  uint32_t service_thread_handle_ = 0xFFFFFFFFu;
  uint32_t logon_handle_ = 0;
  uint32_t connected_ = 0;
  uint32_t logon_through_pipe_ = 0;
  uint32_t impersonating_ = 0;
  uint32_t revert_after_call_ = 0;
  uint32_t can_back_up_ = 0;
  uint32_t can_restore_ = 0;
};

#endif  // NTTSA_KELSMANT_SM_NT_CONNECTION_H_
