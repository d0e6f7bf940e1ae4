/*
 * Splits registry key paths at backslashes into views of the caller's string, and folds names to
 * the form in which the store compares them.
 */
#include "platform/win32/registry/registry_path.h"

#include "platform/core/win_error.h"

namespace kel {

DWORD SplitKeyPath(const char* sub_key, std::vector<std::string_view>* names) {
  names->clear();
  if (sub_key == nullptr) return ERROR_SUCCESS;
  std::string_view rest(sub_key);
  if (!rest.empty() && rest.front() == '\\') return ERROR_BAD_PATHNAME;
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    std::string_view name = rest.substr(0, cut);
    if (!name.empty()) {
      // The count is tested before the push, so a 513th name is refused; names found earlier stay
      // in `names` on failure.
      if (name.size() > kMaxKeyNameLength || names->size() == kMaxPathNames) {
        return ERROR_INVALID_PARAMETER;
      }
      names->push_back(name);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace kel
