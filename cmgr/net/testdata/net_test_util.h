// Small helpers of the network tests.
#ifndef CMGR_NET_TESTDATA_NET_TEST_UTIL_H_
#define CMGR_NET_TESTDATA_NET_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "platform/win32/registry/registry.h"

namespace net_testing {

// Polls `condition` until it holds or `limit` of real time has passed; answers its last value.
// The limit is generous because tests run in parallel on a busy machine: a passing test never
// waits for it.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Creates the non-volatile HKLM key `path` (and its parents) unless it exists.
inline bool CreateMachineKey(const char* path) {
  char empty_class[] = "";
  HKEY key = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, empty_class, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

}  // namespace net_testing

#endif  // CMGR_NET_TESTDATA_NET_TEST_UTIL_H_
