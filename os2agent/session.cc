/*
 * Accepts SPX connections and serves them on threads of their own. ListeningLoop hands an accepted
 * endpoint to SessionThread, where RunSession calls ServeRequest until it answers false, then
 * frees the buffers and closes the endpoint. ServeRequest reads a header and its body through
 * ReceiveExact, answers three functions itself and leaves the rest to DispatchRequest, whose
 * fields AppendReply gathers in the reply buffer. Apart from the hand-over record, the threads
 * share four atomics: the session count, the next id and the two functions given to SetDispatcher.
 * OpenListenEndpoint must succeed before ListeningLoop runs, and CloseListenEndpoint belongs after
 * its return.
 */
#include "os2agent/session.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "platform/netware/nwcalls.h"
#include "platform/netware/tli.h"
#include "platform/os2/os2_sync.h"
#include "platform/os2/os2_system.h"

namespace os2agent {
namespace {

constexpr int32_t kHandoverLimitMs = 5000;
constexpr uint32_t kSessionStack = 20480;
constexpr uint16_t kListenSocket = 0x7C90;
constexpr int16_t kPollIn = 0x0001;
constexpr int16_t kPollOut = 0x0004;

std::atomic<uint32_t> g_sessions{0};
std::atomic<uint64_t> g_next_session_id{1};
std::atomic<DispatchFunction> g_dispatch{nullptr};
std::atomic<SessionEndFunction> g_on_end{nullptr};

// The hand-over of an accepted endpoint to its session thread. Whichever side moves the state
// from kOffered owns the endpoint: the session thread when it takes it, the listener when the
// acknowledgement did not come in time.
enum HandoverState : int { kOffered = 1, kTaken = 2, kAbandoned = 3 };
// Both threads hold this through a shared_ptr, because after a time-out either side may be the
// last to touch the state or the semaphore.
struct Handover {
  std::atomic<int> state{kOffered};
  int32_t endpoint = -1;
  RamSemaphore ack;
};

// Waits until the endpoint can take `events`; false on time-out or failure.
bool WaitReady(int32_t endpoint, int16_t events, int32_t limit_ms) {
  NwPollFd p{endpoint, events, 0};
  // Readiness is not limited to the events asked for: a broken connection may count as ready too,
  // and then shows up as an error in the T_SND or T_RCV that follows.
  return POLL(&p, 1, limit_ms) > 0 && (p.revents & 0x0020) == 0;
}

// Reads and drops `count` bytes of a body the session has no room for.
uint32_t Drain(int32_t endpoint, uint32_t count, uint32_t send_unit) {
  uint8_t sink[4096];
  while (count > 0) {
    const uint32_t piece = count < sizeof sink ? count : sizeof sink;
    if (ReceiveExact(endpoint, sink, piece, send_unit) != 0) return kTransportFailure;
    count -= piece;
  }
  return 0;
}

uint32_t SendCode(SessionContext* s, uint32_t code) {
  uint8_t bytes[4];
  StoreLe32(bytes, code);
  return SendAll(s->endpoint, bytes, 4, s->send_unit);
}

void CloseEndpoint(int32_t endpoint) {
  T_UNBIND(endpoint);
  T_CLOSE(endpoint);
}

// Grows the request buffer for a body of `length` bytes and the NUL behind it.
bool MakeRoom(SessionContext* s, uint32_t length) {
  // Strictly less, since the NUL needs a byte of its own: 511 bytes fit a 512-byte buffer, while
  // 512 bytes need 513 and are rounded up to 1024.
  if (length < s->request_capacity) return true;
  const uint32_t capacity = (length + 1 + kBufferStep - 1) / kBufferStep * kBufferStep;
  void* grown = nullptr;
  // The new segment is obtained before the old one is freed, so a failure leaves the session with
  // a usable buffer. Nothing is copied, because the body has not been read yet.
  if (DosAllocSeg(capacity, &grown) != NO_ERROR) return false;
  DosFreeSeg(s->request_buffer);
  s->request_buffer = static_cast<uint8_t*>(grown);
  s->request_capacity = capacity;
  return true;
}

// One request; false when the session must end.
bool ServeRequest(SessionContext* s) {
  uint8_t header[6];
  // Without a connection handle the next request must begin within 60 s; with one the session may
  // idle without limit. This governs the first byte only.
  const int32_t idle_limit = s->connection_handle == 0 ? static_cast<int32_t>(kStallLimitMs) : -1;
  if (ReceiveExact(s->endpoint, header, 6, s->send_unit, idle_limit) != 0) return false;
  const uint32_t total = LoadLe32(header);
  const uint16_t function = LoadLe16(header + 4);
  // Must come before the subtraction: a total of 5 would turn the unsigned body length into
  // 4294967295.
  if (total < 6) return false;
  const uint32_t body = total - 6;
  // Four bytes are set aside for the completion code, which goes in at the cursor; appended fields
  // follow behind it.
  s->reply_length = 4;
  s->reply_cursor = s->reply_buffer;

  if (function == kRawDataIn) {
    if (body > s->data_capacity) {
      // Dropping the body leaves the stream at the next header, so the session can go on, and the
      // data buffer keeps its former content.
      return Drain(s->endpoint, body, s->send_unit) == 0 && SendCode(s, kRawDataTooLong) == 0;
    }
    if (ReceiveExact(s->endpoint, s->data_buffer, body, s->send_unit) != 0) return false;
    s->raw_in_length = body;
    return SendCode(s, 0) == 0;
  }
  if (function == kRawDataOut) {
    // A body has no meaning here; it is passed over so that the next header is read right.
    return Drain(s->endpoint, body, s->send_unit) == 0 && SendCode(s, 0) == 0 &&
           SendAll(s->endpoint, s->data_buffer, s->pending_raw_out, s->send_unit) == 0;
  }
  // The size is tested first, so a huge length reaches neither the arithmetic nor the allocation
  // in MakeRoom.
  if (body > kMaxRequestBody || !MakeRoom(s, body)) {
    return Drain(s->endpoint, body, s->send_unit) == 0 && SendCode(s, kOutOfMemory) == 0;
  }
  if (ReceiveExact(s->endpoint, s->request_buffer, body, s->send_unit) != 0) return false;
  s->request_buffer[body] = 0;
  s->request_length = body;
  if (function == kNegotiateBuffer) {
    StoreLe32(s->reply_buffer, 0);
    StoreLe32(s->reply_buffer + 4, kDataBufferSize);
    s->reply_length = 8;
  } else if (DispatchRequest(s, function) != 0) {
    return false;
  }
  return SendAll(s->endpoint, s->reply_buffer, s->reply_length, s->send_unit) == 0;
}

void SessionThread(void* argument) {
  std::shared_ptr<Handover> handover(std::move(*static_cast<std::shared_ptr<Handover>*>(argument)));
  delete static_cast<std::shared_ptr<Handover>*>(argument);
  int expected = kOffered;
  // When this exchange fails, the listener takes the session off the count and closes the endpoint
  // itself, so the thread must do neither.
  if (!handover->state.compare_exchange_strong(expected, kTaken)) return;  // the listener gave up
  const int32_t endpoint = handover->endpoint;
  DosSemClear(&handover->ack);
  RunSession(endpoint);
  g_sessions.fetch_sub(1);
}

}  // namespace

void SetDispatcher(DispatchFunction dispatch, SessionEndFunction on_end) {
  g_dispatch = dispatch;
  g_on_end = on_end;
}

uint32_t DispatchRequest(SessionContext* session, uint16_t function) {
  // Loaded once, so that the pointer tested is the pointer called. Without a dispatcher the reply
  // is the bare four-byte code.
  if (DispatchFunction dispatch = g_dispatch.load()) return dispatch(session, function);
  StoreLe32(session->reply_cursor, kNotSupportedYet);
  return 0;
}

uint32_t RunningSessionCount() { return g_sessions.load(); }

uint32_t SendAll(int32_t endpoint, const uint8_t* bytes, uint32_t count, uint32_t send_unit) {
  uint32_t sent = 0;
  while (sent < count) {
    const uint32_t remaining = count - sent;
    const uint32_t piece = remaining < send_unit ? remaining : send_unit;
    const int32_t n = T_SND(endpoint, reinterpret_cast<const char*>(bytes + sent), piece, 0);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    // TFLOW means that flow control holds the data back for now; the same piece is tried again
    // once the endpoint is writable.
    if (n < 0 && *TERRNO_FUNC() == TFLOW &&
        WaitReady(endpoint, kPollOut, static_cast<int32_t>(kStallLimitMs)))
      continue;
    return kTransportFailure;
  }
  return 0;
}

uint32_t ReceiveExact(int32_t endpoint, uint8_t* buffer, uint32_t count, uint32_t send_unit,
                      int32_t first_limit_ms) {
  uint32_t got = 0;
  while (got < count) {
    // The limit starts anew with each piece received, so a slow but steady peer is not cut off. A
    // `count` of 0 returns at once without waiting.
    const int32_t limit = got == 0 ? first_limit_ms : static_cast<int32_t>(kStallLimitMs);
    if (!WaitReady(endpoint, kPollIn, limit)) return kTransportFailure;
    const uint32_t remaining = count - got;
    const uint32_t piece = remaining < send_unit ? remaining : send_unit;
    const int32_t n = T_RCV(endpoint, reinterpret_cast<char*>(buffer + got), piece, nullptr);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && *TERRNO_FUNC() == TNODATA) continue;
    return kTransportFailure;
  }
  return 0;
}

uint32_t AppendReply(SessionContext* s, const void* bytes, uint32_t count) {
  // With 304 bytes buffered and 300 more to add, 604 exceeds 512, so the 304 are sent and the 300
  // start a new fill. The completion code leaves with the first flush, so it must be final before
  // then; a later write at the cursor would hit field bytes.
  if (s->reply_length + count > s->reply_capacity) {
    if (SendAll(s->endpoint, s->reply_buffer, s->reply_length, s->send_unit) != 0)
      return kTransportFailure;
    s->reply_length = 0;
  }
  // A field this long has also failed the check above, so the buffer is empty here and sending
  // directly keeps the bytes in order.
  if (count > s->reply_capacity)
    return SendAll(s->endpoint, static_cast<const uint8_t*>(bytes), count, s->send_unit);
  std::memcpy(s->reply_buffer + s->reply_length, bytes, count);
  s->reply_length += count;
  return 0;
}

void RunSession(int32_t endpoint) {
  SessionContext s{};
  s.endpoint = endpoint;
  s.session_id = g_next_session_id.fetch_add(1);
  void* data = nullptr;
  void* request = nullptr;
  void* reply = nullptr;
  if (DosAllocSeg(kDataBufferAllocated, &data) == NO_ERROR &&
      DosAllocSeg(kBufferStep, &request) == NO_ERROR &&
      DosAllocSeg(kBufferStep, &reply) == NO_ERROR) {
    s.data_buffer = static_cast<uint8_t*>(data);
    s.data_capacity = kDataBufferSize;
    s.request_buffer = static_cast<uint8_t*>(request);
    s.request_capacity = kBufferStep;
    s.reply_buffer = static_cast<uint8_t*>(reply);
    s.reply_capacity = kBufferStep;
    s.reply_cursor = s.reply_buffer;
    t_info info{};
    T_GETINFO(endpoint, &info);
    // In TLI a zero or negative tsdu is not a size, so the cap applies instead. The unit must not
    // be 0, or SendAll and ReceiveExact would ask for empty pieces.
    s.send_unit = info.tsdu >= 1 && info.tsdu <= static_cast<int32_t>(kMaxSendUnit)
                      ? static_cast<uint32_t>(info.tsdu)
                      : kMaxSendUnit;
    // Every wait of a session is bounded, so its endpoint never blocks.
    T_NONBLOCKING(endpoint);
    while (ServeRequest(&s)) {
    }
    if (SessionEndFunction on_end = g_on_end.load()) on_end(&s);
  }
  // EndSession: the buffers, then the endpoint.
  DosFreeSeg(s.data_buffer != nullptr ? s.data_buffer : data);
  // MakeRoom may have replaced and freed the first segment, so the context's pointer takes
  // precedence; the local one serves when a failed allocation left the context unfilled.
  DosFreeSeg(s.request_buffer != nullptr ? s.request_buffer : request);
  DosFreeSeg(s.reply_buffer != nullptr ? s.reply_buffer : reply);
  CloseEndpoint(endpoint);
}

uint32_t OpenListenEndpoint(ListenEndpoint* listen) {
  *listen = ListenEndpoint{};
  // Zero could be a real endpoint number, so -1 is set before anything can fail and
  // CloseListenEndpoint relies on it.
  listen->endpoint = -1;
  const uint8_t socket_bytes[2] = {0x90, 0x7C};
  std::memcpy(&listen->ipx_socket, socket_bytes, 2);
  if (IpxOpenSocket(&listen->ipx_socket) != 0) return kTransportFailure;
  listen->ipx_open = true;
  listen->endpoint = T_OPEN(kSpxDevice, kTliReadWrite | kTliNonBlocking, nullptr);
  if (listen->endpoint < 0) {
    CloseListenEndpoint(listen);
    return kTransportFailure;
  }
  listen->own_address[10] = static_cast<char>(kListenSocket >> 8);
  listen->own_address[11] = static_cast<char>(kListenSocket & 0xFF);
  t_bind bind{{12, 12, listen->own_address}, 5};
  // The same structure takes the result, so own_address then holds the full address bound, which
  // callers can connect to.
  if (T_BIND(listen->endpoint, &bind, &bind) != 0) {
    CloseListenEndpoint(listen);
    return kTransportFailure;
  }
  return 0;
}

void CloseListenEndpoint(ListenEndpoint* listen) {
  if (listen->ipx_open) IpxCloseSocket(listen->ipx_socket);
  listen->ipx_open = false;
  if (listen->endpoint >= 0) T_CLOSE(listen->endpoint);
  listen->endpoint = -1;
}

void ListeningLoop(ListenEndpoint* listen) {
  char caller[12];
  t_call call{};
  call.addr = {12, 12, caller};
  AgentFlags& flags = Flags();
  for (;;) {
    if (flags.stop_listening.load()) {
      PostStatusLine(LoadText(kTextListeningStopped));
      return;
    }
    if (T_LISTEN(listen->endpoint, &call) != 0) {
      const int32_t error = *TERRNO_FUNC();
      if (error == TFLOW || error == TNODATA) {
        // Waiting on the endpoint instead of sleeping takes a burst of callers at once, before
        // the connect queue overflows; StopListening is still seen within 100 ms.
        NwPollFd p{listen->endpoint, kPollIn, 0};
        if (POLL(&p, 1, 100) < 0) DosSleep(100);
        continue;
      }
      SetExitStatus(kExitListeningFailed);
      return;
    }
    if (g_sessions.load() >= kMaxSessions) {
      // The call structure carries the sequence number by which TLI knows the waiting caller, so
      // the refusal goes to that one.
      T_SNDDIS(listen->endpoint, &call);
      continue;
    }
    t_info info;
    const int32_t endpoint = T_OPEN(kSpxDevice, kTliReadWrite, &info);
    if (endpoint < 0 || T_BIND(endpoint, nullptr, nullptr) != 0 ||
        T_ACCEPT(listen->endpoint, endpoint, &call) != 0) {
      T_ERROR("New session");
      if (endpoint >= 0) CloseEndpoint(endpoint);
      T_SNDDIS(listen->endpoint, &call);
      continue;
    }
    auto handover = std::make_shared<Handover>();
    handover->endpoint = endpoint;
    // Set before the thread exists: setting it later could wipe out the thread's acknowledgement
    // and make the wait time out. The count is likewise raised first, so the thread's decrement
    // cannot precede it.
    DosSemSet(&handover->ack);
    g_sessions.fetch_add(1);
    auto* argument = new std::shared_ptr<Handover>(handover);
    TID tid;
    bool lost = false;
    if (DosCreateThread(SessionThread, argument, &tid, kSessionStack) != NO_ERROR) {
      delete argument;
      lost = true;
    } else if (DosSemWait(&handover->ack, kHandoverLimitMs) != NO_ERROR) {
      // A time-out alone does not decide. If the thread took the endpoint at the last moment, this
      // exchange fails, `lost` stays false and the session runs on.
      int expected = kOffered;
      lost = handover->state.compare_exchange_strong(expected, kAbandoned);
    }
    if (lost) {
      g_sessions.fetch_sub(1);
      T_SNDDIS(endpoint, nullptr);
      CloseEndpoint(endpoint);
      PostStatusLine(LoadText(kTextSessionNotStarted));
    }
  }
}

}  // namespace os2agent
