#include "platform/core/handle_table.h"

#include <mutex>
#include <unordered_map>

#include "platform/core/win_error.h"

namespace kel {
namespace {

constexpr HANDLE kFirstHandle = 4;
constexpr HANDLE kHandleLimit = 0x80000000u;
constexpr size_t kMaxHandles = 1u << 20;

struct Table {
  std::mutex mu;
  std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects;
  HANDLE next = kFirstHandle;
};

Table& GetTable() {
  // Never destroyed: threads may close handles while the process exits.
  static Table* table = new Table;
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return 0;
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.objects.size() >= kMaxHandles) return 0;
  // Values grow in steps of 4 and wrap; a value still in use is skipped, so a closed handle's
  // number is not reused until the whole range has gone round.
  for (;;) {
    HANDLE h = t.next;
    t.next += 4;
    if (t.next >= kHandleLimit) t.next = kFirstHandle;
    if (t.objects.find(h) == t.objects.end()) {
      t.objects.emplace(h, std::move(object));
      return h;
    }
  }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(handle);
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(handle);
  if (it == t.objects.end()) return nullptr;
  auto object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

size_t HandleCount() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.objects.size();
}

}  // namespace kel

BOOL CloseHandle(HANDLE handle) {
  auto object = kel::RemoveHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnClose();
  return TRUE;
}
