// CmClient: the connection manager object working as a client. Through it a program in the
// process lists the services of a host, connects a TSA requester to a service of any host and
// disconnects it again, and lists the servers of the network. The connection manager object
// owns one and hands its client operations (Connect, ListServices, ListServers,
// GetVersionBlock, Disconnect) to it.
//
// Service names have the form "host.service": the part before the first point names the host,
// the rest (which may hold spaces and further points) the service. A host is this computer
// (its name in any case; served in-process from the services registry, no network connection)
// or another one, reached over the manager's protocols in order of preference.
//
// Requesters made by Connect belong to the client until Disconnect: the caller must not delete
// them. Each is kept in a table of the client under a 32-bit id, which the requester carries as
// its host (SMTsaServiceRequestor::host); Disconnect and GetVersionBlock act only on hosts and
// requesters found in that table, so an address that the client did not hand out, or one
// already disconnected, is refused, never followed.
//
// What a peer sends is bounded: service names are cut to their buffers, a list of more than
// kMaxListedNames names is refused with 0xFFFE0202, texts given by the caller are copied and
// never written into.
//
// Ownership: the manager's fields that the client reads (computer name, protocols, services
// registry, own version block) stay the manager's and must outlive the client; they are read
// at each call, so they may be filled after the client is made.
// Thread safety: every operation may be called from any thread; one requester is used by one
// thread at a time.
#ifndef CMGR_CLIENT_CM_CLIENT_H_
#define CMGR_CLIENT_CM_CLIENT_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "cmgr/services/sm_tsa_requestor_base.h"
#include "cmgr/services/sm_version.h"
#include "cmgr/util/string_list.h"

class CmHost;
class NetProtocol;
class ServicesRegistry;

class CmClient {
 public:
  // Names of one list that a host's connection manager may send.
  static constexpr uint32_t kMaxListedNames = 10000;
  // Characters of a host name.
  static constexpr uint32_t kMaxHostName = 64;

  // `computer_name`: where the manager keeps its computer name (a pointer to 16 bytes, or
  // null); `protocols`: its table of `protocol_count` protocol pointers in order of
  // preference, ended by the first null; `registry`: where it keeps its services registry;
  // `own_version`: its version block.
  CmClient(char* const* computer_name, NetProtocol* const* protocols, uint32_t protocol_count,
           ServicesRegistry* const* registry, const _SMVersion* own_version);
  // Disconnects every requester still connected.
  ~CmClient();
  CmClient(const CmClient&) = delete;
  CmClient& operator=(const CmClient&) = delete;

  // Connects a requester made by `create` (the form of SMNewTsaServiceRequestor) to the
  // service "host.service" with the given type and version. *requester is cleared first and set
  // only on 0. Codes: 0xFFFE0605 (no point, or nothing after it), the host's resolution
  // (ResolveHost), the service's refusal (the peer's code or the registry's), 0xFFFE060A
  // (another major or minor version at the host), the create function's code (0xFFFEFFFD when it
  // answers no requester and no code).
  uint32_t Connect(const char* host_service, const char* service_type,
                   const char* service_version, SMTsaRequestorCreateFunction create,
                   SMTsaRequestorBase** requester);
  // Sets *head to a new list (a list it held is not freed) of the services of a host matching
  // the patterns: `host_and_pattern` is a host name, or a host name, a point and a name pattern
  // ("*" without one). Each name is host name, point, service name.
  uint32_t ListServices(const char* host_and_pattern, const char* type_pattern,
                        const char* version_pattern, StringList** head);
  // Sets *head to a new list of the network's servers whose names match `pattern`, in reverse
  // order of discovery, once for each place a server stands in the network's tree. 0, or the
  // pattern's code (nothing listed).
  uint32_t ListServers(const char* pattern, StringList** head);
  // *own_block and *host_block: the manager's own version block; *host_block the host's block
  // when `host` is one of this client's live hosts.
  void GetVersionBlock(CmHost* host, _SMVersion** own_block, _SMVersion** host_block);
  // Closes a requester made by Connect (its Close), then closes and deletes its host. The
  // requester's Close code, else the host's; 0xFFFE0804 for a requester this client does not
  // hold (nothing is touched).
  uint32_t Disconnect(SMTsaRequestorBase* requester);

  // The host object for `name`: a local host for this computer's name (case-insensitive),
  // else a remote host over the first protocol that connects (its result is final). The last
  // protocol's code when none connects (0xFFFE0602 without protocols); 0xFFFE0101 for a name
  // longer than 64 characters. The caller deletes the host.
  uint32_t ResolveHost(const char* name, CmHost** host);

  // The host that requester id `id` came through, while it is connected; null otherwise.
  CmHost* FindHost(uint32_t id);

  // What the hosts read of the manager.
  const char* computer_name() const;
  ServicesRegistry* registry() const { return *registry_; }
  const _SMVersion* own_version() const { return own_version_; }

 private:
  // Takes `host` (connected, with its requester) into the table; answers its id.
  uint32_t Keep(CmHost* host);

  char* const* const computer_name_;
  NetProtocol* const* const protocols_;
  const uint32_t protocol_count_;
  ServicesRegistry* const* const registry_;
  const _SMVersion* const own_version_;

  std::mutex mutex_;                   // guards hosts_ and next_id_
  std::map<uint32_t, CmHost*> hosts_;  // connected hosts by requester id; owned
  uint32_t next_id_ = 1;
};

#endif  // CMGR_CLIENT_CM_CLIENT_H_
