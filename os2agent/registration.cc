/*
 * Registers the agent with a file server and runs the cycle that does so on request, serves
 * sessions and deregisters. The cycle offers a request by setting `registration_pending` to 1 and
 * waits; AskForRegistration or StopRegistrationCycle takes the offer by an atomic exchange and
 * wakes it. The cycle then opens the listening endpoint, sends a record with request 0, listens,
 * and sends one with request 1 before it closes the endpoint. The flags and semaphores are shared
 * between the threads, and the order in which they are set keeps a wake-up from being lost.
 */
#include "os2agent/registration.h"

#include <cstring>

#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "os2agent/session.h"
#include "platform/netware/nwcalls.h"
#include "platform/netware/tli.h"
#include "platform/os2/os2_system.h"

namespace os2agent {
namespace {

constexpr int32_t kAnswerLimitMs = 10000;
constexpr int32_t kReleaseLimitMs = 10000;
constexpr int16_t kPollIn = 0x0001;
constexpr int16_t kPollProblems = 0x0008 | 0x0010 | 0x0020;

// Copies at most `width` - 1 bytes and writes no terminator, so the field must be zeroed
// beforehand; a 32-byte field takes 31 characters.
void CopyField(uint8_t* field, size_t width, const char* text) {
  const size_t n = std::min(std::strlen(text), width - 1);
  std::memcpy(field, text, n);
}

// Orderly release of the registration connection; closes the endpoint in every case.
void Release(int32_t fd) {
  if (T_SNDREL(fd) == 0) {
    for (;;) {
      NwPollFd p{fd, kPollIn, 0};
      if (POLL(&p, 1, kReleaseLimitMs) <= 0 || (p.revents & kPollProblems)) break;
      const int32_t event = T_LOOK(fd);
      if (event == T_EV_DATA) {
        // The leftover data is drained without blocking, as a blocking receive would hang once the
        // data ran out. The loop then polls again for the other side's release.
        T_NONBLOCKING(fd);
        char sink[512];
        while (T_RCV(fd, sink, sizeof sink, nullptr) > 0) {
        }
        T_BLOCKING(fd);
        continue;
      }
      if (event == T_EV_DISCONNECT) T_RCVDIS(fd, nullptr);
      if (event == T_EV_ORDREL) T_RCVREL(fd);
      break;
    }
  }
  T_CLOSE(fd);
}

struct CycleState {
  ListenEndpoint listen{};
  // Tells the end of a round whether there is an endpoint to deregister and close.
  bool opened = false;
};

}  // namespace

void BuildRegistrationRecord(uint32_t request, const char* workstation, const char* target_type,
                             const char* version, const char* agent_address,
                             uint8_t record[kRegistrationRecordSize]) {
  // Zeroing ends every text field and fills the gaps between the fields. The last store ends at
  // byte 188, so the record must be at least that long.
  std::memset(record, 0, kRegistrationRecordSize);
  StoreLe32(record, request);
  CopyField(record + 8, 64, workstation);
  CopyField(record + 72, 32, target_type);
  CopyField(record + 104, 48, version);
  std::memcpy(record + 152, agent_address, 12);
  StoreLe32(record + 172, 12);
  StoreLe32(record + 176, 0);
  StoreLe32(record + 180, 1);
  StoreLe32(record + 184, 1);
}

// Answers 0 when the server replied, -2 when no server is named or its address cannot be read, and
// -1 for any other failure.
int32_t SendRegistrationRecord(uint32_t request, const char* agent_address,
                               const char* workstation, const char* server,
                               const char* target_type, const char* version) {
  NWCONN_HANDLE connection;
  if (NWGetDefaultConnectionID(&connection) != kNwSuccess) return -1;
  uint8_t value[128] = {};
  uint8_t more = 0, flags = 0;
  if (server == nullptr || *server == 0 ||
      NWReadPropertyValue(connection, server, 0x0004, "NET_ADDRESS", 1, value, &more, &flags) !=
          kNwSuccess)
    return -2;
  char address[12];
  std::memcpy(address, value, 12);
  // The first ten bytes, network and node, are the server's; the two socket bytes are replaced, so
  // the call goes to this fixed socket.
  address[10] = static_cast<char>(0x90);
  address[11] = static_cast<char>(0x8A);

  const int32_t fd = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  if (fd < 0) return -1;
  if (T_BIND(fd, nullptr, nullptr) != 0) {
    T_CLOSE(fd);
    return -1;
  }
  auto* call = static_cast<t_call*>(T_ALLOC(fd, T_CALL_STR, T_ADDR));
  if (call == nullptr) {
    T_CLOSE(fd);
    return -1;
  }
  call->addr.len = 12;
  std::memcpy(call->addr.buf, address, 12);
  uint8_t record[kRegistrationRecordSize];
  BuildRegistrationRecord(request, workstation, target_type, version, agent_address, record);
  if (T_CONNECT(fd, call, nullptr) == 0 &&
      T_SND(fd, reinterpret_cast<const char*>(record), kRegistrationRecordSize, 0) ==
          static_cast<int32_t>(kRegistrationRecordSize)) {
    NwPollFd p{fd, kPollIn, 0};
    char answer[4];
    // Any answer of at least one byte counts as success; its content is not looked at.
    if (POLL(&p, 1, kAnswerLimitMs) > 0 && (p.revents & kPollIn) &&
        T_RCV(fd, answer, sizeof answer, nullptr) > 0) {
      T_FREE(call, T_CALL_STR);
      Release(fd);
      return 0;
    }
  }
  T_FREE(call, T_CALL_STR);
  T_CLOSE(fd);
  return -1;
}

void RegistrationCycle(void*) {
  AgentFlags& flags = Flags();
  DosSemClear(&flags.startup_handshake);
  for (;;) {
    flags.stop_listening = 0;
    // The semaphore is set before the offer is made. The other way round, a caller could take the
    // offer and clear the semaphore first, and its wake-up would be lost.
    DosSemSet(&flags.register_request);
    flags.registration_pending = 1;
    // The end may have been asked for before the request was offered: take it back then.
    int16_t pending = 1;
    if (flags.stop_agent.load() && flags.registration_pending.compare_exchange_strong(pending, 0))
      break;
    DosSemWait(&flags.register_request, SEM_INDEFINITE_WAIT);
    if (flags.stop_agent.load()) {
      // A caller may be waiting in AskForRegistration, and this lets it go on.
      DosSemClear(&flags.register_done);
      break;
    }

    CycleState cycle;
    char workstation[100], server[50], type[50], version[50];
    {
      // The names are copied so that the lock is not held during network calls, and so that both
      // records of the round carry the same names.
      std::lock_guard<std::mutex> lock(ConfigLock());
      const AgentConfig& c = Tables().config;
      std::memcpy(workstation, c.workstation_name, sizeof workstation);
      std::memcpy(server, c.server_name, sizeof server);
      std::memcpy(type, c.target_type, sizeof type);
      std::memcpy(version, c.version, sizeof version);
    }
    int32_t rc = -1;
    if (OpenListenEndpoint(&cycle.listen) != 0) {
      SetExitStatus(kExitEndpointNotOpened);
      DosSemClear(&flags.register_done);
    } else {
      cycle.opened = true;
      rc = SendRegistrationRecord(0, cycle.listen.own_address, workstation, server, type,
                                  version);
      if (rc == -2) {
        flags.registered = 0;
      } else if (rc != 0) {
        flags.registered = 0;
        PostStatusLine(LoadText(kTextRegistrationFailed) + ": " + server);
      } else {
        flags.registered = 1;
        PostStatusLine(LoadText(kTextRegistered) + ": " + server);
        PostStatusLine(LoadText(kTextWorkstationIs) + workstation);
      }
      // The caller is released before the listening starts, as it would otherwise wait until its
      // time limit.
      DosSemClear(&flags.register_done);
      if (rc == 0) ListeningLoop(&cycle.listen);
    }
    if (cycle.opened) {
      // Sent while the endpoint is still open, also when the first record failed; the result is
      // not used.
      SendRegistrationRecord(1, cycle.listen.own_address, workstation, server, type, version);
      CloseListenEndpoint(&cycle.listen);
    }
    if (flags.stop_agent.load()) break;
  }
  DosSemClear(&flags.agent_done);
  DosSemClear(&flags.listener_ended);
}

bool AskForRegistration(const std::string& server) {
  AgentFlags& flags = Flags();
  if (server.size() >= sizeof Tables().config.server_name) return false;
  int16_t pending = 1;
  // The exchange lets one caller take the offer; others, or a call while the cycle is busy, get
  // false at once.
  if (!flags.registration_pending.compare_exchange_strong(pending, 0)) return false;
  // Cleared first, so that an earlier success is not taken for this one if the wait times out.
  flags.registered = 0;
  {
    std::lock_guard<std::mutex> lock(ConfigLock());
    char* field = Tables().config.server_name;
    // An empty name keeps the server already set in the configuration.
    if (!server.empty())
      std::memcpy(field, server.c_str(), server.size() + 1);
    kel::os2::UpperCaseText(field);
  }
  // Set before the cycle is woken; otherwise its signal could come first and be wiped out by this
  // line.
  DosSemSet(&flags.register_done);
  DosSemClear(&flags.register_request);
  DosSemWait(&flags.register_done, static_cast<int32_t>(kRegisterWaitMs));
  return flags.registered.load() == 1;
}

void StopRegistrationCycle() {
  AgentFlags& flags = Flags();
  // Set before the offer is tried. The cycle makes its offer and then reads this flag, so at least
  // one side notices the other.
  flags.stop_agent = 1;
  flags.stop_listening = 1;
  int16_t pending = 1;
  if (flags.registration_pending.compare_exchange_strong(pending, 0))
    DosSemClear(&flags.register_request);
  // The wait has a limit, so the caller goes on even if the cycle has not ended by then.
  DosSemWait(&flags.listener_ended, static_cast<int32_t>(kRegisterWaitMs));
}

}  // namespace os2agent
