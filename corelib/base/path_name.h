// The class forms of path records, and the directory operations on them.
//
// PathName forwards to the PATH_ functions on the record a subclass supplies; FixedPathName
// embeds a record of capacity 1024 and is the type of stored paths.
#ifndef CORELIB_BASE_PATH_NAME_H_
#define CORELIB_BASE_PATH_NAME_H_

#include <cstddef>

#include "corelib/base/path_record.h"
#include "corelib/base/volume_name.h"

namespace corelib {

struct ErrorObject;

inline constexpr uint32_t kDirectoryNotCreated = 0x50003;
inline constexpr uint32_t kDirectoryExists = 0x50004;

class PathName {
 public:
  PathName() = default;
  virtual ~PathName() = default;
  virtual PathRecord* GetRecord() const = 0;

  int operator==(const PathName& other) const { return Compare(other) == 0 ? 1 : 0; }
  int Compare(const PathName& other) const { return PATH_Compare(GetRecord(), other.GetRecord()); }
  int Append(const char* text) { return PATH_Append(GetRecord(), text); }
  void SetText(const char* text) { PATH_SetText(GetRecord(), text); }
  int SetPathPart(const char* text) { return PATH_SetPathPart(GetRecord(), text); }
  const char* GetText() const { return PATH_GetText(GetRecord()); }
  const char* GetPathPart() const { return PATH_GetPathPart(GetRecord()); }
  char* StepBack(char* component, size_t size) { return PATH_StepBack(GetRecord(), component, size); }
  char* StepForward() { return PATH_StepForward(GetRecord()); }
  int StepForwardAll() { return PATH_StepForwardAll(GetRecord()); }
  int RewindToRoot() { return PATH_RewindToRoot(GetRecord()); }
  char* RemoveLast(char* component, size_t size) {
    return PATH_RemoveLast(GetRecord(), component, size);
  }
  int ComponentCount() const { return PATH_ComponentCount(GetRecord()); }
  char GetSeparator() const { return GetRecord()->separator; }
  void SetVolume(const VolumeName& volume) { PATH_SetVolume(GetRecord(), &volume); }
  void GetVolume(VolumeName& volume) const { PATH_GetVolume(GetRecord(), &volume); }
  void MakeLocal();

 protected:
  PathName(const PathName&) = default;
  PathName& operator=(const PathName&) = default;
};

class FixedPathName : public PathName {
 public:
  FixedPathName();
  FixedPathName(const FixedPathName& other);
  explicit FixedPathName(const PathName& other);
  ~FixedPathName() override;
  // A source that does not fit is not copied (never for two default records).
  FixedPathName& operator=(const PathName& other);
  FixedPathName& operator=(const FixedPathName& other);
  PathRecord* GetRecord() const override { return const_cast<PathRecord*>(&record_); }

 private:
  PathRecord record_;
};

// Puts the current directory ('C:\work') in front of a path part that is not rooted; unchanged
// when the current directory cannot be read or does not fit.
void MakeAbsolutePath(PathRecord* path);
// Creates every missing directory of the path. An existing directory answers a chain holding
// kDirectoryExists, which callers accept; a path that exists but is no directory, or a directory
// that cannot be made, answers kDirectoryNotCreated with the text shown so far. The record reads
// its whole path again afterwards.
ErrorObject* CreateDirectoryTree(PathRecord* path);
int PathNoOp(PathRecord* path);

}  // namespace corelib

#endif  // CORELIB_BASE_PATH_NAME_H_
