// The resource script: the source form of a module's resources, compiled by kelrc.
//
// A script is a sequence of statements separated by white space; '#' starts a comment that
// runs to the end of the line. Tokens are numbers (decimal or 0x hexadecimal, optionally
// negative), quoted texts, names and braces. In a text "\n" is a line break, "\t" a tab, "\\"
// one backslash and "\"" a quote. An id is a number, a name
// given by `define`, or (where a resource may be named) a quoted name, matched later without
// regard to case. IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO and IDC_STATIC are
// defined from the start.
//
//   define NAME NUMBER                 a symbolic id for what follows
//   language NUMBER                    the language of what follows (default 1033)
//   stringtable { ID "text" ... }      strings; an id appears once per language, and adjacent
//                                      texts of one string join
//   bitmap ID "file.bmp"               the file's DIB (the bytes after its 14-byte file header)
//   icon ID "file.ico"                 the whole icon file (group icon type)
//   cursor ID "file.cur"               the whole cursor file (group cursor type)
//   resource TYPE ID "file"            a private type's resource: a file's bytes, or
//   resource TYPE ID { item ... }      inline: texts (bytes, no terminator), numbers (one byte
//                                      each), `u16 N`, `u32 N` (little-endian)
//   menu ID { popup "&File" { item "E&xit" 57665 [grayed] [checked] [help]  separator } }
//   accelerators ID { key KEY COMMAND [virtkey] [shift] [control] [alt] [noinvert] ... }
//                                      KEY: a one-character text ("^C" for Ctrl+C) or a number
//   version { fileversion A B C D  productversion A B C D  filetype N
//             string "Key" "Value" ... }
//   dialog ID X Y CX CY { property ... control ... }
//     properties: caption "text"; font POINTS "face"; style FLAG...; exstyle FLAG...;
//                 menu ID; class "name". Without `style`: popup caption sysmenu modalframe.
//     controls:   KIND ID "text" X Y CX CY [FLAG...]
//       KIND: pushbutton, defpushbutton, checkbox, radiobutton, groupbox, ltext, ctext,
//             rtext, icon, frame, edittext, listbox, combobox, scrollbar, or
//             `control "CLASS"` for a registered class.
//       Every control is a visible child; FLAG adds a style bit and ~FLAG removes one
//       (a flag is a style name in lower case without its prefix, such as tabstop, group,
//       password, readonly, multiline, sort, dropdownlist, ownerdrawfixed, or a number).
//
// Errors name the script's file and line; nothing is written for a script with an error.
#ifndef PLATFORM_UI_TOOLS_RC_SCRIPT_H_
#define PLATFORM_UI_TOOLS_RC_SCRIPT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kel::rc {

struct CompiledResource {
  uint32_t type_id = 0;
  std::string type_name;  // upper case; empty when type_id is set
  uint32_t name_id = 0;
  std::string name;       // upper case; empty when name_id is set
  uint16_t language = 1033;
  std::vector<uint8_t> data;
};

struct CompiledString {
  uint32_t id = 0;
  uint16_t language = 1033;
  std::string text;
};

struct CompiledScript {
  std::vector<CompiledResource> resources;
  std::vector<CompiledString> strings;  // sorted by id, then language
  std::vector<std::string> inputs;      // every file read, the script first
};

// Compiles the script at `path` (files it names are relative to its directory).
bool CompileScriptFile(const std::string& path, CompiledScript* out, std::string* error);
// Compiles script text; `origin` names it in errors and is the base of relative file names.
bool CompileScriptText(const std::string& text, const std::string& origin, CompiledScript* out,
                       std::string* error);

// The C++ source that carries the compiled resources (see resource_table.h).
std::string EmitSource(const CompiledScript& script);

}  // namespace kel::rc

#endif  // PLATFORM_UI_TOOLS_RC_SCRIPT_H_
