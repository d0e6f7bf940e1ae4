// ConnectManager: the one connection manager object of a process.
//
// It owns everything the connection manager has: the computer name, the protocols found on the
// machine (TCP/IP, SPX II) in order of preference, the services registry, the port map (with
// TCP/IP) and the IPX proxy (with SPX), the listening transports with their threads, and the
// table of live connections, one thread each. Construction prepares all of this and accepts
// nothing; Start makes the manager reachable and Stop takes it down again.
//
// Threads: the controlling thread (Start, Stop); one listener thread per listening protocol;
// one connection thread per accepted connection, which runs the connection manager protocol
// (CmConnection) and, after a connect to a service, that service's responder; the IPX proxy's
// and the logon pipe server's threads.
//
// Ownership of a connection's transport: the listener thread owns it from accept until the
// connection thread starts; from then on it belongs to the connection thread alone, which
// deletes it after removing it from the table. Stop only closes it, under the connections
// lock, so a transport is never deleted while Stop closes it.
//
// At most 100 connections are served at once; one more is accepted and closed at once, the
// others going on. Accepted sockets keep their connections alive (SO_KEEPALIVE), so a dead peer
// frees its place.
//
// The client side (connecting requesters to services of hosts, listing services and servers)
// is the manager's CmClient, over the manager's computer name, protocols, services registry and
// version block; the five client operations hand their calls to it.
#ifndef CMGR_KELCMNT_CONNECT_MANAGER_H_
#define CMGR_KELCMNT_CONNECT_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cmgr/client/cm_client.h"
#include "cmgr/kelcmnt/connect_manager_base.h"
#include "cmgr/util/segmented_array.h"
#include "platform/core/sync.h"
#include "platform/core/win_types.h"

class ListenerTransport;
class SMTransport;

// The configuration key of the connection manager, under HKLM.
inline constexpr char kCmConfigKey[] = "Software\\Kelmarsden\\Connection Manager\\1.0";
inline constexpr char kPreferredProtocolValue[] = "PreferredProtocol";
inline constexpr uint32_t kCmMaxConnections = 100;

class ConnectManager : public ConnectManagerBase {
 public:
  ~ConnectManager() override;

  // In slot order.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t Connect(char* host_service, const char* service_type, const char* service_version,
                   SMTsaRequestorCreateFunction create, SMTsaRequestorBase** requester) override;
  uint32_t GetIpxProxyConfig(char* server, uint32_t size, int16_t* sap_active) override;
  uint32_t GetIpxProxy(IpxProxy** proxy) override;
  uint32_t ListServices(char* host_and_pattern, const char* type_pattern,
                        const char* version_pattern, StringList** head) override;
  uint32_t ListServers(const char* pattern, StringList** head) override;
  void GetVersionBlock(CmHost* host, _SMVersion** own_block, _SMVersion** host_block) override;
  uint32_t GetPortmap(PortmapService** portmap) override;
  uint32_t Disconnect(SMTsaRequestorBase* requester) override;
  uint32_t SetIpxProxyConfig(const char* server, int16_t sap_active) override;

  // The client side, for callers that need more of it than the five operations give (the host
  // a requester came through, say). Owned by the manager.
  CmClient* client() const { return client_.get(); }

  // The names of the service records whose name, type and version match the wildcard
  // patterns (empty: any), in a new value array of 65-byte names that the caller deletes.
  // The services registry's code on failure (*names is then null).
  uint32_t ListLocalServices(const char* name_pattern, const char* type_pattern,
                             const char* version_pattern, SegmentedArray** names);

  // The live-connection table. Add: 0, or 0xFFFA0302 when 100 transports are there already.
  // Remove: 0, or 0xFFFA0304 when the transport is not there.
  uint32_t AddConnection(SMTransport* transport);
  uint32_t RemoveConnection(SMTransport* transport);

  // Whether a thread of the manager (listener or connection) still runs: the object must
  // then not be deleted.
  bool HasRunningThreads() const;
  uint32_t ConnectionCount();
  uint32_t ListenerCount() const { return static_cast<uint32_t>(listener_count_); }
  // The protocols in order of preference, for tests: "TCP", "SPX", null-terminated.
  const char* ProtocolName(uint32_t index) const;

  friend ConnectManager* CreateConnectManager(uint32_t* error);

 private:
  enum class State { kCreated, kRunning, kStopped };

  explicit ConnectManager(uint32_t* error);
  uint32_t DiscoverProtocols();
  void StartListener(NetProtocol* protocol);
  void StopListeners();
  void CloseConnections();
  void ReleaseWinsock();

  static void ListenerThread(void* argument);
  static void ConnectionThread(void* argument);
  void RunListener(ListenerTransport* listener);
  void RunConnection(SMTransport* transport);
  // Hands an accepted transport to a connection thread, or closes it.
  void Dispatch(SMTransport* transport);

  SegmentedArray live_connections_;
  CRITICAL_SECTION connections_lock_;
  ListenerTransport* listeners_[kCmMaxProtocols] = {};
  std::mutex listeners_mu_;  // guards listeners_ against a listener thread's own cleanup
  volatile LONG listener_count_ = 0;
  PortmapService* portmap_ = nullptr;
  IpxProxy* ipx_proxy_ = nullptr;
  int16_t winsock_started_ = 0;
  // Made first and deleted first, so that requesters still connected are disconnected while
  // the registry, the protocols and Winsock are there.
  std::unique_ptr<CmClient> client_;

  // Start and Stop never overlap; Stop waits for a Start in progress.
  std::mutex lifecycle_mu_;
  State state_ = State::kCreated;
  uint32_t last_start_result_ = 0;
  // Connection threads from before their start until their very last act.
  std::atomic<int32_t> connection_threads_{0};
};

// Allocates and constructs the connection manager. On a construction error the half-made
// object is deleted, the error is appended to the error log, and null is returned with the
// code; 0xFFFEFFFD when memory runs out.
ConnectManager* CreateConnectManager(uint32_t* error);

#endif  // CMGR_KELCMNT_CONNECT_MANAGER_H_
