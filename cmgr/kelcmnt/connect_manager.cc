/*
 * Runs the server side of the connection manager and owns the threads it needs. Creation prepares
 * the configuration key, the services registry, Winsock and the protocols; Start then gives each
 * protocol a listener thread, and each accepted transport gets a thread of its own that runs a
 * CmConnection. Listeners are kept in a table under listeners_mu_ and live transports in one under
 * connections_lock_, so that Stop can close them from outside and wait until two counters show the
 * threads gone. The threads hold a plain pointer to the manager, so Stop has to finish before the
 * manager is deleted. Client operations are passed on to the CmClient.
 */
#include "cmgr/kelcmnt/connect_manager.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/errors/error_log.h"
#include "cmgr/kelcmnt/cm_connection.h"
#include "cmgr/logon/logon_pipe_server.h"
#include "cmgr/net/ipx_proxy_config.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/net/net_protocol.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/net/spx_protocol.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/transport/listener_transport.h"
#include "cmgr/transport/sm_transport.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "platform/core/clock.h"
#include "platform/core/system_info.h"
#include "platform/core/thread.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/winsock/nspapi.h"
#include "platform/win32/winsock/winsock.h"

namespace {

// Listener and connection threads ask for the stacks the system always gave them; the
// platform raises them to its minimum.
constexpr unsigned kThreadStack = 8192;
constexpr uint32_t kBlockHint = 10;
// How long Stop waits between looks at the threads it waits for.
constexpr DWORD kStopPollMs = 100;
// A listener whose accept keeps failing (no descriptors left, say) waits between tries,
// from the first to the last of these, doubling.
constexpr DWORD kAcceptBackoffFirstMs = 10;
constexpr DWORD kAcceptBackoffLastMs = 1000;
constexpr DWORD kNoMemoryPauseMs = 1000;

// A thread start passes a single pointer, so this carries both values. The starter allocates it
// and the thread frees it; if the thread cannot be started, the starter does.
struct ListenerArgument {
  ListenerTransport* listener;
  ConnectManager* manager;
};

struct ConnectionArgument {
  SMTransport* transport;
  ConnectManager* manager;
};

// The service records' names, for ListLocalServices.
uint32_t AddServiceName(SMNtServiceSummary* summary, void* user) {
  auto* names = static_cast<SegmentedArray*>(user);
  const char* text = summary->GetServiceName();
  // A name without a terminator in its first 64 characters is cut there; the zeroed 65-byte buffer
  // supplies the terminator. "Test File System" is added as 17 bytes, 16 characters and the zero.
  const size_t length = strnlen(text, 64);
  char name[65] = {};
  std::memcpy(name, text, length);
  return names->Add(name, static_cast<uint32_t>(length + 1));
}

// Has the system probe idle peers. Transports that are not stream sockets are left alone, and a
// refused option is ignored because the connection works without it.
void KeepAlive(SMTransport* transport) {
  auto* stream = dynamic_cast<StreamSocketTransport*>(transport);
  if (stream == nullptr || stream->socket() == INVALID_SOCKET) return;
  const int32_t on = 1;
  setsockopt(stream->socket(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

}  // namespace

// The constructor reports failure through its code, so there are three outcomes: no object, an
// object with a code, which is deleted again, and a usable manager. `error` may be null; a failure
// is logged in either case.
ConnectManager* CreateConnectManager(uint32_t* error) {
  uint32_t code = 0;
  ConnectManager* manager = nullptr;
  try {
    manager = new (std::nothrow) ConnectManager(&code);
  } catch (...) {
    manager = nullptr;
    code = kCmErrOutOfMemory;
  }
  if (manager == nullptr) {
    // With nothrow new, failed memory means the constructor never ran, so the code is still 0 and
    // has to be set here.
    if (code == 0) code = kCmErrOutOfMemory;
    LogStartFailure(code);
  } else if (code != 0) {
    // The constructor may have returned after any of its steps, so the destructor has to cope with
    // fields that were not filled.
    delete manager;
    manager = nullptr;
    LogStartFailure(code);
  }
  if (error != nullptr) *error = code;
  return manager;
}

ConnectManager::ConnectManager(uint32_t* error) {
  *error = 0;
  // Step 1: the base cleared its fields; the rest is cleared by the members' initialisers.
  live_connections_.InitPointers(kCmMaxConnections, kBlockHint);
  own_version_.serviceMajor = 1;
  own_version_.serviceMinor = 0;
  own_version_.reserved1 = 0;
  // The lowest byte is the major version and the next one the minor: a low word of 0x0004 gives 4
  // and 0, that is NT 4.0.
  const DWORD version = GetVersion();
  own_version_.osMajor = static_cast<uint8_t>(version & 0xFF);
  own_version_.osMinor = static_cast<uint8_t>((version >> 8) & 0xFF);
  own_version_.reserved2 = 0;
  std::strncpy(own_version_.osName, "Windows NT", sizeof own_version_.osName - 1);
  // Comes before the first early return because the destructor deletes the critical section in
  // every case.
  InitializeCriticalSection(&connections_lock_);
  // The client receives the addresses of the name and registry fields, not their present values,
  // so it can be made before the steps below fill them.
  client_.reset(new (std::nothrow) CmClient(&computer_name_, protocols_, kCmMaxProtocols,
                                            &services_registry_, &own_version_));
  if (client_ == nullptr) {
    *error = kCmErrOutOfMemory;
    return;
  }

  // Step 2: the computer name, cut to 15 characters whatever the host's name.
  computer_name_ = new (std::nothrow) char[MAX_COMPUTERNAME_LENGTH + 1];
  if (computer_name_ == nullptr) {
    *error = kCmErrOutOfMemory;
    return;
  }
  std::memset(computer_name_, 0, MAX_COMPUTERNAME_LENGTH + 1);
  // The larger buffer lets a long host name be read at all; with 16 bytes the call would fail. A
  // name of 20 characters keeps its first 15, and the zeroed target ends it.
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) {
    *error = kCmErrNoLocalHostName;
  } else {
    std::memcpy(computer_name_, name, strnlen(name, MAX_COMPUTERNAME_LENGTH));
  }

  // Step 3: the configuration key.
  HKEY key = 0;
  DWORD disposition = 0;
  char empty_class[] = "";
  // Opens the key or creates it and closes it at once: this step only makes sure that the key
  // exists and grants these rights. It runs even when the computer name failed, and its own
  // failure then replaces that code.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKey, 0, empty_class, REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                          KEY_ENUMERATE_SUB_KEYS,
                      nullptr, &key, &disposition) == ERROR_SUCCESS) {
    RegCloseKey(key);
  } else {
    *error = kCmErrBaseKey;
  }
  if (*error != 0) return;

  // Step 4: the services registry.
  services_registry_ = ServicesRegistry::New(error);
  if (*error != 0) return;

  // Step 5: Winsock and the protocols.
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) {
    *error = kCmErrWinsockStart;
    return;
  }
  // Notes that one WSACleanup is owed; ReleaseWinsock clears the flag so that it is paid once.
  winsock_started_ = 1;
  cmgr::InstallRemotePortmapQuery();
  *error = DiscoverProtocols();
}

// Asks the system for its protocols, makes at most one TCP and one SPX object, and fills
// protocols_ from the front in order of preference. A protocol that cannot be made is left out;
// only having none at all is an error.
uint32_t ConnectManager::DiscoverProtocols() {
  DWORD length = 0;
  // The call without a buffer only reports the length needed.
  EnumProtocolsA(nullptr, nullptr, &length);
  NetProtocol* tcp = nullptr;
  NetProtocol* spx = nullptr;
  if (length > 0) {
    uint8_t* buffer = new (std::nothrow) uint8_t[length];
    if (buffer != nullptr) {
      // A failed call answers a negative count, so the loop below does not run.
      INT count = EnumProtocolsA(nullptr, buffer, &length);
      const auto* entries = reinterpret_cast<const PROTOCOL_INFOA*>(buffer);
      for (INT i = 0; i < count; ++i) {
        const INT protocol = entries[i].iProtocol;
        uint32_t code = 0;
        if (protocol == IPPROTO_TCP && tcp == nullptr) {
          // The port map and the IPX proxy are made only when their protocol is present; otherwise
          // GetPortmap and GetIpxProxy answer a code.
          if (portmap_ == nullptr) portmap_ = PortmapService::New(&code);
          tcp = TcpProtocol::New(&code);
        } else if ((protocol == 1256 || protocol == 1257) && spx == nullptr) {
          if (ipx_proxy_ == nullptr) ipx_proxy_ = IpxProxy::New(&code);
          // SPX is built on the proxy, so without a proxy it is not tried.
          if (ipx_proxy_ != nullptr) spx = SpxProtocol::New(ipx_proxy_, &code);
        }
      }
      delete[] buffer;
    }
  }

  // The preferred protocol comes first, then TCP, then SPX.
  char preferred[20] = {};
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKey, 0, KEY_QUERY_VALUE, &key) ==
      ERROR_SUCCESS) {
    // One byte less than the zeroed buffer, so the value read is always terminated.
    DWORD type = 0, size = sizeof preferred - 1;
    if (RegQueryValueExA(key, kPreferredProtocolValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(preferred), &size) != ERROR_SUCCESS)
      preferred[0] = '\0';
    RegCloseKey(key);
  }
  uint32_t n = 0;
  // A protocol placed first is set to null so that it is not added again below. With both present,
  // "SPX" gives SPX, TCP; a missing or other value gives TCP, SPX.
  if (strcasecmp(preferred, "TCP") == 0 && tcp != nullptr) {
    protocols_[n++] = tcp;
    tcp = nullptr;
  } else if (strcasecmp(preferred, "SPX") == 0 && spx != nullptr) {
    protocols_[n++] = spx;
    spx = nullptr;
  }
  if (tcp != nullptr) protocols_[n++] = tcp;
  if (spx != nullptr) protocols_[n++] = spx;
  return n == 0 ? kCmErrNoProtocols : 0;
}

ConnectManager::~ConnectManager() {
  // The client goes first because it points at fields of this object. Threads are not waited for
  // here; that is Stop's part.
  client_.reset();
  DeleteCriticalSection(&connections_lock_);
  delete ipx_proxy_;
  ipx_proxy_ = nullptr;
  delete portmap_;
  portmap_ = nullptr;
  ReleaseWinsock();
  live_connections_.RemoveAll();
}

void ConnectManager::ReleaseWinsock() {
  if (winsock_started_ == 1) {
    winsock_started_ = 0;
    WSACleanup();
  }
}

// Null marks the end of the filled entries, so callers can count up until they get it.
const char* ConnectManager::ProtocolName(uint32_t index) const {
  if (index >= kCmMaxProtocols || protocols_[index] == nullptr) return nullptr;
  return protocols_[index]->GetName();
}

// A second call while running repeats the first call's result, even a failure: the state becomes
// running before the listeners are tried and stays so. A new attempt needs Stop first.
// lifecycle_mu_ keeps Start and Stop from overlapping.
uint32_t ConnectManager::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (state_ == State::kRunning) return last_start_result_;
  // Stop releases Winsock, so a restart has to start it again; after creation it is already
  // started.
  if (winsock_started_ == 0) {
    WSADATA data;
    if (WSAStartup(0x0101, &data) == 0) winsock_started_ = 1;
  }
  state_ = State::kRunning;
  // No responder is alive before the listeners run: counts a killed manager left raised go.
  if (services_registry_ != nullptr) ResetUseCounts(services_registry_);

  for (uint32_t i = 0; i < kCmMaxProtocols && protocols_[i] != nullptr; ++i)
    StartListener(protocols_[i]);
  if (ipx_proxy_ != nullptr) ipx_proxy_->StartDaemon();
  if (portmap_ != nullptr) portmap_->Reset();

  // StartListener raises the count itself, before the thread runs, so the number is already right
  // here. The logon pipe is started only when at least one listener is up.
  uint32_t result = listener_count_ == 0 ? kCmErrNoListener : LogonPipeServer::Start();
  if (result == 0) {
    LogStartSuccess();
  } else {
    LogStartFailure(result);
  }
  last_start_result_ = result;
  return result;
}

// Failures are not reported: the protocol simply has no listener, and Start judges by the count.
void ConnectManager::StartListener(NetProtocol* protocol) {
  auto* argument = new (std::nothrow) ListenerArgument{nullptr, this};
  if (argument == nullptr) return;
  ListenerTransport* listener = nullptr;
  if (protocol->Listen(&listener) != 0 || listener == nullptr) {
    delete argument;
    return;
  }
  argument->listener = listener;
  // One past the last index means that no free slot was found.
  uint32_t slot = kCmMaxProtocols;
  {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    for (uint32_t i = 0; i < kCmMaxProtocols; ++i) {
      if (listeners_[i] == nullptr) {
        listeners_[i] = listener;
        slot = i;
        break;
      }
    }
  }
  if (slot == kCmMaxProtocols) {
    delete listener;
    delete argument;
    return;
  }
  // Raised before the thread exists, because the thread lowers it at its end. Raised later, it
  // could drop below zero or show Stop a 0 while a listener runs.
  InterlockedIncrement(&listener_count_);
  // If no thread starts, nobody else will free the listener or its argument, so slot, count and
  // both objects are taken back here.
  if (_beginthread(ListenerThread, kThreadStack, argument) == static_cast<uintptr_t>(-1)) {
    {
      std::lock_guard<std::mutex> lock(listeners_mu_);
      listeners_[slot] = nullptr;
    }
    InterlockedDecrement(&listener_count_);
    delete listener;
    delete argument;
  }
}

void ConnectManager::ListenerThread(void* raw) {
  auto* argument = static_cast<ListenerArgument*>(raw);
  ListenerTransport* listener = argument->listener;
  ConnectManager* manager = argument->manager;
  delete argument;
  manager->RunListener(listener);
  // The listener's last act: Stop counts on nothing of it after this.
  InterlockedDecrement(&manager->listener_count_);
}

void ConnectManager::RunListener(ListenerTransport* listener) {
  DWORD backoff = 0;
  for (;;) {
    SMTransport* transport = nullptr;
    const uint32_t code = listener->Accept(&transport);
    // Only a closed listener ends the loop; any other failure is tried again after a pause.
    if (code == kCmErrTransportShutDown) break;
    if (code != 0 || transport == nullptr) {
      // Successive failures wait 10, 20, 40, 80, 160, 320, 640 and then 1000 ms each time. One
      // accepted connection sets the wait back to the start.
      backoff = backoff == 0 ? kAcceptBackoffFirstMs
                             : (backoff * 2 > kAcceptBackoffLastMs ? kAcceptBackoffLastMs
                                                                    : backoff * 2);
      Sleep(backoff);
      continue;
    }
    backoff = 0;
    KeepAlive(transport);
    Dispatch(transport);
  }
  // Stop closes a listener under the lock: once we hold it, its Close has returned.
  {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    // Finds nothing when StopListeners has already cleared the slot, which is fine: the listener
    // is deleted by its own thread in both cases.
    for (ListenerTransport*& slot : listeners_)
      if (slot == listener) slot = nullptr;
  }
  delete listener;
}

// Takes over the transport: either a connection thread now owns it or it is deleted before
// returning.
void ConnectManager::Dispatch(SMTransport* transport) {
  auto* argument = new (std::nothrow) ConnectionArgument{transport, this};
  if (argument == nullptr) {
    // No memory for the thread's argument: this connection is refused and the listener
    // pauses before it accepts again.
    delete transport;
    Sleep(kNoMemoryPauseMs);
    return;
  }
  // The transport enters the table before its thread runs, so that CloseConnections can reach it
  // from the start.
  if (AddConnection(transport) == 0) {
    // Counted before the start for the same reason as the listeners: the thread lowers the count
    // as its last act.
    connection_threads_.fetch_add(1);
    if (_beginthread(ConnectionThread, kThreadStack, argument) != static_cast<uintptr_t>(-1))
      return;
    connection_threads_.fetch_sub(1);
  }
  // The table is full (or no thread could be made): this connection is closed at once and
  // the others go on.
  RemoveConnection(transport);
  // No thread took these over, so they are freed here. When the table was full, the removal just
  // above finds no entry and changes nothing.
  delete argument;
  delete transport;
}

void ConnectManager::ConnectionThread(void* raw) {
  auto* argument = static_cast<ConnectionArgument*>(raw);
  SMTransport* transport = argument->transport;
  ConnectManager* manager = argument->manager;
  delete argument;
  manager->RunConnection(transport);
  // The thread's last act: after it the manager may be deleted.
  manager->connection_threads_.fetch_sub(1);
}

void ConnectManager::RunConnection(SMTransport* transport) {
  uint32_t error = 0;
  CmConnection* connection = CmConnection::New(transport, this, &error);
  if (connection != nullptr) {
    connection->Serve();
    // The connection refers to the transport and so goes first. The transport then leaves the
    // table before it is deleted, or CloseConnections could call Close on freed memory.
    delete connection;
  }
  RemoveConnection(transport);
  delete transport;
}

uint32_t ConnectManager::AddConnection(SMTransport* transport) {
  EnterCriticalSection(&connections_lock_);
  const uint32_t code = live_connections_.Add(transport);
  LeaveCriticalSection(&connections_lock_);
  return code;
}

uint32_t ConnectManager::RemoveConnection(SMTransport* transport) {
  EnterCriticalSection(&connections_lock_);
  uint32_t index = 0;
  // Search and removal share one hold of the lock, since another thread's removal in between could
  // shift the index.
  uint32_t code = live_connections_.Find(transport, &index, nullptr);
  if (code == 0) code = live_connections_.RemoveAt(index, nullptr);
  LeaveCriticalSection(&connections_lock_);
  return code;
}

uint32_t ConnectManager::ConnectionCount() {
  EnterCriticalSection(&connections_lock_);
  const uint32_t count = live_connections_.GetCount();
  LeaveCriticalSection(&connections_lock_);
  return count;
}

// Each thread lowers its counter as its last use of the manager, so after Stop a false answer
// means that no thread refers to it any more.
bool ConnectManager::HasRunningThreads() const {
  return listener_count_ != 0 || connection_threads_.load() != 0;
}

// Works from the outside in: listeners first, so that no new connection appears, then the helpers,
// then the live connections. It returns only when the threads have ended. A manager that is not
// running skips this and only releases Winsock.
uint32_t ConnectManager::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (state_ == State::kStopped) return 0;
  const bool was_running = state_ == State::kRunning;
  state_ = State::kStopped;
  if (was_running) {
    StopListeners();
    while (listener_count_ != 0) Sleep(kStopPollMs);
    if (ipx_proxy_ != nullptr) ipx_proxy_->Stop();
    if (portmap_ != nullptr) portmap_->DeleteKey();
    LogonPipeServer::Stop();
    // Closing makes pending reads fail, which ends each Serve. The wait below checks the thread
    // count as well as the table, because a thread leaves the table before it has finished with
    // the manager.
    CloseConnections();
    while (ConnectionCount() != 0 || connection_threads_.load() != 0) Sleep(kStopPollMs);
  }
  ReleaseWinsock();
  return 0;
}

void ConnectManager::StopListeners() {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  for (ListenerTransport*& slot : listeners_) {
    if (slot == nullptr) continue;
    slot->Close();
    // Only the slot is cleared; the listener's own thread deletes it, and needs this lock before
    // it can.
    slot = nullptr;
  }
}

// Closes the transports but leaves them in the table, where their threads remove them. Holding the
// lock throughout keeps each one alive, because a thread must remove its transport under this lock
// before deleting it.
void ConnectManager::CloseConnections() {
  EnterCriticalSection(&connections_lock_);
  const uint32_t count = live_connections_.GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    void* transport = nullptr;
    if (live_connections_.GetAt(i, &transport) == 0 && transport != nullptr)
      static_cast<SMTransport*>(transport)->Close();
  }
  LeaveCriticalSection(&connections_lock_);
}

uint32_t ConnectManager::GetIpxProxyConfig(char* server, uint32_t size, int16_t* sap_active) {
  return cmgr::ReadIpxProxyConfig(server, size, sap_active);
}

uint32_t ConnectManager::SetIpxProxyConfig(const char* server, int16_t sap_active) {
  return cmgr::WriteIpxProxyConfig(server, sap_active);
}

uint32_t ConnectManager::GetIpxProxy(IpxProxy** proxy) {
  // Without a proxy the caller's pointer is set to null, whereas GetPortmap leaves it untouched on
  // failure.
  if (proxy != nullptr) *proxy = ipx_proxy_;
  return ipx_proxy_ != nullptr ? 0 : kCmErrNoIpxProxy;
}

uint32_t ConnectManager::GetPortmap(PortmapService** portmap) {
  if (portmap_ == nullptr) return kCmErrNoPortmap;
  if (portmap != nullptr) *portmap = portmap_;
  return 0;
}

// The client side's operations belong to the manager's client.

uint32_t ConnectManager::Connect(char* host_service, const char* service_type,
                                 const char* service_version, SMTsaRequestorCreateFunction create,
                                 SMTsaRequestorBase** requester) {
  return client_->Connect(host_service, service_type, service_version, create, requester);
}

uint32_t ConnectManager::ListServices(char* host_and_pattern, const char* type_pattern,
                                      const char* version_pattern, StringList** head) {
  return client_->ListServices(host_and_pattern, type_pattern, version_pattern, head);
}

uint32_t ConnectManager::ListServers(const char* pattern, StringList** head) {
  return client_->ListServers(pattern, head);
}

void ConnectManager::GetVersionBlock(CmHost* host, _SMVersion** own_block,
                                     _SMVersion** host_block) {
  client_->GetVersionBlock(host, own_block, host_block);
}

uint32_t ConnectManager::Disconnect(SMTsaRequestorBase* requester) {
  return client_->Disconnect(requester);
}

// Answers for this machine's own registry, on behalf of CmConnection's list request. `names` is
// set only on success, and the caller then owns the list.
uint32_t ConnectManager::ListLocalServices(const char* name_pattern, const char* type_pattern,
                                           const char* version_pattern,
                                           SegmentedArray** names) {
  *names = nullptr;
  ServiceKey key;
  key.Assign(name_pattern, type_pattern, version_pattern);
  uint32_t code = 0;
  // 65 bytes hold a name of 64 characters and its terminator, the size AddServiceName and
  // CmConnection's WriteNames work with.
  SegmentedArray* list = SegmentedArray::NewValueArray(kSaUnlimited, kBlockHint, 65, &code);
  if (list == nullptr) return code;
  code = services_registry_->Walk(AddServiceName, &key, list);
  if (code != 0) {
    // A walk that fails midway may have added names already; the partial list is dropped, not
    // returned.
    delete list;
    return code;
  }
  *names = list;
  return 0;
}
