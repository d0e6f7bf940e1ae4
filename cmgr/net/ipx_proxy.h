// IpxProxy: the IPX proxy's two roles, and the lookups of registered hosts.
//
// On IPX networks connection managers find each other by SAP. A machine that does not
// advertise itself by SAP can instead register with an IPX proxy, another machine's connection
// manager, which keeps a table of registered hosts (ipx_proxy_config.h, ipx_proxy_datagram.h)
// and answers questions about them:
//   - the proxy daemon (StartDaemon, when IpxSapActive is 1) receives registrations on IPX
//     socket 0x8806 and stores them;
//   - the registration (StartRegistration, when IpxSapActive is 0 and IpxProxyServer names a
//     server) sends this computer's name and SPX II listening socket to the daemon of the
//     proxy server every 300,000 ms.
// A registration counts for 960 seconds. The daemon keeps the stored registrations that still
// count when it starts, so a restart of the proxy loses no host; it drops the expired ones.
// The table holds at most 4,096 hosts: a new host's registration finds room only when expired
// registrations can be dropped, which a full table tries at most once a minute (a walk of the
// whole table is costly, and anyone can send registrations).
//
// Threads and ownership: the object owns its stop event, its threads and their datagram
// transports. Each thread creates its transport and publishes it under the object's lock, then
// checks the stop event, so Stop (which closes the published transports under that lock and
// sets the event) can never miss a transport or close one that is being deleted. Stop waits
// 5,000 ms for the threads; the destructor waits for any thread still running without limit,
// so the object always outlives its threads.
//
// Thread safety: Start*, Stop and the destructor on the controlling thread; Connect, Lookup,
// LookupLocal and ListLocal from any thread (the registry serialises single value operations).
#ifndef CMGR_NET_IPX_PROXY_H_
#define CMGR_NET_IPX_PROXY_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "cmgr/net/ipx_proxy_base.h"
#include "cmgr/net/ipx_proxy_datagram.h"
#include "platform/core/win_types.h"

class DatagramTransport;

class IpxProxy : public IpxProxyBase {
 public:
  // Null with *code 0xFFFEFFFD when memory (or the stop event) runs out.
  static IpxProxy* New(uint32_t* code);
  // Stops the threads, waiting for them as long as they run, and closes the stop event.
  ~IpxProxy() override;

  // An SPX II connection to the SPX II listener that the proxy server named in the object
  // (SetServerName) advertises by SAP: 0xFFFE0634 when SAP does not know it, a transport code
  // when the connection fails; *transport is null on every error.
  uint32_t Connect(SMTransport** transport) override;
  // 0 with the first 12 bytes of the host's record, or 0xFFFE0632 when the host is not
  // registered, its registration is 960 seconds old or older (the record is then deleted), or
  // the table cannot be read.
  uint32_t LookupLocal(const char* host, uint8_t address[12]) override;
  // 0 with a new array (65-byte names, capacity unlimited, block hint 20) of the hosts whose
  // registrations count and whose names match; expired records are skipped, not deleted, and
  // so are records whose names do not fit 65 bytes. An array that cannot be made answers its
  // code with a null array; a missing table answers 0 with an empty one.
  uint32_t ListLocal(const WildcardPattern& pattern, SegmentedArray** names) override;

  // The host's IPX address: from this machine's table (LookupLocal) when the object names no
  // proxy server, otherwise from the proxy server over an SPX II connection (procedure 5).
  uint32_t Lookup(const char* host, uint8_t address[12]);

  // Starts the daemon thread when IpxSapActive is 1 (or missing). 0 when it runs (also when it
  // ran already), else 0xFFFE0635.
  uint32_t StartDaemon();
  // Records the SPX II listening socket (host byte order); starts the registration thread when
  // IpxSapActive is 0 and IpxProxyServer is set. 0 when it runs, else 0xFFFE0635 (then the
  // machine advertises itself by SAP).
  uint32_t StartRegistration(uint16_t spx_socket);
  // Ends the threads: closes their transports, sets the stop event and waits at most 5,000 ms.
  // When they ended, their handles are closed and the object can be started again.
  void Stop();

  // Empties the proxy server name for lookups, then copies at most 63 characters of `name`.
  void SetServerName(const char* name) {
    server_name_[0] = '\0';
    if (name != nullptr) {
      std::strncpy(server_name_, name, sizeof server_name_ - 1);
      server_name_[sizeof server_name_ - 1] = '\0';
    }
  }
  const char* server_name() const { return server_name_; }

  // The proxy server's daemon address (14-byte IPX address, socket 0x8806): 0xFFFE0633 when
  // IpxProxyServer is not set, 0xFFFE0634 when SAP does not know the server.
  uint32_t GetServerAddress(uint8_t address[14]);
  // Sends this computer's registration to the proxy server's daemon over the registration
  // transport: the error of GetServerAddress, 0xFFFE0717 without a registration transport, or
  // the transport's code.
  uint32_t SendRegistration();

  // What the daemon does with one received datagram from `sender` (an IPX address of
  // `sender_length` bytes): stores a registration, answers a re-register request with this
  // machine's registration when it runs one, ignores everything else. Answers the code that
  // takes the receive's place in the daemon's loop (0 but for a registration sent on a closed
  // transport).
  uint32_t HandleDaemonDatagram(const void* data, uint32_t length, const void* sender,
                                int32_t sender_length);
  // Drops the records that no longer count or do not have a record's form; the daemon does
  // this when it starts. Creates the table when it is missing.
  void PruneHosts();

  // For tests: the number of threads started and not yet awaited, and whether the daemon's
  // transport is bound and published.
  uint32_t thread_count() const { return thread_count_; }
  // For tests: a smaller cap on the number of registered hosts.
  void set_max_hosts_for_testing(uint32_t max_hosts) { max_hosts_ = max_hosts; }
  bool daemon_listening() {
    std::lock_guard<std::mutex> lock(transports_mu_);
    return daemon_transport_ != nullptr;
  }

 private:
  IpxProxy() = default;

  static unsigned DaemonThread(void* self);
  static unsigned RegistrationThread(void* self);
  void RunDaemon();
  void RunRegistration();
  // Publishes a thread's transport under the lock unless Stop has begun; false (the caller
  // deletes the transport) when it has.
  bool Publish(DatagramTransport** slot, DatagramTransport* transport);
  void Unpublish(DatagramTransport** slot);
  bool StartThread(unsigned (*start)(void*), HANDLE* handle);
  void StoreRegistration(const cmgr::ProxyDatagram& datagram, const void* sender,
                         int32_t sender_length);
  void CloseTransportsAndSignal();

  char server_name_[64] = {};
  DatagramTransport* daemon_transport_ = nullptr;        // guarded by transports_mu_
  DatagramTransport* registration_transport_ = nullptr;  // guarded by transports_mu_
  std::atomic<uint16_t> spx_socket_{0};
  HANDLE stop_event_ = 0;
  uint32_t thread_count_ = 0;
  HANDLE threads_[2] = {0, 0};
  HANDLE daemon_thread_ = 0;        // one of threads_, or 0
  HANDLE registration_thread_ = 0;  // one of threads_, or 0
  std::mutex transports_mu_;
  // The cap on registered hosts, and when a full table was last pruned (daemon thread only).
  uint32_t max_hosts_ = cmgr::kProxyMaxHosts;
  bool pruned_when_full_ = false;
  uint32_t last_full_prune_ = 0;
};

#endif  // CMGR_NET_IPX_PROXY_H_
