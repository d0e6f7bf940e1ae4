// SpxProtocol: the connection manager over SPX II.
//
// The listening socket number is chosen by the system and published either through an IPX
// proxy server (when IpxSapActive is 0 and IpxProxyServer names one: the IPX proxy's
// registration) or by SAP: the listener's IPX address advertised under this computer's name
// with SAP object type 0x0827. An advertisement left by an earlier run (which ended without
// withdrawing it) is replaced. The destructor withdraws this object's advertisement.
//
// Connect finds a host's IPX address through the IPX proxy (this machine's table of registered
// hosts, or the configured proxy server) and, when that fails, by SAP.
#ifndef CMGR_NET_SPX_PROTOCOL_H_
#define CMGR_NET_SPX_PROTOCOL_H_

#include <cstdint>

#include "cmgr/net/net_protocol.h"

class IpxProxy;

class SpxProtocol : public NetProtocol {
 public:
  // `proxy` is the connection manager's IPX proxy (not owned; it must outlive the protocol);
  // null gives a protocol that publishes only by SAP and finds hosts only by SAP.
  // Null with *error 0xFFFEFFFD when memory runs out.
  static SpxProtocol* New(IpxProxy* proxy, uint32_t* error);
  // Withdraws the SAP advertisement when this object made one.
  ~SpxProtocol() override;

  const char* GetName() override { return "SPX"; }
  // 0xFFFE0101 when neither the IPX proxy nor SAP knows `host`; the transport's code when the
  // connection fails.
  uint32_t Connect(const char* host, SMTransport** transport) override;
  // Listens on a socket number the system chooses. Unless the IPX proxy's registration takes
  // it over, advertises it by SAP; when that is refused even after withdrawing an earlier
  // advertisement of the name, the listener is deleted and the answer is 0xFFFE0103.
  uint32_t Listen(ListenerTransport** listener) override;

  bool advertised() const { return advertised_ != 0; }

 private:
  explicit SpxProtocol(IpxProxy* proxy) : proxy_(proxy) {}

  // Registers the listener's 14-byte IPX address under the computer name, replacing a stale
  // registration. True when it is advertised.
  bool Advertise(uint8_t address[16]);

  int16_t advertised_ = 0;
  IpxProxy* proxy_;
};

#endif  // CMGR_NET_SPX_PROTOCOL_H_
