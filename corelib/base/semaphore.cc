/*
 * Wraps a Win32 counting semaphore in a heap record called through a table of operations, and
 * keeps one use-counted swap store for the process. The SEMA_ calls dispatch through the table to
 * file-local functions; those that can fail give null for success and an ErrorObject otherwise.
 * SEMA_New sets the table before it knows whether a handle exists, so a semaphore whose creation
 * failed can still be called and freed. VMEM_Acquire builds the store around a semaphore of count
 * 1, and each Acquire that gave a store needs its own VMEM_Release.
 */
#include "corelib/base/semaphore.h"

#include <cstring>

#include "corelib/base/list.h"
#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/errors/error_object.h"
#include "platform/core/handle_table.h"
#include "platform/core/sync.h"
#include "platform/core/win_error.h"
#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

HANDLE HandleOf(const Semaphore* semaphore) {
  return semaphore->handle_cell != nullptr ? *semaphore->handle_cell : 0;
}

ErrorObject* NotCreated() { return EH_Create(kSemaphoreNotCreated, nullptr, nullptr); }

ErrorObject* QueryCount(Semaphore* semaphore, uint32_t* count) {
  HANDLE handle = HandleOf(semaphore);
  if (handle == 0) return NotCreated();
  LONG now = 0;
  if (!QuerySemaphoreCount(handle, &now)) return EH_Create(Win32Code(GetLastError()), nullptr, nullptr);
  *count = static_cast<uint32_t>(now);
  return nullptr;
}

ErrorObject* Wait(Semaphore* semaphore, int32_t timeout_ms) {
  HANDLE handle = HandleOf(semaphore);
  if (handle == 0) return NotCreated();
  // Every negative time-out waits for ever, not just -1; 0 tests the count and returns at once.
  DWORD result = WaitForSingleObject(handle, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (result == WAIT_OBJECT_0) return nullptr;
  if (result == WAIT_TIMEOUT) return EH_Create(kSemaphoreTimeout, nullptr, nullptr);
  return EH_Create(Win32Code(GetLastError()), nullptr, nullptr);
}

ErrorObject* Release(Semaphore* semaphore) {
  HANDLE handle = HandleOf(semaphore);
  if (handle == 0) return NotCreated();
  if (!ReleaseSemaphore(handle, 1, nullptr)) {
    return EH_Create(Win32Code(GetLastError()), nullptr, nullptr);
  }
  return nullptr;
}

void Destroy(Semaphore* semaphore) {
  if (semaphore->handle_cell == nullptr) return;
  if (*semaphore->handle_cell != 0) CloseHandle(*semaphore->handle_cell);
  FreeMemory(semaphore->handle_cell);
  // The null cell makes a second Destroy a no-op, and later calls answer kSemaphoreNotCreated
  // through HandleOf.
  semaphore->handle_cell = nullptr;
}

const SemaphoreOperations kOperations = {QueryCount, Wait, Release, Destroy};

SwapStore* g_store = nullptr;

void DestroyStore(SwapStore* store) {
  // The flag is tested rather than swap_file, because 0 is a valid descriptor and also what a
  // zeroed store holds. The file is closed first, as Windows does not delete a file the CRT still
  // has open.
  if (store->swap_file_open) {
    _close(store->swap_file);
    if (store->swap_file_path != nullptr) kel::crt::remove(store->swap_file_path);
  }
  FreeMemory(store->swap_file_path);
  PATH_Free(store->directory);
  CL_Free(store->slots);
  SEMA_Free(store->guard);
  FreeMemory(store);
}

SwapStore* CreateStore() {
  auto* store = static_cast<SwapStore*>(AllocOrRetry(sizeof(SwapStore)));
  if (store == nullptr) return nullptr;
  // Zeroing starts use_count at 0 and keeps DestroyStore away from the swap file when the guard
  // fails below.
  std::memset(store, 0, sizeof(*store));
  ErrorObject* error = nullptr;
  store->guard = SEMA_New(1, &error);
  if (error != nullptr) {
    EH_Free(error);
    DestroyStore(store);
    return nullptr;
  }
  store->slots = CL_NewValueList(65535, 20, 16);
  store->directory = PATH_New(kDefaultPathCapacity);
  PATH_SetText(store->directory, "\\");
  return store;
}

}  // namespace

Semaphore* SEMA_New(uint32_t initial, ErrorObject** error) {
  *error = nullptr;
  auto* semaphore = static_cast<Semaphore*>(AllocOrRetry(sizeof(Semaphore)));
  if (semaphore == nullptr) {
    *error = NotCreated();
    return nullptr;
  }
  semaphore->operations = &kOperations;
  semaphore->handle_cell = static_cast<HANDLE*>(AllocOrRetry(sizeof(HANDLE)));
  // The range is tested unsigned, before the cast: 1001 or 0xFFFFFFFF gives handle 0 without a
  // call, where the cast could have made a negative count.
  HANDLE handle = initial > static_cast<uint32_t>(kSemaphoreMaximum)
                      ? 0
                      : CreateSemaphoreA(nullptr, static_cast<LONG>(initial), kSemaphoreMaximum, nullptr);
  // Either half can fail alone, so whichever was obtained is given back.
  if (semaphore->handle_cell == nullptr || handle == 0) {
    if (handle != 0) CloseHandle(handle);
    FreeMemory(semaphore->handle_cell);
    semaphore->handle_cell = nullptr;
    *error = NotCreated();
    return semaphore;
  }
  *semaphore->handle_cell = handle;
  return semaphore;
}

void SEMA_Free(Semaphore* semaphore) {
  if (semaphore == nullptr) return;
  SEMA_Destroy(semaphore);
  FreeMemory(semaphore);
}

ErrorObject* SEMA_QueryCount(Semaphore* semaphore, uint32_t* count) {
  return semaphore->operations->query_count(semaphore, count);
}
ErrorObject* SEMA_Wait(Semaphore* semaphore, int32_t timeout_ms) {
  return semaphore->operations->wait(semaphore, timeout_ms);
}
ErrorObject* SEMA_Release(Semaphore* semaphore) { return semaphore->operations->release(semaphore); }
void SEMA_Destroy(Semaphore* semaphore) { semaphore->operations->destroy(semaphore); }

SwapStore* VMEM_Acquire() {
  // A failed build leaves g_store null, so the next call tries again.
  if (g_store == nullptr) g_store = CreateStore();
  if (g_store != nullptr) ++g_store->use_count;
  return g_store;
}

void VMEM_Release() {
  if (g_store == nullptr) return;
  if (--g_store->use_count == 0) {
    DestroyStore(g_store);
    g_store = nullptr;
  }
}

void VMEM_SetDirectory(PathRecord* directory) {
  if (g_store == nullptr || g_store->swap_file_open) {
    PATH_Free(directory);
    return;
  }
  // The old record is freed first, so directory must not be the one the store already holds.
  PATH_Free(g_store->directory);
  g_store->directory = directory;
}

SwapStore* VMEM_Current() { return g_store; }

}  // namespace corelib
