// SMNameSpacePath: one data set's names in every name space, kept in step by a journal.
//
// Callers record operations (set a text, insert a component, drop the last component, empty a
// name, take a whole name list), each tagged with a name space or with kNameSpaceAll. The
// current name of a name space is produced on demand by replaying the journal in order, and is
// cached until the next change, so a name is never rebuilt while nothing changed.
//
// Names of name space 5 are UTF-16 (char16_t); all others are narrow bytes. The narrow texts of
// name spaces 0 to 4 use "/" between components (name_space.h).
//
// Forms of a name:
//  - the replayed text, as the operations built it (C:DIR/FILE);
//  - GetName: the replayed text with the output conventions: separator 2 directly after the
//    volume's separator 1 (C:/DIR/FILE; C: becomes C:/), the "\\?\" prefix in name space 5,
//    upper case in name space 0, and a trailing separator 2 while the trailing-separator flag is
//    set (C:/DIR/, as a directory is named);
//  - the record form (GetDataSetName, BuildNameList): GetName without the "\\?\" prefix and
//    without the separator 2 that follows the volume (C:DIR/FILE, C:DIR/ for a directory, C: for
//    a volume root), with the positions of its components and separators.
//
// Positions in records and lists are byte offsets into the name, for name space 5 too (each
// UTF-16 character takes two bytes).
//
// Every operation returns an SMS completion code: 0, kSmsErrOutOfMemory when memory runs out, or
// kSaErrFull when the journal holds kMaxOperations operations. Pointers and lists handed out stay
// valid until the next operation of any kind.
//
// Thread safety: one thread at a time.
#ifndef NTTSA_NAMES_SM_NAME_SPACE_PATH_H_
#define NTTSA_NAMES_SM_NAME_SPACE_PATH_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "nttsa/names/name_space.h"
#include "nttsa/sms/name_list.h"

class SMNameSpacePath {
 public:
  static constexpr uint32_t kMaxOperations = 65535;
  // The component index that stands for "after the last".
  static constexpr int32_t kAtEnd = -1;

  SMNameSpacePath() = default;
  SMNameSpacePath(const SMNameSpacePath&) = delete;
  SMNameSpacePath& operator=(const SMNameSpacePath&) = delete;

  // Appends `text` to the name of `name_space` (narrow; name space 5 takes the wide form).
  uint32_t SetName(const char* text, int32_t name_space);
  uint32_t SetName(const char16_t* text);
  // Inserts `text` as the component numbered `index` (from 1; 0 is the start; kAtEnd after the
  // last), putting separators around it as the name needs. `length` is in bytes, 0 to measure.
  uint32_t AddComponent(const char* text, int32_t index, int32_t name_space, uint32_t length = 0);
  uint32_t AddComponent(const char16_t* text, int32_t index, uint32_t length = 0);
  // Empties the name of `name_space`; nothing is recorded while the journal is empty.
  uint32_t EmptyName(int32_t name_space);
  // Drops the last component of `name_space` (kNameSpaceAll: of every name); the separator before
  // it stays. Nothing is recorded while the journal is empty.
  uint32_t DropLastComponent(int32_t name_space);
  // Takes the names of every name space from `list` (a copy is kept). In the copy, every
  // separator position after the first of a name of name space 0 or 4 that holds '\' gets '/'.
  // REQUIRES: `list` passed CheckNameList (scan_selection.h) or was built by this engine.
  uint32_t AddNameList(const DataSetNameList* list);
  // Takes back the latest component insertion (or component drop) of `name_space`, when no other
  // operation of that name space came after it; otherwise nothing changes. Returns 0.
  uint32_t UndoAddComponent(int32_t name_space);
  uint32_t UndoDropComponent(int32_t name_space);

  // The current name of a narrow name space, or null for an empty journal. *code (may be null)
  // receives the completion code. REQUIRES: name_space != 5.
  const char* GetName(int32_t name_space, uint32_t* code = nullptr);
  // The current wide name (name space 5), or null for an empty journal.
  const char16_t* GetWideName(uint32_t* code = nullptr);

  // The record form of one name: an entry view whose selectionType is kDataSetNameMarker, and
  // whose name, positions and terminator live in the path.
  uint32_t GetDataSetName(int32_t name_space, DataSetNameEntry* entry);
  // A DataSetNameList with one entry per name space of `name_spaces`, in that order. The list
  // lives in the path; a list that would exceed kNameListMaxSize gives kSmsErrInvalidPath.
  uint32_t BuildNameList(const int32_t* name_spaces, uint32_t count, DataSetNameList** list);

  // The name spaces that the journal names, in order of first appearance (a name emptied by
  // EmptyName no longer counts).
  uint32_t NameSpacesInPath(std::vector<int32_t>* out) const;
  // Rewrites the journal to as few operations as give the same names.
  uint32_t CompactJournal();
  // Makes this path a compacted copy of `other` (its flag included).
  uint32_t CopyPath(SMNameSpacePath& other);

  // The current name of `name_space` contains separator 1.
  bool HasVolume(int32_t name_space);
  // The current name contains no separator 1, or nothing follows it.
  bool IsVolumeRoot(int32_t name_space);

  // While set, every name ends with separator 2: the path names a directory.
  void SetTrailingSeparator(bool on);
  bool TrailingSeparator() const { return trailing_; }

  uint32_t OperationCount() const { return static_cast<uint32_t>(journal_.size()); }
  bool IsEmpty() const { return journal_.empty(); }

 // The journal's elements; public for the replay routine of the source file only.
  enum Op : int32_t {
    kOpDisabled = -1,
    kOpSetName = 1,
    kOpAddComponent = 2,
    kOpEmptyName = 4,
    kOpAddNameList = 6,
    kOpDropLastComponent = 7,
  };
  struct PathOp {
    int32_t op;
    int32_t name_space;
    int32_t parameter;
    uint32_t length;  // bytes
    uint32_t offset;  // into data_
  };

 private:
  // A cached result of one name space.
  struct Cached {
    int32_t name_space;
    std::string text;    // GetName form, with its terminator (2 bytes for name space 5)
    bool has_record = false;
    std::string record;  // record-form text with terminator, then k name and k separator
                         // positions (16-bit little-endian)
    uint16_t record_length = 0;
    uint16_t position_count = 0;
  };

  uint32_t Append(int32_t op, int32_t name_space, int32_t parameter, const void* data,
                  uint32_t length);
  void Changed();
  void RemoveOrDisable(size_t index);
  uint32_t Undo(int32_t name_space, int32_t op);
  // The GetName form of `name_space`, cached; null for an empty journal.
  Cached* Current(int32_t name_space, uint32_t* code);
  uint32_t MakeRecord(Cached* cached);

  std::vector<PathOp> journal_;
  std::string data_;
  std::deque<Cached> cache_;  // a deque keeps handed-out texts in place while it grows
  std::vector<int32_t> list_spaces_;  // name spaces of the cached list
  std::string list_;                  // the cached list; empty when none
  bool trailing_ = false;
};

#endif  // NTTSA_NAMES_SM_NAME_SPACE_PATH_H_
