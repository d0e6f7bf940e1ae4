/*
 * Holds one name as a text with two parallel arrays, in which index i gives the start of component
 * i and the position of the separator after it. The constructor copies them from the entry,
 * AppendComponent extends all three together, and the queries read the first or last element. A
 * separator position of 0 stands for no separator.
 */
#include "nttsa/names/sm_data_set_name.h"

#include <cstring>
#include <new>

#include "nttsa/sms/sms_codes.h"

SMDataSetName::SMDataSetName(const DataSetNameEntry& entry)
    : name_space_(entry.nameSpaceType) {
  text_.assign(entry.name, entry.nameLength);
  for (uint32_t i = 0; i < entry.positionCount; ++i) {
    names_.push_back(NamePosition(entry, i));
    separators_.push_back(SeparatorPosition(entry, i));
  }
  switch (name_space_) {
    case 0:
    case 4:
      separator1_ = ":";
      separator2_ = "\\";
      break;
    case 1:
      separator1_ = "::";
      separator2_ = ":";
      break;
    case 2:
      separator1_ = ":";
      separator2_ = "/";
      break;
    default:
      break;
  }
}

uint32_t SMDataSetName::AppendComponent(const char* text, bool trailing_separator) {
  try {
    const size_t length = std::strlen(text);
    const size_t extra = length + 2 * separator2_.size();
    // Two separators are counted, the most one call can add, so the offsets stored below fit in 16
    // bits.
    if (text_.size() + extra > kNameListMaxSize || names_.size() >= kNameListMaxPositions) {
      return kSmsErrInvalidPath;
    }
    // "C:DIR\FILE" ends with separator position 0; appending to it first records 10, the text's
    // length, and writes the separator there.
    if (!names_.empty() && separators_.back() == 0) {
      separators_.back() = static_cast<uint16_t>(text_.size());
      text_ += separator2_;
    }
    names_.push_back(static_cast<uint16_t>(text_.size()));
    text_ += text;
    if (trailing_separator) {
      separators_.push_back(static_cast<uint16_t>(text_.size()));
      text_ += separator2_;
    } else {
      separators_.push_back(0);
    }
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }
  return 0;
}

bool SMDataSetName::HasVolume() const {
  if (names_.empty()) return name_space_ == -2;
  const uint16_t at = separators_[0];
  return at != 0 && !separator1_.empty() && text_.compare(at, separator1_.size(), separator1_) == 0;
}

bool SMDataSetName::HasPathBelowVolume() const {
  // A volume takes up one component, so "C:" alone compares 1 > 1 and gives false.
  return names_.size() > (HasVolume() && !names_.empty() ? 1u : 0u);
}

std::string SMDataSetName::LastComponent(bool* separator_follows) const {
  *separator_follows = false;
  if (names_.empty()) return std::string();
  const size_t start = names_.back();
  const size_t end = separators_.back();
  if (end != 0 && end >= start) {
    *separator_follows = true;
    return text_.substr(start, end - start);
  }
  return start <= text_.size() ? text_.substr(start) : std::string();
}
