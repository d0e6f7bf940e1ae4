// One simulated machine of the network tests, in a process of its own (the current machine is
// per process). It runs the SPX side of a connection manager: the IPX proxy (daemon or
// registration, as the configuration given says), the SPX listener published by SAP or
// through the proxy, and a responder of procedures 1, 5 and 6. The machine comes from the
// environment (KEL_MACHINE, KEL_NETWORK).
//
//   cm_net_machine serve [--sap-active N] [--proxy-server NAME]
//
// Prints "READY <socket number, hex> <advertised 0|1> <daemon 0|1>" once it serves, runs until
// its standard input ends, then takes everything down and prints "DONE".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "cmgr/net/ipx_proxy.h"
#include "cmgr/net/ipx_proxy_config.h"
#include "cmgr/net/spx_protocol.h"
#include "cmgr/net/testdata/cm_responder.h"
#include "cmgr/net/testdata/net_test_util.h"
#include "cmgr/transport/listening_socket.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: cm_net_machine serve [--sap-active N] [--proxy-server NAME]\n");
    return 2;
  }
  int sap_active = -1;
  std::string server;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--sap-active") sap_active = std::atoi(argv[i + 1]);
    else if (option == "--proxy-server") server = argv[i + 1];
  }

  if (!net_testing::CreateMachineKey(cmgr::kCmConfigKeyPath)) {
    std::fprintf(stderr, "cannot create the configuration key\n");
    return 1;
  }
  if (sap_active >= 0)
    cmgr::WriteIpxProxyConfig(server.empty() ? nullptr : server.c_str(),
                              static_cast<int16_t>(sap_active));

  uint32_t code = 0;
  IpxProxy* proxy = IpxProxy::New(&code);
  SpxProtocol* spx = SpxProtocol::New(proxy, &code);
  if (proxy->StartDaemon() == 0) net_testing::WaitFor([&] { return proxy->daemon_listening(); });
  ListenerTransport* listener = nullptr;
  code = spx->Listen(&listener);
  if (code != 0) {
    std::printf("FAILED %08X\n", code);
    return 1;
  }
  const SOCKADDR& bound = static_cast<ListeningSocket*>(listener)->local_address();
  SOCKADDR_IPX ipx;
  std::memcpy(&ipx, &bound, sizeof ipx);
  auto* responder = new net_testing::CmResponder(listener, proxy);
  std::printf("READY %04X %d %d\n", ntohs(ipx.sa_socket), spx->advertised() ? 1 : 0,
              proxy->daemon_listening() ? 1 : 0);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  delete responder;
  proxy->Stop();
  delete spx;
  delete proxy;
  std::printf("DONE\n");
  std::fflush(stdout);
  return 0;
}
