/*
 * Wraps malloc and free with a size limit and a retry handler, and keeps a linked list of
 * callbacks to run at exit.
 */
#include "corelib/base/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corelib {
namespace {

MemoryHandler g_handler = nullptr;

struct ExitEntry {
  ExitCallback callback;
  uint32_t argument;
  ExitEntry* next;
};
ExitEntry* g_exit_list = nullptr;

}  // namespace

void* AllocOrRetry(size_t size) {
  if (size > kMaxAllocation) return nullptr;
  // malloc may return null for zero bytes, which the loop below would take for a failure.
  if (size == 0) size = 1;
  void* block = std::malloc(size);
  while (block == nullptr && g_handler != nullptr) {
    // The loop rereads g_handler on each pass, so a handler that cannot release memory can end the
    // retries by installing null.
    g_handler();
    block = std::malloc(size);
  }
  return block;
}

void* AllocOrExit(size_t size) {
  void* block = AllocOrRetry(size);
  if (block == nullptr) {
    std::fprintf(stderr, "out of memory: %zu bytes could not be allocated\n", size);
    std::fflush(stderr);
    std::abort();
  }
  return block;
}

void FreeMemory(void* block) { std::free(block); }

MemoryHandler SetMemoryHandler(MemoryHandler handler) {
  MemoryHandler previous = g_handler;
  g_handler = handler;
  return previous;
}

void AddExitCallback(ExitCallback callback, uint32_t argument) {
  auto* entry = static_cast<ExitEntry*>(AllocOrExit(sizeof(ExitEntry)));
  *entry = ExitEntry{callback, argument, g_exit_list};
  g_exit_list = entry;
}

void RunExitCallbacks() {
  while (g_exit_list != nullptr) {
    ExitEntry* entry = g_exit_list;
    // The entry is unlinked before its callback runs, so a callback may add another one; that goes
    // to the head and runs next.
    g_exit_list = entry->next;
    entry->callback(entry->argument);
    FreeMemory(entry);
  }
}

char* DuplicateText(const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(AllocOrRetry(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace corelib
