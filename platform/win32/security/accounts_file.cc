/*
 * Keeps the machine's accounts in a text file, one per line, and checks passwords against their
 * hashes. Updates take a lock, read all entries, change them in memory and swap in a complete new
 * file by rename. Readers take no lock, since they open either the old file or the new one.
 * Authentication finds the entry by name, ignoring case, verifies the password, and then builds
 * the identity from the ids in the entry or from the Linux account it names.
 */
#include "platform/win32/security/accounts_file.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"

namespace kel {
namespace {

constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

// Empty parts are kept: "a::b" gives "a", "" and "b", and empty text gives one empty part. Callers
// therefore test optional lists for emptiness before splitting them.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool ParseDecimal(const std::string& text, uint32_t* value) {
  // Ten digits are enough for a 32-bit id, and they cannot overflow the 64-bit sum before the
  // range check below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFEu) return false;  // (uid_t)-1 is no id
  *value = static_cast<uint32_t>(v);
  return true;
}

bool IsDecimal(const std::string& text) {
  uint32_t ignored;
  return ParseDecimal(text, &ignored);
}

// Takes two forms: "bob:HASH:1000:1000:10,20:" carries its own ids, and "bob:HASH:bob:::" names a
// Linux account. *entry is written only when the whole line is valid.
bool ParseLine(const std::string& line, AccountEntry* entry) {
  std::vector<std::string> fields = Split(line, ':');
  // Empty fields count too, so a line has exactly five colons even without groups or privileges.
  if (fields.size() != 6) return false;
  AccountEntry e;
  e.name = fields[0];
  e.hash = fields[1];
  if (!IsValidAccountName(e.name) || e.hash.empty()) return false;
  if (IsDecimal(fields[2])) {
    ParseDecimal(fields[2], &e.uid);
    if (!ParseDecimal(fields[3], &e.gid)) return false;
    if (!fields[4].empty()) {
      for (const std::string& g : Split(fields[4], ',')) {
        uint32_t gid;
        if (!ParseDecimal(g, &gid)) return false;
        e.groups.push_back(gid);
      }
    }
  } else {
    // The gid and groups of a Linux account come from the system, so a line that also lists them
    // is rejected.
    if (!IsValidAccountName(fields[2]) || !fields[3].empty() || !fields[4].empty()) return false;
    e.linux_account = fields[2];
  }
  if (!fields[5].empty()) {
    for (const std::string& p : Split(fields[5], ',')) {
      if (strcasecmp(p.c_str(), SE_BACKUP_NAME) == 0) {
        e.backup = true;
      } else if (strcasecmp(p.c_str(), SE_RESTORE_NAME) == 0) {
        e.restore = true;
      } else {
        // An unknown privilege rejects the whole line; the account is not loaded with fewer rights
        // than written.
        return false;
      }
    }
  }
  *entry = std::move(e);
  return true;
}

// A colon or line break inside a hash would add fields or lines to the file.
bool IsStorableHash(const std::string& hash) {
  if (hash.empty()) return false;
  for (char c : hash) {
    if (c == ':' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Wipes and frees libcrypt's work area, which holds the password while it hashes.
struct CryptData {
  // crypt_r needs its work area zeroed before first use.
  CryptData() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof *data); }
  ~CryptData() { explicit_bzero(data.get(), sizeof *data); }
  std::unique_ptr<crypt_data> data;
};

std::string NewSetting() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes given, libcrypt draws the salt from the system; a count of 0 picks the
  // method's default cost.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  return setting;
}

// A hash no password is known to match, so that an unknown user costs what a known one does.
const std::string& DummyHash() {
  static std::once_flag once;
  static std::string* hash = nullptr;
  // Made once, even if several threads get here together, and not freed, so the returned reference
  // stays valid.
  std::call_once(once, [] { hash = new std::string(HashPassword("\x01 no account \x01")); });
  return *hash;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences gather in diff over the full length, so the time taken does not tell where the
  // first one is. Unequal lengths return at once.
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    __asm__ volatile("" : "+r"(diff));  // keeps the loop from ending at the first difference
  }
  return diff == 0;
}

DWORD ReadWhole(int fd, std::string* text) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Win32ErrorFromErrno(errno);
    if (n == 0) return 0;
    text->append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so memory use stays within one chunk of the limit. A file of
    // exactly 4 MiB is still accepted.
    if (text->size() > kMaxFileSize) return ERROR_INVALID_DATA;
  }
}

// Holds the writers' lock for a file's lifetime in scope.
class WriterLock {
 public:
  explicit WriterLock(const std::string& path) {
    // The lock is on a separate file because rename replaces the accounts file itself: a lock on
    // the old one would not stop a writer that opened the new one.
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~WriterLock() {
    // Closing the descriptor releases the lock. The lock file stays, so later writers lock the
    // same one.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes a temporary file and renames it over the real one, so a failure before the rename leaves
// the old accounts in place. The temporary name is fixed, so the caller must hold the WriterLock.
DWORD WriteAccounts(const std::string& path, const std::vector<AccountEntry>& entries) {
  const std::string text = FormatAccounts(entries);
  const std::string temp = path + ".new";
  // A file left by an interrupted write would make the O_EXCL open fail.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  fchmod(fd, 0600);  // whatever the umask
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a full disk; retrying it could loop forever.
    if (n <= 0) {
      DWORD error = Win32ErrorFromErrno(n < 0 ? errno : ENOSPC);
      close(fd);
      unlink(temp.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    DWORD error = Win32ErrorFromErrno(errno);
    unlink(temp.c_str());
    return error;
  }
  return 0;
}

// A missing file counts as no accounts, so the first PutAccount can create it. Other errors must
// stop the update, because writing would replace accounts that could not be read.
DWORD ReadForUpdate(const std::string& path, std::vector<AccountEntry>* entries) {
  DWORD error = ReadAccountsFile(path, entries);
  if (error == ERROR_FILE_NOT_FOUND) {
    entries->clear();
    return 0;
  }
  return error;
}

}  // namespace

std::string AccountsFilePath() { return CurrentMachine()->root() + "/accounts"; }

// The refused characters include the field and list separators and line breaks. Length is 1 to 256
// bytes, and bytes from 0x80 up are allowed. Linux account names are held to the same rule.
bool IsValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || c == ' ' || c == '\t' || c == ',' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::vector<AccountEntry> ParseAccounts(const std::string& text) {
  std::vector<AccountEntry> entries;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    AccountEntry entry;
    // A malformed line is skipped, so it does not keep the other accounts from loading.
    if (ParseLine(line, &entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

// Writes the form ParseLine reads, with six fields for both kinds of entry. Comments and blank
// lines are not part of the entries, so a rewrite drops them.
std::string FormatAccounts(const std::vector<AccountEntry>& entries) {
  std::string text = "# name:hash:uid:gid:groups:privileges\n";
  for (const AccountEntry& e : entries) {
    text += e.name + ":" + e.hash + ":";
    if (!e.linux_account.empty()) {
      // The three colons end the account field and the empty gid and groups fields, leaving the
      // privileges next.
      text += e.linux_account + ":::";
    } else {
      text += std::to_string(e.uid) + ":" + std::to_string(e.gid) + ":";
      for (size_t i = 0; i < e.groups.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(e.groups[i]);
      }
      text += ":";
    }
    if (e.backup) text += SE_BACKUP_NAME;
    if (e.backup && e.restore) text += ",";
    if (e.restore) text += SE_RESTORE_NAME;
    text += "\n";
  }
  return text;
}

DWORD ReadAccountsFile(const std::string& path, std::vector<AccountEntry>* entries) {
  entries->clear();
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below as access denied. O_NONBLOCK
  // keeps the open from waiting on a FIFO, which the regular-file test then rejects.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (errno == ELOOP) return ERROR_ACCESS_DENIED;
    return Win32ErrorFromErrno(errno);
  }
  struct stat st;
  // The checks use the open descriptor, so they apply to the very file that is read. It must
  // belong to the effective user and give group and others no permission: mode 0640 leaves 040
  // under the mask and is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  std::string text;
  DWORD error = ReadWhole(fd, &text);
  close(fd);
  if (error != 0) return error;
  *entries = ParseAccounts(text);
  // Clears the hashes from the raw text; the parsed entries keep their own copies.
  explicit_bzero(text.data(), text.size());
  return 0;
}

DWORD PutAccount(const std::string& path, const AccountEntry& entry) {
  if (!IsValidAccountName(entry.name) || !IsStorableHash(entry.hash)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!entry.linux_account.empty() && !IsValidAccountName(entry.linux_account)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Taken before the read and held through the write. Otherwise two updates could start from the
  // same entries, and the later one would undo the earlier.
  WriterLock lock(path);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  std::vector<AccountEntry> entries;
  DWORD error = ReadForUpdate(path, &entries);
  if (error != 0) return error;
  bool replaced = false;
  for (AccountEntry& e : entries) {
    if (strcasecmp(e.name.c_str(), entry.name.c_str()) == 0) {
      // The new entry takes the old one's place and brings its own spelling of the name.
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) entries.push_back(entry);
  return WriteAccounts(path, entries);
}

DWORD RemoveAccount(const std::string& path, const std::string& name) {
  WriterLock lock(path);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  std::vector<AccountEntry> entries;
  DWORD error = ReadForUpdate(path, &entries);
  if (error != 0) return error;
  size_t before = entries.size();
  std::erase_if(entries, [&](const AccountEntry& e) {
    return strcasecmp(e.name.c_str(), name.c_str()) == 0;
  });
  // With nothing removed, the file is left untouched.
  if (entries.size() == before) return ERROR_NO_SUCH_USER;
  return WriteAccounts(path, entries);
}

// Returns an empty string on failure, which PutAccount refuses to store and PasswordMatches
// refuses to match.
std::string HashPassword(const char* password) {
  if (password == nullptr) return "";
  const std::string setting = NewSetting();
  if (setting.empty()) return "";
  CryptData work;
  const char* hash = crypt_r(password, setting.c_str(), work.data.get());
  // libcrypt can report failure as a string starting with '*' as well as by null.
  if (hash == nullptr || hash[0] == '*') return "";
  return hash;
}

bool PasswordMatches(const char* password, const std::string& hash) {
  if (password == nullptr || hash.empty() || hash[0] == '*' || hash[0] == '!') return false;
  CryptData work;
  // The stored hash doubles as the setting, since it holds the method, cost and salt. The same
  // password then yields the same string.
  const char* computed = crypt_r(password, hash.c_str(), work.data.get());
  if (computed == nullptr || computed[0] == '*') return false;
  return ConstantTimeEquals(computed, hash);
}

// On false, uid and gid may already have been set, so the caller must not use the identity.
bool LinuxAccountIdentity(const std::string& login, TokenIdentity* identity) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwnam_r(login.c_str(), &pw, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while it is under 1 MiB: from 16384 bytes, six times at most.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    break;
  }
  identity->uid = pw.pw_uid;
  identity->gid = pw.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist stores the needed number in count, and the next pass
  // uses it. pw_name points into buffer, which must stay alive until here.
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    if (count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  identity->groups.assign(groups.begin(), groups.end());
  return true;
}

// *identity is written only on success. An unknown name and a wrong password give the same error.
DWORD AuthenticateWithAccountsFile(const std::string& path, const char* user,
                                   const char* password, TokenIdentity* identity) {
  if (user == nullptr || password == nullptr || identity == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<AccountEntry> entries;
  DWORD error = ReadAccountsFile(path, &entries);
  // A missing file goes on with no entries, so the logon fails as for an unknown user.
  if (error != 0 && error != ERROR_FILE_NOT_FOUND) return error;
  const AccountEntry* match = nullptr;
  for (const AccountEntry& e : entries) {
    if (strcasecmp(e.name.c_str(), user) == 0) {
      match = &e;
      break;
    }
  }
  if (match == nullptr) {
    // The result is ignored; the call is made for the time it takes.
    PasswordMatches(password, DummyHash());
    return ERROR_LOGON_FAILURE;
  }
  // A leading '!' disables an account but keeps its hash. The password is checked against the
  // rest, so the disabled state is told only to someone who knows the password. ParseLine rejects
  // empty hashes, so the first character exists.
  const bool disabled = match->hash[0] == '!';
  const bool good = PasswordMatches(password, disabled ? match->hash.substr(1) : match->hash);
  if (!good) return ERROR_LOGON_FAILURE;
  if (disabled) return ERROR_ACCOUNT_DISABLED;

  TokenIdentity id;
  if (!match->linux_account.empty()) {
    if (!LinuxAccountIdentity(match->linux_account, &id)) return ERROR_LOGON_FAILURE;
  } else {
    id.uid = match->uid;
    id.gid = match->gid;
    id.groups = match->groups;
  }
  // Privileges come from the entry for both kinds of account; the Linux account supplies only ids
  // and groups.
  id.holds_backup = match->backup;
  id.holds_restore = match->restore;
  *identity = std::move(id);
  return 0;
}

}  // namespace kel
