// SMDataSetName: the restore side's editor of one data-set name and its positions.
//
// It is made from a DataSetNameEntry (a name of a list the engine sent) and keeps its own copy of
// the text and of both position arrays, which it extends as components are appended. Its
// separators are its own: name space 0 ":" and "\", 1 "::" and ":", 2 ":" and "/", 4 ":" and "\",
// any other none.
//
// Thread safety: one thread at a time.
#ifndef NTTSA_NAMES_SM_DATA_SET_NAME_H_
#define NTTSA_NAMES_SM_DATA_SET_NAME_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nttsa/sms/name_list.h"

class SMDataSetName {
 public:
  // Copies the entry's name and positions. REQUIRES: the entry's positions lie inside its name
  // (a list from the wire passed CheckNameList).
  explicit SMDataSetName(const DataSetNameEntry& entry);
  SMDataSetName(const SMDataSetName&) = delete;
  SMDataSetName& operator=(const SMDataSetName&) = delete;

  // Appends a component: separator 2 after the last component when none was recorded, the text,
  // and with `trailing_separator` a separator 2 after it. 0 or kSmsErrOutOfMemory; a name that
  // would outgrow a list entry (65,535 bytes, 255 positions) gives kSmsErrInvalidPath.
  uint32_t AppendComponent(const char* text, bool trailing_separator);
  // The first separator position is not 0 and separator 1 stands there; without components, the
  // name space is -2.
  bool HasVolume() const;
  // There is a component other than a leading volume.
  bool HasPathBelowVolume() const;
  // The last component's text, without its separator; *separator_follows tells whether one
  // followed it. An empty text without components.
  std::string LastComponent(bool* separator_follows) const;

  int32_t NameSpaceType() const { return name_space_; }
  const std::string& Text() const { return text_; }
  uint32_t PositionCount() const { return static_cast<uint32_t>(names_.size()); }
  uint16_t NamePositionAt(uint32_t i) const { return names_[i]; }
  uint16_t SeparatorPositionAt(uint32_t i) const { return separators_[i]; }

 private:
  int32_t name_space_;
  std::string text_;
  std::vector<uint16_t> names_;
  std::vector<uint16_t> separators_;
  std::string separator1_;
  std::string separator2_;
};

#endif  // NTTSA_NAMES_SM_DATA_SET_NAME_H_
