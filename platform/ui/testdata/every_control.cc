// The dialog of every control as a program of its own, for driving through kelui: runs it with
// KEL_UI_CONTROL as the environment gives, then prints how it ended and what it held.
#include <cstdio>

#include "platform/ui/testdata/every_control_dialog.h"
#include "platform/win32/module/module.h"

int main() {
  const HMODULE module = LoadLibraryA("KELUITESTRES.DLL");
  if (!module) return 1;
  const intptr_t r = DialogBoxParamA(module, MAKEINTRESOURCEA(800), 0, kel::ui::testing::EveryControlProc, 0);
  const auto& s = kel::ui::testing::g_seen;
  std::printf("result %ld\nname %s\npassword %s\ncheck %u\nradio_b %u\nlist %s\ncombo %s\nanswer %d\n",
              static_cast<long>(r), s.name.c_str(), s.password.c_str(), s.check, s.radio_b, s.list.c_str(),
              s.combo.c_str(), s.answer);
  return 0;
}
