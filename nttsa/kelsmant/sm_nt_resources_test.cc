/*
 * Checks what a connection answers about the machine without any logon: its resource list, name
 * spaces, drive sizes and fixed texts. The fixture describes a set of drives backed by temporary
 * directories and makes a connection that is never connected. Its two helpers step through an
 * enumeration with a sequence number until the end code arrives, and check that the outputs are
 * cleared there. The block scaling and the texts depend on no drive, so they are tested without
 * the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_nt_connection.h"
#include "nttsa/sms/sms_codes.h"
#include "testing/temp_machine.h"
#include "tsaresp/protocol/string_buffer.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempDir;
using kel::testing::TempMachine;

// A machine with every kind of drive: C: NTFS, D: FAT, E: HPFS, F: removable without its
// medium, G: removable with it, H: remote, A: fixed (never listed).
class NtResourcesTest : public ::testing::Test {
 protected:
  // Static because it runs in the initialiser of machine_, before the fixture object is complete.
  static MachineOptions Drives(const std::string& base) {
    MachineOptions options;
    options.name = "RESHOST";
    options.address = "";
    // Directory f is left out on purpose: a drive whose directory is missing counts as having no
    // medium. H: and A: do have directories, so their absence from the list comes from their kind
    // and letter.
    for (const char* d : {"a", "c", "d", "e", "g", "h"}) mkdir((base + "/" + d).c_str(), 0755);
    options.extra = {{"drives.A", base + "/a"},       {"drives.C", base + "/c"},
                     {"drives.D", base + "/d"},       {"drives.D.fs", "FAT"},
                     {"drives.E", base + "/e"},       {"drives.E.fs", "HPFS"},
                     {"drives.F", base + "/f"},       {"drives.F.type", "removable"},
                     {"drives.G", base + "/g"},       {"drives.G.type", "removable"},
                     {"drives.H", base + "/h"},       {"drives.H.type", "remote"}};
    return options;
  }
  void SetUp() override {
    uint32_t code = 1;
    // Connect is not called, so these tests need neither root nor a logon server.
    connection_.reset(SMNtConnection::New(&code));
    ASSERT_EQ(code, 0u);
  }
  std::vector<std::string> Resources() {
    std::vector<std::string> names;
    // Zero starts a new enumeration and the call advances the number itself; the caller just
    // passes it back unchanged.
    uint32_t sequence = 0;
    char name[32];
    uint32_t code = 0;
    while ((code = connection_->ScanTargetServiceResource(&sequence, name)) == 0) {
      names.push_back(name);
    }
    EXPECT_EQ(code, kSmsErrNoMoreResources);
    EXPECT_STREQ(name, "");
    return names;
  }
  std::vector<std::pair<int32_t, std::string>> NameSpaces(const char* resource) {
    std::vector<std::pair<int32_t, std::string>> spaces;
    uint32_t sequence = 0;
    // Starts at 99, which no name space here uses, so the final check for 0 proves that the end of
    // the enumeration resets it, even when there was no entry at all.
    int32_t type = 99;
    char name[64];
    uint32_t code = 0;
    while ((code = connection_->ScanSupportedNameSpaces(&sequence, resource, &type, name)) == 0) {
      spaces.push_back({type, name});
    }
    EXPECT_EQ(code, kSmsErrNoMoreNames);
    EXPECT_EQ(type, 0);
    EXPECT_STREQ(name, "");
    return spaces;
  }

  // Declaration order matters: the drives' paths come from dir_, so it must be built before
  // machine_, and the connection goes away before both.
  TempDir dir_;
  TempMachine machine_{Drives(dir_.path())};
  std::unique_ptr<SMNtConnection> connection_;
};

// ALL and Registry come first, then the drives in letter order. F: is missing for want of a
// medium, H: because it is remote, and A: is never listed.
TEST_F(NtResourcesTest, ResourceListHoldsAllRegistryAndTheDrivesWithMedia) {
  EXPECT_EQ(Resources(),
            (std::vector<std::string>{"ALL", "Registry", "C:", "D:", "E:", "G:"}));
  // A medium put in shows at the next list.
  mkdir((dir_.path() + "/f").c_str(), 0755);
  // The same connection now reports F:, so starting again at sequence 0 rebuilds the list instead
  // of reusing the earlier one.
  EXPECT_EQ(Resources(),
            (std::vector<std::string>{"ALL", "Registry", "C:", "D:", "E:", "F:", "G:"}));
  uint32_t sequence = 0;
  EXPECT_EQ(connection_->ScanTargetServiceResource(nullptr, nullptr), kSmsErrInvalidParameter);
  EXPECT_EQ(connection_->ScanTargetServiceResource(&sequence, nullptr), kSmsErrInvalidParameter);
}

TEST_F(NtResourcesTest, NameSpacesFollowTheFileSystem) {
  using Spaces = std::vector<std::pair<int32_t, std::string>>;
  // The order is part of the expectation: type 4 is offered before the DOS name space, type 0.
  const Spaces ntfs = {{4, "NTFS Name Space"}, {0, "DOS Name Space"}};
  EXPECT_EQ(NameSpaces("C:"), ntfs);
  EXPECT_EQ(NameSpaces("c:"), ntfs);
  EXPECT_EQ(NameSpaces("D:"), ntfs);  // FAT offers what NTFS offers
  EXPECT_EQ(NameSpaces("E:"), (Spaces{{4, "OS/2 Name Space"}}));
  EXPECT_EQ(NameSpaces("ALL"), ntfs);
  EXPECT_EQ(NameSpaces("Registry"), (Spaces{{-2, "TSA Defined Name Space"}}));
  EXPECT_EQ(NameSpaces("REGISTRY"), (Spaces{{-2, "TSA Defined Name Space"}}));
  // Resources that are not in the list reach no drive.
  for (const char* resource : {"F:", "H:", "A:", "Z:", "C:\\", "", "../etc"}) {
    SCOPED_TRACE(resource);
    // An unlisted resource is not a separate error: the first call already gives the end code, so
    // the helper returns an empty list. "C:\" shows that the name must match a list entry in full,
    // and "../etc" that no path is made from it.
    EXPECT_EQ(NameSpaces(resource), Spaces{});
  }
}

TEST_F(NtResourcesTest, ResourceInfoOfDrivesOnly) {
  // Outputs start at values that differ from the expected ones, so an output that was left
  // untouched would be noticed.
  uint16_t block = 1, removable = 1;
  uint32_t total = 0, free_blocks = 1, v[5] = {1, 1, 1, 1, 1};
  auto info = [&](const char* resource) {
    return connection_->GetTargetResourceInfo(resource, &block, &total, &free_blocks, &removable,
                                              &v[0], &v[1], &v[2], &v[3], &v[4]);
  };
  ASSERT_EQ(info("C:"), 0u);
  EXPECT_GT(block, 0u);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(removable, 0u);
  // The OR of the five values is 0 only if each of them is 0.
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3] | v[4], 0u);
  ASSERT_EQ(info("g:"), 0u);
  EXPECT_EQ(removable, 1u);
  // ALL and Registry are in the resource list but have no size, so they are refused like the
  // absent drives and the malformed names.
  for (const char* resource : {"ALL", "Registry", "F:", "H:", "Z:", "C", "C:\\", "CC:"}) {
    SCOPED_TRACE(resource);
    EXPECT_EQ(info(resource), kSmsErrNotSupported);
    // Refusal still writes the outputs: the total becomes 1, not 0, while the block size and the
    // free count become 0.
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(free_blocks, 0u);
  }
}

// A cluster over 32,768 bytes multiplies the counts by cluster / 32,768. For 98,304 the factor is
// 3, so 10 and 1 become 30 and 3. For 1 MiB it is 32: 0x10000000 * 32 no longer fits 32 bits and
// saturates, while the free count is scaled on its own and gives 32. The last row saturates
// without any scaling, as its total is already over 32 bits.
TEST(ResourceBlocksTest, LargeClustersAreReportedIn32KBlocks) {
  const struct {
    uint64_t cluster, total, free_count;
    ResourceBlocks want;
  } cases[] = {
      {4096, 1000, 10, {4096, 1000, 10}},
      {32768, 7, 3, {32768, 7, 3}},
      {65536, 1000, 10, {32768, 2000, 20}},
      {98304, 10, 1, {32768, 30, 3}},           // 96 KiB: counts follow the bytes
      {1u << 20, 0x10000000u, 1, {32768, 0xFFFFFFFFu, 32}},  // saturates
      {512, 0x1FFFFFFFFull, 0, {512, 0xFFFFFFFFu, 0}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.cluster);
    const ResourceBlocks got = ScaleResourceBlocks(t.cluster, t.total, t.free_count);
    EXPECT_EQ(got.block_size, t.want.block_size);
    EXPECT_EQ(got.total_blocks, t.want.total_blocks);
    EXPECT_EQ(got.free_blocks, t.want.free_blocks);
  }
}

// These answers come from fixed tables, so neither a machine nor a logon is set up.
TEST(NtTextsTest, TypeStringsNameSpaceInfoAndOptions) {
  uint32_t code = 1;
  std::unique_ptr<SMNtConnection> c(SMNtConnection::New(&code));
  const struct {
    uint32_t bit;
    uint32_t code;
    const char* text;
  } types[] = {{0, 0, "Exclude Subdirectories"},
               {12, 0, "No Data Streams"},
               {1, 0, ""},
               {31, 0, ""},
               {32, kSmsErrScanTypeUnused, ""},
               {33, kSmsErrInvalidScanType, ""},
               {0x10C, 0, "No Data Streams"}};
  // Bits 1 and 31 are accepted but have an empty text, while 32 and 33 fail with two different
  // codes. 0x10C is 256 + 12 and answers as 12 does, so the higher bit is ignored.
  for (const auto& t : types) {
    SCOPED_TRACE(t.bit);
    // The old text must be gone in the error cases too, where an empty string is expected.
    char text[128] = "stale";
    uint32_t v1 = 5, v2 = 5;
    EXPECT_EQ(c->GetTargetTypeString(t.bit, text, &v1, &v2), t.code);
    EXPECT_STREQ(text, t.text);
    EXPECT_EQ(v1 + v2, 0u);
  }
  const struct {
    int32_t type;
    uint32_t code;
    const char* first;
  } spaces[] = {{0, 0, ":"}, {4, 0, ":"}, {5, 0, ":"}, {-2, 0, "\\"}, {1, kSmsErrInvalidNameSpace, nullptr},
                {-4, kSmsErrInvalidNameSpace, nullptr}};
  // Types 0, 4 and 5 separate with ":" first and "\" second; type -2 uses "\" for both. An unknown
  // type must leave both buffers null and still clear the value.
  for (const auto& t : spaces) {
    SCOPED_TRACE(t.type);
    uint16_t value = 7;
    StringBuffer* first = nullptr;
    StringBuffer* second = nullptr;
    EXPECT_EQ(c->GetNameSpaceTypeInfo(t.type, &value, &first, &second), t.code);
    EXPECT_EQ(value, 0u);
    if (t.first == nullptr) {
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(second, nullptr);
    } else {
      EXPECT_STREQ(StringBufferText(first), t.first);
      EXPECT_STREQ(StringBufferText(second), "\\");
    }
    // The buffers belong to the caller. This also runs for the refused types, where both pointers
    // are still null.
    FreeStringBuffer(&first);
    FreeStringBuffer(&second);
  }
  uint32_t backup = 0;
  // Either pointer may be null when the caller does not want that half; the last call passes null
  // for both and still succeeds.
  EXPECT_EQ(c->GetUnsupportedOptions(&backup, nullptr), 0u);
  EXPECT_EQ(backup, 24u);
  EXPECT_EQ(c->GetUnsupportedOptions(nullptr, nullptr), 0u);
}

}  // namespace
