// ConnectManagerBase: the connection manager object as its users see it.
//
// kelcmnt holds one connection manager per process, made when the library is loaded; every
// user reaches it through SMTargetGlobal (kelcmsrv to start and stop it, kelprep to register
// service records and set the IPX proxy configuration, programs that connect to services of
// other hosts). This is the one header all of them compile against: the order of the virtual
// operations below is the object's slot order and must never change.
//
// Every operation that answers a value answers a 32-bit completion code, 0 for success
// (cmgr/errors/cm_errors.h). No exception leaves an operation.
//
// Thread safety: every operation may be called from any thread. Start and Stop are serialised:
// Stop waits for a Start in progress, and a second Stop does nothing.
#ifndef CMGR_KELCMNT_CONNECT_MANAGER_BASE_H_
#define CMGR_KELCMNT_CONNECT_MANAGER_BASE_H_

#include <cstdint>

#include "cmgr/services/sm_tsa_requestor_base.h"
#include "cmgr/services/sm_version.h"
#include "cmgr/util/string_list.h"

class CmHost;
class IpxProxy;
class NetProtocol;
class PortmapService;
class ServicesRegistry;

inline constexpr uint32_t kCmMaxProtocols = 10;

// Its type information is exported with SMTargetGlobal: programs that use the object check its
// type across the library boundary.
class __attribute__((visibility("default"))) ConnectManagerBase {
 public:
  ConnectManagerBase(const ConnectManagerBase&) = delete;
  ConnectManagerBase& operator=(const ConnectManagerBase&) = delete;

  // Slot 0. Deletes the protocol objects, the computer name and the services registry.
  virtual ~ConnectManagerBase();

  // Slot 1. Makes the manager reachable: a listener per protocol, the IPX proxy, a fresh port
  // map and the logon pipe server. 0 when at least one protocol listens and the logon pipe
  // server runs; 0xFFFE0603 when no protocol could listen; else the logon pipe server's code.
  // Steps that succeeded are not undone on failure: the caller calls Stop.
  virtual uint32_t Start() = 0;
  // Slot 2. Takes everything down again and returns once every thread of the manager has
  // ended. Always 0.
  virtual uint32_t Stop() = 0;
  // Slot 3. Connects a TSA requester to the service "host.service" (writable, as callers have
  // always passed it; the connection manager's client side copies it and never writes into it).
  virtual uint32_t Connect(char* host_service, const char* service_type,
                           const char* service_version, SMTsaRequestorCreateFunction create,
                           SMTsaRequestorBase** requester);
  // Slot 4. The code's text (empty when it has none), cut to `size` - 1 characters and
  // terminated. Always 0.
  virtual uint32_t GetErrorText(uint32_t code, char* text, uint32_t size);
  // Slot 5. The IPX proxy configuration: the proxy server name into `server` (when not null;
  // `size` bytes, always terminated, empty when there is none) and the SAP-active flag (1 when
  // not configured). 0 when either value was read, else 0xFFFE0638.
  virtual uint32_t GetIpxProxyConfig(char* server, uint32_t size, int16_t* sap_active) = 0;
  // Slot 6. 0 with the IPX proxy, or 0xFFFE0607 (and null) when the machine has no IPX/SPX.
  virtual uint32_t GetIpxProxy(IpxProxy** proxy) = 0;
  // Slot 7. Names of a host's services matching the patterns ("host" or "host.pattern").
  virtual uint32_t ListServices(char* host_and_pattern, const char* type_pattern,
                                const char* version_pattern, StringList** head);
  // Slot 8. Names of the network's servers matching the pattern.
  virtual uint32_t ListServers(const char* pattern, StringList** head) = 0;
  // Slot 9. *own_block: the manager's own version block; *host_block: the host's block, or
  // the own block when no host is given.
  virtual void GetVersionBlock(CmHost* host, _SMVersion** own_block, _SMVersion** host_block);
  // Slot 10. 0 with the port map, or 0xFFFE0606 (the output unchanged) without TCP/IP.
  virtual uint32_t GetPortmap(PortmapService** portmap) = 0;
  // Slot 11. Closes a requester made by Connect and its host.
  virtual uint32_t Disconnect(SMTsaRequestorBase* requester);
  // Slot 12. Writes the IPX proxy configuration: the server name when given, the flag always.
  // 0 when every write succeeded, else 0xFFFE0638.
  virtual uint32_t SetIpxProxyConfig(const char* server, int16_t sap_active) = 0;

  // The services registry; compiled into its callers (kelprep adds its records through it).
  ServicesRegistry* GetServicesRegistry() const { return services_registry_; }
  // This computer's name: at most 15 characters, terminated.
  const char* GetComputerName() const { return computer_name_ != nullptr ? computer_name_ : ""; }
  _SMVersion* GetOwnVersion() { return &own_version_; }

 protected:
  // Clears every field.
  ConnectManagerBase();

  char* computer_name_ = nullptr;  // 16 bytes, owned
  // In order of preference, filled from the front; the first null ends the list. Owned.
  NetProtocol* protocols_[kCmMaxProtocols] = {};
  ServicesRegistry* services_registry_ = nullptr;  // owned
  _SMVersion own_version_;
};

// The process's connection manager, or null when it could not be made. Exported by name.
extern "C++" __attribute__((visibility("default"))) ConnectManagerBase* SMTargetGlobal();

#endif  // CMGR_KELCMNT_CONNECT_MANAGER_BASE_H_
