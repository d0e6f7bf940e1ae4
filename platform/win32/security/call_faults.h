// Injected failures of the stand-ins' calls, for tests: the next `count` calls of a kind fail with
// a given error, so that the failure paths of their callers run for real.
//
// Faults are process-wide: the next matching call of any thread takes them. A stand-in keeps one
// CallFaults for its kinds of call (an enum) inside its shared library.
//
// Thread safety: every member may be called from any thread.
#ifndef PLATFORM_WIN32_SECURITY_CALL_FAULTS_H_
#define PLATFORM_WIN32_SECURITY_CALL_FAULTS_H_

#include <map>
#include <mutex>

#include "platform/core/win_error.h"
#include "platform/core/win_types.h"

namespace kel {

template <class Call>
class CallFaults {
 public:
  // Replaces an earlier fault of that kind.
  void FailNext(Call call, int count, DWORD error) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_[call] = {count, error};
  }
  // True, with the last error set, when the call must fail; takes one of the failures due.
  bool ShouldFail(Call call) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(call);
    if (it == pending_.end() || it->second.count <= 0) return false;
    --it->second.count;
    SetLastError(it->second.error);
    return true;
  }

 private:
  struct Pending {
    int count = 0;
    DWORD error = 0;
  };
  std::mutex mu_;
  std::map<Call, Pending> pending_;  // guarded by mu_
};

}  // namespace kel

#endif  // PLATFORM_WIN32_SECURITY_CALL_FAULTS_H_
