#include "corelib/base/memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace corelib {
namespace {

int g_handler_calls = 0;
void CountingHandler() { ++g_handler_calls; }

TEST(Memory, HandlerAndLimits) {
  FreeMemory(nullptr);
  EXPECT_EQ(SetMemoryHandler(CountingHandler), nullptr);
  void* block = AllocOrRetry(64);
  ASSERT_NE(block, nullptr);
  FreeMemory(block);
  // A corrupt length fails at once: the handler is never asked to make room for it.
  EXPECT_EQ(AllocOrRetry(kMaxAllocation + 1), nullptr);
  EXPECT_EQ(g_handler_calls, 0);
  EXPECT_EQ(SetMemoryHandler(nullptr), CountingHandler);
}

TEST(MemoryDeathTest, WhatCannotFailEndsTheProgramWithAMessage) {
  EXPECT_DEATH(AllocOrExit(kMaxAllocation + 1), "out of memory");
}

std::vector<uint32_t> g_calls;
void Record(uint32_t argument) { g_calls.push_back(argument); }

TEST(Memory, ExitCallbacksRunNewestFirstOnce) {
  RunExitCallbacks();  // an empty list
  AddExitCallback(Record, 1);
  AddExitCallback(Record, 2);
  RunExitCallbacks();
  RunExitCallbacks();
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{2, 1}));
}

}  // namespace
}  // namespace corelib
