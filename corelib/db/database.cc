/*
 * Manages a database's files on three layers. At the bottom, open_count nests opens of one engine
 * file, so the engine is called only for the first open and the last close. Above that, an
 * exclusive section takes the lock file and then moves the files one by one to the exclusive mode,
 * and undoes both in the opposite order. DB_Init must run first, since it picks the file-number
 * window in the shared table g_taken and builds the null-terminated files array that the loops
 * here walk; DB_Destroy gives both back. Errors travel up as chains, and the code kDbLocked inside
 * a chain is what makes the retry loop try again.
 */
#include "corelib/db/database.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/base/memory.h"
#include "corelib/base/path_name.h"
#include "corelib/base/share_path.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"
#include "platform/core/clock.h"
#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

// Flips three mode bits together. XOR is its own inverse, so the same constant enters the
// exclusive mode and leaves it: 0x0010 becomes 0x0101, and a second flip gives 0x0010 again.
// Flipping an odd number of times on some path would leave the file in the wrong mode.
constexpr uint16_t kExclusiveToggle = 0x0111;

// Indexed by engine file number and shared by the databases of the process, so that two windows
// chosen by DB_Init do not overlap.
bool g_taken[kDbFileNumbers] = {};

void PlatformSleep(uint32_t milliseconds) { Sleep(milliseconds); }
void (*g_sleep)(uint32_t) = PlatformSleep;

// The cast to 16 bits keeps a negative state from spreading its sign into the upper half of the
// code. State 12 gives 0x2000C.
ErrorObject* EngineError(int16_t state) {
  return EH_Create(0x20000u | static_cast<uint16_t>(state), nullptr, nullptr);
}
ErrorObject* ErrnoError(int value) { return EH_Create(NtCode(static_cast<uint32_t>(value)), nullptr, nullptr); }

ErrorObject* DbError(Database* db, uint32_t code, const char* text) {
  return EH_Create(code, nullptr, "%s%s", db->kind_name, text);
}

// Searches the chain and not the current errno, which later calls may have overwritten by the time
// a caller asks.
bool HasErrno(const ErrorObject* chain, int value) {
  return EH_HasCode(chain, NtCode(static_cast<uint32_t>(value)));
}

int FileCount(const Database* db) {
  // A database without a files array counts as empty.
  int n = 0;
  while (db->files != nullptr && db->files[n] != nullptr) ++n;
  return n;
}

// Adds one level. The engine opens the file with f->mode on the first level only, so a mode change
// has no effect until the file has been closed completely. After a failure the count is still 0.
ErrorObject* OpenLevel(DatabaseFile* f) {
  if (f->open_count == 0) {
    PathRecord path;
    PATH_InitDefault(&path);
    DB_FilePath(f, &path);
    errno = 0;
    int16_t state = CT_OpenFile(DB_FileNumber(f), PATH_GetText(&path), static_cast<uint16_t>(f->mode));
    ErrorObject* error = nullptr;
    if (state != 0) {
      // Only state 12 brings errno into the chain. The EACCES and ENOENT tests of the callers
      // depend on this entry to tell a locked file from a missing one.
      if (state == 12) EH_Chain(&error, ErrnoError(errno));
      EH_Chain(&error, EngineError(state));
      EH_Chain(&error, DbError(f->owner, kDbCannotOpen, PATH_GetText(&path)));
    }
    PATH_Destroy(&path);
    if (error != nullptr) return error;
  }
  ++f->open_count;
  return nullptr;
}

ErrorObject* CloseCompletely(DatabaseFile* f) {
  if (f->open_count == 0) return nullptr;
  // Cleared before the engine call, so the file counts as closed even when closing fails, and a
  // second call does nothing.
  f->open_count = 0;
  int16_t state = CT_CloseFile(DB_FileNumber(f));
  if (state == 0) return nullptr;
  ErrorObject* error = EngineError(state);
  EH_Chain(&error, DbError(f->owner, kDbCannotClose, f->definition->name));
  return error;
}

ErrorObject* CloseLevel(DatabaseFile* f) {
  if (f->open_count == 1) return CloseCompletely(f);
  // A count of 0 stays 0, so closing a file that was not opened does no harm and the count cannot
  // go negative.
  if (f->open_count > 1) --f->open_count;
  return nullptr;
}

void CloseLock(Database* db) {
  if (db->lock_descriptor >= 0) {
    // Closing the descriptor is what releases the lock; the lock file itself stays on disk. The -1
    // makes a repeated call harmless.
    _close(db->lock_descriptor);
    db->lock_descriptor = -1;
  }
}

ErrorObject* TakeLockOnce(Database* db) {
  if (db->lock_descriptor >= 0) return nullptr;
  PathRecord local;
  PATH_InitDefault(&local);
  PATH_Copy(&db->lock_path, &local);
  PATH_MakeLocal(&local);
  // Opening for writing while denying writers to others makes the open itself the lock: a second
  // process asking for the same access gets EACCES.
  int fd = _sopen(PATH_GetText(&local), _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE);
  // Saved at once, because destroying the path may change errno.
  const int saved = errno;
  PATH_Destroy(&local);
  if (fd >= 0) {
    db->lock_descriptor = fd;
    return nullptr;
  }
  ErrorObject* error = ErrnoError(saved);
  // EACCES means that another holder has the file, so kDbLocked is added and WithRetries will try
  // again. Other causes keep the plain errno and end the waiting.
  if (saved == EACCES) EH_Chain(&error, DbError(db, kDbLocked, PATH_GetText(&db->directory)));
  return error;
}

// Reopens a file read/write with writing denied; a file open exclusively already stays.
ErrorObject* SwitchOnce(DatabaseFile* f) {
  if (f->open_count > 0 && !(f->mode & 0x0010)) return nullptr;
  const int16_t before = f->open_count;
  // SwitchBack restores this count when the section ends; 0 means that the file was closed and is
  // to be closed again.
  f->count_before_section = before;
  f->mode = static_cast<int16_t>(f->mode ^ kExclusiveToggle);
  // The close must come between the mode flip and the open, since OpenLevel would otherwise only
  // raise the count. If it fails, the flip is taken back.
  if (ErrorObject* error = CloseCompletely(f)) {
    f->mode = static_cast<int16_t>(f->mode ^ kExclusiveToggle);
    return error;
  }
  ErrorObject* error = OpenLevel(f);
  if (error != nullptr) {
    f->mode = static_cast<int16_t>(f->mode ^ kExclusiveToggle);
    if (HasErrno(error, EACCES)) {
      EH_Chain(&error, DbError(f->owner, kDbLocked, PATH_GetText(&f->owner->directory)));
    }
    // The shared open it had is given back.
    if (before > 0) {
      ErrorObject* again = OpenLevel(f);
      // OpenLevel has set the count to 1, so the nesting found on entry is put back by hand.
      if (again == nullptr) f->open_count = before;
      EH_Free(again);
    }
    return error;
  }
  // The section holds one level on top of those it found. With 2 levels before, the count goes 2,
  // 0, 1 and ends at 3.
  f->open_count = static_cast<int16_t>(before + 1);
  return nullptr;
}

ErrorObject* SwitchBack(DatabaseFile* f) {
  // Files that are closed or already shared are left alone, their mode included.
  if (f->open_count == 0 || (f->mode & 0x0010)) return nullptr;
  f->mode = static_cast<int16_t>(f->mode ^ kExclusiveToggle);
  ErrorObject* error = CloseCompletely(f);
  if (error == nullptr && f->count_before_section > 0) {
    error = OpenLevel(f);
    if (error == nullptr) {
      // Levels opened or closed inside the section are forgotten: the count returns to what it was
      // on entry.
      f->open_count = f->count_before_section;
    } else {
      EH_Free(CloseCompletely(f));
    }
  }
  f->count_before_section = 0;
  return error;
}

// Tries `step` until it succeeds or fails for another reason than the lock; the wait callback
// may end the waiting.
template <class Step>
ErrorObject* WithRetries(Database* db, bool retry, Step step) {
  // Starts at 1 because DB_RetryDelay expects the number of tries that have failed so far. The
  // first 69 failures together sleep 9 x 1 ms + 60 x 1,000 ms, about a minute, before the waits
  // grow to 10 seconds. Without a wait callback there is no upper limit on the tries.
  for (uint32_t failed = 1;; ++failed) {
    ErrorObject* error = step();
    if (error == nullptr || !retry || !EH_HasCode(error, kDbLocked)) return error;
    EH_Free(error);
    if (db->wait != nullptr) {
      // The callback's error replaces the lock error, which has been freed by then.
      if (ErrorObject* stop = db->wait(db, db->wait_argument)) return stop;
    }
    g_sleep(DB_RetryDelay(failed));
  }
}

ErrorObject* BeginExclusive(Database* db, bool retry) {
  // Only the outermost call does the work; nested calls just count. The lock comes before the
  // files, so processes that compete for the database wait at one place instead of each holding
  // some of its files.
  if (db->exclusive_count == 0) {
    if (ErrorObject* error = WithRetries(db, retry, [&] { return TakeLockOnce(db); })) return error;
    const int n = FileCount(db);
    for (int i = 0; i < n; ++i) {
      DatabaseFile* f = db->files[i];
      ErrorObject* error = WithRetries(db, retry, [&] { return SwitchOnce(f); });
      if (error != nullptr) {
        // File i has undone its own switch in SwitchOnce, so only the files before it are switched
        // back, the latest first. The lock goes last, and the section count is still 0.
        for (int j = i - 1; j >= 0; --j) EH_Free(SwitchBack(db->files[j]));
        CloseLock(db);
        return error;
      }
    }
  }
  ++db->exclusive_count;
  return nullptr;
}

// Clearing the flag ends the walk of DB_AllFiles at the first missing file, so the chain names
// that one only.
ErrorObject* ExistsCheck(DatabaseFile* f, int* flag) {
  PathRecord path;
  PATH_InitDefault(&path);
  DB_FilePath(f, &path);
  ErrorObject* error = nullptr;
  if (_access(PATH_GetText(&path), _A_EXIST) != 0) {
    error = ErrnoError(errno);
    *flag = 0;
  }
  PATH_Destroy(&path);
  return error;
}

void GenericDestroy(Database* db) { DB_Destroy(db); }
ErrorObject* NoCreate(Database*) { return nullptr; }
const DatabaseFileDef* NoDefinitions(Database*) {
  // The null name ends the list at once, which gives a database without files.
  static const DatabaseFileDef kNone = {0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr};
  return &kNone;
}
// Makes the stamp comparison in DB_Open succeed for kinds that store no version.
ErrorObject* CopyRequired(Database* db) {
  std::memcpy(db->current_stamp, db->required_stamp, sizeof(db->current_stamp));
  return nullptr;
}
ErrorObject* NoWrite(Database*) { return nullptr; }

}  // namespace

// The entries are positional and must keep the order of the members of DatabaseOps.
const DatabaseOps kGenericDatabaseOps = {
    GenericDestroy, DB_Close,    DB_CloseAll,  NoCreate, NoDefinitions,
    DB_Open,        DB_OpenFiles, CopyRequired, NoWrite,
};

void DB_SetRetrySleep(void (*sleep)(uint32_t)) { g_sleep = sleep != nullptr ? sleep : PlatformSleep; }

uint32_t DB_RetryDelay(uint32_t failed_tries) {
  if (failed_tries < 10) return 1;
  if (failed_tries < 70) return 1000;
  return 10000;
}

int16_t DB_FileNumber(const DatabaseFile* f) {
  return static_cast<int16_t>(f->owner->base + f->definition->offset);
}

void DB_FilePath(const DatabaseFile* f, PathRecord* path) {
  PATH_Copy(&f->owner->directory, path);
  // Nothing is put between name and extension, so the extension has to bring its own dot.
  std::string name = std::string(f->definition->name) + f->owner->extension;
  PATH_Append(path, name.c_str());
  PATH_MakeLocal(path);
}

void DB_Init(Database* db, const PathRecord* directory, const char* required_stamp, int16_t base,
             const char* extension, const char* kind_name, const char* lock_prefix) {
  db->valid = 0;
  std::memset(db->current_stamp, 0, sizeof(db->current_stamp));
  std::memset(db->required_stamp, 0, sizeof(db->required_stamp));
  // At most 5 characters of the stamp are kept, followed by the terminator.
  std::snprintf(db->required_stamp, sizeof(db->required_stamp), "%s", required_stamp);
  PATH_InitDefault(&db->directory);
  PATH_Copy(directory, &db->directory);
  db->extension = extension;
  db->exclusive_count = 0;
  db->wait = nullptr;
  db->wait_argument = nullptr;
  db->lock_descriptor = -1;

  // Called while base, files and kind_name are not set yet, so a kind's own function must not use
  // them. The returned table is kept by pointer and must outlive the database, and so must the
  // extension text.
  const DatabaseFileDef* defs = db->operations->get_file_definitions(db);
  int count = 0;
  int lowest = 66, highest = 0;
  for (const DatabaseFileDef* d = defs; d->name != nullptr; ++d, ++count) {
    if (d->offset < lowest) lowest = d->offset;
    // An index file also uses the numbers of its members after its own. A data file at offset 0
    // and an index at offset 1 with 2 members give lowest 0, highest 3 and a span of 4.
    const int top = d->offset + (d->kind == 1 ? d->members : 0);
    if (top > highest) highest = top;
  }
  db->lowest_offset = static_cast<int16_t>(lowest);
  db->span = static_cast<int16_t>(highest - lowest + 1);
  if (base != -1) {
    db->base = base;
  } else {
    int start = kDbFirstDynamicNumber;
    for (; start + db->span <= kDbFileNumbers; ++start) {
      bool free = true;
      for (int k = 0; k < db->span && free; ++k) free = !g_taken[start + k];
      if (free) break;
    }
    // The lowest offset is subtracted because DB_FileNumber adds the offset back. With start 67
    // and lowest offset 1 the base is 66, and the file at offset 1 gets number 67. If no run is
    // free, a span of 4 leaves start at 129, and 129 + 4 exceeds 132.
    db->base = static_cast<int16_t>(start - lowest);
  }
  // A window past the end of the table marks nothing; its files answer 22 when opened.
  const int first = db->base + lowest;
  if (first >= 0 && first + db->span <= kDbFileNumbers) {
    for (int k = 0; k < db->span; ++k) g_taken[first + k] = true;
  }

  db->files = static_cast<DatabaseFile**>(AllocOrExit((count + 1) * sizeof(DatabaseFile*)));
  // Each file gets its own copy of the mode, since exclusive sections flip it while the definition
  // must stay as it is.
  for (int i = 0; i < count; ++i) {
    auto* f = static_cast<DatabaseFile*>(AllocOrExit(sizeof(DatabaseFile)));
    *f = DatabaseFile{db, 0, &defs[i], defs[i].mode, 0};
    db->files[i] = f;
  }
  db->files[count] = nullptr;
  db->kind_name = DuplicateText(kind_name);
  if (db->kind_name == nullptr) db->kind_name = DuplicateText("");
  PATH_InitDefault(&db->lock_path);
  PATH_Copy(&db->directory, &db->lock_path);
  PATH_MakeLocal(&db->lock_path);
  char lock_name[32];
  // The extension's leading dot is dropped: prefix "ab" and extension ".xyz" give "abxyz.lck".
  std::snprintf(lock_name, sizeof(lock_name), "%s%s.lck", lock_prefix,
                extension[0] == '.' ? extension + 1 : extension);
  PATH_Append(&db->lock_path, lock_name);
}

void DB_Destroy(Database* db) {
  // A null files array marks a database already destroyed, so a second call returns here.
  if (db->files == nullptr) return;
  // During the engine's fatal exit no engine call is made, but memory, lock and number window are
  // still given back.
  if (!CT_InFatalExit()) {
    if (db->exclusive_count > 0) EH_Free(DB_EndExclusive(db));
    EH_Free(DB_CloseAll(db));
  }
  for (int i = 0; db->files[i] != nullptr; ++i) {
    if (!CT_InFatalExit()) EH_Free(CloseCompletely(db->files[i]));
    FreeMemory(db->files[i]);
  }
  FreeMemory(db->files);
  db->files = nullptr;
  CloseLock(db);
  FreeMemory(db->kind_name);
  db->kind_name = nullptr;
  PATH_Destroy(&db->directory);
  PATH_Destroy(&db->lock_path);
  const int first = db->base + db->lowest_offset;
  // Only windows that begin in the dynamic range are released; a lower one stays marked, and the
  // search in DB_Init starts above its first number.
  if (first >= kDbFirstDynamicNumber && first + db->span <= kDbFileNumbers) {
    for (int k = 0; k < db->span; ++k) g_taken[first + k] = false;
  }
}

void DB_Free(Database* db) {
  if (db == nullptr) return;
  db->operations->destroy(db);
  FreeMemory(db);
}

// A check, not a lasting open: the first two files are opened so that read_version can work, then
// closed again, and the rest are only tested for existence. Callers use DB_OpenFiles to keep files
// open.
ErrorObject* DB_Open(Database* db) {
  db->valid = 0;
  ErrorObject* error = nullptr;
  const int n = FileCount(db);
  const int first_two = n < 2 ? n : 2;
  bool opened = true;
  for (int i = 0; i < first_two && opened; ++i) {
    ErrorObject* e = OpenLevel(db->files[i]);
    opened = e == nullptr;
    EH_Chain(&error, e);
  }
  if (opened && error == nullptr) {
    // A stamp that cannot be read is the empty one, and as wrong as any other.
    EH_Chain(&error, db->operations->read_version(db));
    if (std::strncmp(db->current_stamp, db->required_stamp, 6) != 0) {
      EH_Chain(&error, EH_Create(kDbWrongVersion, nullptr, "%s%s%s%s", db->kind_name,
                                 PATH_GetText(&db->directory), db->current_stamp, db->required_stamp));
    }
  }
  for (int i = 0; i < first_two; ++i) EH_Chain(&error, CloseLevel(db->files[i]));
  int all = 1;
  // Runs even after an earlier error, so that a missing file is reported as kDbMissing, which
  // takes precedence over kDbLocked.
  ErrorObject* missing = DB_AllFiles(db, ExistsCheck, &all);
  if (missing != nullptr) {
    EH_Chain(&error, missing);
    EH_Chain(&error, DbError(db, kDbMissing, PATH_GetText(&db->directory)));
  } else if (HasErrno(error, EACCES)) {
    EH_Chain(&error, DbError(db, kDbLocked, PATH_GetText(&db->directory)));
  }
  if (error == nullptr) db->valid = 1;
  return error;
}

ErrorObject* DB_OpenFiles(Database* db) {
  const int n = FileCount(db);
  for (int i = 0; i < n; ++i) {
    ErrorObject* error = OpenLevel(db->files[i]);
    if (error == nullptr) continue;
    // These files are closed completely, so levels they had before this call are gone too; the
    // files after i keep theirs.
    for (int j = i; j >= 0; --j) EH_Free(CloseCompletely(db->files[j]));
    if (HasErrno(error, ENOENT)) {
      EH_Chain(&error, DbError(db, kDbMissing, PATH_GetText(&db->directory)));
    } else if (HasErrno(error, EACCES)) {
      EH_Chain(&error, DbError(db, kDbLocked, PATH_GetText(&db->directory)));
    }
    return error;
  }
  return nullptr;
}

ErrorObject* DB_Close(Database* db) {
  ErrorObject* error = nullptr;
  const int n = FileCount(db);
  for (int i = 0; i < n; ++i) EH_Chain(&error, CloseLevel(db->files[i]));
  CloseLock(db);
  bool all_open = true;
  for (int i = 0; i < n; ++i) all_open = all_open && db->files[i]->open_count > 0;
  // A section needs its files open, so the nesting count is dropped once one of them is closed.
  // Files still open through outer levels leave it unchanged.
  if (!all_open) db->exclusive_count = 0;
  return error;
}

ErrorObject* DB_CloseAll(Database* db) {
  ErrorObject* error = nullptr;
  if (db->exclusive_count != 0) {
    // Forces the count to 1 so that one DB_EndExclusive ends a section of any depth. This has to
    // precede the closing below, because SwitchBack skips closed files and would leave their mode
    // exclusive.
    db->exclusive_count = 1;
    EH_Chain(&error, DB_EndExclusive(db));
  }
  for (int i = 0; db->files[i] != nullptr; ++i) EH_Chain(&error, CloseCompletely(db->files[i]));
  return error;
}

ErrorObject* DB_CreateFiles(Database* db) {
  PATH_MakeLocal(&db->directory);
  ErrorObject* tree = CreateDirectoryTree(&db->directory);
  if (tree != nullptr && !EH_HasCode(tree, kDirectoryExists)) return tree;
  EH_Free(tree);
  const int n = FileCount(db);
  for (int i = 0; i < n; ++i) {
    DatabaseFile* f = db->files[i];
    const DatabaseFileDef* d = f->definition;
    PathRecord path;
    PATH_InitDefault(&path);
    DB_FilePath(f, &path);
    const int16_t number = DB_FileNumber(f);
    errno = 0;
    int16_t state;
    if (d->kind == 0) {
      state = CT_CreateDataFile(number, PATH_GetText(&path), static_cast<uint16_t>(d->length),
                                static_cast<uint16_t>(d->extension), static_cast<uint16_t>(d->mode));
    } else {
      state = CT_CreateIndexFile(number, PATH_GetText(&path), d->length, d->key_type, d->duplicates,
                                 d->members, static_cast<uint16_t>(d->extension),
                                 static_cast<uint16_t>(d->mode));
      // The list ends at member 0, and a failed definition stops it with its state kept for the
      // error below.
      for (const DatabaseMemberDef* m = d->member_list; state == 0 && m != nullptr && m->member != 0; ++m) {
        state = CT_DefineMember(number, m->key_length, m->key_type, m->duplicates, m->member);
      }
    }
    // Decided before the file is closed, so a failing close still counts the file as made. States
    // 16 to 19 count as not made; after other failures the engine's status for the number decides.
    const bool created = state == 0 || (state != 16 && state != 17 && state != 18 && state != 19 &&
                                        CT_ViewFile(number).status != 'n');
    if (state == 0) {
      // The engine has the new file open, so the count is set to 1 by hand; otherwise CloseLevel
      // would do nothing.
      f->open_count = 1;
      state = 0;
      ErrorObject* closing = CloseLevel(f);
      if (closing != nullptr) {
        EH_Free(closing);
        state = 24;
      }
    }
    if (state != 0) {
      ErrorObject* error = nullptr;
      if (state == 16 || state == 17) EH_Chain(&error, ErrnoError(errno));
      EH_Chain(&error, EngineError(state));
      EH_Chain(&error, DbError(db, kDbCannotCreate, PATH_GetText(&path)));
      // Only what this call made is removed: a name that existed stays as it was.
      if (created) {
        CT_CloseFile(number);
        kel::crt::remove(PATH_GetText(&path));
      }
      // Files before i were made by this call and are removed again, which leaves no half-made set
      // behind.
      for (int j = i - 1; j >= 0; --j) {
        PathRecord made;
        PATH_InitDefault(&made);
        DB_FilePath(db->files[j], &made);
        EH_Free(CloseCompletely(db->files[j]));
        kel::crt::remove(PATH_GetText(&made));
        PATH_Destroy(&made);
      }
      PATH_Destroy(&path);
      return error;
    }
    PATH_Destroy(&path);
  }
  std::memcpy(db->current_stamp, db->required_stamp, sizeof(db->current_stamp));
  // The files are closed at this point, so the section opens them at level 1 and ending it closes
  // them again. It also stays open when write_version fails, and the caller still has to end it.
  if (ErrorObject* error = DB_BeginExclusive(db)) return error;
  if (ErrorObject* error = db->operations->write_version(db)) return error;
  db->valid = 1;
  return nullptr;
}

ErrorObject* DB_Delete(Database* db) {
  ErrorObject* error = nullptr;
  const int n = FileCount(db);
  for (int i = 0; i < n; ++i) {
    DatabaseFile* f = db->files[i];
    // Closed first because Windows does not remove a file that is open here. A failure is recorded
    // and the loop goes on with the next file.
    EH_Chain(&error, CloseCompletely(f));
    PathRecord path;
    PATH_InitDefault(&path);
    DB_FilePath(f, &path);
    PathNoOp(&path);
    if (kel::crt::remove(PATH_GetText(&path)) != 0 && errno != ENOENT) {
      EH_Chain(&error, ErrnoError(errno));
      EH_Chain(&error, DbError(db, kDbCannotDelete, PATH_GetText(&path)));
    }
    PATH_Destroy(&path);
  }
  // The lock file too can only be removed once its descriptor is closed. Whether the removal works
  // is not reported.
  CloseLock(db);
  PathRecord local;
  PATH_InitDefault(&local);
  PATH_Copy(&db->lock_path, &local);
  PATH_MakeLocal(&local);
  kel::crt::remove(PATH_GetText(&local));
  PATH_Destroy(&local);
  return error;
}

ErrorObject* DB_BeginExclusive(Database* db) { return BeginExclusive(db, true); }
ErrorObject* DB_TryBeginExclusive(Database* db) { return BeginExclusive(db, false); }

ErrorObject* DB_EndExclusive(Database* db) {
  // Outside a section this acts as the kind's close operation, so an unmatched call takes one open
  // level away.
  if (db->exclusive_count == 0) return db->operations->close(db);
  if (--db->exclusive_count > 0) return nullptr;
  ErrorObject* error = nullptr;
  for (int i = 0; db->files[i] != nullptr; ++i) EH_Chain(&error, SwitchBack(db->files[i]));
  // Released after the files are shared again; otherwise another process could take the lock and
  // then fail on files still held here.
  CloseLock(db);
  return error;
}

ErrorObject* DB_AnyFile(Database* db, DatabaseFileCallback callback, int* flag) {
  ErrorObject* error = nullptr;
  *flag = 0;
  // The flag alone ends the walk; an error is added to the chain and the next file follows.
  // Without files the flag stays 0, while DB_AllFiles leaves it at 1.
  for (int i = 0; db->files[i] != nullptr && *flag == 0; ++i) EH_Chain(&error, callback(db->files[i], flag));
  return error;
}

ErrorObject* DB_AllFiles(Database* db, DatabaseFileCallback callback, int* flag) {
  ErrorObject* error = nullptr;
  *flag = 1;
  for (int i = 0; db->files[i] != nullptr && *flag == 1; ++i) EH_Chain(&error, callback(db->files[i], flag));
  return error;
}

int DB_CompareVersions(Database*, const char* a, const char* b) {
  // "2.0z" ranks as "2.0c", so it sorts before "2.0d" and not after it. Only 4 characters are
  // compared, which makes "2.0c" and "2.0cS" equal.
  auto normal = [](const char* s) { return std::strncmp(s, "2.0z", 4) == 0 ? "2.0cS" : s; };
  return std::strncmp(normal(a), normal(b), 4) < 0   ? -1
         : std::strncmp(normal(a), normal(b), 4) > 0 ? 1
                                                     : 0;
}

uint16_t DB_EncodeVersion(const char* stamp) {
  if (std::strlen(stamp) < 4) return 0;
  // Packs the first digit into bits 11 to 15, the second into bits 6 to 10 and the letter, counted
  // from 'a', into bits 0 to 4; bit 5 marks a trailing S. "2.0cS" gives 0x1000 + 0 + 2 + 0x20 =
  // 0x1022. The character between the digits is not stored.
  uint16_t value = static_cast<uint16_t>((stamp[0] - '0') & 0x1F) << 11 |
                   static_cast<uint16_t>((stamp[2] - '0') & 0x1F) << 6 |
                   static_cast<uint16_t>((stamp[3] - 'a') & 0x1F);
  if (stamp[4] == 'S') value |= 0x20;
  return value;
}

char* DB_DecodeVersion(uint16_t value, char* buffer) {
  // The reverse of DB_EncodeVersion, with a dot put between the digits: 0x1022 gives "2.0cS",
  // which fills the 6 bytes with its terminator.
  std::snprintf(buffer, 6, "%c.%c%c%s", '0' + (value >> 11 & 0x1F), '0' + (value >> 6 & 0x1F),
                'a' + (value & 0x1F), (value & 0x20) ? "S" : "");
  return buffer;
}

}  // namespace corelib
