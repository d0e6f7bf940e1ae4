// The library's semaphore object and the process's swap store.
//
// A Semaphore wraps a platform counting semaphore (maximum count 1000) behind a table of
// operations. The swap store holds the directory that blocks of memory would be swapped to, the
// Semaphore guarding it and its slot list; nothing stores a block yet, so no swap file is made.
#ifndef CORELIB_BASE_SEMAPHORE_H_
#define CORELIB_BASE_SEMAPHORE_H_

#include <cstdint>

#include "platform/core/win_types.h"

namespace corelib {

struct ErrorObject;
struct ListRecord;
struct PathRecord;
struct Semaphore;

inline constexpr uint32_t kSemaphoreTimeout = 0x750001;
inline constexpr uint32_t kSemaphoreNotCreated = 0x750005;
inline constexpr int32_t kSemaphoreMaximum = 1000;

struct SemaphoreOperations {
  ErrorObject* (*query_count)(Semaphore* semaphore, uint32_t* count);
  ErrorObject* (*wait)(Semaphore* semaphore, int32_t timeout_ms);  // -1: for ever
  ErrorObject* (*release)(Semaphore* semaphore);
  void (*destroy)(Semaphore* semaphore);
};

struct Semaphore {
  const SemaphoreOperations* operations;
  HANDLE* handle_cell;  // null after destruction, or when creation failed
};

// A semaphore that could not be created still comes back (free it); *error then holds
// kSemaphoreNotCreated and its operations answer that code.
Semaphore* SEMA_New(uint32_t initial, ErrorObject** error);
void SEMA_Free(Semaphore* semaphore);
ErrorObject* SEMA_QueryCount(Semaphore* semaphore, uint32_t* count);
// kSemaphoreTimeout when the time-out passes.
ErrorObject* SEMA_Wait(Semaphore* semaphore, int32_t timeout_ms);
// 0x880000 | 298 past the maximum count.
ErrorObject* SEMA_Release(Semaphore* semaphore);
void SEMA_Destroy(Semaphore* semaphore);

struct SwapStore {
  uint32_t use_count;
  ListRecord* slots;
  char* swap_file_path;
  uint32_t swap_file_open;
  int swap_file;
  PathRecord* directory;
  Semaphore* guard;
};

// The process's store, made on first use with the directory "\"; null when it cannot be made.
SwapStore* VMEM_Acquire();
// At the last user the store is destroyed.
void VMEM_Release();
// Takes the path over; without a store, or with its swap file open, frees it instead.
void VMEM_SetDirectory(PathRecord* directory);
// The store, or null when the process has none.
SwapStore* VMEM_Current();

}  // namespace corelib

#endif  // CORELIB_BASE_SEMAPHORE_H_
