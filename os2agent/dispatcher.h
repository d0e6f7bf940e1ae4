// The dispatcher of the agent's request protocol: takes each function's fields from the request
// body, calls the operation through an AgentOperations table and writes the reply (the
// completion code and, on success, the function's fields).
//
// Every count, string end and block size is checked against the body: a request whose fields
// run past it answers 0xFFFDFFDD and nothing is read beyond it. Strings of the body end at its
// end at the latest (the session puts a NUL behind every body).
#ifndef OS2AGENT_DISPATCHER_H_
#define OS2AGENT_DISPATCHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "os2agent/connections.h"
#include "os2agent/information.h"
#include "os2agent/scan.h"
#include "os2agent/session.h"

namespace os2agent {

inline constexpr uint32_t kFunctionNotSupported = 0xFFFDFFB9;
inline constexpr uint32_t kMalformedRequest = 0xFFFDFFDD;

// The operations the dispatcher calls; tests put a recording fake in their place.
class AgentOperations {
 public:
  virtual ~AgentOperations() = default;
  virtual uint32_t Connect(SessionContext* s, const char* target, const char* user,
                           const char* password) = 0;
  virtual uint32_t Release(SessionContext* s) = 0;
  virtual uint32_t SetRestoreOptions(SessionContext* s, uint16_t check_crc,
                                     uint16_t do_not_check,
                                     const std::vector<SelectionEntry>* list) = 0;
  virtual uint32_t ScanTargetServiceName(SessionContext* s, uint32_t* sequence,
                                         const char* pattern, std::string* name) = 0;
  virtual uint32_t ScanTargetServiceResource(SessionContext* s, uint32_t* sequence,
                                             std::string* name) = 0;
  virtual uint32_t GetTargetTypeString(SessionContext* s, uint8_t number, std::string* text,
                                       uint32_t* required, uint32_t* disallowed) = 0;
  virtual uint32_t GetTargetSelectionTypeStr(SessionContext* s, uint8_t number,
                                             std::string* first, std::string* second) = 0;
  virtual uint32_t ConvertTSAError(SessionContext* s, uint32_t code, std::string* text) = 0;
  virtual uint32_t ScanSupportedNameSpaces(SessionContext* s, uint32_t* sequence,
                                           const char* resource, int32_t* type,
                                           std::string* name) = 0;
  virtual uint32_t BuildResourceList(SessionContext* s) = 0;
  virtual uint32_t CatDataSetName(SessionContext* s, uint32_t type, const char* name,
                                  const char* terminal, uint16_t is_parent,
                                  std::string* out) = 0;
  virtual uint32_t ParseDataSetName(SessionContext* s, uint32_t type, const char* name,
                                    uint16_t* count, std::vector<uint16_t>* names,
                                    std::vector<uint16_t>* separators) = 0;
  virtual uint32_t SeparateDataSetName(SessionContext* s, uint32_t type, const char* name,
                                       std::string* parent, std::string* child) = 0;
  virtual uint32_t GetTargetResourceInfo(SessionContext* s, char* resource,
                                         ResourceInfo* info) = 0;
  virtual uint32_t GetNameSpaceTypeInfo(SessionContext* s, uint32_t type, uint16_t* reverse,
                                        std::string* first, std::string* second) = 0;
  virtual uint32_t GetOpenModeOptionString(SessionContext* s, uint8_t number,
                                           std::string* text) = 0;
  virtual uint32_t GetTargetServiceType(SessionContext* s, const char* name, std::string* type,
                                        std::string* version) = 0;
  virtual uint32_t GetUnsupportedOptions(SessionContext* s, uint32_t* backup,
                                         uint32_t* restore) = 0;
  virtual uint32_t ScanDataSetBegin(SessionContext* s, int32_t name_space,
                                    const std::string& name, const uint8_t* control,
                                    uint32_t control_size,
                                    const std::vector<SelectionEntry>* selection,
                                    bool want_information, uint32_t* sequence,
                                    ScanResult* result) = 0;
  virtual uint32_t ScanNextDataSet(SessionContext* s, uint32_t* sequence, bool want_information,
                                   ScanResult* result) = 0;
  virtual uint32_t ScanDataSetEnd(SessionContext* s, uint32_t* sequence) = 0;
  virtual uint32_t IsDataSetExcluded(SessionContext* s, uint16_t is_parent,
                                     const std::string& name) = 0;
  virtual uint32_t ReturnToParent(SessionContext* s, uint32_t* sequence) = 0;
  virtual uint32_t DeleteDataSet(SessionContext* s, uint32_t sequence) = 0;
  virtual uint32_t OpenDataSetForBackup(SessionContext* s, uint32_t sequence, uint32_t mode,
                                        uint32_t* handle) = 0;
  virtual uint32_t ReadDataSet(SessionContext* s, uint32_t handle, uint32_t count,
                               uint32_t* bytes_read) = 0;
  virtual uint32_t SetArchiveStatus(SessionContext* s, uint32_t handle, uint32_t set) = 0;
  virtual uint32_t CloseDataSet(SessionContext* s, uint32_t* handle) = 0;
  virtual uint32_t RenameDataSet(SessionContext* s, uint32_t sequence, uint32_t name_space,
                                 const char* new_name) = 0;
  // Restore: tests' fakes that do not restore keep these.
  virtual uint32_t OpenDataSetForRestore(SessionContext*, uint32_t, const std::string*, int32_t,
                                         uint32_t, uint32_t* handle) {
    *handle = 0;
    return kFunctionNotSupported;
  }
  virtual uint32_t WriteDataSet(SessionContext*, uint32_t, uint32_t) {
    return kFunctionNotSupported;
  }
  virtual uint32_t NormalizeDataSetName(SessionContext* s, const char* name, uint32_t type,
                                        uint16_t is_parent, uint16_t wildcards,
                                        std::string* out) = 0;
};

// The agent's own operations.
AgentOperations* AgentOperationsTable();

// Carries out one request with `operations` (DispatchFunction's form with a table).
uint32_t DispatchWith(AgentOperations* operations, SessionContext* session, uint16_t function);

// Makes the session layer dispatch through the agent's operations and give back a session's
// connection when it ends.
void InstallDispatcher();

// How long a refused connect is answered after the ones refused before it (0.5, 1, 2, 4 s);
// the fifth in a row ends the session.
inline constexpr uint32_t kMaxFailedConnects = 5;

}  // namespace os2agent

#endif  // OS2AGENT_DISPATCHER_H_
