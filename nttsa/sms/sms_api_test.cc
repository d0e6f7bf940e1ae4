/*
 * Checks how a null-terminated table of identifier and function pairs is copied into a slot array,
 * and how identifiers map to slot indexes. Each test builds its own table, passes kDefault as the
 * filler and inspects the return code or the slots, mostly by comparing function addresses.
 */
#include "nttsa/sms/sms_api.h"

#include <gtest/gtest.h>

namespace {

uint32_t Default() { return 0xFFFE0301; }
uint32_t Connect(uint32_t* connection, const char*, const char*, const void*) {
  *connection = 1;
  return 0;
}
uint32_t Release(uint32_t* connection) {
  *connection = 0;
  return 0;
}
// The two differ only in their result, so a call through the slot tells which of two pairs with
// the same identifier was kept.
uint32_t Unsupported1(uint32_t, uint32_t*, uint32_t*) { return 1; }
uint32_t Unsupported2(uint32_t, uint32_t*, uint32_t*) { return 2; }

const SMApiEntry kDefault = ToApiEntry(&Default);

TEST(SmsAdoptServiceApiTest, FillsSlotsAndKeepsTheLastPair) {
  const _SMServiceApi table[] = {
      {kSmApiConnectToTargetService, ToApiEntry(&Connect)},
      {kSmApiGetUnsupportedOptions, ToApiEntry(&Unsupported1)},
      {36, ToApiEntry(&Unsupported1)},  // not a table identifier: skipped
      {kSmApiReleaseTargetService, ToApiEntry(&Release)},
      {kSmApiGetUnsupportedOptions, ToApiEntry(&Unsupported2)},
      {0, nullptr}};
  SMApiEntry slots[kSmApiSlotCount];
  ASSERT_EQ(AdoptServiceApi(table, kDefault, slots), 0u);
  EXPECT_EQ(slots[SmApiSlot(kSmApiConnectToTargetService)], ToApiEntry(&Connect));
  EXPECT_EQ(slots[SmApiSlot(kSmApiReleaseTargetService)], ToApiEntry(&Release));
  auto options =
      FromApiEntry<SMGetUnsupportedOptionsFn>(slots[SmApiSlot(kSmApiGetUnsupportedOptions)]);
  EXPECT_EQ(options(0, nullptr, nullptr), 2u);
  // The table has no pair for this identifier, so the filler must be there; the array itself
  // starts uninitialised.
  EXPECT_EQ(slots[SmApiSlot(kSmApiBuildResourceList)], kDefault);
  EXPECT_EQ(SmApiSlot(8), -1);
  EXPECT_EQ(SmApiSlot(36), -1);
  EXPECT_EQ(SmApiSlot(35), 31);
}

TEST(SmsAdoptServiceApiTest, StopsAtTheFirstNullEntry) {
  // A null function ends the table whatever its identifier: the scan stops at 99 and the connect
  // pair behind it goes unseen.
  const _SMServiceApi table[] = {{kSmApiReleaseTargetService, ToApiEntry(&Release)},
                                 {99, nullptr},
                                 {kSmApiConnectToTargetService, ToApiEntry(&Connect)},
                                 {0, nullptr}};
  SMApiEntry slots[kSmApiSlotCount];
  EXPECT_EQ(AdoptServiceApi(table, kDefault, slots), 0xFFFE0801u);
  EXPECT_EQ(slots[SmApiSlot(kSmApiConnectToTargetService)], kDefault);
}

TEST(SmsAdoptServiceApiTest, RequiresConnectAndRelease) {
  const _SMServiceApi only_release[] = {{kSmApiReleaseTargetService, ToApiEntry(&Release)},
                                        {0, nullptr}};
  const _SMServiceApi only_connect[] = {{kSmApiConnectToTargetService, ToApiEntry(&Connect)},
                                        {0, nullptr}};
  SMApiEntry slots[kSmApiSlotCount];
  EXPECT_EQ(AdoptServiceApi(only_release, kDefault, slots), 0xFFFE0801u);
  EXPECT_EQ(AdoptServiceApi(only_connect, kDefault, slots), 0xFFFE0802u);
  // A null table lacks both functions and gives the code for a missing connect.
  EXPECT_EQ(AdoptServiceApi(nullptr, kDefault, slots), 0xFFFE0801u);
}

}  // namespace
