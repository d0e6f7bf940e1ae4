/*
 * Keeps a name as a journal of operations whose bytes lie in data_, and works out the text of a
 * name space when it is asked for. Current replays the journal, applies the output conventions and
 * caches the text; MakeRecord derives the record form and its positions from that text;
 * BuildNameList packs the records into one list. A change to the journal or to the trailing
 * separator goes through Changed, which drops the cached texts and the built list, so pointers
 * obtained earlier end there.
 */
#include "nttsa/names/sm_name_space_path.h"

#include <cstring>
#include <new>

#include "cmgr/util/segmented_array.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"

// An unknown name space still gets usable separators along with its error code. BuildNameList and
// CompactJournal rely on that: they accept kSmsErrInvalidNameSpace and go on with the name.
uint32_t GetNameSpaceSeparators(int32_t name_space, NameSpaceSeparators* out) {
  switch (name_space) {
    case 0:
    case 2:
    case 3:
    case 4:
      *out = {":", "/", 1};
      return 0;
    case 1:
      *out = {"::", ":", 1};
      return 0;
    case 5:
      *out = {":", "\\", 2};
      return 0;
    case -2:
      *out = {":", "\\", 1};
      return 0;
    case -4:
      *out = {".", ".", 1};
      return 0;
    default:
      *out = {":", "\\", 1};
      return kSmsErrInvalidNameSpace;
  }
}

namespace {

template <typename C>
using Text = std::basic_string<C>;

template <typename C>
Text<C> Widen(const char* s) {
  Text<C> out;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended when C is
  // wider than char.
  for (; *s != '\0'; ++s) out.push_back(static_cast<C>(static_cast<unsigned char>(*s)));
  return out;
}

template <typename C>
struct Seps {
  Text<C> s1;
  Text<C> s2;
  explicit Seps(const NameSpaceSeparators& n) : s1(Widen<C>(n.separator1)), s2(Widen<C>(n.separator2)) {}
};

template <typename C>
bool StartsWithAt(const Text<C>& t, size_t at, const Text<C>& s) {
  // An empty separator matches nowhere; otherwise loops that step over separators by their length
  // would stand still.
  return !s.empty() && at + s.size() <= t.size() && t.compare(at, s.size(), s) == 0;
}

// Tests the characters that end just before offset `before`, so it can look back from the middle
// of a text.
template <typename C>
bool EndsWithBefore(const Text<C>& t, size_t before, const Text<C>& s) {
  return !s.empty() && before >= s.size() && t.compare(before - s.size(), s.size(), s) == 0;
}

// Start offsets of the components of a replayed text. The first separator is the first separator
// 1, or without one the first separator 2; every separator 2 after it starts the next component;
// empty stretches between doubled separators are no components.
template <typename C>
std::vector<size_t> ComponentStarts(const Text<C>& t, const Seps<C>& sep) {
  // "C:/TEMP//a" gives 0, 3 and 9: the ':' at 1 ends the first component, the '/' at 2 is stepped
  // over, and the second '/' at 8 starts nothing.
  std::vector<size_t> starts;
  size_t first = t.find(sep.s1);
  size_t first_length = sep.s1.size();
  if (first == Text<C>::npos) {
    first = t.find(sep.s2);
    first_length = sep.s2.size();
  }
  if (first == Text<C>::npos) {
    if (!t.empty()) starts.push_back(0);
    return starts;
  }
  // A text that begins with its first separator has no component in front of it.
  if (first > 0) starts.push_back(0);
  size_t p = first + first_length;
  while (p < t.size()) {
    if (StartsWithAt(t, p, sep.s2)) {
      p += sep.s2.size();
      continue;
    }
    starts.push_back(p);
    const size_t next = t.find(sep.s2, p);
    if (next == Text<C>::npos) break;
    p = next + sep.s2.size();
  }
  return starts;
}

// Parameter 0 puts the component in front, 1 to n before the component of that number, and a
// negative or larger one at the end. Separators are added where neither side brings one, and a
// doubled one at the front joint is avoided.
template <typename C>
void Insert(Text<C>* t, const Text<C>& component, int32_t parameter, const Seps<C>& sep) {
  const std::vector<size_t> starts = ComponentStarts(*t, sep);
  const uint32_t index = static_cast<uint32_t>(parameter);
  size_t p;
  if (parameter == 0) {
    p = 0;
  } else if (parameter < 0 || index > starts.size()) {
    p = t->size();
  } else {
    p = starts[index - 1];
  }
  const bool at_end = p == t->size();
  const bool starts_sep =
      StartsWithAt(component, 0, sep.s1) || StartsWithAt(component, 0, sep.s2);
  const bool before_sep = EndsWithBefore(*t, p, sep.s1) || EndsWithBefore(*t, p, sep.s2);
  Text<C> piece;
  if (p != 0 && !starts_sep && !before_sep) {
    // Separator 1 is chosen when the new component would be the second, otherwise separator 2.
    // Appending DIR to "C" gives "C:DIR"; appending FILE to that finds a second component at 2,
    // before the end at 5, and gives "C:DIR/FILE".
    const bool second_before = starts.size() >= 2 && starts[1] < p;
    piece = (index <= 2 || !second_before) ? sep.s1 : sep.s2;
  }
  // Both sides have a separator, so the component's own is left out: "C:DIR/" and "/FILE" join as
  // "C:DIR/FILE".
  if (starts_sep && before_sep) {
    const size_t n = StartsWithAt(component, 0, sep.s1) ? sep.s1.size() : sep.s2.size();
    piece.append(component, n, Text<C>::npos);
  } else {
    piece += component;
  }
  const bool ends_sep = EndsWithBefore(component, component.size(), sep.s1) ||
                        EndsWithBefore(component, component.size(), sep.s2);
  // In the middle or at the front, the text behind needs a separator too. C put in front of
  // "DIR/FILE" becomes the volume and takes separator 1: "C:DIR/FILE".
  if (!at_end && !ends_sep) piece += index > 1 ? sep.s2 : sep.s1;
  t->insert(p, piece);
}

template <typename C>
void DropLast(Text<C>* t, const Seps<C>& sep) {
  size_t end = t->size();
  // Trailing separators are removed first, or the search back would stop at once and drop nothing.
  // The separator before the dropped component stays: "C:DIR/FILE" becomes "C:DIR/", that becomes
  // "C:", and "C:/" becomes empty.
  if (EndsWithBefore(*t, end, sep.s2)) end -= sep.s2.size();
  if (EndsWithBefore(*t, end, sep.s1)) end -= sep.s1.size();
  while (end > 0 && !EndsWithBefore(*t, end, sep.s1) && !EndsWithBefore(*t, end, sep.s2)) --end;
  t->resize(end);
}

template <typename C>
Text<C> FromBytes(const char* bytes, uint32_t length) {
  // `length` counts bytes, and an odd last byte is dropped for wide text. The bytes are copied
  // because their place in the journal need not be aligned for C.
  Text<C> out(length / sizeof(C), C(0));
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size() * sizeof(C));
  return out;
}

template <typename C>
Text<C> Prefix() {
  return Widen<C>("\\\\?\\");
}

// The GetName form: separator 2 after the volume, the prefix of name space 5, upper case in name
// space 0, and the trailing separator of a directory.
template <typename C>
void ApplyOutputConventions(Text<C>* t, int32_t name_space, bool trailing, const Seps<C>& sep) {
  if (name_space != kNameSpaceMac) {
    const size_t v = t->find(sep.s1);
    // "C:TEMP" becomes "C:/TEMP", while "C:/TEMP" is left as it is.
    if (v != Text<C>::npos && !StartsWithAt(*t, v + sep.s1.size(), sep.s2)) {
      t->insert(v + sep.s1.size(), sep.s2);
    }
  }
  if (name_space == kNameSpaceWide && !StartsWithAt(*t, 0, Prefix<C>())) {
    t->insert(0, Prefix<C>());
  }
  if (name_space == kNameSpaceDos) {
    for (C& c : *t) {
      // Only a to z are raised; bytes outside ASCII keep their value.
      if (c >= 'a' && c <= 'z') c = static_cast<C>(c - 'a' + 'A');
    }
  }
  // An empty text stays empty, and "C:/" already ends in separator 2, so a volume root gets no
  // second one.
  if (trailing && !t->empty() && !EndsWithBefore(*t, t->size(), sep.s2)) *t += sep.s2;
}

// The record form of a GetName text, and its positions in bytes.
template <typename C>
void RecordForm(Text<C>* t, int32_t name_space, const Seps<C>& sep,
                std::vector<uint16_t>* names, std::vector<uint16_t>* separators) {
  if (name_space == kNameSpaceWide && StartsWithAt(*t, 0, Prefix<C>())) {
    t->erase(0, Prefix<C>().size());
  }
  size_t v = t->find(sep.s1);
  // Takes back the separator that the output form puts after the volume, so "C:/TEMP/a.tmp"
  // becomes "C:TEMP/a.tmp" before positions are counted.
  if (v != Text<C>::npos && StartsWithAt(*t, v + sep.s1.size(), sep.s2)) {
    t->erase(v + sep.s1.size(), sep.s2.size());
  }
  size_t first = v;
  size_t first_length = sep.s1.size();
  if (first == Text<C>::npos) {
    first = t->find(sep.s2);
    first_length = sep.s2.size();
  }
  size_t stretch = 0;
  size_t p = first;
  size_t length = first_length;
  while (p != Text<C>::npos) {
    // An empty stretch yields a separator but no name, so the two arrays can differ in length.
    // "C:TEMP/a.tmp" gives names 0, 2, 7 and separators 1, 6. Offsets are in bytes: in the wide
    // "C:A", A stands at 4.
    if (p > stretch) names->push_back(static_cast<uint16_t>(stretch * sizeof(C)));
    separators->push_back(static_cast<uint16_t>(p * sizeof(C)));
    stretch = p + length;
    p = t->find(sep.s2, stretch);
    length = sep.s2.size();
  }
  // Text after the last separator is a component with no separator; a directory's trailing
  // separator leaves nothing here.
  if (stretch < t->size()) names->push_back(static_cast<uint16_t>(stretch * sizeof(C)));
}

}  // namespace

// ---- journal ---------------------------------------------------------------------------------

void SMNameSpacePath::Changed() {
  cache_.clear();
  list_.clear();
  list_spaces_.clear();
}

// Adds one operation and its bytes. The entry stores an offset into data_ and not a pointer, so it
// stays right when data_ grows and moves.
uint32_t SMNameSpacePath::Append(int32_t op, int32_t name_space, int32_t parameter,
                                 const void* data, uint32_t length) {
  if (journal_.size() >= kMaxOperations) return kSaErrFull;
  try {
    PathOp entry{op, name_space, parameter, length, static_cast<uint32_t>(data_.size())};
    journal_.push_back(entry);
    try {
      data_.append(static_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
      // The entry is taken back when its bytes could not be stored, so that none refers to bytes
      // that are not there.
      journal_.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }
  Changed();
  return 0;
}

// Adds to the text and does not replace it: SetName("C:") followed by SetName("DIR") replays as
// "C:DIR". To replace a name, call EmptyName first.
uint32_t SMNameSpacePath::SetName(const char* text, int32_t name_space) {
  if (text == nullptr) return kSmsErrInvalidParameter;
  return Append(kOpSetName, name_space, 0, text, static_cast<uint32_t>(std::strlen(text)));
}

uint32_t SMNameSpacePath::SetName(const char16_t* text) {
  if (text == nullptr) return kSmsErrInvalidParameter;
  const uint32_t length = static_cast<uint32_t>(std::char_traits<char16_t>::length(text));
  return Append(kOpSetName, kNameSpaceWide, 0, text, length * 2);
}

uint32_t SMNameSpacePath::AddComponent(const char* text, int32_t index, int32_t name_space,
                                       uint32_t length) {
  if (text == nullptr) return kSmsErrInvalidParameter;
  if (length == 0) length = static_cast<uint32_t>(std::strlen(text));
  return Append(kOpAddComponent, name_space, index, text, length);
}

uint32_t SMNameSpacePath::AddComponent(const char16_t* text, int32_t index, uint32_t length) {
  if (text == nullptr) return kSmsErrInvalidParameter;
  if (length == 0) length = static_cast<uint32_t>(std::char_traits<char16_t>::length(text)) * 2;
  // The length of wide text is in bytes here; clearing the lowest bit keeps whole characters.
  return Append(kOpAddComponent, kNameSpaceWide, index, text, length & ~1u);
}

uint32_t SMNameSpacePath::EmptyName(int32_t name_space) {
  if (journal_.empty()) return 0;
  // Recorded as an operation, not by erasing entries, because other name spaces share the journal.
  return Append(kOpEmptyName, name_space, 0, "", 0);
}

uint32_t SMNameSpacePath::DropLastComponent(int32_t name_space) {
  if (journal_.empty()) return 0;
  return Append(kOpDropLastComponent, name_space, 0, "", 0);
}

uint32_t SMNameSpacePath::AddNameList(const DataSetNameList* list) {
  if (list == nullptr) return kSmsErrInvalidParameter;
  // dataSize leaves out the two bytes of the bufferSize field in front of it, so they are added to
  // copy the whole list.
  const uint32_t length = static_cast<uint32_t>(list->dataSize) + 2;
  std::string copy(reinterpret_cast<const char*>(list), length);
  // The engine's separators inside narrow names are '/'.
  uint8_t* base = reinterpret_cast<uint8_t*>(copy.data());
  uint32_t p = kNameListHeadSize + list->extraDataSize;
  // The walk stops at the first entry that would run past the copy, so the reads and writes below
  // stay inside it.
  for (uint32_t i = 0; i < list->nameCount && p + 9 <= length; ++i) {
    const int32_t ns = static_cast<int32_t>(LoadLe32(base + p));
    const uint32_t k = base[p + 8];
    const uint32_t positions = p + 9;
    if (positions + 4 * k + 2 > length) break;
    const uint32_t name_length = LoadLe16(base + positions + 4 * k);
    const uint32_t name = positions + 4 * k + 2;
    if (name + name_length > length) break;
    if (ns == kNameSpaceDos || ns == kNameSpaceLong) {
      // Only characters at recorded separator positions are turned, starting with the second,
      // since the first one belongs to the volume.
      for (uint32_t j = 1; j < k; ++j) {
        const uint32_t at = LoadLe16(base + positions + 2 * k + 2 * j);
        if (at < name_length && base[name + at] == '\\') base[name + at] = '/';
      }
    }
    p = name + name_length + (ns == kNameSpaceWide ? 2 : 1);
  }
  // A list may carry names of several name spaces, so it is filed under all of them, and Replay
  // picks the entries that fit.
  return Append(kOpAddNameList, kNameSpaceAll, 0, copy.data(), length);
}

// The last entry goes together with its bytes. An earlier one is only marked, because later
// entries hold offsets into data_ that cutting bytes out would shift.
void SMNameSpacePath::RemoveOrDisable(size_t index) {
  if (index + 1 == journal_.size()) {
    data_.resize(journal_[index].offset);
    journal_.pop_back();
    if (journal_.empty()) data_.clear();
  } else {
    journal_[index].op = kOpDisabled;
  }
  Changed();
}

// Looks at the latest live operation of the name space and takes it back only if it is of kind
// `op`; otherwise nothing changes, and the result is 0 either way. After an AddComponent and then
// a DropLastComponent, UndoAddComponent leaves both in place.
uint32_t SMNameSpacePath::Undo(int32_t name_space, int32_t op) {
  for (size_t i = journal_.size(); i > 0; --i) {
    const PathOp& entry = journal_[i - 1];
    if (entry.op == kOpDisabled || entry.name_space != name_space) continue;
    if (entry.op == op) RemoveOrDisable(i - 1);
    return 0;
  }
  return 0;
}

uint32_t SMNameSpacePath::UndoAddComponent(int32_t name_space) {
  return Undo(name_space, kOpAddComponent);
}

uint32_t SMNameSpacePath::UndoDropComponent(int32_t name_space) {
  return Undo(name_space, kOpDropLastComponent);
}

void SMNameSpacePath::SetTrailingSeparator(bool on) {
  if (on != trailing_) Changed();
  trailing_ = on;
}

// ---- replay ----------------------------------------------------------------------------------

namespace {

// Replays the operations of `name_space` (and those for every name space) in journal order.
template <typename C>
Text<C> Replay(const std::string& data, const std::vector<SMNameSpacePath::PathOp>& journal,
               int32_t name_space, const Seps<C>& sep) {
  using Path = SMNameSpacePath;
  Text<C> t;
  for (const Path::PathOp& op : journal) {
    if (op.name_space != name_space && op.name_space != kNameSpaceAll) continue;
    const char* bytes = data.data() + op.offset;
    switch (op.op) {
      case Path::kOpSetName:
        t += FromBytes<C>(bytes, op.length);
        break;
      case Path::kOpAddComponent:
        Insert(&t, FromBytes<C>(bytes, op.length), op.parameter, sep);
        break;
      case Path::kOpEmptyName:
        t.clear();
        break;
      case Path::kOpDropLastComponent:
        DropLast(&t, sep);
        break;
      case Path::kOpAddNameList: {
        // The list routines take a non-const list; here they are used to read it.
        DataSetNameList* list = reinterpret_cast<DataSetNameList*>(const_cast<char*>(bytes));
        DataSetNameEntry e;
        NameListIterator* it = nullptr;
        uint32_t rc = NameListFirst(list, &e, &it);
        while (rc == 0) {
          // Each entry of this name space adds its text, so two of them in one list are joined.
          if (e.nameSpaceType == name_space) t += FromBytes<C>(e.name, e.nameLength);
          rc = NameListNext(&it, &e);
        }
        // Releases an iterator that is still open when the walk ends.
        if (it != nullptr) NameListEnd(&it);
        break;
      }
      // Disabled operations end up here and have no effect.
      default:
        break;
    }
  }
  return t;
}

}  // namespace

// Gives the cached text of a name space, or replays the journal to make it. Null with code 0 means
// an empty journal; a journal without operations for this name space gives an empty text instead.
SMNameSpacePath::Cached* SMNameSpacePath::Current(int32_t name_space, uint32_t* code) {
  *code = 0;
  for (Cached& c : cache_) {
    if (c.name_space == name_space) return &c;
  }
  if (journal_.empty()) return nullptr;
  NameSpaceSeparators n;
  const uint32_t separators_code = GetNameSpaceSeparators(name_space, &n);
  try {
    Cached cached;
    cached.name_space = name_space;
    if (name_space == kNameSpaceWide) {
      Seps<char16_t> sep(n);
      Text<char16_t> t = Replay(data_, journal_, name_space, sep);
      ApplyOutputConventions(&t, name_space, trailing_, sep);
      // The cache holds bytes, so a wide text takes two for each character and two for its
      // terminator.
      cached.text.assign(reinterpret_cast<const char*>(t.c_str()), (t.size() + 1) * 2);
    } else {
      Seps<char> sep(n);
      Text<char> t = Replay(data_, journal_, name_space, sep);
      ApplyOutputConventions(&t, name_space, trailing_, sep);
      cached.text.assign(t.c_str(), t.size() + 1);
    }
    cache_.push_back(std::move(cached));
  } catch (const std::bad_alloc&) {
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  *code = separators_code;
  return &cache_.back();
}

const char* SMNameSpacePath::GetName(int32_t name_space, uint32_t* code) {
  uint32_t rc = 0;
  Cached* c = Current(name_space, &rc);
  if (code != nullptr) *code = rc;
  return c == nullptr ? nullptr : c->text.c_str();
}

const char16_t* SMNameSpacePath::GetWideName(uint32_t* code) {
  uint32_t rc = 0;
  Cached* c = Current(kNameSpaceWide, &rc);
  if (code != nullptr) *code = rc;
  return c == nullptr ? nullptr : reinterpret_cast<const char16_t*>(c->text.data());
}

uint32_t SMNameSpacePath::MakeRecord(Cached* c) {
  // Made once for each cached text; Changed drops both together.
  if (c->has_record) return 0;
  NameSpaceSeparators n;
  GetNameSpaceSeparators(c->name_space, &n);
  std::vector<uint16_t> names, separators;
  std::string text;
  if (c->name_space == kNameSpaceWide) {
    Seps<char16_t> sep(n);
    Text<char16_t> t = FromBytes<char16_t>(c->text.data(), static_cast<uint32_t>(c->text.size() - 2));
    RecordForm(&t, c->name_space, sep, &names, &separators);
    text.assign(reinterpret_cast<const char*>(t.c_str()), (t.size() + 1) * 2);
  } else {
    Seps<char> sep(n);
    Text<char> t(c->text.data(), c->text.size() - 1);
    RecordForm(&t, c->name_space, sep, &names, &separators);
    text.assign(t.c_str(), t.size() + 1);
  }
  const uint32_t terminator = c->name_space == kNameSpaceWide ? 2 : 1;
  // Lengths and positions are stored in 16 bits.
  if (text.size() - terminator > 0xFFFF) return kSmsErrInvalidPath;
  // The shorter array is filled up with 0. "C:TEMP/a.tmp" ends with names 0, 2, 7 and separators
  // 1, 6, 0, where the 0 says that no separator follows a.tmp.
  size_t k = names.size() > separators.size() ? names.size() : separators.size();
  if (k > kNameListMaxPositions) k = kNameListMaxPositions;
  names.resize(k, 0);
  separators.resize(k, 0);
  c->record_length = static_cast<uint16_t>(text.size() - terminator);
  c->position_count = static_cast<uint16_t>(k);
  // The record is one block: the text with its terminator, k name positions, then k separator
  // positions, each low byte first. GetDataSetName finds the arrays by this order.
  c->record = text;
  for (uint16_t v : names) c->record.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
  for (uint16_t v : separators) {
    c->record.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
  }
  c->has_record = true;
  return 0;
}

// Fills `entry` with pointers into the cached record, which hold until the path changes. An empty
// path gives kSmsErrNoMoreNames. An unknown name space gives its error code the first time, but
// the entry is filled all the same.
uint32_t SMNameSpacePath::GetDataSetName(int32_t name_space, DataSetNameEntry* entry) {
  uint32_t rc = 0;
  Cached* c = Current(name_space, &rc);
  if (c == nullptr) return rc != 0 ? rc : kSmsErrNoMoreNames;
  try {
    const uint32_t made = MakeRecord(c);
    if (made != 0) return made;
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }
  const uint32_t terminator = name_space == kNameSpaceWide ? 2 : 1;
  uint8_t* base = reinterpret_cast<uint8_t*>(c->record.data());
  const uint32_t k = c->position_count;
  entry->nameSpaceType = name_space;
  entry->selectionType = kDataSetNameMarker;
  entry->positionCount = static_cast<uint16_t>(k);
  entry->nameLength = c->record_length;
  entry->name = reinterpret_cast<char*>(base);
  uint8_t* positions = base + c->record_length + terminator;
  entry->namePositions = k > 0 ? positions : nullptr;
  entry->separatorPositions = k > 0 ? positions + 2 * k : nullptr;
  return rc;
}

uint32_t SMNameSpacePath::BuildNameList(const int32_t* name_spaces, uint32_t count,
                                        DataSetNameList** list) {
  *list = nullptr;
  if (count > kNameListMaxNames) return kSmsErrInvalidParameter;
  // The same name spaces in the same order get the list already built; Changed empties it, so it
  // cannot be out of date.
  if (!list_.empty() && list_spaces_.size() == count &&
      std::memcmp(list_spaces_.data(), name_spaces, count * sizeof(int32_t)) == 0) {
    *list = reinterpret_cast<DataSetNameList*>(list_.data());
    return 0;
  }
  try {
    // Space for the head comes first and is filled in last, when the sizes are known.
    std::string built(kNameListHeadSize, '\0');
    for (uint32_t i = 0; i < count; ++i) {
      DataSetNameEntry e;
      const uint32_t rc = GetDataSetName(name_spaces[i], &e);
      if (rc != 0 && rc != kSmsErrInvalidNameSpace) return rc;
      const uint32_t k = e.positionCount;
      const uint32_t terminator = e.nameSpaceType == kNameSpaceWide ? 2 : 1;
      uint8_t head[9];
      StoreLe32(head, static_cast<uint32_t>(e.nameSpaceType));
      StoreLe32(head + 4, static_cast<uint32_t>(e.selectionType));
      head[8] = static_cast<uint8_t>(k);
      built.append(reinterpret_cast<const char*>(head), 9);
      if (k > 0) {
        built.append(reinterpret_cast<const char*>(e.namePositions), 2 * k);
        built.append(reinterpret_cast<const char*>(e.separatorPositions), 2 * k);
      }
      uint8_t length[2];
      StoreLe16(length, e.nameLength);
      built.append(reinterpret_cast<const char*>(length), 2);
      // The terminator directly follows the name in the record, so one copy takes both. For "C:"
      // in name space 4 the entry has 9 + 2 + 2 + 2 + 3 = 18 bytes.
      built.append(e.name, e.nameLength + terminator);
    }
    if (built.size() > kNameListMaxSize) return kSmsErrInvalidPath;
    uint8_t* base = reinterpret_cast<uint8_t*>(built.data());
    StoreLe16(base, static_cast<uint16_t>(built.size()));
    // The data size does not count the two bytes of the buffer size, which AddNameList adds back.
    StoreLe16(base + 2, static_cast<uint16_t>(built.size() - 2));
    base[4] = static_cast<uint8_t>(count);
    base[5] = 0;
    list_ = std::move(built);
    list_spaces_.assign(name_spaces, name_spaces + count);
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }
  *list = reinterpret_cast<DataSetNameList*>(list_.data());
  return 0;
}

// Lists the name spaces in order of first use. EmptyName takes its name space out again, and a
// later operation puts it back at the end.
uint32_t SMNameSpacePath::NameSpacesInPath(std::vector<int32_t>* out) const {
  try {
    out->clear();
    auto add = [out](int32_t ns) {
      for (int32_t have : *out) {
        if (have == ns) return;
      }
      out->push_back(ns);
    };
    for (const PathOp& op : journal_) {
      if (op.op == kOpAddNameList) {
        const DataSetNameList* list =
            reinterpret_cast<const DataSetNameList*>(data_.data() + op.offset);
        DataSetNameEntry e;
        NameListIterator* it = nullptr;
        uint32_t rc = NameListFirst(const_cast<DataSetNameList*>(list), &e, &it);
        while (rc == 0) {
          add(e.nameSpaceType);
          rc = NameListNext(&it, &e);
        }
        if (it != nullptr) NameListEnd(&it);
      } else if (op.op == kOpEmptyName) {
        // `add` lets no value in twice, so at most one element is erased, and the element that
        // moves into its place needs no second look.
        for (size_t i = 0; i < out->size(); ++i) {
          if ((*out)[i] == op.name_space) out->erase(out->begin() + static_cast<long>(i));
        }
      } else if (op.op != kOpDisabled && op.name_space != kNameSpaceAll) {
        add(op.name_space);
      }
    }
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }
  return 0;
}

// Replaces the journal by one SetName for each name space, so "C:" with DIR added becomes a single
// "C:DIR". Earlier additions and drops can no longer be undone afterwards.
uint32_t SMNameSpacePath::CompactJournal() {
  std::vector<int32_t> spaces;
  uint32_t rc = NameSpacesInPath(&spaces);
  if (rc != 0) return rc;
  // The replayed texts, without the output conventions, are what the new journal sets. The
  // record form serves: it is the replayed text less the conventions.
  const bool trailing = trailing_;
  // Switched off while the texts are taken, or the directory's separator would become part of the
  // stored names. Texts cached with it have to go as well.
  trailing_ = false;
  Changed();
  try {
    std::vector<std::pair<int32_t, std::string>> texts;
    for (int32_t ns : spaces) {
      DataSetNameEntry e;
      rc = GetDataSetName(ns, &e);
      if (rc != 0 && rc != kSmsErrInvalidNameSpace) {
        trailing_ = trailing;
        Changed();
        return rc;
      }
      texts.emplace_back(ns, std::string(e.name, e.nameLength));
    }
    // The new journal is built aside and swapped in when complete, so running out of memory leaves
    // the old one in use.
    std::vector<PathOp> journal;
    std::string data;
    for (const auto& [ns, text] : texts) {
      journal.push_back({kOpSetName, ns, 0, static_cast<uint32_t>(text.size()),
                         static_cast<uint32_t>(data.size())});
      data += text;
    }
    journal_.swap(journal);
    data_.swap(data);
  } catch (const std::bad_alloc&) {
    rc = kSmsErrOutOfMemory;
  }
  // Reached on success and on lack of memory alike, so the caller's setting comes back in both
  // cases.
  trailing_ = trailing;
  Changed();
  return rc;
}

uint32_t SMNameSpacePath::CopyPath(SMNameSpacePath& other) {
  try {
    journal_ = other.journal_;
    data_ = other.data_;
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }
  // Set before compacting, because CompactJournal saves this value and puts it back.
  trailing_ = other.trailing_;
  Changed();
  return CompactJournal();
}

bool SMNameSpacePath::HasVolume(int32_t name_space) {
  uint32_t rc = 0;
  Cached* c = Current(name_space, &rc);
  if (c == nullptr) return false;
  if (name_space == kNameSpaceWide) {
    const char16_t* t = reinterpret_cast<const char16_t*>(c->text.data());
    return Text<char16_t>(t).find(u':') != Text<char16_t>::npos;
  }
  NameSpaceSeparators n;
  GetNameSpaceSeparators(name_space, &n);
  // An occurrence anywhere in the text counts, not just one after the first component.
  return c->text.find(n.separator1) != std::string::npos;
}

// Works on the record form, where the separator after the volume is already gone: "C:/" is "C:"
// there and leaves nothing after the ':', while "C:DIR" leaves 3 characters and gives false. An
// empty path or an error gives false too.
bool SMNameSpacePath::IsVolumeRoot(int32_t name_space) {
  DataSetNameEntry e;
  if (GetDataSetName(name_space, &e) != 0) return false;
  const uint32_t width = name_space == kNameSpaceWide ? 2 : 1;
  NameSpaceSeparators n;
  GetNameSpaceSeparators(name_space, &n);
  const size_t s1 = std::strlen(n.separator1);
  const size_t units = e.nameLength / width;
  for (size_t i = 0; i + s1 <= units; ++i) {
    bool match = true;
    for (size_t j = 0; j < s1 && match; ++j) {
      // Compares whole characters, read as two bytes each in the wide form, so that one half of a
      // character cannot pass for ':'.
      const char16_t c = width == 2 ? static_cast<char16_t>(LoadLe16(e.name + 2 * (i + j)))
                                    : static_cast<unsigned char>(e.name[i + j]);
      match = c == static_cast<unsigned char>(n.separator1[j]);
    }
    if (match) {
      // Nothing but a directory's trailing separator may follow the volume.
      const size_t rest = units - (i + s1);
      return rest == 0;
    }
  }
  return true;
}
