/*
 * Runs NetWkstaGetInfo against a temporary machine named WKSTA1, once per group setting, and then
 * on the paths that refuse. Each test sets up its TempMachine before the first call, since the
 * call reads the current machine.
 */
#include "platform/win32/network/wksta_info.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

// Keys in `extra` are written "section.key", as in "machine.lan_group".
MachineOptions Options(const std::map<std::string, std::string>& extra) {
  MachineOptions options;
  options.name = "WKSTA1";
  options.extra = extra;
  return options;
}

TEST(NetWkstaGetInfoTest, Level100DescribesThisComputerAndItsLanGroup) {
  const struct {
    std::map<std::string, std::string> extra;
    std::u16string group;
  } cases[] = {{{}, u"WORKGROUP"}, {{{"machine.lan_group", "OFFICE"}}, u"OFFICE"}};
  for (const auto& t : cases) {
    TempMachine machine(Options(t.extra));
    BYTE* buffer = nullptr;
    ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &buffer), NERR_Success);
    auto* info = reinterpret_cast<WKSTA_INFO_100*>(buffer);
    EXPECT_EQ(info->wki100_platform_id, PLATFORM_ID_NT);
    EXPECT_EQ(std::u16string(info->wki100_computername), u"WKSTA1");
    EXPECT_EQ(std::u16string(info->wki100_langroup), t.group);
    EXPECT_EQ(info->wki100_ver_major, 4u);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    // The prefix is stripped and case ignored, so this still names WKSTA1.
    ASSERT_EQ(NetWkstaGetInfo(u"\\\\wksta1", 100, &buffer), NERR_Success);
    NetApiBufferFree(buffer);
  }
}

TEST(NetWkstaGetInfoTest, OtherServersAndLevelsAreRefused) {
  TempMachine machine(Options({}));
  // Starts non-null so that the null check below proves the failing call cleared it.
  BYTE* buffer = reinterpret_cast<BYTE*>(1);
  EXPECT_EQ(NetWkstaGetInfo(u"\\\\OTHER", 100, &buffer), ERROR_BAD_NETPATH);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &buffer), ERROR_INVALID_LEVEL);
}

}  // namespace
