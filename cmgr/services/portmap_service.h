// PortmapService: the TCP ports that programs of this machine registered under service names.
//
// Programs that listen on a port of their own choosing register it here; programs on other
// machines ask this machine's connection manager for it by name (the port-map lookup of the
// connection manager protocol, which answers from Get).
//
// Storage: the volatile key HKLM "Software\Kelmarsden\Connection Manager\1.0\Portmap", one
// REG_DWORD value per service: the value's name is the service name, its data the port in the
// low 16 bits. Being volatile the key is gone after a restart of the machine; the connection
// manager also empties it at each start (Reset) and deletes it at each stop (DeleteKey), so only
// ports registered during the current run are found.
//
// The object holds nothing: every operation opens the key, works and closes it. No lock: the
// registry serialises single value operations, and the last value written wins.
#ifndef CMGR_SERVICES_PORTMAP_SERVICE_H_
#define CMGR_SERVICES_PORTMAP_SERVICE_H_

#include <cstdint>

#include "cmgr/services/portmap_service_base.h"

inline constexpr char kPortmapParentKeyPath[] = "Software\\Kelmarsden\\Connection Manager\\1.0";
inline constexpr char kPortmapKeyName[] = "Portmap";
inline constexpr char kPortmapKeyPath[] = "Software\\Kelmarsden\\Connection Manager\\1.0\\Portmap";
inline constexpr uint16_t kPortmapRemotePort = 1562;

class PortmapService : public PortmapServiceBase {
 public:
  // The remote half of Lookup: asks the connection manager listening on TCP port 1562 of
  // `address` (IPv4, in network byte order) for the port registered under `service`. Answers the
  // port with 0, a transport code when the connection fails, or the remote side's code.
  using RemoteQuery = uint32_t (*)(uint32_t address, const char* service, uint16_t* port);

  // Null with *code 0xFFFEFFFD when memory runs out.
  static PortmapService* New(uint32_t* code);

  // Removes the service's entry: 0, or 0xFFFE0620 when the key cannot be opened or there is no
  // such entry.
  uint32_t Remove(const char* service) override;
  // The service's port: 0, or 0xFFFE0621 when the key cannot be opened or the entry is not a
  // 4-byte REG_DWORD.
  uint32_t Get(const char* service, uint16_t* port) override;
  // The port registered under `service` on a host. With `host` equal to this computer's name
  // (without regard to case), or with neither `host` nor `address`: Get. Otherwise the host's
  // connection manager is asked (RemoteQuery) at the first address gethostbyname gives for
  // `host`, or at `address`, which must be a dotted IPv4 address ("a.b.c.d"). A host without an
  // address, or an address text that is not one, answers 0xFFFE061E and connects nowhere.
  uint32_t Lookup(const char* host, const char* address, const char* service,
                  uint16_t* port) override;
  // Registers the low 16 bits of `port` (65,536 + 80 is stored as 80): 0, or 0xFFFE061F when
  // the key cannot be opened for setting values (the connection manager has not started) or
  // the value cannot be written.
  uint32_t Set(const char* service, uint32_t port) override;

  // Empties the map: the key is deleted and made again, volatile. Nothing happens (0) when the
  // connection manager's key cannot be opened; 0xFFFE061F when the key cannot be made again,
  // 0xFFFE0620 when the old one could not be deleted.
  uint32_t Reset();
  // Deletes the key: 0, or 0xFFFE0620 when it exists and cannot be deleted.
  uint32_t DeleteKey();

  // Installs the remote half of Lookup for the process (null: none; remote lookups then answer
  // 0xFFFE0703, no connection). The connection manager's protocol queries install it.
  static void SetRemoteQuery(RemoteQuery query);

 private:
  PortmapService() = default;
};

#endif  // CMGR_SERVICES_PORTMAP_SERVICE_H_
