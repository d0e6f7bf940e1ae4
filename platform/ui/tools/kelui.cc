// kelui: the window system from the command line.
//   kelui render MODULE TEMPLATE OUT.png   paints a dialog template and saves it as PNG
//   kelui show MODULE TEMPLATE             runs the dialog modally; prints how it ended
//   kelui string MODULE ID...              prints strings of a resource module
// MODULE is a resource module's name ("KELRSC.DLL"), found in the installation directory;
// TEMPLATE is a number or a name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/win_error.h"
#include "platform/ui/screen.h"
#include "platform/ui/user.h"
#include "platform/win32/module/module.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kelui render MODULE TEMPLATE OUT.png\n"
               "       kelui show MODULE TEMPLATE\n"
               "       kelui string MODULE ID...\n");
  return 2;
}

LPCSTR TemplateName(const char* text, std::string* keep) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(text, &end, 10);
  if (end && *end == '\0' && id > 0 && id <= 0xFFFF) return MAKEINTRESOURCEA(static_cast<uint32_t>(id));
  *keep = text;
  return keep->c_str();
}

HMODULE Load(const char* name) {
  const HMODULE module = LoadLibraryA(name);
  if (!module) std::fprintf(stderr, "kelui: cannot load %s (error %u)\n", name, GetLastError());
  return module;
}

const char* ResultName(intptr_t r) {
  switch (r) {
    case IDOK: return "IDOK";
    case IDCANCEL: return "IDCANCEL";
    case IDABORT: return "IDABORT";
    case IDRETRY: return "IDRETRY";
    case IDIGNORE: return "IDIGNORE";
    case IDYES: return "IDYES";
    case IDNO: return "IDNO";
    default: return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string verb = argv[1];
  if (verb == "string") {
    const HMODULE module = Load(argv[2]);
    if (!module) return 1;
    int status = 0;
    for (int i = 3; i < argc; ++i) {
      std::string_view text;
      const unsigned long id = std::strtoul(argv[i], nullptr, 10);
      if (!kel::FindString(module, static_cast<UINT>(id), &text)) {
        std::fprintf(stderr, "kelui: no string %s\n", argv[i]);
        status = 1;
        continue;
      }
      std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    }
    return status;
  }
  if (verb == "render" && argc == 5) {
    const HMODULE module = Load(argv[2]);
    if (!module) return 1;
    std::string keep;
    const HWND dlg = CreateDialogParamA(module, TemplateName(argv[3], &keep), 0,
                                        kel::ui::DefaultDialogProc, 0);
    if (!dlg) {
      std::fprintf(stderr, "kelui: no dialog %s in %s (error %u)\n", argv[3], argv[2], GetLastError());
      return 1;
    }
    ShowWindow(dlg, SW_SHOW);
    if (!kel::ui::SaveWindowPng(dlg, argv[4])) {
      std::fprintf(stderr, "kelui: cannot write %s\n", argv[4]);
      return 1;
    }
    DestroyWindow(dlg);
    return 0;
  }
  if (verb == "show" && argc == 4) {
    const HMODULE module = Load(argv[2]);
    if (!module) return 1;
    std::string keep;
    const intptr_t r = DialogBoxParamA(module, TemplateName(argv[3], &keep), 0,
                                       kel::ui::DefaultDialogProc, 0);
    if (r == -1) {
      std::fprintf(stderr, "kelui: no dialog %s in %s\n", argv[3], argv[2]);
      return 1;
    }
    if (const char* name = ResultName(r)) std::printf("%s\n", name);
    else std::printf("%ld\n", static_cast<long>(r));
    return 0;
  }
  return Usage();
}
