#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/clock.h"
#include "platform/os2/os2_sync.h"
#include "platform/os2/os2_system.h"
#include "testing/temp_machine.h"
#include "testing/wait_until.h"

namespace {

TEST(Os2SemaphoreTest, WaitEndsWhenClearedOrAfterItsTimeOnTheClock) {
  RamSemaphore sem;
  EXPECT_EQ(DosSemWait(&sem, SEM_IMMEDIATE_RETURN), NO_ERROR);  // clear from the start
  DosSemSet(&sem);
  EXPECT_EQ(DosSemWait(&sem, SEM_IMMEDIATE_RETURN), OS2_ERROR_SEM_TIMEOUT);

  // On a stepped clock the wait ends only by time-out, however slowly the waiter starts.
  kel::SetManualClock(true);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = DosSemWait(&sem, 5000); });
  // Time moves only when the test steps it, so the wait cannot end early however slow the
  // machine is; the bounded wait fails loudly if it never ends.
  const bool ended = kel::testing::WaitUntil([&] {
    kel::AdvanceClock(1000);
    return result != -1;
  });
  kel::SetManualClock(false);  // a wait that never ended now ends by real time, so join returns
  waiter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.load(), OS2_ERROR_SEM_TIMEOUT);

  std::thread clearer([&] { DosSemClear(&sem); });
  EXPECT_EQ(DosSemWait(&sem, SEM_INDEFINITE_WAIT), NO_ERROR);
  clearer.join();
}

TEST(Os2ThreadTest, CreationFailsThroughTheHookAndRunsOtherwise) {
  kel::os2::FailThreadCreationsForTesting(1);
  TID tid = 0;
  EXPECT_EQ(DosCreateThread([](void*) {}, nullptr, &tid, 20480), OS2_ERROR_MAX_THRDS_REACHED);
  RamSemaphore done;
  DosSemSet(&done);
  ASSERT_EQ(DosCreateThread([](void* sem) { DosSemClear(static_cast<HSEM>(sem)); }, &done, &tid,
                            20480),
            NO_ERROR);
  EXPECT_EQ(DosSemWait(&done, 60000), NO_ERROR);
}

TEST(Os2SegmentTest, SizesAreCheckedAgainstOneSegment) {
  void* memory = nullptr;
  EXPECT_EQ(DosAllocSeg(0, &memory), OS2_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(DosAllocSeg(kMaxSegmentSize + 1, &memory), OS2_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(memory, nullptr);
  ASSERT_EQ(DosAllocSeg(kMaxSegmentSize, &memory), NO_ERROR);
  EXPECT_EQ(static_cast<unsigned char*>(memory)[kMaxSegmentSize - 1], 0);
  DosFreeSeg(memory);
  kel::os2::FailSegmentAllocationsForTesting(1);
  EXPECT_EQ(DosAllocSeg(512, &memory), OS2_ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(DosAllocSeg(512, &memory), NO_ERROR);
  DosFreeSeg(memory);
}

TEST(Os2DriveTest, FileSystemNamesComeFromMachineIni) {
  kel::testing::TempDir c, d, e;
  kel::testing::MachineOptions options;
  options.address = "";
  options.extra = {{"drives.C", c.path()}, {"drives.D", d.path()}, {"drives.E", e.path()},
                   {"drives.D.fs", "FAT"}, {"drives.E.type", "cdrom"}};
  kel::testing::TempMachine machine(options);
  char name[1024];
  struct {
    char letter;
    APIRET rc;
    const char* fs;
  } cases[] = {{'C', NO_ERROR, "HPFS"}, {'d', NO_ERROR, "FAT"}, {'E', NO_ERROR, "CDFS"},
               {'F', OS2_ERROR_INVALID_DRIVE, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(DosQFSAttach(c.letter, name, sizeof name), c.rc) << c.letter;
    EXPECT_STREQ(name, c.fs) << c.letter;
  }
}

TEST(Os2CodepageTest, UpperCasingKeepsMultiByteCharactersWhole) {
  struct {
    uint32_t codepage;
    std::string in, out;
  } cases[] = {
      {850, "my station", "MY STATION"},
      {850, "caf\xc3\xa9 x", "CAF\xc3\xa9 X"},        // UTF-8 bytes are left alone
      {932, "a\x82\x61z", "A\x82\x61Z"},              // the trail byte 'a' is not a letter
      {932, "\x82", "\x82"},                           // a lone lead byte at the end
      {850, "a\x82\x61z", "A\x82\x41Z"},
  };
  for (const auto& c : cases) {
    kel::os2::SetCodepageForTesting(c.codepage);
    EXPECT_EQ(kel::os2::UpperCaseText(c.in), c.out) << c.in;
  }
  kel::os2::SetCodepageForTesting(0);
}

}  // namespace
