// The NetWare client's TLI over SPX ("/dev/nspx"), on the simulated network.
//
// An SPX address is 12 bytes: network (4), node (6), socket (2, high byte first). As everywhere
// on the simulated network (platform/ipx/ipx_address.h), the node is two zero bytes and the
// machine's IPv4 address and the socket number is a TCP port: an SPX connection is a TCP
// connection between the two machines' addresses. Every connection runs with TCP_NODELAY and
// keepalive.
//
// The calls keep TLI's meaning and result convention: -1 with the reason in the calling
// thread's t_errno (TERRNO_FUNC) for failures, where TLOOK says an event (T_LOOK) is pending.
//   - An orderly release (T_SNDREL) is a shutdown of the sending side; a disconnect (T_SNDDIS)
//     is a reset.
//   - T_SND refuses more than the transport's TSDU in one call (TBADDATA). The TSDU is
//     machine.ini "[netware] tsdu" (default: unlimited, -1).
//   - A non-blocking endpoint (open flag kTliNonBlocking) answers TNODATA where a blocking one
//     would wait (T_LISTEN, T_RCV) and TFLOW where a send would.
//   - T_LISTEN takes a waiting connection and keeps it as an indication until T_ACCEPT moves it
//     onto a bound endpoint or T_SNDDIS refuses it.
//
// Endpoints are small numbers in a table of the process. Each endpoint is used by one thread at
// a time (as the agent does); the table itself is safe from any thread.
#ifndef PLATFORM_NETWARE_TLI_H_
#define PLATFORM_NETWARE_TLI_H_

#include <cstdint>
#include <functional>

inline constexpr char kSpxDevice[] = "/dev/nspx";
inline constexpr int32_t kTliReadWrite = 2;
inline constexpr int32_t kTliNonBlocking = 0x4000;
inline constexpr uint32_t kSpxAddressSize = 12;

// t_errno values.
inline constexpr int32_t TBADADDR = 1;
inline constexpr int32_t TBADOPT = 2;
inline constexpr int32_t TACCES = 3;
inline constexpr int32_t TBADF = 4;
inline constexpr int32_t TNOADDR = 5;
inline constexpr int32_t TOUTSTATE = 6;
inline constexpr int32_t TBADSEQ = 7;
inline constexpr int32_t TSYSERR = 8;
inline constexpr int32_t TLOOK = 9;
inline constexpr int32_t TBADDATA = 10;
inline constexpr int32_t TBUFOVFLW = 11;
inline constexpr int32_t TFLOW = 12;
inline constexpr int32_t TNODATA = 13;
inline constexpr int32_t TNODIS = 14;
inline constexpr int32_t TNOUDERR = 15;
inline constexpr int32_t TBADFLAG = 16;
inline constexpr int32_t TNOREL = 17;
inline constexpr int32_t TNOTSUPPORT = 18;

// T_LOOK events (the calls own the plain names).
inline constexpr int32_t T_EV_LISTEN = 0x0001;
inline constexpr int32_t T_EV_CONNECT = 0x0002;
inline constexpr int32_t T_EV_DATA = 0x0004;
inline constexpr int32_t T_EV_EXDATA = 0x0008;
inline constexpr int32_t T_EV_DISCONNECT = 0x0010;
inline constexpr int32_t T_EV_ORDREL = 0x0080;

// T_SND / T_RCV flags.
inline constexpr int32_t T_MORE = 0x0001;

// T_ALLOC structure types and fields.
inline constexpr int32_t T_BIND_STR = 1;
inline constexpr int32_t T_CALL_STR = 3;
inline constexpr int32_t T_DIS_STR = 4;
inline constexpr int32_t T_ADDR = 0x01;
inline constexpr int32_t T_OPT = 0x02;
inline constexpr int32_t T_UDATA = 0x04;
inline constexpr int32_t T_ALL = 0x07;

// Service type of an SPX endpoint: connection mode with orderly release.
inline constexpr int32_t T_COTS_ORD = 2;

struct t_info {
  int32_t addr;
  int32_t options;
  int32_t tsdu;  // -1: unlimited
  int32_t etsdu;
  int32_t connect;
  int32_t discon;
  int32_t servtype;
};

struct netbuf {
  uint32_t maxlen;
  uint32_t len;
  char* buf;
};

struct t_bind {
  netbuf addr;
  uint32_t qlen;
};

struct t_call {
  netbuf addr;
  netbuf opt;
  netbuf udata;
  int32_t sequence;
};

struct t_discon {
  netbuf udata;
  int32_t reason;
  int32_t sequence;
};

// The calling thread's t_errno.
int32_t* TERRNO_FUNC();

int32_t T_OPEN(const char* path, int32_t oflag, t_info* info);
int32_t T_BIND(int32_t fd, t_bind* req, t_bind* ret);
int32_t T_UNBIND(int32_t fd);
int32_t T_CLOSE(int32_t fd);
int32_t T_GETINFO(int32_t fd, t_info* info);
void* T_ALLOC(int32_t fd, int32_t struct_type, int32_t fields);
int32_t T_FREE(void* ptr, int32_t struct_type);
int32_t T_CONNECT(int32_t fd, t_call* sndcall, t_call* rcvcall);
int32_t T_LISTEN(int32_t fd, t_call* call);
int32_t T_ACCEPT(int32_t fd, int32_t resfd, t_call* call);
int32_t T_SND(int32_t fd, const char* buf, uint32_t nbytes, int32_t flags);
int32_t T_RCV(int32_t fd, char* buf, uint32_t nbytes, int32_t* flags);
int32_t T_SNDREL(int32_t fd);
int32_t T_RCVREL(int32_t fd);
int32_t T_SNDDIS(int32_t fd, t_call* call);
int32_t T_RCVDIS(int32_t fd, t_discon* discon);
int32_t T_LOOK(int32_t fd);
int32_t T_BLOCKING(int32_t fd);
int32_t T_NONBLOCKING(int32_t fd);
// Writes `message`, ": " and the text of the calling thread's t_errno to standard error.
void T_ERROR(const char* message);

// POLL over endpoints: the events are poll(2)'s (POLLIN 1, POLLPRI 2, POLLOUT 4, POLLERR 8,
// POLLHUP 0x10, POLLNVAL 0x20). `timeout_ms` is virtual time (-1: no limit). Answers the count
// of endpoints with events, 0 on time-out, -1 on failure.
struct NwPollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
int32_t POLL(NwPollFd* fds, uint32_t count, int32_t timeout_ms);

namespace kel::netware {
// The SPX address of `port_be` (network byte order) at the node of `ipv4` (network byte order;
// INADDR_ANY stands for this machine): this machine's network, two zero bytes and the IPv4
// address, the socket high byte first.
void MakeSpxAddress(uint32_t ipv4, uint16_t port_be, char address[kSpxAddressSize]);

// Test hook: called with the endpoint and the byte count of every T_SND that sends (null: no
// observer).
void SetSendObserverForTesting(std::function<void(int32_t fd, uint32_t count)> observer);
// Test hook: the TSDU of endpoints opened from now on (0: machine.ini's again).
void SetTsduForTesting(int32_t tsdu);
// Number of open endpoints (for leak checks in tests).
int OpenEndpointCount();
}  // namespace kel::netware

#endif  // PLATFORM_NETWARE_TLI_H_
