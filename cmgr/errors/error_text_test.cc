#include "cmgr/errors/error_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmgr/errors/cm_errors.h"

namespace {

std::string TextOf(uint32_t code, uint32_t size = 256) {
  char buffer[256];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(LookupErrorText(code, buffer, size), 0u);
  return std::string(buffer);
}

struct TextCase {
  uint32_t code;
  const char* text;
};

// Texts are the system's own, misspellings included: callers and logs compare them verbatim.
TEST(ErrorTextTest, GivesExactTexts) {
  const TextCase cases[] = {
      {kCmErrNoNetworkAddress, "No network address defined for this host name."},
      {kCmErrRpcTooLarge, "The size of the RPC message inline request is too large."},
      {kCmErrRpcException, "A remote RPC message exception has been received."},
      {kCmErrRegistryOpen, "The services registry could NOT be openned."},
      {kCmErrNoServiceName,
       "No service name was defined. The format required is \"host.service\"."},
      {kCmErrVersionMismatch,
       "The local and remote Connect Managers are of incompatible versions."},
      {kCmErrErrorLogOpen,
       "The Connection Manager's error log file could NOT be created or openned."},
      {kCmErrProxyConfig, "A problem occurred while storing IPX proxy configuration information."},
      {kCmErrListen, "The transport could NOT be configured to listen for incomming calls."},
      {kCmErrTransportShutDown, "The transport has been shut-down."},
      {kCmErrDatagramOpen, "The datagram transport could not be openned."},
      {kCmErrDatagramAddressTooBig, "The address is too big for this datagram transport type."},
      {kCmErrNotConnected,
       "This API requires a target connection to exist. One does NOT, therefore, this request is "
       "denied."},
      {kCmErrOutOfMemory, "Out of memory."},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(TextOf(c.code), c.text);
  }
}

TEST(ErrorTextTest, CodesWithoutTextGiveAnEmptyText) {
  const uint32_t codes[] = {
      0,
      0xFFFE0699,  // group 6 exists, the row does not
      0xFFFD0101,  // group 1 row 1 of another code space: the whole code must match
      0x00000201,
      0xFFFE0900,  // no group 9
      0xFFFE0000,
      0xFFFDFFFD,  // fallback rows compare the whole code too
      0xFFFFFFFF,
  };
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(TextOf(code), "");
    EXPECT_EQ(FindErrorText(code), nullptr);
  }
}

TEST(ErrorTextTest, CutsToTheBufferAndTerminates) {
  EXPECT_EQ(TextOf(kCmErrNoServiceName, 20), "No service name was");
  EXPECT_EQ(TextOf(kCmErrOutOfMemory, 15), "Out of memory.");
  EXPECT_EQ(TextOf(kCmErrOutOfMemory, 14), "Out of memory");
  EXPECT_EQ(TextOf(kCmErrOutOfMemory, 1), "");
  // A zero size touches nothing.
  char untouched = 'x';
  EXPECT_EQ(LookupErrorText(kCmErrOutOfMemory, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
}

// The table holds exactly the 70 rows of the groups and the one fallback row; every one of them
// lies in its own group, so a misfiled row would be unreachable and missing here.
TEST(ErrorTextTest, EveryOwnCodeAndNoOtherHasAText) {
  int with_text = 0;
  for (uint32_t low = 0; low <= 0xFFFF; ++low) {
    const uint32_t code = 0xFFFE0000u | low;
    if (FindErrorText(code) != nullptr) {
      ++with_text;
      EXPECT_GT(std::strlen(FindErrorText(code)), 0u) << std::hex << code;
    }
  }
  EXPECT_EQ(with_text, 71);
}

}  // namespace
