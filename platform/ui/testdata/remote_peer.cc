// A program with one top-level window for the cross-process tests: prints the window's handle,
// then prints every WM_USER + 10 posted to it ("got WPARAM LPARAM") until WM_USER + 11.
#include <cstdio>

#include "platform/ui/user.h"

int main() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER + 10) {
      std::printf("got %lu %ld\n", static_cast<unsigned long>(w), static_cast<long>(l));
      std::fflush(stdout);
      return 0;
    }
    if (m == WM_USER + 11) PostQuitMessage(0);
    return DefWindowProcA(h, m, w, l);
  };
  wc.lpszClassName = "RemotePeer";
  RegisterClassA(&wc);
  const HWND hwnd = CreateWindowExA(0, "RemotePeer", "peer", WS_OVERLAPPED, 0, 0, 50, 50, 0, 0, 0, nullptr);
  if (!hwnd) return 1;
  std::printf("window %08x\n", hwnd);
  std::fflush(stdout);
  MSG m;
  while (GetMessageA(&m, 0, 0, 0)) DispatchMessageA(&m);
  DestroyWindow(hwnd);
  return 0;
}
