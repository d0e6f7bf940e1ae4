// The byte forms of the structured resources: dialog templates, menus, accelerator tables and
// version information, as kelrc writes them into a module and the window system reads them
// back. Every field is little-endian and encoded one by one; a text is a u16 byte count followed
// by its bytes (no terminator).
//
//   dialog (type 5):  u32 style, u32 extended style, i16 x, y, cx, cy (dialog units),
//                     u16 point size, text font, text caption, text menu, text class,
//                     u16 item count, then per item: u32 style, u32 extended style,
//                     i16 x, y, cx, cy, i32 id, text class, text text.
//   menu (type 4):    u16 count, then per item: u16 flags (MF_*), u32 id, text, and for a popup
//                     (MF_POPUP) its own u16 count and items.
//   accelerators (9): u16 count, then per entry: u8 flags (F*), u16 key, u16 command.
//   version (16):     u32 file version high, low, product version high, low, u32 file flags,
//                     u32 file OS, u32 file type, u16 language, u16 code page, u16 count, then
//                     per string: text key, text value.
//
// Decoders take bytes that come from a loaded module and check every length and count against
// the bytes given: a short or inconsistent resource is refused (false), never read past.
#ifndef PLATFORM_UI_RESOURCE_RESOURCE_FORMAT_H_
#define PLATFORM_UI_RESOURCE_RESOURCE_FORMAT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kel {

struct DialogItemTemplate {
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  int32_t id = 0;
  std::string class_name;  // "BUTTON", "STATIC", "EDIT", "LISTBOX", "COMBOBOX", "SCROLLBAR" or
                           // a registered class
  std::string text;        // for an icon static: "#id" or a resource name
};

struct DialogTemplate {
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint16_t point_size = 0;  // 0: the system font
  std::string font;
  std::string caption;
  std::string menu;
  std::string class_name;
  std::vector<DialogItemTemplate> items;
};

struct MenuItemTemplate {
  uint16_t flags = 0;  // MF_POPUP, MF_SEPARATOR, MF_GRAYED, MF_CHECKED, MF_HELP
  uint32_t id = 0;
  std::string text;
  std::vector<MenuItemTemplate> items;  // a popup's items
};

struct AcceleratorEntry {
  uint8_t flags = 0;  // FVIRTKEY, FNOINVERT, FSHIFT, FCONTROL, FALT
  uint16_t key = 0;
  uint16_t command = 0;
};

struct VersionInfo {
  uint32_t file_version_ms = 0, file_version_ls = 0;
  uint32_t product_version_ms = 0, product_version_ls = 0;
  uint32_t file_flags = 0, file_os = 0x40004 /* NT, 32-bit */, file_type = 2 /* library */;
  uint16_t language = 1033, code_page = 1252;
  std::vector<std::pair<std::string, std::string>> strings;
};

std::vector<uint8_t> EncodeDialog(const DialogTemplate& dialog);
bool DecodeDialog(const uint8_t* data, size_t size, DialogTemplate* dialog);

std::vector<uint8_t> EncodeMenu(const std::vector<MenuItemTemplate>& items);
bool DecodeMenu(const uint8_t* data, size_t size, std::vector<MenuItemTemplate>* items);

std::vector<uint8_t> EncodeAccelerators(const std::vector<AcceleratorEntry>& entries);
bool DecodeAccelerators(const uint8_t* data, size_t size, std::vector<AcceleratorEntry>* entries);

std::vector<uint8_t> EncodeVersion(const VersionInfo& version);
bool DecodeVersion(const uint8_t* data, size_t size, VersionInfo* version);

}  // namespace kel

#endif  // PLATFORM_UI_RESOURCE_RESOURCE_FORMAT_H_
