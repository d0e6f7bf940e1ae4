// Users, tokens, impersonation and privileges.
//
// A token is a user's identity as the kernel checks it: a uid, a primary gid, supplementary
// groups, and two privileges. SeBackupPrivilege is CAP_DAC_READ_SEARCH (read any file, list any
// directory); SeRestorePrivilege is CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER and CAP_FSETID (write
// any file, set its owner and mode). A privilege a token holds takes effect only while enabled.
//
// Impersonation is a property of one thread, as on the platform: putting a token on the calling
// thread sets that thread's own filesystem uid and gid, its supplementary groups and its effective
// capabilities (never the whole process's), so every file the thread opens is checked against the
// user; RevertToSelf gives the thread back the identity it had before. Linux lets a thread change
// only its own credentials: SetThreadToken on a thread of another process goes through the object
// that reached that thread (a logon pipe connection, pipe.h), and the thread applies the token
// itself when it reads the reply that carries it. While a thread impersonates, the capabilities
// in effect for it are those of the token's enabled privileges alone. A thread started through
// the thread layer (thread.h) runs as the process, also when its creator impersonates.
//
// LogonUserA checks a password with the machine's logon backend (machine.ini [logon] backend):
// "accounts", the accounts file under the machine root (accounts_file.h), or "pam", the system's
// PAM stack under the service name [logon] pam_service (default "login"), where root and the
// members of the Linux group [logon] backup_group (default: none) hold both privileges.
//
// Results follow the platform: BOOL with the last error set on failure. Tokens are handles
// (handle_table.h) closed with CloseHandle. Every call may be made from any thread.
#ifndef PLATFORM_WIN32_SECURITY_SECURITY_H_
#define PLATFORM_WIN32_SECURITY_SECURITY_H_

#include "platform/core/win_types.h"

using PHANDLE = HANDLE*;
using PSID = void*;

inline constexpr DWORD ERROR_NO_LOGON_SERVERS = 1311;
inline constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries follow in the caller's buffer
};

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;

inline constexpr const char* SE_BACKUP_NAME = "SeBackupPrivilege";
inline constexpr const char* SE_RESTORE_NAME = "SeRestorePrivilege";

// Token access rights.
inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

enum TOKEN_TYPE : DWORD { TokenPrimary = 1, TokenImpersonation = 2 };

enum SECURITY_IMPERSONATION_LEVEL : DWORD {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

enum TOKEN_INFORMATION_CLASS : DWORD {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenType = 8,
  TokenImpersonationLevel = 9,
};

inline constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr DWORD LOGON32_LOGON_NETWORK = 3;
inline constexpr DWORD LOGON32_LOGON_BATCH = 4;
inline constexpr DWORD LOGON32_LOGON_SERVICE = 5;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// Pseudo-handles, valid only in the calling process (for the calling thread) and never closed.
inline constexpr HANDLE kCurrentProcessPseudoHandle = 0xFFFFFFFFu;
inline constexpr HANDLE kCurrentThreadPseudoHandle = 0xFFFFFFFEu;
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Checks the password of `user` in `domain` and answers a primary token (TOKEN_ALL_ACCESS) in
// *token. The domain must name this machine: empty, "." or its computer name (any case); another
// domain fails with ERROR_NO_SUCH_DOMAIN. Failures: ERROR_LOGON_FAILURE (unknown user or wrong
// password), ERROR_ACCOUNT_RESTRICTION, ERROR_ACCOUNT_DISABLED, ERROR_PASSWORD_MUST_CHANGE,
// ERROR_ACCESS_DENIED (the accounts file is unsafe: not a regular file of the calling account,
// or open to others), ERROR_INVALID_PARAMETER (null arguments, unknown logon type or provider).
// The backend does not delay a failure: callers that face the network rate-limit failures.
BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logon_type,
                DWORD logon_provider, PHANDLE token);

// The calling process's identity (euid, egid, groups; the privileges its permitted capabilities
// allow, enabled when effective) as a primary token.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token);
// The token the thread impersonates; ERROR_NO_TOKEN when it impersonates none. Only the calling
// thread (GetCurrentThread) can be asked. The handle names the thread's very token, so adjusting
// its privileges changes what the thread may do.
BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self, PHANDLE token);

// TokenPrivileges (needs TOKEN_QUERY): a TOKEN_PRIVILEGES with every privilege the token holds.
// TokenUser (TOKEN_QUERY): a TOKEN_USER whose SID, S-1-22-1-uid, follows it in the buffer.
// TokenGroups is not provided (ERROR_INVALID_PARAMETER). A buffer too small answers
// ERROR_INSUFFICIENT_BUFFER with *return_length the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, LPVOID buffer,
                         DWORD length, LPDWORD return_length);

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

enum SID_NAME_USE : DWORD {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

// The account a SID names on the local system (system_name null or empty; another machine:
// ERROR_NONE_MAPPED). S-1-22-1-uid (the SIDs of tokens) is the account with that uid: its name in
// the machine's accounts file when the file is readable and has one, else the Linux account's
// name; the domain is the computer name. uid 0, and S-1-5-18, are "SYSTEM" in "NT AUTHORITY".
// Other SIDs, or a uid without an account: ERROR_NONE_MAPPED. *name_size and *domain_size are in
// characters: given the buffers' sizes, they receive the texts' lengths; when a buffer is too
// small (or null) both receive the sizes needed, terminators included, with
// ERROR_INSUFFICIENT_BUFFER. `use` may be null.
BOOL LookupAccountSidA(LPCSTR system_name, PSID sid, LPSTR name, LPDWORD name_size, LPSTR domain,
                       LPDWORD domain_size, SID_NAME_USE* use);

// "SeBackupPrivilege" and "SeRestorePrivilege" on the local system (system_name null or empty);
// any other name ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueA(LPCSTR system_name, LPCSTR name, LUID* luid);

// Enables or disables the listed privileges (needs TOKEN_ADJUST_PRIVILEGES). Succeeds with last
// error ERROR_NOT_ALL_ASSIGNED when the token does not hold one of them, ERROR_SUCCESS otherwise.
// When the token is the calling thread's, the thread's capabilities follow at once.
// previous_state and return_length may be null.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state,
                           LPDWORD return_length);

// A copy of the token (needs TOKEN_DUPLICATE) of the given type, with the access asked for
// (0: the source handle's access).
BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE new_token);

// Puts the token on the calling thread (an impersonation token needs TOKEN_IMPERSONATE; a primary
// one TOKEN_QUERY and TOKEN_DUPLICATE). Fails with ERROR_ACCESS_DENIED when the process may not
// take the user's identity (a process without CAP_SETUID and CAP_SETGID can only impersonate
// itself); the thread is then unchanged. Privileges the process's permitted capabilities do not
// cover stay off.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Impersonates the process's own identity on the calling thread.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
// Puts a token (opened with TOKEN_IMPERSONATE) on a thread. `thread` null or naming
// GetCurrentThread(): the calling thread, as ImpersonateLoggedOnUser; token 0 then reverts it.
// Otherwise the handle must name a thread of another process that the caller reached through a
// checked object (kel::OpenPipeClientThread, pipe.h), and the token travels to that thread, which
// applies it itself. Any other handle: ERROR_INVALID_HANDLE.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);
// Ends the calling thread's impersonation; TRUE also when it impersonates nothing.
BOOL RevertToSelf();

// Security descriptors, as far as the system builds them: a DACL of allow entries for the world
// SID. What a descriptor grants decides the mode of what it protects (a pipe: pipe.h).
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;

// An access-control list of allow entries, held whole in the structure (InitializeAcl's length
// must be at least sizeof(ACL)).
inline constexpr DWORD kAclMaxEntries = 8;
inline constexpr DWORD kSidMaxLength = 8 + 4 * 8;
struct ACL_ENTRY_RECORD {
  DWORD mask;
  BYTE sid[kSidMaxLength];  // the SID's binary form
};
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
  ACL_ENTRY_RECORD entries[kAclMaxEntries];
};

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE dacl_present;
  BYTE dacl_defaulted;
  BYTE Sbz1;
  ACL* Dacl;
};
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
void* FreeSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision);
BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
BOOL InitializeSecurityDescriptor(void* descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(void* descriptor, BOOL present, ACL* dacl, BOOL defaulted);

#endif  // PLATFORM_WIN32_SECURITY_SECURITY_H_
