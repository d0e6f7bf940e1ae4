// CmRemoteHost: another computer's connection manager, reached over the network.
//
// Made on a connected transport, it asks the peer's version (procedure 1) at once and refuses
// a peer of another major or minor version. A successful connect to a service (procedure 3)
// hands the same connection to a requester speaking TsaProtocol; the host keeps the connection
// open until it is deleted.
//
// Ownership: owns its message, its transport (shut down and deleted with the host) and the
// requester made through it.
#ifndef CMGR_CLIENT_CM_REMOTE_HOST_H_
#define CMGR_CLIENT_CM_REMOTE_HOST_H_

#include <cstdint>
#include <memory>

#include "cmgr/client/cm_host.h"
#include "cmgr/rpc/rpc_message.h"

class SMTransport;

class CmRemoteHost : public CmHost {
 public:
  static constexpr uint32_t kMessageBufferSize = 4096;
  // The buffer each listed name is built in: host name, point, service name, terminator.
  static constexpr uint32_t kListedNameBuffer = 132;

  // Takes `transport` over (also on failure, when it is shut down and deleted), keeps at most
  // 64 characters of `name` and checks the peer's version. Null with *error: 0xFFFEFFFD, the
  // message's or transport's code, 0xFFFE060A for another version.
  static CmRemoteHost* New(const char* name, SMTransport* transport, CmClient* client,
                           uint32_t* error);
  // Deletes the requester, the message, then shuts the transport down and deletes it.
  ~CmRemoteHost() override;

  // Procedure 2 with the three patterns. An exception reply answers 0xFFFE0203; more than
  // CmClient::kMaxListedNames names answer 0xFFFE0202.
  uint32_t ListServices(const char* name_pattern, const char* type_pattern,
                        const char* version_pattern, StringList** head) override;
  // Procedure 3; on success create(transport, null, null, 0, out error) makes the requester
  // over the same connection. The peer's code on an exception reply.
  uint32_t ConnectService(const char* service_name, const char* service_type,
                          const char* service_version, SMTsaRequestorCreateFunction create,
                          SMTsaServiceRequestor** requester) override;
  // Deletes the requester. Always 0.
  uint32_t Close() override;

  const char* name() const { return name_; }

 private:
  CmRemoteHost(SMTransport* transport, CmClient* client) : CmHost(client), transport_(transport) {}
  // Procedure 1: the peer's block into version_; 0xFFFE060A when its major or minor version
  // differs from the manager's.
  uint32_t CheckVersion();

  char name_[65] = {};
  std::unique_ptr<RpcMessage> message_;
  SMTransport* transport_;  // owned
};

#endif  // CMGR_CLIENT_CM_REMOTE_HOST_H_
