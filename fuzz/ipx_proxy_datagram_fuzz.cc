// Datagrams reach the IPX proxy daemon from anyone on the network. Whatever arrives, the
// decoder reads only the received bytes, and a registration it accepts names a host of 1 to 64
// characters that lies, terminated, inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmgr/net/ipx_proxy_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized heap copy, so that a read past the datagram is caught.
  const uint32_t length = static_cast<uint32_t>(size > 4096 ? 4096 : size);
  std::vector<uint8_t> datagram(data, data + length);
  const cmgr::ProxyDatagram d =
      cmgr::DecodeProxyDatagram(datagram.empty() ? nullptr : datagram.data(), length);
  if (d.kind != cmgr::ProxyDatagramKind::kRegistration) return 0;
  if (d.name_length == 0 || d.name_length > cmgr::kProxyMaxHostName) std::abort();
  if (std::strlen(d.host_name) != d.name_length) std::abort();
  if (6 + d.name_length >= length) std::abort();
  if (std::memcmp(d.host_name, datagram.data() + 6, d.name_length + 1) != 0) std::abort();
  // What the decoder accepts encodes back to the datagram's first bytes.
  uint8_t out[cmgr::kProxyDatagramBuffer];
  const uint16_t socket_number = static_cast<uint16_t>(d.spx_socket[0] << 8 | d.spx_socket[1]);
  const uint32_t n = cmgr::EncodeRegistration(socket_number, d.host_name, out, sizeof out);
  if (n != 7 + d.name_length || std::memcmp(out, datagram.data(), n) != 0) std::abort();
  return 0;
}
