// The IPX proxy's configuration and its table of registered hosts in the registry.
//
// Values under HKLM "Software\Kelmarsden\Connection Manager\1.0":
//   IpxSapActive    REG_DWORD  1 (or missing): advertise by SAP and run the proxy daemon;
//                              0: register with IpxProxyServer instead of advertising
//   IpxProxyServer  REG_SZ     the proxy server's SAP-advertised computer name
// Registered hosts: the non-volatile key "...\1.0\IpxProxyHosts", one 16-byte REG_BINARY value
// per host, named by the host's name (ipx_proxy_datagram.h gives the layout).
#ifndef CMGR_NET_IPX_PROXY_CONFIG_H_
#define CMGR_NET_IPX_PROXY_CONFIG_H_

#include <cstdint>

namespace cmgr {

inline constexpr char kCmConfigKeyPath[] = "Software\\Kelmarsden\\Connection Manager\\1.0";
inline constexpr char kIpxProxyHostsKeyName[] = "IpxProxyHosts";
inline constexpr char kIpxProxyHostsKeyPath[] =
    "Software\\Kelmarsden\\Connection Manager\\1.0\\IpxProxyHosts";
inline constexpr char kIpxSapActiveValue[] = "IpxSapActive";
inline constexpr char kIpxProxyServerValue[] = "IpxProxyServer";
// The proxy server name is read into this many bytes, terminator included.
inline constexpr uint32_t kIpxProxyServerBuffer = 64;

// IpxSapActive, or 1 when the key or the value is missing or not a 4-byte REG_DWORD.
uint32_t ReadIpxSapActive();
// IpxProxyServer into `name` (kIpxProxyServerBuffer bytes, always terminated). False when the
// key or the value is missing, is not REG_SZ, or does not fit; `name` is then empty.
bool ReadIpxProxyServer(char name[kIpxProxyServerBuffer]);

// What the connection manager object's GetIpxProxyConfig answers: empties `server` first (when
// given with room); opens the key for query (0xFFFE0638 when it cannot); sets *sap_active to 1;
// when `server` is given reads IpxProxyServer into it (at most `size` bytes; always terminated
// within them); replaces *sap_active with the low 16 bits of IpxSapActive when that exists. 0
// when either value was read, else 0xFFFE0638. `sap_active` may be null.
uint32_t ReadIpxProxyConfig(char* server, uint32_t size, int16_t* sap_active);
// What SetIpxProxyConfig answers: opens the key for setting values (0xFFFE0638 when it
// cannot); writes `server`, when given, as REG_SZ IpxProxyServer with its terminator, and
// always `sap_active` (sign-extended) as REG_DWORD IpxSapActive. 0 only when every write
// succeeded, else 0xFFFE0638.
uint32_t WriteIpxProxyConfig(const char* server, int16_t sap_active);

}  // namespace cmgr

#endif  // CMGR_NET_IPX_PROXY_CONFIG_H_
