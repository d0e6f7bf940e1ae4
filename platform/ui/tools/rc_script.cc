#include "platform/ui/tools/rc_script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/ui/resource/resource_format.h"
#include "platform/ui/resource/win_resource.h"

namespace kel::rc {
namespace {

enum class Tok { kEnd, kNumber, kText, kName, kOpen, kClose };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // name or decoded text
  int64_t number = 0;
  int line = 0;
};

const std::map<std::string, uint32_t>& WindowFlags() {
  static const std::map<std::string, uint32_t> flags = {
      {"popup", WS_POPUP},         {"child", WS_CHILD},
      {"visible", WS_VISIBLE},     {"disabled", WS_DISABLED},
      {"clipsiblings", WS_CLIPSIBLINGS}, {"clipchildren", WS_CLIPCHILDREN},
      {"caption", WS_CAPTION},     {"border", WS_BORDER},
      {"dlgframe", WS_DLGFRAME},   {"vscroll", WS_VSCROLL},
      {"hscroll", WS_HSCROLL},     {"sysmenu", WS_SYSMENU},
      {"thickframe", WS_THICKFRAME}, {"group", WS_GROUP},
      {"tabstop", WS_TABSTOP},     {"minimizebox", WS_MINIMIZEBOX},
      {"maximizebox", WS_MAXIMIZEBOX}, {"modalframe", DS_MODALFRAME},
      {"setfont", DS_SETFONT},     {"center", DS_CENTER},
      {"sysmodal", DS_SYSMODAL},   {"setforeground", DS_SETFOREGROUND},
      {"absalign", DS_ABSALIGN},   {"noidlemsg", DS_NOIDLEMSG},
  };
  return flags;
}

// Control flags by class: the low bits mean different things in each class.
const std::map<std::string, uint32_t>& ClassFlags(const std::string& cls) {
  static const std::map<std::string, std::map<std::string, uint32_t>> flags = {
      {"BUTTON", {{"lefttext", BS_LEFTTEXT}, {"ownerdraw", BS_OWNERDRAW},
                  {"auto3state", BS_AUTO3STATE}}},
      {"STATIC", {{"noprefix", SS_NOPREFIX}, {"sunken", SS_SUNKEN}, {"simple", SS_SIMPLE},
                  {"leftnowordwrap", SS_LEFTNOWORDWRAP}, {"centertext", SS_CENTER},
                  {"righttext", SS_RIGHT}, {"grayrect", SS_GRAYRECT}}},
      {"EDIT", {{"multiline", ES_MULTILINE}, {"password", ES_PASSWORD},
                {"readonly", ES_READONLY}, {"autohscroll", ES_AUTOHSCROLL},
                {"autovscroll", ES_AUTOVSCROLL}, {"uppercase", ES_UPPERCASE},
                {"lowercase", ES_LOWERCASE}, {"wantreturn", ES_WANTRETURN},
                {"number", ES_NUMBER}, {"nohidesel", ES_NOHIDESEL},
                {"oemconvert", ES_OEMCONVERT}, {"centertext", ES_CENTER},
                {"righttext", ES_RIGHT}}},
      {"LISTBOX", {{"notify", LBS_NOTIFY}, {"sort", LBS_SORT},
                   {"multiplesel", LBS_MULTIPLESEL}, {"ownerdrawfixed", LBS_OWNERDRAWFIXED},
                   {"ownerdrawvariable", LBS_OWNERDRAWVARIABLE},
                   {"hasstrings", LBS_HASSTRINGS}, {"usetabstops", LBS_USETABSTOPS},
                   {"nointegralheight", LBS_NOINTEGRALHEIGHT},
                   {"wantkeyboardinput", LBS_WANTKEYBOARDINPUT},
                   {"extendedsel", LBS_EXTENDEDSEL}, {"disablenoscroll", LBS_DISABLENOSCROLL}}},
      {"COMBOBOX", {{"simple", CBS_SIMPLE}, {"dropdown", CBS_DROPDOWN},
                    {"dropdownlist", CBS_DROPDOWNLIST}, {"sort", CBS_SORT},
                    {"ownerdrawfixed", CBS_OWNERDRAWFIXED}, {"hasstrings", CBS_HASSTRINGS},
                    {"autohscroll", CBS_AUTOHSCROLL},
                    {"nointegralheight", CBS_NOINTEGRALHEIGHT}}},
      {"SCROLLBAR", {{"vert", SBS_VERT}, {"horz", SBS_HORZ}}},
  };
  static const std::map<std::string, uint32_t> none;
  auto it = flags.find(cls);
  return it == flags.end() ? none : it->second;
}

struct ControlKind {
  const char* class_name;
  uint32_t style;
};

const std::map<std::string, ControlKind>& ControlKinds() {
  static const std::map<std::string, ControlKind> kinds = {
      {"pushbutton", {"BUTTON", BS_PUSHBUTTON | WS_TABSTOP}},
      {"defpushbutton", {"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP}},
      {"checkbox", {"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP}},
      {"radiobutton", {"BUTTON", BS_AUTORADIOBUTTON}},
      {"groupbox", {"BUTTON", BS_GROUPBOX}},
      {"ltext", {"STATIC", SS_LEFT | WS_GROUP}},
      {"ctext", {"STATIC", SS_CENTER | WS_GROUP}},
      {"rtext", {"STATIC", SS_RIGHT | WS_GROUP}},
      {"icon", {"STATIC", SS_ICON}},
      {"frame", {"STATIC", SS_BLACKFRAME}},
      {"edittext", {"EDIT", ES_LEFT | WS_BORDER | WS_TABSTOP}},
      {"listbox", {"LISTBOX", LBS_NOTIFY | WS_BORDER}},
      {"combobox", {"COMBOBOX", 0}},
      {"scrollbar", {"SCROLLBAR", 0}},
  };
  return kinds;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Compiler {
 public:
  Compiler(const std::string& text, const std::string& origin, CompiledScript* out)
      : text_(text), origin_(origin), out_(out) {
    base_ = std::filesystem::path(origin).parent_path();
    defines_ = {{"IDOK", IDOK},     {"IDCANCEL", IDCANCEL}, {"IDABORT", IDABORT},
                {"IDRETRY", IDRETRY}, {"IDIGNORE", IDIGNORE}, {"IDYES", IDYES},
                {"IDNO", IDNO},     {"IDC_STATIC", IDC_STATIC}};
  }

  bool Run(std::string* error) {
    if (!Next()) return Fail(error);
    while (tok_.kind != Tok::kEnd) {
      if (!Statement()) return Fail(error);
    }
    std::sort(out_->strings.begin(), out_->strings.end(), [](const auto& a, const auto& b) {
      return a.id != b.id ? a.id < b.id : a.language < b.language;
    });
    return true;
  }

 private:
  bool Fail(std::string* error) {
    *error = origin_ + ":" + std::to_string(error_line_) + ": " + error_;
    return false;
  }
  bool Error(const std::string& message) {
    if (error_.empty()) {
      error_ = message;
      error_line_ = tok_.line ? tok_.line : line_;
    }
    return false;
  }

  // --- lexer ---
  bool Next() {
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ < text_.size() && text_[pos_] == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      break;
    }
    tok_ = Token{};
    tok_.line = line_;
    if (pos_ >= text_.size()) return true;
    const char c = text_[pos_];
    if (c == '{' || c == '}') {
      tok_.kind = c == '{' ? Tok::kOpen : Tok::kClose;
      ++pos_;
      return true;
    }
    if (c == '"') {
      tok_.kind = Tok::kText;
      return LexText(&tok_.text);
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t end = pos_ + (c == '-' ? 1 : 0);
      int base = 10;
      if (end + 1 < text_.size() && text_[end] == '0' && (text_[end + 1] == 'x' || text_[end + 1] == 'X')) {
        base = 16;
        end += 2;
      }
      const size_t digits = end;
      while (end < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[end])) &&
             (base == 16 || std::isdigit(static_cast<unsigned char>(text_[end]))))
        ++end;
      if (end == digits || end - digits > 10) return Error("bad number");
      int64_t value = std::stoll(text_.substr(digits, end - digits), nullptr, base);
      if (c == '-') value = -value;
      tok_.kind = Tok::kNumber;
      tok_.number = value;
      pos_ = end;
      return true;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '~') {
      size_t end = pos_ + 1;
      while (end < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
        ++end;
      tok_.kind = Tok::kName;
      tok_.text = text_.substr(pos_, end - pos_);
      pos_ = end;
      return true;
    }
    return Error(std::string("unexpected character '") + c + "'");
  }

  bool LexText(std::string* out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\n') return Error("text runs past the end of the line");
      if (c == '\\') {
        if (pos_ >= text_.size()) break;
        const char e = text_[pos_++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          case '0': c = '\0'; break;
          default: return Error(std::string("unknown escape \\") + e);
        }
      }
      out->push_back(c);
    }
    if (pos_ >= text_.size()) return Error("unterminated text");
    ++pos_;  // closing quote
    return true;
  }

  bool NextIsText() const {
    size_t p = pos_;
    while (p < text_.size() && std::isspace(static_cast<unsigned char>(text_[p]))) ++p;
    return p < text_.size() && text_[p] == '"';
  }

  // --- helpers ---
  bool IsName(const char* name) const { return tok_.kind == Tok::kName && tok_.text == name; }
  bool Expect(Tok kind, const char* what) {
    if (tok_.kind != kind) return Error(std::string("expected ") + what);
    return Next();
  }
  bool Number(int64_t* value, const char* what) {
    if (tok_.kind == Tok::kNumber) {
      *value = tok_.number;
      return Next();
    }
    if (tok_.kind == Tok::kName) {
      auto it = defines_.find(tok_.text);
      if (it != defines_.end()) {
        *value = it->second;
        return Next();
      }
      return Error("unknown name " + tok_.text);
    }
    return Error(std::string("expected ") + what);
  }
  bool Int16(int16_t* value, const char* what) {
    int64_t v;
    if (!Number(&v, what)) return false;
    if (v < -32768 || v > 32767) return Error(std::string(what) + " out of range");
    *value = static_cast<int16_t>(v);
    return true;
  }
  bool Unsigned(uint32_t* value, uint32_t max, const char* what) {
    int64_t v;
    if (!Number(&v, what)) return false;
    if (v < 0 || v > max) return Error(std::string(what) + " out of range");
    *value = static_cast<uint32_t>(v);
    return true;
  }
  bool Text(std::string* value, const char* what) {
    if (tok_.kind != Tok::kText) return Error(std::string("expected ") + what);
    if (tok_.text.size() > 0xFFFF) return Error(std::string(what) + " too long");
    *value = tok_.text;
    return Next();
  }
  // A resource's type or name: a quoted name or a number (1..65535).
  bool ResourceId(uint32_t* id, std::string* name) {
    if (tok_.kind == Tok::kText) {
      if (tok_.text.empty()) return Error("empty resource name");
      *name = Upper(tok_.text);
      *id = 0;
      return Next();
    }
    name->clear();
    return Unsigned(id, 0xFFFF, "resource id") && (*id != 0 || Error("resource id 0"));
  }
  bool ReadFile(const std::string& relative, std::vector<uint8_t>* bytes) {
    const std::filesystem::path path = base_ / relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("cannot read " + path.string());
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    out_->inputs.push_back(path.string());
    return true;
  }
  bool Add(uint32_t type_id, const std::string& type_name, uint32_t name_id,
           const std::string& name, std::vector<uint8_t> data) {
    for (const auto& r : out_->resources)
      if (r.type_id == type_id && r.type_name == type_name && r.name_id == name_id &&
          r.name == name && r.language == language_)
        return Error("resource defined twice");
    CompiledResource r;
    r.type_id = type_id;
    r.type_name = type_name;
    r.name_id = name_id;
    r.name = name;
    r.language = language_;
    r.data = std::move(data);
    out_->resources.push_back(std::move(r));
    return true;
  }

  // --- statements ---
  bool Statement() {
    if (tok_.kind != Tok::kName) return Error("expected a statement");
    const std::string word = tok_.text;
    if (!Next()) return false;
    if (word == "define") return Define();
    if (word == "language") {
      uint32_t lang;
      if (!Unsigned(&lang, 0xFFFF, "language")) return false;
      language_ = static_cast<uint16_t>(lang);
      return true;
    }
    if (word == "stringtable") return StringTable();
    if (word == "bitmap") return Bitmap();
    if (word == "icon") return FileResource(kRtGroupIcon);
    if (word == "cursor") return FileResource(kRtGroupCursor);
    if (word == "resource") return Private();
    if (word == "menu") return Menu();
    if (word == "accelerators") return Accelerators();
    if (word == "version") return Version();
    if (word == "dialog") return Dialog();
    return Error("unknown statement " + word);
  }

  bool Define() {
    if (tok_.kind != Tok::kName) return Error("expected a name");
    const std::string name = tok_.text;
    if (!Next()) return false;
    int64_t value;
    if (!Number(&value, "value")) return false;
    defines_[name] = value;
    return true;
  }

  bool StringTable() {
    if (!Expect(Tok::kOpen, "{")) return false;
    while (tok_.kind != Tok::kClose) {
      uint32_t id;
      std::string text;
      if (!Unsigned(&id, 0xFFFF, "string id") || !Text(&text, "string text")) return false;
      // Adjacent texts of one string join, so a long one can span lines.
      while (tok_.kind == Tok::kText) {
        text += tok_.text;
        if (!Next()) return false;
      }
      for (const auto& s : out_->strings)
        if (s.id == id && s.language == language_)
          return Error("string " + std::to_string(id) + " defined twice");
      out_->strings.push_back({id, language_, text});
    }
    return Next();
  }

  bool Bitmap() {
    uint32_t id;
    std::string name, file;
    if (!ResourceId(&id, &name) || !Text(&file, "file name")) return false;
    std::vector<uint8_t> bytes;
    if (!ReadFile(file, &bytes)) return false;
    // The resource is the DIB: the file less its 14-byte file header, starting with a
    // 40-byte information header.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || bytes[14] != 40 ||
        bytes[15] != 0 || bytes[16] != 0 || bytes[17] != 0)
      return Error(file + " is not a .bmp file with a 40-byte information header");
    return Add(kRtBitmap, "", id, name, std::vector<uint8_t>(bytes.begin() + 14, bytes.end()));
  }

  bool FileResource(uint32_t type) {
    uint32_t id;
    std::string name, file;
    if (!ResourceId(&id, &name) || !Text(&file, "file name")) return false;
    std::vector<uint8_t> bytes;
    if (!ReadFile(file, &bytes)) return false;
    // An icon or cursor file starts with reserved 0 and its type (1 icon, 2 cursor).
    const uint8_t kind = type == kRtGroupIcon ? 1 : 2;
    if (bytes.size() < 6 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != kind || bytes[3] != 0)
      return Error(file + (kind == 1 ? " is not an .ico file" : " is not a .cur file"));
    return Add(type, "", id, name, std::move(bytes));
  }

  bool Private() {
    uint32_t type_id, id;
    std::string type_name, name;
    if (!ResourceId(&type_id, &type_name) || !ResourceId(&id, &name)) return false;
    std::vector<uint8_t> bytes;
    if (tok_.kind == Tok::kText) {
      std::string file;
      if (!Text(&file, "file name") || !ReadFile(file, &bytes)) return false;
    } else {
      if (!Expect(Tok::kOpen, "{ or a file name")) return false;
      while (tok_.kind != Tok::kClose) {
        if (tok_.kind == Tok::kText) {
          bytes.insert(bytes.end(), tok_.text.begin(), tok_.text.end());
          if (!Next()) return false;
        } else if (IsName("u16") || IsName("u32")) {
          const bool wide = tok_.text == "u32";
          if (!Next()) return false;
          uint32_t v;
          if (!Unsigned(&v, wide ? 0xFFFFFFFFu : 0xFFFFu, "value")) return false;
          for (int i = 0; i < (wide ? 4 : 2); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        } else {
          uint32_t v;
          if (!Unsigned(&v, 0xFF, "byte")) return false;
          bytes.push_back(static_cast<uint8_t>(v));
        }
      }
      if (!Next()) return false;
    }
    return Add(type_id, type_name, id, name, std::move(bytes));
  }

  bool MenuItems(std::vector<MenuItemTemplate>* items, int depth) {
    if (depth > 8) return Error("menus nested too deep");
    if (!Expect(Tok::kOpen, "{")) return false;
    while (tok_.kind != Tok::kClose) {
      MenuItemTemplate item;
      if (IsName("separator")) {
        item.flags = MF_SEPARATOR;
        if (!Next()) return false;
      } else if (IsName("popup")) {
        item.flags = MF_POPUP;
        if (!Next() || !Text(&item.text, "popup text") || !MenuFlags(&item.flags) ||
            !MenuItems(&item.items, depth + 1))
          return false;
      } else if (IsName("item")) {
        if (!Next() || !Text(&item.text, "item text") ||
            !Unsigned(&item.id, 0xFFFF, "command id") || !MenuFlags(&item.flags))
          return false;
      } else {
        return Error("expected item, popup or separator");
      }
      items->push_back(std::move(item));
    }
    return Next();
  }
  bool MenuFlags(uint16_t* flags) {
    static const std::map<std::string, uint16_t> names = {
        {"grayed", MF_GRAYED}, {"disabled", MF_DISABLED}, {"checked", MF_CHECKED},
        {"help", MF_HELP}, {"menubreak", MF_MENUBREAK}, {"menubarbreak", MF_MENUBARBREAK}};
    while (tok_.kind == Tok::kName && names.count(tok_.text)) {
      *flags |= names.at(tok_.text);
      if (!Next()) return false;
    }
    return true;
  }
  bool Menu() {
    uint32_t id;
    std::string name;
    std::vector<MenuItemTemplate> items;
    if (!ResourceId(&id, &name) || !MenuItems(&items, 0)) return false;
    return Add(kRtMenu, "", id, name, EncodeMenu(items));
  }

  bool Accelerators() {
    uint32_t id;
    std::string name;
    if (!ResourceId(&id, &name) || !Expect(Tok::kOpen, "{")) return false;
    std::vector<AcceleratorEntry> entries;
    while (tok_.kind != Tok::kClose) {
      if (!IsName("key")) return Error("expected key");
      if (!Next()) return false;
      AcceleratorEntry e;
      std::string key_text;
      uint32_t key = 0;
      if (tok_.kind == Tok::kText) {
        key_text = tok_.text;
        if (!Next()) return false;
        if (key_text.size() == 2 && key_text[0] == '^')
          key = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(key_text[1])) - '@');
        else if (key_text.size() == 1)
          key = static_cast<unsigned char>(key_text[0]);
        else
          return Error("an accelerator key is one character or ^ and one");
      } else if (!Unsigned(&key, 0xFFFF, "key")) {
        return false;
      }
      uint32_t command;
      if (!Unsigned(&command, 0xFFFF, "command")) return false;
      static const std::map<std::string, uint8_t> names = {
          {"virtkey", FVIRTKEY}, {"noinvert", FNOINVERT}, {"shift", FSHIFT},
          {"control", FCONTROL}, {"alt", FALT}};
      while (tok_.kind == Tok::kName && names.count(tok_.text)) {
        e.flags |= names.at(tok_.text);
        if (!Next()) return false;
      }
      // A virtual key named by its character is that character's upper case code.
      if ((e.flags & FVIRTKEY) && key_text.size() == 1)
        key = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(key_text[0])));
      e.key = static_cast<uint16_t>(key);
      e.command = static_cast<uint16_t>(command);
      entries.push_back(e);
    }
    if (!Next()) return false;
    return Add(kRtAccelerator, "", id, name, EncodeAccelerators(entries));
  }

  bool FourPart(uint32_t* ms, uint32_t* ls) {
    uint32_t p[4];
    for (auto& v : p)
      if (!Unsigned(&v, 0xFFFF, "version part")) return false;
    *ms = (p[0] << 16) | p[1];
    *ls = (p[2] << 16) | p[3];
    return true;
  }
  bool Version() {
    VersionInfo v;
    v.language = language_;
    if (!Expect(Tok::kOpen, "{")) return false;
    while (tok_.kind != Tok::kClose) {
      if (IsName("fileversion")) {
        if (!Next() || !FourPart(&v.file_version_ms, &v.file_version_ls)) return false;
      } else if (IsName("productversion")) {
        if (!Next() || !FourPart(&v.product_version_ms, &v.product_version_ls)) return false;
      } else if (IsName("filetype")) {
        if (!Next() || !Unsigned(&v.file_type, 0xFFFFFFFFu, "file type")) return false;
      } else if (IsName("string")) {
        std::string key, value;
        if (!Next() || !Text(&key, "key") || !Text(&value, "value")) return false;
        v.strings.emplace_back(key, value);
      } else {
        return Error("expected fileversion, productversion, filetype or string");
      }
    }
    if (!Next()) return false;
    return Add(kRtVersion, "", 1, "", EncodeVersion(v));
  }

  bool Flags(const std::map<std::string, uint32_t>& class_flags, uint32_t* style) {
    for (;;) {
      if (tok_.kind == Tok::kNumber) {
        *style |= static_cast<uint32_t>(tok_.number);
        if (!Next()) return false;
        continue;
      }
      if (tok_.kind != Tok::kName) return true;
      std::string word = tok_.text;
      const bool remove = !word.empty() && word[0] == '~';
      if (remove) word.erase(0, 1);
      uint32_t bit;
      auto c = class_flags.find(word);
      auto w = WindowFlags().find(word);
      if (c != class_flags.end()) {
        bit = c->second;
      } else if (w != WindowFlags().end()) {
        bit = w->second;
      } else {
        return true;  // the next control or property
      }
      // "caption" is both a style flag and the property that a text follows.
      if (word == "caption" && NextIsText()) return true;
      *style = remove ? *style & ~bit : *style | bit;
      if (!Next()) return false;
    }
  }

  bool Rect(int16_t* x, int16_t* y, int16_t* cx, int16_t* cy) {
    return Int16(x, "x") && Int16(y, "y") && Int16(cx, "width") && Int16(cy, "height");
  }

  bool Dialog() {
    uint32_t id;
    std::string name;
    DialogTemplate d;
    if (!ResourceId(&id, &name) || !Rect(&d.x, &d.y, &d.cx, &d.cy) || !Expect(Tok::kOpen, "{"))
      return false;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    std::set<int32_t> ids;
    while (tok_.kind != Tok::kClose) {
      if (tok_.kind != Tok::kName) return Error("expected a property or a control");
      const std::string word = tok_.text;
      if (!Next()) return false;
      if (word == "caption") {
        if (!Text(&d.caption, "caption")) return false;
      } else if (word == "font") {
        uint32_t points;
        if (!Unsigned(&points, 72, "point size") || !Text(&d.font, "font face")) return false;
        d.point_size = static_cast<uint16_t>(points);
        d.style |= DS_SETFONT;
      } else if (word == "style") {
        const uint32_t keep = d.style & DS_SETFONT;
        d.style = keep;
        if (!Flags({}, &d.style)) return false;
      } else if (word == "exstyle") {
        if (!Flags({{"dlgmodalframe", WS_EX_DLGMODALFRAME}, {"topmost", WS_EX_TOPMOST},
                    {"clientedge", WS_EX_CLIENTEDGE}, {"noparentnotify", WS_EX_NOPARENTNOTIFY}},
                   &d.ex_style))
          return false;
      } else if (word == "menu") {
        uint32_t menu_id;
        std::string menu_name;
        if (!ResourceId(&menu_id, &menu_name)) return false;
        d.menu = menu_name.empty() ? "#" + std::to_string(menu_id) : menu_name;
      } else if (word == "class") {
        if (!Text(&d.class_name, "class name")) return false;
      } else {
        DialogItemTemplate item;
        if (word == "control") {
          if (!Text(&item.class_name, "class name")) return false;
          item.class_name = Upper(item.class_name);
          item.style = WS_TABSTOP;
        } else {
          auto kind = ControlKinds().find(word);
          if (kind == ControlKinds().end()) return Error("unknown control or property " + word);
          item.class_name = kind->second.class_name;
          item.style = kind->second.style;
        }
        item.style |= WS_CHILD | WS_VISIBLE;
        int64_t control_id;
        if (!Number(&control_id, "control id")) return false;
        if (control_id < -1 || control_id > 0xFFFF) return Error("control id out of range");
        item.id = static_cast<int32_t>(control_id);
        if (item.id != IDC_STATIC && !ids.insert(item.id).second)
          return Error("control id " + std::to_string(item.id) + " used twice");
        if (word == "icon" && tok_.kind == Tok::kNumber) {
          item.text = "#" + std::to_string(tok_.number);
          if (!Next()) return false;
        } else if (!Text(&item.text, "control text")) {
          return false;
        }
        if (!Rect(&item.x, &item.y, &item.cx, &item.cy) ||
            !Flags(ClassFlags(item.class_name), &item.style))
          return false;
        d.items.push_back(std::move(item));
      }
    }
    if (!Next()) return false;
    return Add(kRtDialog, "", id, name, EncodeDialog(d));
  }

  const std::string& text_;
  std::string origin_;
  std::filesystem::path base_;
  CompiledScript* out_;
  size_t pos_ = 0;
  int line_ = 1;
  Token tok_;
  uint16_t language_ = 1033;
  std::map<std::string, int64_t> defines_;
  std::string error_;
  int error_line_ = 0;
};

void EmitBytes(std::ostringstream& out, const std::string& name, const uint8_t* data, size_t size) {
  out << "const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(data[i]) << ',';
  }
  // A zero follows every resource, so an empty one still has an address and a text is
  // terminated.
  out << " 0};\n";
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F || c == '?') {
      // Octal escapes never merge with the digits that follow (three digits at most).
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

bool CompileScriptText(const std::string& text, const std::string& origin, CompiledScript* out,
                       std::string* error) {
  CompiledScript result;
  result.inputs.push_back(origin);
  Compiler compiler(text, origin, &result);
  if (!compiler.Run(error)) return false;
  *out = std::move(result);
  return true;
}

bool CompileScriptFile(const std::string& path, CompiledScript* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read the script";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return CompileScriptText(text, path, out, error);
}

std::string EmitSource(const CompiledScript& script) {
  std::ostringstream out;
  out << "// Written by kelrc from " << script.inputs.front() << "; do not edit.\n"
      << "#include \"platform/ui/resource/resource_table.h\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < script.resources.size(); ++i)
    EmitBytes(out, "kData" + std::to_string(i), script.resources[i].data.data(),
              script.resources[i].data.size());
  out << "\nconst KelResourceEntry kEntries[] = {\n";
  for (size_t i = 0; i < script.resources.size(); ++i) {
    const auto& r = script.resources[i];
    out << "  {" << r.type_id << "u, "
        << (r.type_name.empty() ? "nullptr" : Quoted(r.type_name)) << ", " << r.name_id << "u, "
        << (r.name.empty() ? "nullptr" : Quoted(r.name)) << ", " << r.language << ", kData" << i
        << ", " << r.data.size() << "u},\n";
  }
  out << "  {0u, nullptr, 0u, nullptr, 0, nullptr, 0u}};\n\n"
      << "const KelStringEntry kStrings[] = {\n";
  for (const auto& s : script.strings)
    out << "  {" << s.id << "u, " << s.language << ", " << Quoted(s.text) << ", " << s.text.size()
        << "u},\n";
  out << "  {0u, 0, \"\", 0u}};\n\n"
      << "const KelResourceDirectory kDirectory = {kKelResourceFormat, kEntries, "
      << script.resources.size() << "u, kStrings, " << script.strings.size() << "u};\n\n"
      << "}  // namespace\n\n"
      << "extern \"C\" __attribute__((visibility(\"default\"))) const KelResourceDirectory* "
         "KelResources() {\n  return &kDirectory;\n}\n";
  return out.str();
}

}  // namespace kel::rc
