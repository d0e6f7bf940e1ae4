// A file's security as a self-relative descriptor, both ways: owner and group as Unix SIDs, the
// DACL from the mode and the POSIX access ACL, inheritable entries from a directory's default ACL.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/core/win_error.h"
#include "platform/win32/files/backup.h"
#include "platform/win32/files/file_object.h"
#include "platform/win32/files/files.h"
#include "platform/win32/security/security_descriptor.h"

namespace kel {
namespace {

// Holds a self-relative descriptor with nothing but a DACL: the entries ApplyFileSecurity could
// not turn into mode or ACL bits. ReadFileSecurity appends them to the DACL it builds, so they
// pass on into the next backup.
constexpr char kForeignXattr[] = "user.kel:security";
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

const std::string& WorldSid() {
  static const std::string sid = MakeSid(1, {0});
  return sid;
}
const std::string& CreatorOwnerSid() {
  static const std::string sid = MakeSid(3, {0});
  return sid;
}
const std::string& CreatorGroupSid() {
  static const std::string sid = MakeSid(3, {1});
  return sid;
}

DWORD MaskOfPerms(unsigned perms) {
  DWORD mask = 0;
  if (perms & 4) mask |= FILE_GENERIC_READ;
  if (perms & 2) mask |= FILE_GENERIC_WRITE;
  if (perms & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// A permission follows from its data bit or a generic right; the other bits of a file mask are
// ignored. MaskOfPerms(6) gives 0x12019F, whose read-data and write-data bits turn back into 6,
// while a mask of READ_CONTROL alone gives 0.
unsigned PermsOfMask(DWORD mask) {
  unsigned perms = 0;
  if (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) perms |= 4;
  if (mask & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) perms |= 2;
  if (mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) perms |= 1;
  return perms;
}

// One POSIX ACL, as the system reads and writes it.
struct PosixAcl {
  bool present = false;  // false: none stored (a minimal ACL: the mode alone)
  // The mask starts at 7, so an ACL without a mask entry limits nothing.
  unsigned user_obj = 0, group_obj = 0, other = 0, mask = 7;
  bool has_mask = false;
  std::map<uint32_t, unsigned> users, groups;
  // Named entries are what the nine mode bits cannot hold. A mask entry alone does not count.
  bool extended() const { return !users.empty() || !groups.empty(); }
};

unsigned PermsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return (acl_get_perm(set, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2u : 0u) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

// A failed read looks the same as no ACL: `present` stays false, and the caller falls back to the
// mode or leaves the entries out. A directory without a default ACL comes back from the library as
// an ACL with no entries, which ends the same way.
PosixAcl ReadAcl(const std::string& path, acl_type_t type) {
  PosixAcl out;
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return out;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    out.present = true;
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    unsigned perms = PermsOf(entry);
    if (tag == ACL_USER_OBJ) out.user_obj = perms;
    if (tag == ACL_GROUP_OBJ) out.group_obj = perms;
    if (tag == ACL_OTHER) out.other = perms;
    if (tag == ACL_MASK) out.mask = perms, out.has_mask = true;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(entry);
      if (q == nullptr) continue;
      // The qualifier is a copy the library allocated, so the id is taken before it is freed.
      uint32_t id = *static_cast<id_t*>(q);
      acl_free(q);
      (tag == ACL_USER ? out.users : out.groups)[id] = perms;
    }
  }
  acl_free(acl);
  return out;
}

// Takes the ACL by address because acl_create_entry may move it as it grows; the caller must go on
// with the updated pointer and free that one. Named entries need the id as their qualifier; for
// the others `id` is ignored.
bool AddEntry(acl_t* acl, acl_tag_t tag, uint32_t id, unsigned perms) {
  acl_entry_t entry;
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) return false;
  if (tag == ACL_USER || tag == ACL_GROUP) {
    id_t q = id;
    if (acl_set_qualifier(entry, &q) != 0) return false;
  }
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return false;
  if ((perms & 4) && acl_add_perm(set, ACL_READ) != 0) return false;
  if ((perms & 2) && acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((perms & 1) && acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(entry, set) == 0;
}

// 0 or an errno.
int WriteAcl(const std::string& path, acl_type_t type, const PosixAcl& in) {
  acl_t acl = acl_init(5);
  if (acl == nullptr) return errno;
  bool ok = AddEntry(&acl, ACL_USER_OBJ, 0, in.user_obj) &&
            AddEntry(&acl, ACL_GROUP_OBJ, 0, in.group_obj) && AddEntry(&acl, ACL_OTHER, 0, in.other);
  for (auto& [id, perms] : in.users) ok = ok && AddEntry(&acl, ACL_USER, id, perms);
  for (auto& [id, perms] : in.groups) ok = ok && AddEntry(&acl, ACL_GROUP, id, perms);
  // An ACL with named entries is valid only with a mask. It is computed as the union of the named
  // and group entries, so it cuts none of them down, and `in.mask` is not used: user 2000 r-x with
  // group rw- gives rwx.
  if (ok && in.extended()) ok = acl_calc_mask(&acl) == 0;
  int err = ok ? 0 : (errno != 0 ? errno : EINVAL);
  if (ok && acl_set_file(path.c_str(), type, acl) != 0) err = errno;
  acl_free(acl);
  return err;
}

// Puts effective permissions into the entries, as a descriptor has no mask: user 2000 rw- under a
// mask of r-- becomes a read entry. Owner and other are not masked, following POSIX. Entries
// without permissions are written too, so mode 0640 gives three entries, the last for World with
// mask 0.
void AppendAces(const PosixAcl& acl, const std::string& owner, const std::string& group, BYTE flags,
                std::vector<AceValue>* out) {
  const unsigned mask = acl.extended() && acl.has_mask ? acl.mask : 7;
  out->push_back({ACCESS_ALLOWED_ACE_TYPE, flags, MaskOfPerms(acl.user_obj), owner});
  for (auto& [id, perms] : acl.users) {
    out->push_back({ACCESS_ALLOWED_ACE_TYPE, flags, MaskOfPerms(perms & mask), UnixUserSid(id)});
  }
  out->push_back({ACCESS_ALLOWED_ACE_TYPE, flags, MaskOfPerms(acl.group_obj & mask), group});
  for (auto& [id, perms] : acl.groups) {
    out->push_back({ACCESS_ALLOWED_ACE_TYPE, flags, MaskOfPerms(perms & mask), UnixGroupSid(id)});
  }
  out->push_back({ACCESS_ALLOWED_ACE_TYPE, flags, MaskOfPerms(acl.other), WorldSid()});
}


// Whether a NUL-separated xattr name list holds `name`; without a list, whether it may be there.
bool MayHave(const std::string* names, std::string_view name) {
  if (names == nullptr) return true;
  std::string_view list(*names);
  // Whole names are compared, so a longer name that begins with `name` does not match. The min
  // covers a last name without its NUL.
  for (size_t pos = 0; pos < list.size();) {
    size_t end = std::min(list.find('\0', pos), list.size());
    if (list.substr(pos, end - pos) == name) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

DWORD ReadFileSecurity(int fd, std::string* descriptor, const std::string* names) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  const std::string path = ProcFdPath(fd);
  DescriptorValue d;
  d.owner = UnixUserSid(st.st_uid);
  d.group = UnixGroupSid(st.st_gid);
  d.has_dacl = true;
  // Without a stored access ACL the mode is the whole of it, as the ACL library would say.
  PosixAcl access;
  if (MayHave(names, "system.posix_acl_access")) access = ReadAcl(path, ACL_TYPE_ACCESS);
  // Mode 0640 gives 6, 4 and 0. The group bits are the group's own permissions when no ACL is
  // stored; with a mask they would show the mask instead.
  if (!access.present) {
    access = PosixAcl();
    access.user_obj = (st.st_mode >> 6) & 7;
    access.group_obj = (st.st_mode >> 3) & 7;
    access.other = st.st_mode & 7;
  }
  AppendAces(access, d.owner, d.group, 0, &d.dacl);
  if (S_ISDIR(st.st_mode) && MayHave(names, "system.posix_acl_default")) {
    PosixAcl defaults = ReadAcl(path, ACL_TYPE_DEFAULT);
    if (defaults.present) {
      // INHERIT_ONLY_ACE keeps these from counting as the directory's own access when
      // ApplyFileSecurity reads them back. The creator SIDs stand for whoever will own a new file,
      // so the directory's owner and group are not named.
      AppendAces(defaults, CreatorOwnerSid(), CreatorGroupSid(), kInherit | INHERIT_ONLY_ACE,
                 &d.dacl);
    }
  }
  // Linux caps an xattr value at 64 KiB, so this holds the largest. A missing or undecodable value
  // just adds no entries.
  char kept[65536];
  ssize_t n = MayHave(names, kForeignXattr)
                  ? getxattr(path.c_str(), kForeignXattr, kept, sizeof kept)
                  : -1;
  DescriptorValue foreign;
  if (n > 0 && DecodeSelfRelativeDescriptor(std::string_view(kept, static_cast<size_t>(n)),
                                            &foreign) == ERROR_SUCCESS) {
    d.dacl.insert(d.dacl.end(), foreign.dacl.begin(), foreign.dacl.end());
  }
  *descriptor = EncodeSelfRelativeDescriptor(d);
  return ERROR_SUCCESS;
}

DWORD ApplyFileSecurity(int fd, std::string_view descriptor) {
  DescriptorValue d;
  // Decoded before the file is touched, so a malformed descriptor changes nothing.
  if (DecodeSelfRelativeDescriptor(descriptor, &d) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  struct stat st;
  if (fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  const std::string path = ProcFdPath(fd);
  uint32_t kind = 0, id = 0;
  uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  // A SID of another kind, such as a group SID given as owner, leaves the present id in place.
  if (ParseUnixSid(d.owner, &kind, &id) && kind == 1) uid = id;
  if (ParseUnixSid(d.group, &kind, &id) && kind == 2) gid = id;
  // Skipped when nothing changes, so a caller without the right to chown can still restore the
  // ACLs of its own file. AT_EMPTY_PATH makes the open file itself the target.
  if ((uid != st.st_uid || gid != st.st_gid) &&
      fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
  }
  // The SIDs after the change: an entry for the new owner must land in user_obj and not become a
  // named user.
  const std::string owner = UnixUserSid(uid), group = UnixGroupSid(gid);

  PosixAcl access, defaults;
  std::vector<AceValue> foreign;
  for (const AceValue& ace : d.dacl) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE) {
      foreign.push_back(ace);  // a deny has no POSIX form: kept, enforcing nothing here
      continue;
    }
    const unsigned perms = PermsOfMask(ace.mask);
    bool placed = false;
    // Permissions are or-ed in, so several entries for one SID add up: a read and a write entry
    // for the owner give 6. On a directory, an entry that is inheritable but not inherit-only is
    // tried for both ACLs and counts as placed if either took it. On a plain file an inherit-only
    // entry finds no place and is kept.
    if ((ace.flags & INHERIT_ONLY_ACE) == 0) {
      placed = true;
      if (ace.sid == owner) {
        access.user_obj |= perms;
      } else if (ace.sid == group) {
        access.group_obj |= perms;
      } else if (ace.sid == WorldSid()) {
        access.other |= perms;
      } else if (ParseUnixSid(ace.sid, &kind, &id)) {
        (kind == 1 ? access.users : access.groups)[id] |= perms;
      } else {
        placed = false;
      }
    }
    if ((ace.flags & kInherit) != 0 && S_ISDIR(st.st_mode)) {
      bool inherited = true;
      defaults.present = true;
      if (ace.sid == CreatorOwnerSid()) {
        defaults.user_obj |= perms;
      } else if (ace.sid == CreatorGroupSid()) {
        defaults.group_obj |= perms;
      } else if (ace.sid == WorldSid()) {
        defaults.other |= perms;
      } else if (ParseUnixSid(ace.sid, &kind, &id)) {
        (kind == 1 ? defaults.users : defaults.groups)[id] |= perms;
      } else {
        inherited = false;
      }
      placed = placed || inherited;
    }
    if (!placed) foreign.push_back(ace);
  }

  // A descriptor without a DACL leaves the mode and ACLs alone.
  if (d.has_dacl) {
    int err = WriteAcl(path, ACL_TYPE_ACCESS, access);
    // A file system without ACLs can still take the three base entries as a mode, with the set-id
    // and sticky bits carried over: 6, 4 and 0 give 0640. Named entries would be lost that way, so
    // with them the call fails.
    if (err == ENOTSUP && !access.extended()) {
      mode_t mode = (st.st_mode & 07000) | (access.user_obj << 6) | (access.group_obj << 3) |
                    access.other;
      err = chmod(path.c_str(), mode) == 0 ? 0 : errno;
    }
    if (err != 0) return err == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
    if (S_ISDIR(st.st_mode)) {
      // The DACL replaces the old state, so a directory loses its default ACL when no entry is
      // inheritable.
      if (defaults.present) {
        err = WriteAcl(path, ACL_TYPE_DEFAULT, defaults);
        if (err != 0 && err != ENOTSUP) return Win32ErrorFromErrno(err);
      } else {
        acl_delete_def_file(path.c_str());
      }
    }
  }
  if (!foreign.empty()) {
    DescriptorValue kept;
    kept.has_dacl = true;
    kept.dacl = std::move(foreign);
    std::string bytes = EncodeSelfRelativeDescriptor(kept);
    if (setxattr(path.c_str(), kForeignXattr, bytes.data(), bytes.size(), 0) != 0) {
      return Win32ErrorFromErrno(errno);
    }
  } else {
    // Drops entries kept by an earlier restore, which ReadFileSecurity would otherwise go on
    // reporting. The result is ignored, since a file without the xattr makes the call fail.
    removexattr(path.c_str(), kForeignXattr);
  }
  return ERROR_SUCCESS;
}

}  // namespace kel
