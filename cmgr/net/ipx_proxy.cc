/*
 * Runs both ends of IPX proxy registration and answers where a registered host can be reached. On
 * the proxy machine a daemon thread turns registration datagrams into registry values named after
 * the hosts, and lookups read them back, so the table lives in the registry and not in the object.
 * On a registering machine another thread finds the proxy server by SAP and sends it the local
 * name and SPX II socket at intervals. Both threads create a transport, publish it under the lock,
 * loop until it closes or the stop event is set, then unpublish it before deleting it.
 */
#include "cmgr/net/ipx_proxy.h"

#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/cm_sap.h"
#include "cmgr/net/ipx_proxy_config.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/transport/datagram_socket.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "cmgr/util/segmented_array.h"
#include "cmgr/util/wildcard_pattern.h"
#include "platform/core/clock.h"
#include "platform/core/handle_table.h"
#include "platform/core/sync.h"
#include "platform/core/system_info.h"
#include "platform/core/thread.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"

namespace {

// After a receive failed, a second failure in a row waits this long before the next receive,
// so that a socket that keeps failing does not spin the daemon.
constexpr std::chrono::milliseconds kReceiveBackoff(10);
// Value names are at most 16,383 characters; the pruning walk reads every name whole.
constexpr DWORD kAnyValueNameBuffer = 16384;
// The registration carries the computer name read into this many bytes.
constexpr DWORD kRegistrationNameBuffer = 250;
constexpr uint32_t kStopWaitMs = 5000;
// A full table of registered hosts is searched for expired ones at most this often (seconds).
constexpr uint32_t kFullPruneInterval = 60;
// An IPX socket address: family, network, node, socket.
constexpr uint32_t kIpxAddressLength = 14;

// Registration times are kept in 32 bits, so each comparison must use this same truncated clock.
uint32_t Now32() { return static_cast<uint32_t>(kel::WallNow()); }

// Returns 0 when the key is missing or cannot be opened. It never creates the key; PruneHosts does
// that when the daemon starts.
HKEY OpenHosts(REGSAM access) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath, 0, access, &key) !=
      ERROR_SUCCESS)
    return 0;
  return key;
}

DWORD ValueCount(HKEY key) {
  DWORD values = 0;
  // A failed query answers the largest count, so StoreRegistration treats an unreadable table as
  // full and adds no new host.
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return 0xFFFFFFFFu;
  return values;
}

// A 16-byte IPX address area: all-zero network and node, the given socket number.
void AnyIpxAddress(uint16_t socket_number, uint8_t area[16]) {
  std::memset(area, 0, 16);
  SOCKADDR_IPX address;
  std::memset(&address, 0, sizeof address);
  address.sa_family = static_cast<int16_t>(AF_IPX);
  // The socket goes in high byte first: 0x8806 is laid out as 88 06. Socket 0 leaves the choice of
  // a free socket to the system.
  address.sa_socket = htons(socket_number);
  std::memcpy(area, &address, sizeof address);
}

}  // namespace

IpxProxy* IpxProxy::New(uint32_t* code) {
  *code = kCmSuccess;
  IpxProxy* proxy = new (std::nothrow) IpxProxy;
  if (proxy == nullptr) {
    *code = kCmErrOutOfMemory;
    return nullptr;
  }
  // Manual reset, so one SetEvent stays visible to both threads and to Publish until Stop resets
  // it.
  proxy->stop_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (proxy->stop_event_ == 0) {
    delete proxy;
    *code = kCmErrOutOfMemory;
    return nullptr;
  }
  return proxy;
}

IpxProxy::~IpxProxy() {
  // Stop may give up after its time limit and leave `thread_count_` above zero; the unlimited wait
  // below then keeps the object alive until its threads have ended.
  Stop();
  if (thread_count_ > 0) {
    // Threads that outlived Stop's wait still use the object.
    CloseTransportsAndSignal();
    WaitForMultipleObjects(thread_count_, threads_, TRUE, INFINITE);
    for (uint32_t i = 0; i < thread_count_; ++i) CloseHandle(threads_[i]);
  }
  if (stop_event_ != 0) CloseHandle(stop_event_);
}

// Connects to the server named by SetServerName, not to the one in the registry setting that
// registration uses. With no name set, the SAP lookup fails and the answer is
// kCmErrProxyServerAddress. On success the caller owns the transport.
uint32_t IpxProxy::Connect(SMTransport** transport) {
  *transport = nullptr;
  char server[sizeof server_name_];
  std::memcpy(server, server_name_, sizeof server);
  server[sizeof server - 1] = '\0';
  uint32_t error = 0;
  StreamSocketTransport* stream =
      StreamSocketTransport::New(AF_IPX, SOCK_STREAM, NSPROTO_SPXII, &error);
  if (stream == nullptr) return error;
  uint8_t address[16];
  if (!cmgr::FindSapAddress(server, NSPROTO_IPX, address)) {
    delete stream;
    return kCmErrProxyServerAddress;
  }
  error = stream->Connect(kIpxAddressLength, address);
  if (error != 0) {
    delete stream;
    return error;
  }
  *transport = stream;
  return kCmSuccess;
}

uint32_t IpxProxy::LookupLocal(const char* host, uint8_t address[12]) {
  if (host == nullptr || host[0] == '\0') return kCmErrProxyHostNotRegistered;
  // Write access is needed as well as read access, because an expired record is deleted on the
  // way.
  HKEY key = OpenHosts(KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (key == 0) return kCmErrProxyHostNotRegistered;
  uint8_t data[cmgr::kProxyHostRecordSize];
  DWORD type = REG_NONE;
  DWORD size = sizeof data;
  cmgr::IpxHostRecord record;
  // A value larger than `data` makes the query fail, so an oversized record counts as not
  // registered, just like one of the wrong type or form.
  if (RegQueryValueExA(key, host, nullptr, &type, data, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || !cmgr::DecodeHostRecord(data, size, &record)) {
    RegCloseKey(key);
    return kCmErrProxyHostNotRegistered;
  }
  if (!cmgr::IsRegistrationCurrent(record.registered, Now32())) {
    RegDeleteValueA(key, host);
    RegCloseKey(key);
    return kCmErrProxyHostNotRegistered;
  }
  RegCloseKey(key);
  std::memcpy(address, record.address, cmgr::kProxyAddressSize);
  return kCmSuccess;
}

uint32_t IpxProxy::ListLocal(const WildcardPattern& pattern, SegmentedArray** names) {
  *names = nullptr;
  uint32_t code = 0;
  SegmentedArray* array = SegmentedArray::NewValueArray(
      kSaUnlimited, 20, static_cast<int32_t>(cmgr::kProxyHostNameBuffer), &code);
  if (array == nullptr) return code;
  HKEY key = OpenHosts(KEY_QUERY_VALUE);
  if (key == 0) {
    *names = array;
    return kCmSuccess;
  }
  const uint32_t now = Now32();
  for (DWORD index = 0;; ++index) {
    // Both sizes are set anew for every value.
    char name[cmgr::kProxyHostNameBuffer];
    DWORD name_size = sizeof name;
    uint8_t data[cmgr::kProxyHostRecordSize];
    DWORD data_size = sizeof data;
    DWORD type = REG_NONE;
    const LSTATUS status =
        RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A name or record too big for the buffers is not a host this table lists.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    cmgr::IpxHostRecord record;
    if (type != REG_BINARY || !cmgr::DecodeHostRecord(data, data_size, &record)) continue;
    if (!cmgr::IsRegistrationCurrent(record.registered, now)) continue;
    if (pattern.Match(std::string_view(name, name_size)) == 0) continue;
    // `name_size` leaves out the terminator, so one is added to store it too: "HOSTC" is added as
    // 6 bytes.
    code = array->Add(name, name_size + 1);
    if (code != 0) {
      RegCloseKey(key);
      delete array;
      return code;
    }
  }
  RegCloseKey(key);
  *names = array;
  return kCmSuccess;
}

uint32_t IpxProxy::Lookup(const char* host, uint8_t address[12]) {
  // An empty server name means this machine's own table is the one to ask. Otherwise each lookup
  // opens a connection of its own and closes it after one query.
  if (server_name_[0] == '\0') return LookupLocal(host, address);
  SMTransport* transport = nullptr;
  uint32_t code = Connect(&transport);
  if (code != 0) return code;
  code = cmgr::QueryProxyAddress(transport, host, address);
  delete transport;
  return code;
}

uint32_t IpxProxy::StartDaemon() {
  if (daemon_thread_ != 0) return kCmSuccess;
  if (cmgr::ReadIpxSapActive() != 1) return kCmErrProxyStart;
  if (!StartThread(&IpxProxy::DaemonThread, &daemon_thread_)) return kCmErrProxyStart;
  return kCmSuccess;
}

uint32_t IpxProxy::StartRegistration(uint16_t spx_socket) {
  // Stored before the check for a running thread, so a second call with a new socket changes what
  // the next registration sends. The field is atomic because the registration thread reads it.
  spx_socket_ = spx_socket;
  if (registration_thread_ != 0) return kCmSuccess;
  char server[cmgr::kIpxProxyServerBuffer];
  cmgr::ReadIpxProxyServer(server);
  if (cmgr::ReadIpxSapActive() != 0 || server[0] == '\0') return kCmErrProxyStart;
  if (!StartThread(&IpxProxy::RegistrationThread, &registration_thread_)) return kCmErrProxyStart;
  return kCmSuccess;
}

void IpxProxy::Stop() {
  // Also keeps a count of zero away from WaitForMultipleObjects, which fails without handles.
  if (thread_count_ == 0) return;
  CloseTransportsAndSignal();
  const DWORD result = WaitForMultipleObjects(thread_count_, threads_, TRUE, kStopWaitMs);
  // Only when all threads have ended are the handles closed and the event reset for another start.
  // After a timeout everything stays as it is, so a late thread still sees the stop event and the
  // destructor can wait for it.
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + thread_count_) {
    for (uint32_t i = 0; i < thread_count_; ++i) {
      CloseHandle(threads_[i]);
      threads_[i] = 0;
    }
    thread_count_ = 0;
    daemon_thread_ = 0;
    registration_thread_ = 0;
    ResetEvent(stop_event_);
  }
}

uint32_t IpxProxy::GetServerAddress(uint8_t address[14]) {
  char server[cmgr::kIpxProxyServerBuffer];
  if (!cmgr::ReadIpxProxyServer(server) || server[0] == '\0') return kCmErrProxyNoServer;
  uint8_t found[16];
  if (!cmgr::FindSapAddress(server, NSPROTO_IPX, found)) return kCmErrProxyServerAddress;
  // SAP gives the socket of the server's advertised listener. Family, network and node are kept,
  // and only bytes 12 and 13 are replaced, with 88 and 06.
  std::memcpy(address, found, 14);
  // The daemon's socket, high byte first.
  address[12] = static_cast<uint8_t>(cmgr::kIpxProxySocket >> 8);
  address[13] = static_cast<uint8_t>(cmgr::kIpxProxySocket & 0xFF);
  return kCmSuccess;
}

uint32_t IpxProxy::SendRegistration() {
  uint8_t address[14];
  const uint32_t code = GetServerAddress(address);
  if (code != 0) return code;
  char name[kRegistrationNameBuffer] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) name[0] = '\0';
  uint8_t datagram[cmgr::kProxyDatagramBuffer];
  const uint32_t length = cmgr::EncodeRegistration(spx_socket_.load(), name, datagram, sizeof datagram);
  if (length == 0) return kCmErrDatagramWrite;
  // The address and datagram are prepared without the lock, since the SAP lookup can take time.
  // The lock is then held through SendTo, because the owning thread must take it in Unpublish
  // before it deletes the transport.
  std::lock_guard<std::mutex> lock(transports_mu_);
  if (registration_transport_ == nullptr) return kCmErrDatagramShutDown;
  return registration_transport_->SendTo(datagram, length, kIpxAddressLength, address);
}

uint32_t IpxProxy::HandleDaemonDatagram(const void* data, uint32_t length, const void* sender,
                                        int32_t sender_length) {
  const cmgr::ProxyDatagram datagram = cmgr::DecodeProxyDatagram(data, length);
  switch (datagram.kind) {
    case cmgr::ProxyDatagramKind::kReregisterRequest: {
      {
        // The inner scope releases the lock before SendRegistration takes it again; std::mutex is
        // not recursive, so holding it across the call would deadlock.
        std::lock_guard<std::mutex> lock(transports_mu_);
        if (registration_transport_ == nullptr) return kCmSuccess;
      }
      return SendRegistration();
    }
    case cmgr::ProxyDatagramKind::kRegistration:
      StoreRegistration(datagram, sender, sender_length);
      return kCmSuccess;
    default:
      return kCmSuccess;
  }
}

void IpxProxy::StoreRegistration(const cmgr::ProxyDatagram& datagram, const void* sender,
                                 int32_t sender_length) {
  // The sender's network and node come from its IPX address.
  if (sender == nullptr || sender_length < 14) return;
  const uint8_t* from = static_cast<const uint8_t*>(sender);
  uint16_t family;
  std::memcpy(&family, from, 2);
  if (family != static_cast<uint16_t>(AF_IPX)) return;
  cmgr::IpxHostRecord record;
  // Ten bytes after the family are network (4) and node (6). The socket comes from the datagram
  // instead, because the sender's own socket is the one it sends registrations from, not its SPX
  // II listener.
  std::memcpy(record.address, from + 2, 10);
  record.address[10] = datagram.spx_socket[0];
  record.address[11] = datagram.spx_socket[1];
  record.registered = Now32();

  HKEY key = OpenHosts(KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (key == 0) return;
  DWORD existing_size = 0;
  const bool known = RegQueryValueExA(key, datagram.host_name, nullptr, nullptr, nullptr,
                                      &existing_size) == ERROR_SUCCESS;
  // A known host only renews its value, so it is accepted even when the table is full.
  if (!known && ValueCount(key) >= max_hosts_) {
    // Full: room only when some registrations have expired.
    const bool may_prune =
        !pruned_when_full_ || record.registered - last_full_prune_ >= kFullPruneInterval;
    if (may_prune) {
      pruned_when_full_ = true;
      last_full_prune_ = record.registered;
      PruneHosts();
    }
    if (!may_prune || ValueCount(key) >= max_hosts_) {
      RegCloseKey(key);
      return;
    }
  }
  uint8_t data[cmgr::kProxyHostRecordSize];
  cmgr::EncodeHostRecord(record, data);
  RegSetValueExA(key, datagram.host_name, 0, REG_BINARY, data, sizeof data);
  RegCloseKey(key);
}

void IpxProxy::PruneHosts() {
  char empty_class[] = "";
  HKEY key = 0;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath, 0, empty_class,
                      REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                      &disposition) != ERROR_SUCCESS)
    return;
  const uint32_t now = Now32();
  std::vector<char> name(kAnyValueNameBuffer);
  // Names are collected first and deleted after the walk, because deleting a value shifts the
  // indexes of those behind it and the walk would skip some.
  std::vector<std::string> doomed;
  for (DWORD index = 0;; ++index) {
    DWORD name_size = kAnyValueNameBuffer;
    uint8_t data[cmgr::kProxyHostRecordSize];
    DWORD data_size = sizeof data;
    DWORD type = REG_NONE;
    const LSTATUS status =
        RegEnumValueA(key, index, name.data(), &name_size, nullptr, &type, data, &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
    // The name buffer holds any name, so ERROR_MORE_DATA means a record too big.
    cmgr::IpxHostRecord record;
    const bool usable = status == ERROR_SUCCESS && type == REG_BINARY &&
                        name_size >= 1 && name_size <= cmgr::kProxyMaxHostName &&
                        cmgr::DecodeHostRecord(data, data_size, &record) &&
                        cmgr::IsRegistrationCurrent(record.registered, now);
    if (!usable) doomed.emplace_back(name.data(), name_size);
  }
  for (const std::string& value : doomed) RegDeleteValueA(key, value.c_str());
  RegCloseKey(key);
}

unsigned IpxProxy::DaemonThread(void* self) {
  static_cast<IpxProxy*>(self)->RunDaemon();
  return 0;
}

unsigned IpxProxy::RegistrationThread(void* self) {
  static_cast<IpxProxy*>(self)->RunRegistration();
  return 0;
}

void IpxProxy::RunDaemon() {
  uint8_t area[16];
  AnyIpxAddress(cmgr::kIpxProxySocket, area);
  uint32_t error = 0;
  DatagramSocket* transport =
      DatagramSocket::New(AF_IPX, SOCK_DGRAM, NSPROTO_IPX, 0, sizeof area, area, &error);
  if (transport == nullptr) return;
  // Pruning comes before publishing, so a published daemon transport means that the table exists
  // and its old records have been sorted out.
  PruneHosts();
  if (!Publish(&daemon_transport_, transport)) {
    delete transport;
    return;
  }
  bool failed_last = false;
  for (;;) {
    uint8_t buffer[cmgr::kProxyDatagramBuffer];
    uint32_t length = sizeof buffer;
    int32_t sender_length = 0;
    const void* sender = nullptr;
    uint32_t code = transport->ReceiveFrom(buffer, &length, &sender_length, &sender);
    if (code == kCmErrDatagramShutDown) break;
    if (code != 0) {
      // The first failure is retried at once; from the second in a row, each waits 10 ms. One
      // successful receive clears the count.
      if (failed_last) std::this_thread::sleep_for(kReceiveBackoff);
      failed_last = true;
      continue;
    }
    failed_last = false;
    code = HandleDaemonDatagram(buffer, length, sender, sender_length);
    if (code == kCmErrDatagramShutDown) break;
  }
  // The slot is cleared first, so that Stop cannot reach the transport through it while it is
  // being deleted.
  Unpublish(&daemon_transport_);
  delete transport;
}

void IpxProxy::RunRegistration() {
  uint8_t area[16];
  AnyIpxAddress(0, area);
  uint32_t error = 0;
  DatagramSocket* transport =
      DatagramSocket::New(AF_IPX, SOCK_DGRAM, NSPROTO_IPX, 0, sizeof area, area, &error);
  if (transport == nullptr) return;
  if (!Publish(&registration_transport_, transport)) {
    delete transport;
    return;
  }
  for (;;) {
    // A failure other than the transport's closing (no proxy server found, say) is tried
    // again after the next wait.
    if (SendRegistration() == kCmErrDatagramShutDown) break;
    // The first registration goes out at once and the next ones every 300 seconds. As a record
    // counts for 960 seconds, two renewals in a row can be lost: after one stored at 0, those at
    // 300 and 600 may fail and the one at 900 still arrives in time.
    if (WaitForSingleObject(stop_event_, cmgr::kProxyRegistrationInterval) != WAIT_TIMEOUT) break;
  }
  Unpublish(&registration_transport_);
  delete transport;
}

bool IpxProxy::Publish(DatagramTransport** slot, DatagramTransport* transport) {
  std::lock_guard<std::mutex> lock(transports_mu_);
  // The event is tested under the lock that CloseTransportsAndSignal holds while setting it. A
  // transport is therefore either published in time to be closed there or refused here; without
  // the shared lock, one could slip in between and leave its thread blocked in a receive.
  if (WaitForSingleObject(stop_event_, 0) != WAIT_TIMEOUT) return false;
  *slot = transport;
  return true;
}

void IpxProxy::Unpublish(DatagramTransport** slot) {
  std::lock_guard<std::mutex> lock(transports_mu_);
  *slot = nullptr;
}

bool IpxProxy::StartThread(unsigned (*start)(void*), HANDLE* handle) {
  // `threads_` has room for two handles, one for each role.
  if (thread_count_ >= 2) return false;
  const uintptr_t thread = _beginthreadex(nullptr, 0, start, this, 0, nullptr);
  if (thread == 0) return false;
  *handle = static_cast<HANDLE>(thread);
  threads_[thread_count_++] = *handle;
  return true;
}

void IpxProxy::CloseTransportsAndSignal() {
  std::lock_guard<std::mutex> lock(transports_mu_);
  // Setting the event wakes the registration thread from its wait, while closing the daemon's
  // transport is what ends a blocked receive, so stopping needs both.
  SetEvent(stop_event_);
  if (daemon_transport_ != nullptr) daemon_transport_->Close();
  if (registration_transport_ != nullptr) registration_transport_->Close();
}
