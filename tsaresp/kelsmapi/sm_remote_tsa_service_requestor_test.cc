/*
 * Tests the client side of the protocol from a script: a memory transport is loaded with
 * ready-made replies, a requester over it makes calls, and the returned codes, the results and the
 * bytes sent are compared with what is expected. Replies are consumed in order, so a test must
 * join them in the order of its calls. A call that is refused locally has to leave the sent bytes
 * empty. The requester works through a plain pointer to the transport, so the transport must
 * outlive it, including its destructor, which may still send a release.
 */
#include "tsaresp/kelsmapi/sm_remote_tsa_service_requestor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/memory_transport.h"
#include "cmgr/util/string_list.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"
#include "tsaresp/protocol/wire_bytes_for_test.h"

namespace {

using wire::Builder;
using wire::Bytes;
using wire::Concat;
using wire::Fragment;

constexpr uint16_t kLast = 0;
constexpr uint16_t kException = RpcMessage::kFlagException;

// Success without results comes back as a fragment with no body. A request without arguments has
// the same form, which is why the release test can use this as the expected request too.
Bytes EmptyReply(uint16_t procedure) { return Fragment(procedure, kLast, {}); }

// A requester over a memory transport whose input holds the replies.
class RemoteRequesterTest : public ::testing::Test {
 protected:
  // Replaces transport_ before requester_, so a test that calls this twice must reset requester_
  // in between. Otherwise the old requester would send its release through a destroyed transport.
  // A failing ASSERT here leaves only this function, not the test that called it.
  void Make(const Bytes& replies) {
    transport_ = std::make_unique<MemoryTransport>(replies);
    uint32_t error = 0;
    requester_.reset(AsTsaServiceRequestor(
        SMNewTsaServiceRequestor(transport_.get(), nullptr, nullptr, 0, &error)));
    ASSERT_EQ(error, 0u);
    ASSERT_NE(requester_, nullptr);
  }
  // A requester that has connected (its connect request is then cleared from what was sent).
  void MakeConnected(const Bytes& more_replies) {
    // The reply to the connect must come first, because the connect below consumes it; the test's
    // own replies follow.
    Make(Concat({EmptyReply(4), more_replies}));
    // A 16-bit count, low byte first, then that many bytes: {1, 0} is the count 1, and the last 0
    // is a lone terminator, so the password is empty.
    const uint8_t auth[] = {1, 0, 0};
    ASSERT_EQ(requester_->ConnectToTargetService("S", "U", auth), 0u);
    transport_->ClearSent();
  }
  const Bytes& sent() const { return transport_->sent(); }

  // Members are destroyed in reverse order, so requester_ goes first and can still send its
  // release through transport_. Keep this order.
  std::unique_ptr<MemoryTransport> transport_;
  std::unique_ptr<SMTsaServiceRequestor> requester_;
};

TEST_F(RemoteRequesterTest, OperationsOutsideTheProtocolAnswer0301AndSendNothing) {
  MakeConnected({});
  StringBuffer* buffer = nullptr;
  uint16_t count = 0;
  uint16_t* positions = nullptr;
  EXPECT_EQ(requester_->CatDataSetName(0, "C:", "X", 1, &buffer), kCmErrApiNotSupported);
  EXPECT_EQ(requester_->ParseDataSetName(0, "C:\\X", &count, &positions, &positions),
            kCmErrApiNotSupported);
  EXPECT_EQ(requester_->SeparateDataSetName(0, "C:\\X", &buffer, &buffer), kCmErrApiNotSupported);
  EXPECT_EQ(requester_->GetTargetServiceAddress(1, 2, 3), kCmErrApiNotSupported);
  EXPECT_TRUE(sent().empty());
  // A refused call must not touch its output, or a caller that frees the buffer on failure would
  // free a stray pointer.
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(RemoteRequesterTest, WithoutAConnectionOnlyTheUnboundOperationsAreSent) {
  Make({});
  uint32_t handle = 7, value = 0, read = 0;
  uint16_t word = 0;
  char text[256];
  StringList* list = nullptr;
  StringBuffer* buffer = nullptr;
  // From here to WriteDataSet the calls need a connection and are refused before a byte is sent.
  EXPECT_EQ(requester_->BuildResourceList(), kCmErrNotConnected);
  EXPECT_EQ(requester_->CloseDataSet(&handle), kCmErrNotConnected);
  EXPECT_EQ(requester_->DeleteDataSet(1), kCmErrNotConnected);
  EXPECT_EQ(requester_->ListNameSpaces("C:", &list), kCmErrNotConnected);
  EXPECT_EQ(requester_->ListResources(&list), kCmErrNotConnected);
  EXPECT_EQ(requester_->GetNameSpaceTypeInfo(0, &word, &buffer, &buffer), kCmErrNotConnected);
  EXPECT_EQ(requester_->OpenDataSetForBackup(1, 0, &handle), kCmErrNotConnected);
  EXPECT_EQ(requester_->ReadDataSet(1, 10, &read, text), kCmErrNotConnected);
  EXPECT_EQ(requester_->ReleaseTargetService(), kCmErrNotConnected);
  EXPECT_EQ(requester_->ScanTargetServiceResource(&value, text), kCmErrNotConnected);
  EXPECT_EQ(requester_->GetUnsupportedOptions(&value, &value), kCmErrNotConnected);
  EXPECT_EQ(requester_->WriteDataSet(1, 3, "abc"), kCmErrNotConnected);
  EXPECT_TRUE(sent().empty());

  // These go out as they are; the memory transport has no reply, so they fail on receiving.
  EXPECT_EQ(requester_->ConvertTSAError(0xFFFDFFE5, text), kCmErrTransportRead);
  // The whole request is the error code as one 32-bit value; the text buffer is a result only and
  // does not go out.
  EXPECT_EQ(sent(), Fragment(5, kLast, Builder().U32(0xFFFDFFE5)));
  transport_->ClearSent();
  int32_t type = 0;
  EXPECT_EQ(requester_->ScanSupportedNameSpaces(&value, "C:", &type, text),
            kCmErrTransportRead);
  // The sequence, still 0, and the resource name are sent; type and text are results and stay out
  // of the request.
  EXPECT_EQ(sent(), Fragment(22, kLast, Builder().U32(0).Str("C:")));
  transport_->ClearSent();
  EXPECT_EQ(requester_->GetTargetServiceType("FAKE", text, text), kCmErrTransportRead);
  EXPECT_EQ(sent(), Fragment(33, kLast, Builder().Str("FAKE")));
}

TEST_F(RemoteRequesterTest, ConnectSendsTheTextAndOneTerminatorOfItsOwn) {
  // "pw" whose count includes its terminator: "pw" NUL, scrambled (the first three bytes of
  // scrambling "pw" NUL NUL); "cwx" whose count does not: "cwx" NUL.
  struct Case {
    // The count need not cover a terminator, and the requester settles that itself: "pw" NUL with
    // count 3 goes out as 3 bytes, while "cwx" with count 3 gains a NUL and goes out as 4.
    Bytes record;
    Bytes password_field;
  } cases[] = {
      {Builder().U16(3).Raw(std::string("pw\0", 3)), Builder().U16(3).Raw({0x09, 0xED, 0xD0})},
      {Builder().U16(3).Raw("cwx"), Builder().U16(4).Raw({0x1A, 0x00, 0x25, 0xEC})},
  };
  for (const Case& c : cases) {
    Make(EmptyReply(4));
    EXPECT_EQ(requester_->ConnectToTargetService("HOST.NT", "backup", c.record.data()), 0u);
    EXPECT_EQ(sent(),
              Fragment(4, kLast, Builder().Str("HOST.NT").Str("backup").Raw(c.password_field)));
    transport_->ClearSent();
    // A second connect is refused locally, so the empty transport is not asked for a reply.
    EXPECT_EQ(requester_->ConnectToTargetService("HOST.NT", "backup", c.record.data()),
              kCmErrAlreadyConnected);
    EXPECT_TRUE(sent().empty());
    // This must happen before the next Make, which destroys the transport the requester still
    // points to.
    requester_.reset();  // releases: no reply waits, which the destructor copes with
  }
}

TEST_F(RemoteRequesterTest, AFailedConnectLeavesItUnconnected) {
  Make(Fragment(4, kException, Builder().U32(kSmsErrLoginDenied)));
  const uint8_t auth[] = {1, 0, 0};
  // The code in the body of the exception reply is returned unchanged.
  EXPECT_EQ(requester_->ConnectToTargetService("S", "U", auth), kSmsErrLoginDenied);
  EXPECT_EQ(requester_->BuildResourceList(), kCmErrNotConnected);
}

TEST_F(RemoteRequesterTest, SeparatorTextsAreCutBeforeTheirBuffersAreSized) {
  MakeConnected(Concat({Fragment(11, kLast,
                                 Builder().U16(0x104).Str(std::string(600, 'x')).Str(":")),
                        Fragment(34, kLast, Builder().U32(0x12).U32(0x340))}));
  uint16_t value = 0;
  StringBuffer* first = nullptr;
  StringBuffer* second = nullptr;
  ASSERT_EQ(requester_->GetNameSpaceTypeInfo(77, &value, &first, &second), 0u);
  EXPECT_EQ(value, 0x104);
  // The reply carries 600 characters, but only kSeparatorChars of them are kept, and the capacity
  // checked next must follow the cut length and not the 600.
  EXPECT_EQ(std::string(StringBufferText(first)),
            std::string(SMRemoteTsaServiceRequestor::kSeparatorChars, 'x'));
  EXPECT_LE(first->capacity, 300);
  EXPECT_STREQ(StringBufferText(second), ":");
  FreeStringBuffer(&first);
  FreeStringBuffer(&second);
  // The rest of the long text was skipped: the next reply reads as it should.
  uint32_t backup = 0, restore = 0;
  EXPECT_EQ(requester_->GetUnsupportedOptions(&backup, &restore), 0u);
  EXPECT_EQ(backup, 0x12u);
  EXPECT_EQ(restore, 0x340u);
}

TEST_F(RemoteRequesterTest, RepliesUnderAnotherProcedureOrAsExceptions) {
  MakeConnected(Concat({Fragment(0xFFFF, kLast, {}),
                        Fragment(6, kException, Builder().U32(kSmsErrInvalidDataSetHandle))}));
  // The first reply is well formed but carries procedure 0xFFFF where 6 is due. It is still
  // consumed, so the same call made again reads the second reply and returns the code in it.
  EXPECT_EQ(requester_->DeleteDataSet(5), kCmErrRpcUnexpected);
  EXPECT_EQ(requester_->DeleteDataSet(5), kSmsErrInvalidDataSetHandle);
}

TEST_F(RemoteRequesterTest, AReleaseThatCannotBeSentKeepsTheConnection) {
  MakeConnected(Concat({EmptyReply(17)}));
  // With 0 the very next send fails; the call with -1 below lifts the failure again.
  transport_->FailSendsAfter(0, kCmErrTransportWrite);
  EXPECT_EQ(requester_->ReleaseTargetService(), kCmErrTransportWrite);
  transport_->FailSendsAfter(-1, 0);
  EXPECT_EQ(sent(), Bytes{});
  // The destructor tries once more, and this time the release goes out.
  MemoryTransport* transport = transport_.get();
  // Only the requester goes here. The transport still belongs to the fixture, so the plain pointer
  // stays valid for the check below.
  requester_.reset();
  EXPECT_EQ(transport->sent(), EmptyReply(17));
}

TEST_F(RemoteRequesterTest, ListsAreBuiltInTheOrderOfTheReply) {
  MakeConnected(Concat({Fragment(8, kLast,
                                 Builder().U32(0).Str("DOS").U32(4).Str("LONG NAMES").U32(0)
                                     .Str("")),
                        Fragment(9, kLast, Builder().Str("C:").Str("D:").Str(""))}));
  StringList* list = nullptr;
  ASSERT_EQ(requester_->ListNameSpaces("C:", &list), 0u);
  ASSERT_NE(list, nullptr);
  // An entry's text starts with the type as four bytes, low byte first, and the name follows: 4 +
  // "DOS" + NUL is 8 bytes, and 4 + "LONG NAMES" + NUL is 15. A string comparison would stop at
  // the first zero byte, hence memcmp.
  EXPECT_EQ(memcmp(list->text, "\0\0\0\0DOS", 8), 0);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(memcmp(list->next->text, "\4\0\0\0LONG NAMES", 15), 0);
  EXPECT_EQ(list->next->next, nullptr);
  // A second list goes behind the first.
  ASSERT_EQ(requester_->ListResources(&list), 0u);
  ASSERT_NE(list->next->next, nullptr);
  EXPECT_STREQ(list->next->next->text, "C:");
  EXPECT_STREQ(list->next->next->next->text, "D:");
  // Both replies were joined into one chain, so a single call frees it all.
  FreeStringList(list);
}

TEST_F(RemoteRequesterTest, ScanEndFreesTheRecordsItHandedOut) {
  // A scan begin reply with information (otherInfo "ab") and a one-entry name list.
  const Bytes information =
      Builder().U16(2).Raw("ab").U32(0x20).U32(0).U32(0).U32(1000).U32(1024).U8(1).U8(0).U8(1)
          .Fill(5, 0).U32(1).U32(2).U32(3).U32(4);
  // The name is counted, not terminated: 4 is the length of C:\X.
  const Bytes name = Builder().U16(1).U16(0).U32(0).U32(0).U16(0).U16(4).Raw("C:\\X");
  MakeConnected(Concat({Fragment(20, kLast, Builder().U32(9).U16(1).Raw(information).Raw(name)),
                        EmptyReply(21)}));
  uint32_t sequence = 0;
  ScanInformation* info = nullptr;
  DataSetNameList* list = nullptr;
  ASSERT_EQ(requester_->ScanDataSetBegin(nullptr, nullptr, nullptr, &sequence, &info, &list), 0u);
  EXPECT_EQ(sequence, 9u);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->primarySize, 1000u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nameCount, 1);
  // The scan end takes the addresses of both pointers so that it can free the records and null
  // them. A caller must not free them again.
  EXPECT_EQ(requester_->ScanDataSetEnd(&sequence, &info, &list), 0u);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
