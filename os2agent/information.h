// What the engine learns of the agent: its one target service, its resources and their name
// spaces, a drive's size, the type, selection and option texts, and completion-code texts.
// Every text goes to a `std::string` output; absent outputs are null.
#ifndef OS2AGENT_INFORMATION_H_
#define OS2AGENT_INFORMATION_H_

#include <cstdint>
#include <string>

namespace os2agent {

struct ResourceInfo {
  uint32_t total_blocks = 0, free_blocks = 0, purgeable = 0, not_yet_purgeable = 0;
  uint32_t migrated = 0, precompressed = 0, compressed = 0;
  uint16_t removable = 0, block_size = 0;
};

uint32_t ScanTargetServiceName(uint32_t* sequence, const char* pattern, std::string* name);
uint32_t ScanTargetServiceResource(uint32_t* sequence, std::string* name);
uint32_t ScanSupportedNameSpaces(uint32_t* sequence, const char* resource, int32_t* type,
                                 std::string* name);
uint32_t GetTargetResourceInfo(char* resource, ResourceInfo* info);
uint32_t GetTargetServiceType(const char* name, std::string* type, std::string* version);
uint32_t GetTargetTypeString(uint8_t number, std::string* text, uint32_t* required,
                             uint32_t* disallowed);
uint32_t GetTargetSelectionTypeStr(uint8_t number, std::string* first, std::string* second);
uint32_t GetOpenModeOptionString(uint8_t number, std::string* text);
uint32_t GetUnsupportedOptions(uint32_t* backup, uint32_t* restore);
// The text is at most 255 bytes with its terminator, whatever the module's text.
uint32_t ConvertTSAError(uint32_t code, std::string* text);

}  // namespace os2agent

#endif  // OS2AGENT_INFORMATION_H_
