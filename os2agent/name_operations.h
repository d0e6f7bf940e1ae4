// Data-set names in the agent's form (X:DIR/SUB/FILE, directories ending in "/", X: a drive
// root) and their conversions to and from OS/2 paths, and the name operations the engine
// calls. Names are at most kMaxNameLength bytes; a longer one is refused (0xFFFDFFDC) before
// anything is copied.
#ifndef OS2AGENT_NAME_OPERATIONS_H_
#define OS2AGENT_NAME_OPERATIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace os2agent {

inline constexpr size_t kMaxNameLength = 2047;
inline constexpr uint32_t kInvalidPath = 0xFFFDFFDC;
inline constexpr uint32_t kBadNameSpace = 0xFFFDFFE0;

// Replaces every `from` in `text` by `to` (double-byte aware; an inserted text is not searched
// again) and answers the change of length. Answers 0 and leaves the text unchanged when the
// result would pass `room` bytes with its terminator.
int16_t ReplaceAll(std::string* text, const std::string& from, const std::string& to,
                   size_t room = kMaxNameLength + 1);
std::string AgentFormToOs2Path(std::string name);
std::string Os2PathToAgentForm(std::string path);

uint32_t GetNameSpaceTypeInfo(uint32_t type, uint16_t* reverse, std::string* first,
                              std::string* second);
uint32_t CatDataSetName(uint32_t type, const char* name, const char* terminal,
                        uint16_t terminal_is_parent, std::string* out);
uint32_t ParseDataSetName(uint32_t type, const char* name, uint16_t* count,
                          std::vector<uint16_t>* name_positions,
                          std::vector<uint16_t>* separator_positions);
uint32_t SeparateDataSetName(uint32_t type, const char* name, std::string* parent,
                             std::string* child);
uint32_t NormalizeDataSetName(const char* name, uint32_t type, uint16_t is_parent,
                              uint16_t wildcards_on_terminal, std::string* out);

}  // namespace os2agent

#endif  // OS2AGENT_NAME_OPERATIONS_H_
