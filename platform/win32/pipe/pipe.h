// Named pipes: message-mode pipes between processes of one machine, with overlapped I/O.
//
// A pipe "\\.\pipe\NAME" is a Unix-domain SOCK_SEQPACKET socket "<name>.sock" in the directory
// "pipe" of the machine's runtime directory, which belongs to the machine's owner (the account
// the services run as) and which nobody else may write. NAME compares case-insensitively. Every
// message a writer sends is one packet, read whole by one read (or in parts, with
// ERROR_MORE_DATA for all but the last, when the reader's buffer is smaller).
//
// Server side: CreateNamedPipeA makes instances of a pipe (up to the maximum the first instance
// named); an instance is listening once created, and again after DisconnectNamedPipe and
// ConnectNamedPipe. A client that opens the pipe is given to a listening instance; when none is
// listening it gets ERROR_PIPE_BUSY and may wait for one with WaitNamedPipeA. Only one process
// serves a pipe name at a time. The server knows each client through the kernel
// (GetNamedPipeClientProcessId, kel::GetPipeClientIdentity), never through what it sends.
//
// Client side: CreateFileA opens the pipe only when the process listening on it belongs to the
// machine's owner; it sends nothing before that check. A reply may carry a token for the reading
// thread (kel::OpenPipeClientThread, SetThreadToken): the thread applies it to itself while it
// reads, before the read returns.
//
// Overlapped I/O (handles created with FILE_FLAG_OVERLAPPED and an OVERLAPPED given): the
// OVERLAPPED's event is reset when an operation starts and set when it completes, also when it
// completes at once; an operation that cannot complete at once answers FALSE with
// ERROR_IO_PENDING, and GetOverlappedResult gives its outcome. The buffer of a pending read must
// stay valid until it completes or the handle is closed. A process-wide I/O thread completes
// pending operations and answers connecting clients, so a server thread busy with one client
// never stalls another's connect.
//
// Results follow the platform: BOOL (or a handle) with the last error set on failure.
#ifndef PLATFORM_WIN32_PIPE_PIPE_H_
#define PLATFORM_WIN32_PIPE_PIPE_H_

#include <cstdint>
#include <string>

#include "platform/core/win_types.h"
#include "platform/win32/pipe/io_object.h"
#include "platform/win32/security/security.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Only a message pipe (PIPE_TYPE_MESSAGE) is offered. `attributes`: a descriptor whose DACL
// grants every account read or write access makes the pipe open to every account; without one
// only the machine's owner may open it. default_timeout is WaitNamedPipeA's default (0: 50 ms).
// Fails with ERROR_PIPE_BUSY beyond the maximum of instances, ERROR_ACCESS_DENIED when another
// process serves the name or the pipe directory is not the caller's own, ERROR_INVALID_NAME for a
// name outside "\\.\pipe\", ERROR_NOT_SUPPORTED for a byte pipe.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        SECURITY_ATTRIBUTES* attributes);
// Waits for a client on a server instance. Overlapped: FALSE with ERROR_IO_PENDING while none has
// come; ERROR_PIPE_CONNECTED when one came before the call; ERROR_NO_DATA when the client has
// already closed its end again (disconnect the instance first).
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);
// Drops the instance's client (its pending operations fail with ERROR_PIPE_NOT_CONNECTED); the
// instance takes no client until ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Opens a pipe as a client ("\\.\pipe\NAME", OPEN_EXISTING, synchronous I/O). Other names are
// files of the machine's drives, opened by the file calls (files.h).
// ERROR_FILE_NOT_FOUND when no server listens; ERROR_PIPE_BUSY when no instance is free;
// ERROR_ACCESS_DENIED when the server is not the machine's owner or the pipe is not open to the
// caller. The read mode starts as PIPE_READMODE_BYTE.
HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// TRUE as soon as an instance of the pipe is listening (it is not reserved for the caller);
// FALSE with ERROR_SEM_TIMEOUT when none was within `timeout` ms of the platform clock, or
// ERROR_FILE_NOT_FOUND when the pipe does not exist.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout);
// Sets a client handle's read mode (PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE, with PIPE_WAIT).
// The two other settings must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                             LPDWORD collect_data_timeout);
// Writes one message and reads one reply (message read mode only, synchronous). A reply longer
// than `out_size` answers FALSE with ERROR_MORE_DATA; its rest waits for ReadFile.
BOOL TransactNamedPipe(HANDLE pipe, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                       DWORD out_size, LPDWORD bytes_read, OVERLAPPED* overlapped);
// The process id of a server instance's client, as the kernel recorded it when it connected.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* client_process_id);

namespace kel {

// Who a server instance's client is, as the kernel recorded it when it connected.
struct PipeClientIdentity {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t start_time = 0;  // with pid, names the process for good (peer_process.h)
};
// False (ERROR_PIPE_NOT_CONNECTED, ERROR_INVALID_HANDLE) unless a client is connected.
bool GetPipeClientIdentity(HANDLE pipe, PipeClientIdentity* identity);

// A thread handle for SetThreadToken that names thread `thread_id` of the instance's connected
// client, after checking through the kernel that the thread belongs to that very process. The
// token put on it travels with the next message the instance writes; the client thread applies
// it when it reads that message, and refuses one meant for another thread. Close the handle
// with CloseHandle. 0 with ERROR_PIPE_NOT_CONNECTED or ERROR_INVALID_PARAMETER (not a thread
// of the client).
HANDLE OpenPipeClientThread(HANDLE pipe, DWORD thread_id);

// Where the pipe's socket lives ("" for a name outside "\\.\pipe\").
std::string PipeSocketPath(const std::string& name);

// Fault injection for tests: the next `count` calls of the named kind fail with `error`.
enum class PipeCall { kCreateNamedPipe, kConnectNamedPipe, kDisconnectNamedPipe, kRead, kWrite };
void FailNextPipeCalls(PipeCall call, int count, DWORD error);

}  // namespace kel

#endif  // PLATFORM_WIN32_PIPE_PIPE_H_
