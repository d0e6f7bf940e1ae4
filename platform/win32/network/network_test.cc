/*
 * Walks the network tree of a temporary machine with two more hosts registered, as a client of the
 * enumeration calls would. ReadLevel opens a container, drains it and closes it; Container builds
 * the record that leads one level down. The tests cover the whole descent, reading in small
 * portions, the retry after a buffer that is too small, and refused arguments. A level read to its
 * end yields ERROR_NO_MORE_ITEMS, which is therefore the expected result, not a failure.
 */
#include "platform/win32/network/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/handle_table.h"
#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace {

// Owns copies of the texts, because the record pointers lead into a buffer that the next call
// overwrites.
struct Entry {
  DWORD display_type;
  DWORD usage;
  std::string remote_name;
  std::string provider;
};

// Reads a whole level, `per_call` entries at a time, into a buffer of `size` bytes.
DWORD ReadLevel(const NETRESOURCEA* container, std::vector<Entry>* entries, DWORD per_call = 0xFFFFFFFF,
                DWORD size = 16384) {
  HANDLE handle = 0;
  DWORD rc = WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, container, &handle);
  // A failed open leaves no handle to close.
  if (rc != NO_ERROR) return rc;
  // A vector of records gives the alignment the call requires. The extra element covers the
  // division's remainder: with 48-byte records, 16384 / 48 is 341, and 342 records hold 16416
  // bytes.
  std::vector<NETRESOURCEA> buffer(size / sizeof(NETRESOURCEA) + 1);
  while (true) {
    // Both are in-out arguments that the call may overwrite, so they are set again for each round.
    DWORD count = per_call;
    DWORD buffer_size = size;
    rc = WNetEnumResourceA(handle, &count, buffer.data(), &buffer_size);
    // Reached at the end of the level as well as on errors; the caller tells them apart by the
    // returned code.
    if (rc != NO_ERROR) break;
    for (DWORD i = 0; i < count; ++i) {
      entries->push_back({buffer[i].dwDisplayType, buffer[i].dwUsage, buffer[i].lpRemoteName,
                          buffer[i].lpProvider});
    }
  }
  EXPECT_EQ(WNetCloseEnum(handle), static_cast<DWORD>(NO_ERROR));
  return rc;
}

// REQUIRES: `name` outlives the record.
NETRESOURCEA Container(DWORD display_type, const std::string& name) {
  // Zeroed first, so the fields not set below are null or 0.
  NETRESOURCEA r = {};
  r.dwScope = RESOURCE_GLOBALNET;
  r.dwDisplayType = display_type;
  r.dwUsage = RESOURCEUSAGE_CONTAINER;
  // The field is not const, but the open call takes the container as const and only reads the
  // name.
  r.lpRemoteName = const_cast<char*>(name.c_str());
  return r;
}

// The machine is built before SetUp runs, so its network directory is there when ALPHA and BETA
// are added. HOME is the machine itself and is expected in the listing too.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::RegisterHostIn(machine_.network_dir(), "ALPHA", "127.0.0.20");
    kel::RegisterHostIn(machine_.network_dir(), "BETA", "127.0.0.21");
  }
  static kel::testing::MachineOptions Home() {
    kel::testing::MachineOptions options;
    options.name = "HOME";
    return options;
  }
  kel::testing::TempMachine machine_{Home()};
};

TEST_F(NetworkTest, TheTreeLeadsFromTheProviderThroughTheDomainToTheServers) {
  std::vector<Entry> root;
  EXPECT_EQ(ReadLevel(nullptr, &root), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].display_type, RESOURCEDISPLAYTYPE_NETWORK);
  EXPECT_EQ(root[0].usage & RESOURCEUSAGE_CONTAINER, RESOURCEUSAGE_CONTAINER);
  EXPECT_EQ(root[0].remote_name, kNetworkProviderName);

  std::vector<Entry> domains;
  // The name returned for one level is the key to the next, so the descent uses what was read and
  // not constants.
  const NETRESOURCEA provider = Container(RESOURCEDISPLAYTYPE_NETWORK, root[0].remote_name);
  EXPECT_EQ(ReadLevel(&provider, &domains), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].display_type, RESOURCEDISPLAYTYPE_DOMAIN);

  std::vector<Entry> servers;
  const NETRESOURCEA domain = Container(RESOURCEDISPLAYTYPE_DOMAIN, domains[0].remote_name);
  EXPECT_EQ(ReadLevel(&domain, &servers), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  std::vector<std::string> names;
  for (const Entry& e : servers) {
    EXPECT_EQ(e.display_type, RESOURCEDISPLAYTYPE_SERVER);
    EXPECT_EQ(e.provider, kNetworkProviderName);
    names.push_back(e.remote_name);
  }
  // Sorted because the listing's order is not part of what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\\\\ALPHA", "\\\\BETA", "\\\\HOME"}));

  std::vector<Entry> shares;
  const std::string server_name = "\\\\ALPHA";
  const NETRESOURCEA server = Container(RESOURCEDISPLAYTYPE_SERVER, server_name);
  // Opening a server succeeds and the first read already reports the end.
  EXPECT_EQ(ReadLevel(&server, &shares), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(shares.empty());
}

TEST_F(NetworkTest, EntriesComeAsFewAtATimeAsAskedOrAsFit) {
  const std::string domain_name = kNetworkDomainName;
  const NETRESOURCEA domain = Container(RESOURCEDISPLAYTYPE_DOMAIN, domain_name);
  std::vector<Entry> one_by_one;
  // One entry per call: three calls deliver and the fourth reports the end.
  EXPECT_EQ(ReadLevel(&domain, &one_by_one, 1), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(one_by_one.size(), 3u);

  // A buffer too small for one entry says how large it must be, and nothing is lost.
  HANDLE handle = 0;
  ASSERT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &domain, &handle),
            static_cast<DWORD>(NO_ERROR));
  // Room for one record but none for its texts, so not even the first entry fits.
  NETRESOURCEA small[1];
  DWORD count = 0xFFFFFFFF;
  DWORD size = sizeof(NETRESOURCEA);
  EXPECT_EQ(WNetEnumResourceA(handle, &count, small, &size), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(count, 0u);
  // The record and the provider's text alone would not do; the server's name must be counted in as
  // well.
  EXPECT_GT(size, sizeof(NETRESOURCEA) + strlen(kNetworkProviderName) + 1);
  // Rounded up to whole records for alignment, while `size` still states the exact need. If ALPHA
  // comes first on a 64-bit build, that is 48 + 27 = 75 bytes in two records' worth of memory.
  std::vector<NETRESOURCEA> enough(size / sizeof(NETRESOURCEA) + 1);
  count = 0xFFFFFFFF;
  EXPECT_EQ(WNetEnumResourceA(handle, &count, enough.data(), &size), static_cast<DWORD>(NO_ERROR));
  // The reported size holds exactly the entry that did not fit before, so the unlimited count
  // still yields just one.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(enough[0].lpRemoteName).substr(0, 2), "\\\\");
  EXPECT_EQ(WNetCloseEnum(handle), static_cast<DWORD>(NO_ERROR));
}

TEST_F(NetworkTest, BadHandlesAndResourcesThatAreNoContainers) {
  HANDLE handle = 0;
  const std::string share_name = "\\\\ALPHA\\C", other_name = "ELSEWHERE";
  // A share is no container type in this tree, so it is refused whatever its name.
  NETRESOURCEA share = Container(RESOURCEDISPLAYTYPE_SHARE, share_name);
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &share, &handle),
            ERROR_NOT_CONTAINER);
  EXPECT_EQ(GetLastError(), ERROR_NOT_CONTAINER);
  // The right type with the wrong name: the domain's name is checked too.
  NETRESOURCEA other = Container(RESOURCEDISPLAYTYPE_DOMAIN, other_name);
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, &other, &handle),
            ERROR_NOT_CONTAINER);
  // Only the scope is wrong here; a null container is the valid root.
  EXPECT_EQ(WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &handle),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A null buffer with size 0 is allowed, so the handle is the only thing wrong with this call.
  DWORD count = 1, size = 0;
  EXPECT_EQ(WNetEnumResourceA(12345, &count, nullptr, &size),
            static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WNetCloseEnum(12345), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Compared before and after, so that handles held elsewhere do not matter and a close that left
  // its handle in the table would show.
  const size_t handles = kel::HandleCount();
  ASSERT_EQ(WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, nullptr, &handle),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(WNetCloseEnum(handle), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(kel::HandleCount(), handles);
}

}  // namespace
