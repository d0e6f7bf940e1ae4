// SPX sessions: the listening endpoint of a registration cycle, the listening loop that hands
// each accepted connection to a session thread of its own, and the framing of requests and
// replies on a session.
//
// A request is a 6-byte header (32-bit total length, 16-bit function, little-endian) and a body
// of total length - 6 bytes. The session answers RAW_DATA_IN, RAW_DATA_OUT and NEGOTIATE_BUFFER
// itself and hands every other function to DispatchRequest. A reply is the 32-bit completion
// code and the function's fields, sent as one byte stream.
//
// What a peer can do to a session is bounded: a header is read whole; a total length below 6
// ends the session; a RAW_DATA_IN body over the data buffer is read and dropped and answered
// 0xFFFDFFBB, any other body over 65,535 bytes (or one no buffer can be made for) is read and
// dropped and answered 0xFFFEFFFD; a peer that stalls 60 s in the middle of a request or of a
// reply, or stays idle 60 s without an accepted connection, loses the session; at most 64
// sessions run at once.
#ifndef OS2AGENT_SESSION_H_
#define OS2AGENT_SESSION_H_

#include <cstdint>

namespace os2agent {

inline constexpr uint16_t kRawDataIn = 0xF002;
inline constexpr uint16_t kRawDataOut = 0xF003;
inline constexpr uint16_t kNegotiateBuffer = 0xF008;

inline constexpr uint32_t kTransportFailure = 0xFFFEFFFC;
inline constexpr uint32_t kOutOfMemory = 0xFFFEFFFD;
inline constexpr uint32_t kRawDataTooLong = 0xFFFDFFBB;
inline constexpr uint32_t kNotSupportedYet = 0xFFFDFFB9;

inline constexpr uint32_t kDataBufferAllocated = 17408;
inline constexpr uint32_t kDataBufferSize = 16384;
inline constexpr uint32_t kBufferStep = 512;
inline constexpr uint32_t kMaxRequestBody = 65535;
inline constexpr uint32_t kMaxSessions = 64;
inline constexpr uint32_t kStallLimitMs = 60000;
inline constexpr uint32_t kMaxSendUnit = 32767;

struct SessionContext {
  int32_t endpoint;
  uint32_t connection_handle;
  uint8_t* reply_cursor;
  uint8_t* request_buffer;
  uint32_t request_capacity;
  uint32_t request_length;
  uint8_t* reply_buffer;
  uint32_t reply_capacity;
  uint32_t reply_length;
  uint8_t* data_buffer;
  uint32_t data_capacity;
  uint32_t pending_raw_out;
  uint32_t send_unit;
  // Bytes the last RAW_DATA_IN stored in the data buffer.
  uint32_t raw_in_length;
  // Unique for the run: what the connection table knows the session by.
  uint64_t session_id;
  // Connects refused in a row.
  uint32_t failed_connects;
};

// The listening endpoint of one registration cycle.
struct ListenEndpoint {
  uint16_t ipx_socket;  // bytes 0x90, 0x7C in memory
  bool ipx_open;
  int32_t endpoint;     // -1 when not open
  char own_address[12];
};

// Opens the IPX socket and the listening endpoint (bound to socket 0x7C90, queue length 5).
// 0, or 0xFFFEFFFC with nothing left open.
uint32_t OpenListenEndpoint(ListenEndpoint* listen);
// Closes what OpenListenEndpoint opened (nothing for what never opened).
void CloseListenEndpoint(ListenEndpoint* listen);

// Accepts connections until StopListening is set (status line 1405) or listening fails (exit
// status 6).
void ListeningLoop(ListenEndpoint* listen);

// Serves one accepted endpoint on the calling thread until the connection ends; the endpoint is
// closed on return.
void RunSession(int32_t endpoint);

uint32_t SendAll(int32_t endpoint, const uint8_t* bytes, uint32_t count, uint32_t send_unit);
// Receives exactly `count` bytes. The first byte may take `first_limit_ms` (-1: no limit); from
// then on each piece must come within the stall limit.
uint32_t ReceiveExact(int32_t endpoint, uint8_t* buffer, uint32_t count, uint32_t send_unit,
                      int32_t first_limit_ms = static_cast<int32_t>(kStallLimitMs));
uint32_t AppendReply(SessionContext* session, const void* bytes, uint32_t count);

// Carries out one request of the session; writes the completion code at the reply cursor and
// adds the function's fields with AppendReply. Answers 0, or 0xFFFEFFFC when the session must
// end.
using DispatchFunction = uint32_t (*)(SessionContext* session, uint16_t function);
// Called when a session ends, before its endpoint closes (to give back what it holds).
using SessionEndFunction = void (*)(SessionContext* session);
void SetDispatcher(DispatchFunction dispatch, SessionEndFunction on_end);
uint32_t DispatchRequest(SessionContext* session, uint16_t function);

// Number of session threads running.
uint32_t RunningSessionCount();

}  // namespace os2agent

#endif  // OS2AGENT_SESSION_H_
