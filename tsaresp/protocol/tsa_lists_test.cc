/*
 * Checks the three list procedures from both ends by comparing the exact bytes each side sends and
 * then feeding those bytes, or hand-built ones, to the other side. The fake entries read their
 * elements from one global Listing, which the fixture points at its own member for the length of a
 * test. A test fills that listing, lets a Serve function call the fake entry until it answers a
 * code, and passes the reply through the fixture's Receive, which collects the elements. The later
 * tests cover names that are cut, lists that do not end, malformed replies and a sink that fails.
 */
#include "tsaresp/protocol/tsa_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tsaresp/protocol/tsa_test_wire_for_test.h"

namespace {

using wire::Builder;
using wire::Bytes;
using wire::Fragment;
using wire::Side;

// Fake entries: each lists the elements of a table, then answers a code that ends the list.
struct Listing {
  std::vector<std::pair<int32_t, std::string>> elements;
  // One value per call, the call that ends the list included.
  std::vector<uint32_t> sequences_seen;
  bool never_ends = false;
};
// The entries are plain function pointers without a context argument, so the table has to reach
// them through a global.
Listing* g_listing = nullptr;

uint32_t NextElement(uint32_t* sequence, int32_t* type, char* name, size_t size) {
  g_listing->sequences_seen.push_back(*sequence);
  // The sequence is left as it is here, so only the responder's own count can stop the loop.
  if (g_listing->never_ends) {
    strcpy(name, "again");
    return 0;
  }
  if (*sequence >= g_listing->elements.size()) return 0xFFFDFFD0;
  const auto& e = g_listing->elements[*sequence];
  // Null for the resource and service entries, which have no type to give.
  if (type != nullptr) *type = e.first;
  // An entry may fill its whole buffer without a terminator.
  memcpy(name, e.second.data(), std::min(e.second.size() + 1, size));
  ++*sequence;
  return 0;
}

uint32_t FakeNameSpaces(uint32_t connection, uint32_t* sequence, const char* resource,
                        int32_t* type, char* name) {
  EXPECT_EQ(connection, 7u);
  EXPECT_STREQ(resource, "C:");
  // The last argument is the size of the buffer the entry may fill: 64 here, 32 for resources and
  // 49 for services.
  return NextElement(sequence, type, name, 64);
}
uint32_t FakeResources(uint32_t connection, uint32_t* sequence, char* name) {
  EXPECT_EQ(connection, 7u);
  return NextElement(sequence, nullptr, name, 32);
}
uint32_t FakeServices(uint32_t, uint32_t* sequence, const char* pattern, char* name) {
  EXPECT_STREQ(pattern, "*.NT");
  return NextElement(sequence, nullptr, name, 49);
}

// The context is the vector that Receive passes along; the name is copied because the reader
// reuses its buffer for the next element.
uint32_t Collect(void* context, int32_t type, const char* name) {
  static_cast<std::vector<std::pair<int32_t, std::string>>*>(context)->emplace_back(type, name);
  return 0;
}

class TsaListTest : public testing::Test {
 protected:
  void SetUp() override { g_listing = &listing_; }
  void TearDown() override { g_listing = nullptr; }
  std::vector<std::pair<int32_t, std::string>> Receive(const Bytes& reply, uint16_t procedure,
                                                       uint32_t expected_code = 0) {
    Side requester(reply);
    std::vector<std::pair<int32_t, std::string>> got;
    EXPECT_EQ(ReceiveListReply(requester.message(), procedure, &Collect, &got), expected_code);
    // Expected for failing replies as well: a refused list must still be consumed to its end.
    EXPECT_TRUE(requester.AllTaken());
    return got;
  }
  Listing listing_;
};

TEST_F(TsaListTest, NameSpaces8) {
  const Bytes request = Fragment(8, 0, Builder().Str("C:"));
  Side requester;
  EXPECT_EQ(SendListNameSpacesRequest(requester.message(), "C:"), 0u);
  EXPECT_EQ(requester.sent(), request);
  Side responder(request);
  EXPECT_EQ(responder.ReceiveRequest(), 8);
  char resource[kTsaResourceNameChars + 1];
  EXPECT_EQ(ReadListNameSpacesRequest(responder.message(), resource), 0u);
  EXPECT_STREQ(resource, "C:");

  listing_.elements = {{0, "DOS Name Space"}, {4, "NTFS Name Space"}};
  EXPECT_EQ(ServeListNameSpaces(responder.message(), &FakeNameSpaces, 7, resource), 0u);
  const Bytes reply = Fragment(
      8, 0, Builder().U32(0).Str("DOS Name Space").U32(4).Str("NTFS Name Space").U32(0).Str(""));
  EXPECT_EQ(responder.sent(), reply);
  // Two elements take three calls, the last of which gets the code that ends the list.
  EXPECT_EQ(listing_.sequences_seen, (std::vector<uint32_t>{0, 1, 2}));
  // The requester keeps 30 characters of each name; both fit.
  EXPECT_EQ(Receive(reply, 8), listing_.elements);
}

TEST_F(TsaListTest, EmptyListIsTheEndMarkerAlone) {
  Side responder;
  EXPECT_EQ(ServeListNameSpaces(responder.message(), &FakeNameSpaces, 7, "C:"), 0u);
  EXPECT_EQ(responder.sent(), Fragment(8, 0, Builder().U32(0).Str("")));
  EXPECT_TRUE(Receive(responder.sent(), 8).empty());
}

TEST_F(TsaListTest, Resources9) {
  listing_.elements = {{0, "C:"}, {0, "D:"}, {0, "Registry"}};
  Side responder;
  EXPECT_EQ(ServeListResources(responder.message(), &FakeResources, 7), 0u);
  const Bytes reply = Fragment(9, 0, Builder().Str("C:").Str("D:").Str("Registry").Str(""));
  EXPECT_EQ(responder.sent(), reply);
  // The elements carry type 0 because the reader hands 0 to the sink when the procedure has no
  // type field.
  EXPECT_EQ(Receive(reply, 9), listing_.elements);
}

TEST_F(TsaListTest, TargetServices10) {
  const Bytes request = Fragment(10, 0, Builder().Str("*.NT"));
  Side requester;
  EXPECT_EQ(SendListTargetServicesRequest(requester.message(), "*.NT"), 0u);
  EXPECT_EQ(requester.sent(), request);
  Side responder(request);
  responder.ReceiveRequest();
  char pattern[kTsaServiceNameChars + 1];
  EXPECT_EQ(ReadListTargetServicesRequest(responder.message(), pattern), 0u);
  // The fake copies min(61, 49) = 49 bytes, all of them 'h', and the responder sends the first 48,
  // which is also what the requester keeps.
  const std::string long_name(60, 'h');  // fills the entry's 49-byte buffer unterminated
  listing_.elements = {{0, "HOST.NT"}, {0, long_name}};
  EXPECT_EQ(ServeListTargetServices(responder.message(), &FakeServices, 0, pattern), 0u);
  const Bytes reply = Fragment(10, 0, Builder().Str("HOST.NT").Str(std::string(48, 'h')).Str(""));
  EXPECT_EQ(responder.sent(), reply);
  auto got = Receive(reply, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, std::string(48, 'h'));
}

// The ten characters past the limit are skipped, not taken for the next name; otherwise the list
// would hold more than one element.
TEST_F(TsaListTest, RequesterCutsNamesTo30Characters) {
  const Bytes reply = Fragment(9, 0, Builder().Str(std::string(40, 'r')).Str(""));
  auto got = Receive(reply, 9);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, std::string(30, 'r'));
}

TEST_F(TsaListTest, AnEntryThatNeverEndsIsCapped) {
  listing_.never_ends = true;
  Side responder;
  EXPECT_EQ(ServeListResources(responder.message(), &FakeResources, 7), 0u);
  EXPECT_EQ(listing_.sequences_seen.size(), kTsaListMaxEntries);
  // The capped reply still has its end marker, so the requester takes it as a complete list.
  EXPECT_EQ(Receive(responder.sent(), 9).size(), kTsaListMaxEntries);
}

TEST_F(TsaListTest, HostileReplies) {
  // Longer than the cap.
  Builder endless;
  // The `<=` makes 4097 names: the sink receives 4096 and the next one is refused.
  for (uint32_t i = 0; i <= kTsaListMaxEntries; ++i) endless.Str("x");
  endless.Str("");
  EXPECT_EQ(Receive(Fragment(9, 0, endless), 9, 0xFFFE0201).size(), kTsaListMaxEntries);
  // Without its end marker.
  EXPECT_EQ(Receive(Fragment(9, 0, Builder().Str("C:")), 9, 0xFFFE0202).size(), 1u);
  // A name whose length passes the payload.
  EXPECT_TRUE(
      Receive(Fragment(8, 0, Builder().U32(0).U32(1000).Raw("abc")), 8, 0xFFFE0202).empty());
  // Under another procedure.
  EXPECT_TRUE(Receive(Fragment(0xFFFF, 0, {}), 9, 0xFFFE0204).empty());
}

TEST_F(TsaListTest, SinkFailureStopsTheList) {
  Side requester(Fragment(9, 0, Builder().Str("a").Str("b").Str("")));
  auto failing = [](void*, int32_t, const char*) -> uint32_t { return 0xFFFBFFFB; };
  // The sink fails on "a", so "b" and the end marker are left for FinishTsaReply to skip, and the
  // sink's code is still the one returned.
  EXPECT_EQ(ReceiveListReply(requester.message(), 9, failing, nullptr), 0xFFFBFFFBu);
  EXPECT_TRUE(requester.AllTaken());
}

}  // namespace
