// IpxProxyBase: the abstract IPX proxy.
//
// It crosses library boundaries (kelprep and the connection manager's protocol handlers call it
// through the connection manager object), so the order of its virtual operations is part of
// the contract and must not change: destructor, Connect, LookupLocal, ListLocal. Every
// operation answers a 32-bit completion code, 0 for success.
#ifndef CMGR_NET_IPX_PROXY_BASE_H_
#define CMGR_NET_IPX_PROXY_BASE_H_

#include <cstdint>

class SMTransport;
class SegmentedArray;
class WildcardPattern;

class IpxProxyBase {
 public:
  virtual ~IpxProxyBase() = default;
  // An SPX II connection to the proxy server named in the object; the caller owns it.
  virtual uint32_t Connect(SMTransport** transport) = 0;
  // The 12-byte IPX address (network, node, SPX II socket) registered under `host`.
  virtual uint32_t LookupLocal(const char* host, uint8_t address[12]) = 0;
  // A new value array of 65-byte names of the registered hosts that `pattern` matches; the
  // caller deletes it.
  virtual uint32_t ListLocal(const WildcardPattern& pattern, SegmentedArray** names) = 0;
};

#endif  // CMGR_NET_IPX_PROXY_BASE_H_
