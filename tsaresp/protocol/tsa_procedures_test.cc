// Golden vectors of one request and one reply of every single-shot procedure, each checked in
// both directions: the sender produces exactly these bytes and the receiver decodes them.
#include "tsaresp/protocol/tsa_procedures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/tsa_test_wire_for_test.h"

namespace {

using wire::Builder;
using wire::Bytes;
using wire::Fragment;
using wire::Side;

using Sender = std::function<uint32_t(RpcMessage*)>;
using Reader = std::function<void(RpcMessage*)>;

// The requester sends `golden`; the responder receives it as `procedure` and `read` decodes it.
void CheckRequest(const Bytes& golden, uint16_t procedure, const Sender& send, const Reader& read) {
  // A fresh Side has nothing to read and only records what is sent. The receiving half below is
  // loaded with the golden bytes, not with this output, so a sender and a reader that share the
  // same wrong layout cannot agree with each other and pass.
  Side requester;
  EXPECT_EQ(send(requester.message()), 0u);
  EXPECT_EQ(requester.sent(), golden);
  Side responder(golden);
  // ReceiveRequest has to run before the reader: it takes the header and yields the procedure
  // number, which leaves the message standing at the first argument, where the Read functions
  // begin.
  EXPECT_EQ(responder.ReceiveRequest(), procedure);
  read(responder.message());
  // Decoded values alone would not show a reader that stops short. Bytes left over here would be
  // taken for the start of the next message on a real connection.
  EXPECT_TRUE(responder.AllTaken());
}

// The responder sends `golden`; `receive` decodes it on the requester's side.
void CheckReply(const Bytes& golden, const Sender& send, const Reader& receive) {
  // No request is received first, so the procedure number in the golden reply can only come from
  // the send function itself.
  Side responder;
  EXPECT_EQ(send(responder.message()), 0u);
  EXPECT_EQ(responder.sent(), golden);
  Side requester(golden);
  // Unlike the request readers, the receive functions start at the header, because they judge for
  // themselves whether the message is the expected reply, an exception or something else.
  receive(requester.message());
  EXPECT_TRUE(requester.AllTaken());
}

// An owned in-memory list with one name.
struct List {
  // EXPECT is used because the fatal ASSERT macros contain a return with a value expression that a
  // constructor cannot hold. The ":" and "\\" are the separators by which the name is split into
  // its components.
  explicit List(const char* name, int32_t name_space = 0, int32_t selection = 0) {
    EXPECT_EQ(NameListMakeSingle(&list, name_space, selection, ":", "\\", name), 0u);
  }
  // The struct owns the C allocation behind list, so tests hand out list.list and keep the List
  // itself in place until the last check has run. A copied List would free the same pointer twice.
  ~List() { free(list); }
  DataSetNameList* list = nullptr;
};

// The wire form of List("C:\\A") (components "C", "", "A").
Builder& WireCA(Builder& b, int32_t selection = 0) {
  // Appends to b and returns it, so a caller can chain whatever follows the list. After the
  // component count of 3, the values 0, 2 and 3 match where "C", "" and "A" start in the text, and
  // the 4 before the text is its length.
  return b.U16(1)
      .U16(0)
      .U32(0)
      .U32(static_cast<uint32_t>(selection))
      .U16(3)
      .U16(0)
      .U16(2)
      .U16(3)
      .U16(1)
      .U16(2)
      .U16(0)
      .U16(4)
      .Raw("C:\\A");
}

std::string FirstName(DataSetNameList* list) {
  DataSetNameEntry e;
  if (NameListGetFirst(list, &e) != 0) return "<none>";
  // The name is built from pointer and length, so the result does not depend on a terminator
  // inside the list.
  return std::string(e.name, e.nameLength);
}

// Fragment takes the procedure number, a kind and the payload. Kind 0 is a complete plain message;
// further down, 2 marks an exception and 1 a fragment that is continued by another. A request
// without arguments has no Read function, so FinishTsaRequest takes it to its end.
TEST(TsaProcedureTest, EmptyRequestAndReply) {
  CheckRequest(
      Fragment(1, 0, {}), 1, [](RpcMessage* m) { return SendEmptyRequest(m, 1); },
      [](RpcMessage* m) { EXPECT_EQ(FinishTsaRequest(m), 0u); });
  CheckReply(
      Fragment(17, 0, {}), [](RpcMessage* m) { return SendEmptyReply(m, 17, 0); },
      [](RpcMessage* m) { EXPECT_EQ(ReceiveEmptyReply(m, 17), 0u); });
}

// A nonzero code passed to a reply sender switches the message to kind 2, whose whole payload is
// that 32-bit code. The receive function then hands the code back as its own result.
TEST(TsaProcedureTest, ExceptionReplyCarriesTheEntrysCode) {
  CheckReply(
      Fragment(6, 2, Builder().U32(0xFFFDFFE5)),
      [](RpcMessage* m) { return SendEmptyReply(m, 6, 0xFFFDFFE5); },
      [](RpcMessage* m) { EXPECT_EQ(ReceiveEmptyReply(m, 6), 0xFFFDFFE5u); });
  // An exception reply to a procedure with reply fields carries no fields either.
  CheckReply(
      Fragment(12, 2, Builder().U32(0xFFFDFFD8)),
      [](RpcMessage* m) { return SendOpenDataSetForBackupReply(m, 0xFFFDFFD8, 77); },
      [](RpcMessage* m) {
        // The 5 is a marker. The 77 given to the sender must not travel beside the exception, and
        // the receiver must leave the caller's variable untouched when it returns a failure.
        uint32_t handle = 5;
        EXPECT_EQ(ReceiveOpenDataSetForBackupReply(m, &handle), 0xFFFDFFD8u);
        EXPECT_EQ(handle, 5u);
      });
}

// These requests share one shape, a single 32-bit argument, so one table of send and read pointers
// covers them. Tests further down that check only a reply, such as those for 19 and 25, rely on
// this table for the request half.
TEST(TsaProcedureTest, OneHandleRequests) {
  struct Case {
    uint16_t procedure;
    uint32_t (*send)(RpcMessage*, uint32_t);
    uint32_t (*read)(RpcMessage*, uint32_t*);
  };
  const Case cases[] = {
      {3, &SendCloseDataSetRequest, &ReadCloseDataSetRequest},
      {6, &SendDeleteDataSetRequest, &ReadDeleteDataSetRequest},
      {19, &SendReturnToParentRequest, &ReadReturnToParentRequest},
      {21, &SendScanDataSetEndRequest, &ReadScanDataSetEndRequest},
      {25, &SendScanTargetServiceResourceRequest, &ReadScanTargetServiceResourceRequest},
      {5, &SendConvertTSAErrorRequest, &ReadConvertTSAErrorRequest}};
  for (const Case& c : cases) {
    // The expectations fail inside CheckRequest, where the line number is the same for each row.
    // The trace adds the procedure number that tells the rows apart.
    SCOPED_TRACE(c.procedure);
    CheckRequest(
        Fragment(c.procedure, 0, Builder().U32(0x11223344)), c.procedure,
        [&](RpcMessage* m) { return c.send(m, 0x11223344); },
        [&](RpcMessage* m) {
          // All four bytes of 0x11223344 differ, so a swapped byte order or a field cut to 16 bits
          // cannot give the expected value, and neither can a reader that leaves the 0 in place.
          uint32_t v = 0;
          EXPECT_EQ(c.read(m, &v), 0u);
          EXPECT_EQ(v, 0x11223344u);
        });
  }
}

TEST(TsaProcedureTest, RequestEndingInPlainFieldsIsStillServed) {
  // Procedure 3 without its handle: the entry gets 0.
  Side responder(Fragment(3, 0, {}));
  // The returned number is not needed here, but the call is: it moves the message past the header,
  // so that the reader meets the end of the request where the handle would be.
  responder.ReceiveRequest();
  // Starting at 99 separates a reader that writes 0 for the missing field from one that merely
  // leaves the variable alone.
  uint32_t handle = 99;
  EXPECT_EQ(ReadCloseDataSetRequest(responder.message(), &handle), 0u);
  EXPECT_EQ(handle, 0u);
  // Procedure 12 with only its sequence.
  Side second(Fragment(12, 0, Builder().U32(4)));
  second.ReceiveRequest();
  uint32_t sequence = 0;
  uint32_t mode = 99;
  // Missing fields are filled one at a time: the sequence is still taken from the wire as 4, and
  // only the mode behind it falls back from 99 to 0. The result stays 0, so a shortened request is
  // not an error.
  EXPECT_EQ(ReadOpenDataSetForBackupRequest(second.message(), &sequence, &mode), 0u);
  EXPECT_EQ(sequence, 4u);
  EXPECT_EQ(mode, 0u);
}

TEST(TsaProcedureTest, ConvertTSAError5) {
  const std::string text = "No more data exists.";
  CheckReply(
      Fragment(5, 0, Builder().Str(text)),
      [&](RpcMessage* m) { return SendConvertTSAErrorReply(m, 0, text.c_str()); },
      [&](RpcMessage* m) {
        // The receive function is given a bare pointer and no size, so the caller must provide the
        // full 255 bytes that it may fill.
        char out[255];
        EXPECT_EQ(ReceiveConvertTSAErrorReply(m, out), 0u);
        EXPECT_EQ(out, text);
      });
}

TEST(TsaProcedureTest, RepliedTextsAreBoundedByTheCallersBuffer) {
  // A peer's 300-byte error text fits a 255-byte buffer: 254 characters and the terminator.
  Side requester(Fragment(5, 0, Builder().Str(std::string(300, 'e')).U32(0)));
  // The array is one byte larger than the 255 the function may use, and that extra byte serves as
  // a guard. Of the 300 characters, 254 land at indexes 0 to 253, the terminator goes to 254, and
  // index 255 must still hold 'x'.
  char out[256];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(ReceiveConvertTSAErrorReply(requester.message(), out), 0u);
  EXPECT_EQ(strlen(out), 254u);
  EXPECT_EQ(out[255], 'x');
  // The 46 characters that did not fit and the 32-bit field after the text are read past as well,
  // so shortening the text does not leave the message half consumed.
  EXPECT_TRUE(requester.AllTaken());
  // An entry that leaves its buffer unterminated sends the buffer, no more.
  char unterminated[kTsaOptionTextBuffer];
  // With no zero byte in the array, a length taken by strlen would run past its end. The sender
  // has to stop by itself after 127 characters, which together with a terminator fill the 128-byte
  // arrays used for this text on the receiving side.
  memset(unterminated, 'u', sizeof(unterminated));
  Side responder;
  EXPECT_EQ(SendGetOpenModeOptionStringReply(responder.message(), 0, unterminated), 0u);
  EXPECT_EQ(responder.sent(), Fragment(14, 0, Builder().Str(std::string(127, 'u'))));
}

TEST(TsaProcedureTest, IsDataSetExcluded7) {
  List list("C:\\A");
  // The flag precedes the list on the wire, so it goes into the builder before WireCA appends the
  // list.
  Builder b;
  b.U16(1);
  CheckRequest(
      Fragment(7, 0, WireCA(b)), 7,
      [&](RpcMessage* m) { return SendIsDataSetExcludedRequest(m, 1, list.list); },
      [](RpcMessage* m) {
        TsaIsDataSetExcludedRequest r;
        EXPECT_EQ(ReadIsDataSetExcludedRequest(m, &r), 0u);
        EXPECT_EQ(r.flag, 1);
        EXPECT_EQ(FirstName(r.list), "C:\\A");
      });
}

TEST(TsaProcedureTest, GetNameSpaceTypeInfo11) {
  CheckRequest(
      Fragment(11, 0, Builder().U32(0xFFFFFFFE)), 11,
      [](RpcMessage* m) { return SendGetNameSpaceTypeInfoRequest(m, -2); },
      [](RpcMessage* m) {
        // The type is signed in the interface but travels as 32 plain bits: -2 is sent as
        // 0xFFFFFFFE and has to come back as -2, not as a large positive number.
        int32_t type = 0;
        EXPECT_EQ(ReadGetNameSpaceTypeInfoRequest(m, &type), 0u);
        EXPECT_EQ(type, -2);
      });
  StringBuffer* s1 = nullptr;
  StringBuffer* s2 = nullptr;
  CopyToStringBuffer(&s1, ":", -1);
  CopyToStringBuffer(&s2, "\\", -1);
  CheckReply(
      Fragment(11, 0, Builder().U16(3).Str(":").Str("\\")),
      [&](RpcMessage* m) { return SendGetNameSpaceTypeInfoReply(m, 0, 3, s1, s2); },
      [](RpcMessage* m) {
        uint16_t value = 0;
        // The two buffers start in different states, a as null and b with a longer text, so both
        // creating a buffer and reusing one are covered. Nothing of the older text may remain
        // behind the single backslash.
        StringBuffer* a = nullptr;
        StringBuffer* b = nullptr;
        CopyToStringBuffer(&b, "an older and longer text", -1);
        EXPECT_EQ(ReceiveGetNameSpaceTypeInfoReply(m, &value, &a, &b), 0u);
        EXPECT_EQ(value, 3);
        EXPECT_STREQ(StringBufferText(a), ":");
        EXPECT_STREQ(StringBufferText(b), "\\");
        FreeStringBuffer(&a);
        FreeStringBuffer(&b);
      });
  // The send lambda captures s1 and s2 by reference, so they can be freed only after CheckReply
  // has returned.
  FreeStringBuffer(&s1);
  FreeStringBuffer(&s2);
}

TEST(TsaProcedureTest, OpenDataSetForBackup12) {
  CheckRequest(
      Fragment(12, 0, Builder().U32(2).U32(0x10)), 12,
      [](RpcMessage* m) { return SendOpenDataSetForBackupRequest(m, 2, 0x10); },
      [](RpcMessage* m) {
        // The two arguments have the same type and sit side by side, so they get different values,
        // 2 and 0x10. A swap in either the sender or the reader would then show.
        uint32_t sequence = 0;
        uint32_t mode = 0;
        EXPECT_EQ(ReadOpenDataSetForBackupRequest(m, &sequence, &mode), 0u);
        EXPECT_EQ(sequence, 2u);
        EXPECT_EQ(mode, 0x10u);
      });
  CheckReply(
      Fragment(12, 0, Builder().U32(2)),
      [](RpcMessage* m) { return SendOpenDataSetForBackupReply(m, 0, 2); },
      [](RpcMessage* m) {
        uint32_t handle = 0;
        EXPECT_EQ(ReceiveOpenDataSetForBackupReply(m, &handle), 0u);
        EXPECT_EQ(handle, 2u);
      });
}

TEST(TsaProcedureTest, OpenDataSetForRestore13) {
  List list("C:\\A");
  // The U16 after the handle tells whether a name follows. It is 1 here with the list behind it;
  // in the second request a null name gives 0 and the open mode comes directly after the flag. The
  // reader turns that 0 back into a null pointer.
  Builder with;
  with.U32(0x80000001).U16(1);
  WireCA(with).U32(3);
  CheckRequest(
      Fragment(13, 0, with), 13,
      [&](RpcMessage* m) { return SendOpenDataSetForRestoreRequest(m, 0x80000001, list.list, 3); },
      [](RpcMessage* m) {
        TsaOpenDataSetForRestoreRequest r;
        EXPECT_EQ(ReadOpenDataSetForRestoreRequest(m, &r), 0u);
        EXPECT_EQ(r.parent_handle, 0x80000001u);
        EXPECT_EQ(FirstName(r.name), "C:\\A");
        EXPECT_EQ(r.open_mode, 3u);
      });
  CheckRequest(
      Fragment(13, 0, Builder().U32(0x80000001).U16(0).U32(3)), 13,
      [&](RpcMessage* m) { return SendOpenDataSetForRestoreRequest(m, 0x80000001, nullptr, 3); },
      [](RpcMessage* m) {
        TsaOpenDataSetForRestoreRequest r;
        EXPECT_EQ(ReadOpenDataSetForRestoreRequest(m, &r), 0u);
        EXPECT_EQ(r.name, nullptr);
        EXPECT_EQ(r.open_mode, 3u);
      });
  CheckReply(
      Fragment(13, 0, Builder().U32(0x80000002)),
      [](RpcMessage* m) { return SendOpenDataSetForRestoreReply(m, 0, 0x80000002); },
      [](RpcMessage* m) {
        // The handle has its top bit set, so it also shows that all 32 bits survive the trip.
        uint32_t handle = 0;
        EXPECT_EQ(ReceiveOpenDataSetForRestoreReply(m, &handle), 0u);
        EXPECT_EQ(handle, 0x80000002u);
      });
}

TEST(TsaProcedureTest, OptionTexts14And31And32) {
  CheckRequest(
      Fragment(14, 0, Builder().U8(3)), 14,
      [](RpcMessage* m) { return SendGetOpenModeOptionStringRequest(m, 3); },
      [](RpcMessage* m) {
        uint8_t bit = 0;
        EXPECT_EQ(ReadGetOpenModeOptionStringRequest(m, &bit), 0u);
        EXPECT_EQ(bit, 3);
      });
  CheckReply(
      Fragment(14, 0, Builder().Str("Overwrite Data Set")),
      [](RpcMessage* m) { return SendGetOpenModeOptionStringReply(m, 0, "Overwrite Data Set"); },
      [](RpcMessage* m) {
        char text[128];
        EXPECT_EQ(ReceiveGetOpenModeOptionStringReply(m, text), 0u);
        EXPECT_STREQ(text, "Overwrite Data Set");
      });
  CheckRequest(
      Fragment(31, 0, Builder().U8(0)), 31,
      [](RpcMessage* m) { return SendGetTargetTypeStringRequest(m, 0); },
      [](RpcMessage* m) {
        // The expected value is 0 here, so the variable starts at 9; otherwise a reader that never
        // stored the byte would pass.
        uint8_t bit = 9;
        EXPECT_EQ(ReadGetTargetTypeStringRequest(m, &bit), 0u);
        EXPECT_EQ(bit, 0);
      });
  CheckReply(
      Fragment(31, 0, Builder().Str("Exclude Subdirectories").U32(0).U32(7)),
      [](RpcMessage* m) {
        return SendGetTargetTypeStringReply(m, 0, "Exclude Subdirectories", 0, 7);
      },
      [](RpcMessage* m) {
        char text[128];
        // Both values start at 1, which is neither of the expected results, so each of them must
        // really be stored. They follow the text on the wire, so they also depend on the text
        // being read to its exact end.
        uint32_t v1 = 1;
        uint32_t v2 = 1;
        EXPECT_EQ(ReceiveGetTargetTypeStringReply(m, text, &v1, &v2), 0u);
        EXPECT_STREQ(text, "Exclude Subdirectories");
        EXPECT_EQ(v1, 0u);
        EXPECT_EQ(v2, 7u);
      });
  CheckRequest(
      Fragment(32, 0, Builder().U8(2)), 32,
      [](RpcMessage* m) { return SendGetTargetSelectionTypeStrRequest(m, 2); },
      [](RpcMessage* m) {
        uint8_t type = 0;
        EXPECT_EQ(ReadGetTargetSelectionTypeStrRequest(m, &type), 0u);
        EXPECT_EQ(type, 2);
      });
  CheckReply(
      Fragment(32, 0, Builder().Str("Exclude Files").Str("Include Files")),
      [](RpcMessage* m) {
        return SendGetTargetSelectionTypeStrReply(m, 0, "Exclude Files", "Include Files");
      },
      [](RpcMessage* m) {
        // The exclude text comes first on the wire. Two texts that differ keep the order of the
        // output arguments under test.
        char exclude[128];
        char include[128];
        EXPECT_EQ(ReceiveGetTargetSelectionTypeStrReply(m, exclude, include), 0u);
        EXPECT_STREQ(exclude, "Exclude Files");
        EXPECT_STREQ(include, "Include Files");
      });
}

TEST(TsaProcedureTest, RenameDataSet18) {
  CheckRequest(
      Fragment(18, 0, Builder().U32(5).U32(0).Str("C:\\NEW")), 18,
      [](RpcMessage* m) { return SendRenameDataSetRequest(m, 5, 0, "C:\\NEW"); },
      [](RpcMessage* m) {
        TsaRenameDataSetRequest r;
        EXPECT_EQ(ReadRenameDataSetRequest(m, &r), 0u);
        EXPECT_EQ(r.handle, 5u);
        EXPECT_STREQ(r.new_name, "C:\\NEW");
        // A refusal of 0 means the name fitted and the request can be carried out; the next test
        // shows the other outcome.
        EXPECT_EQ(r.refusal, 0u);
      });
}

TEST(TsaProcedureTest, RenameWithTooLongANameIsRefused) {
  // Both sides of the limit are tested: a name of exactly kTsaNewNameChars characters is accepted
  // whole, and one character more is refused. A cut name would be dangerous here, since the data
  // set would be renamed to something nobody asked for.
  const std::string longest(kTsaNewNameChars, 'n');
  Side ok(Fragment(18, 0, Builder().U32(5).U32(0).Str(longest)));
  ok.ReceiveRequest();
  TsaRenameDataSetRequest r;
  EXPECT_EQ(ReadRenameDataSetRequest(ok.message(), &r), 0u);
  EXPECT_EQ(r.refusal, 0u);
  EXPECT_EQ(std::string(r.new_name), longest);

  Side refused(Fragment(18, 0, Builder().U32(5).U32(0).Str(longest + "n")));
  refused.ReceiveRequest();
  TsaRenameDataSetRequest s;
  // The reader still returns 0, because the message itself was read correctly; the verdict on the
  // name is kept in the record. A caller therefore has to test refusal as well as the return value
  // before it uses new_name.
  EXPECT_EQ(ReadRenameDataSetRequest(refused.message(), &s), 0u);
  EXPECT_EQ(s.refusal, kSmsErrInvalidName);
  // A refused request is still consumed to its end, which the connection needs before the reply
  // goes out and the next request comes in.
  EXPECT_TRUE(refused.AllTaken());
  // The refusal is answered as an exception.
  EXPECT_EQ(SendEmptyReply(refused.message(), 18, s.refusal), 0u);
  EXPECT_EQ(refused.sent(), Fragment(18, 2, Builder().U32(0xFFFDFFE4)));
}

TEST(TsaProcedureTest, ReturnToParent19) {
  CheckReply(
      Fragment(19, 0, Builder().U32(3)),
      [](RpcMessage* m) { return SendReturnToParentReply(m, 0, 3); },
      [](RpcMessage* m) {
        uint32_t handle = 0;
        EXPECT_EQ(ReceiveReturnToParentReply(m, &handle), 0u);
        EXPECT_EQ(handle, 3u);
      });
}

// The braces zero the whole struct first, so the long runs of zeros in the golden bytes hold
// without naming each field. Only scanType and parentsOnly carry values that travel visibly.
ScanControl MakeScanControl() {
  ScanControl sc{};
  sc.bufferSize = sizeof(sc);
  sc.scanType = 1;
  sc.parentsOnly = 1;
  return sc;
}

TEST(TsaProcedureTest, ScanDataSetBegin20) {
  List resource("C:\\A");
  // Both lists hold the same name, so selection type 2 is what tells this one from the resource
  // list, which has type 0.
  List selection("C:\\A", 0, 2);
  ScanControl sc = MakeScanControl();
  // The order is the resource list, a flag and the scan control, a flag and the selection list,
  // and last the want-information value. In the control, scanType is the U32(1) and parentsOnly is
  // the 1 inside Raw.
  Builder b;
  WireCA(b).U16(1).U16(0).U32(1).Fill(32, 0).Raw({0, 1, 0, 0, 0, 0}).Fill(6, 0).U32(0).U32(0).U8(0);
  b.U16(1);
  WireCA(b, 2).U16(1);
  CheckRequest(
      Fragment(20, 0, b), 20,
      [&](RpcMessage* m) {
        return SendScanDataSetBeginRequest(m, resource.list, &sc, selection.list, 1);
      },
      [](RpcMessage* m) {
        TsaScanDataSetBeginRequest r;
        // The responder's kept list is reused.
        r.resource = static_cast<DataSetNameList*>(calloc(1, 4096));
        // The list states its own capacity. The pointer comparison after the read then expects the
        // name to be decoded into this very block instead of a newly allocated one.
        r.resource->bufferSize = 4096;
        DataSetNameList* kept = r.resource;
        EXPECT_EQ(ReadScanDataSetBeginRequest(m, &r), 0u);
        EXPECT_EQ(r.resource, kept);
        EXPECT_EQ(FirstName(r.resource), "C:\\A");
        // ASSERT leaves only this lambda, which is enough to protect the dereferences below;
        // CheckRequest goes on and still checks that the request was consumed.
        ASSERT_NE(r.control, nullptr);
        EXPECT_EQ(r.control->scanType, 1u);
        EXPECT_EQ(r.control->parentsOnly, 1);
        // The golden bytes contain no 68, so this size is not received: the reader fills it in for
        // the struct it hands out.
        EXPECT_EQ(r.control->bufferSize, 68);
        DataSetNameEntry e;
        ASSERT_EQ(NameListGetFirst(r.selection, &e), 0u);
        EXPECT_EQ(e.selectionType, 2);
        EXPECT_EQ(r.want_information, 1);
      });

  // Reply with scan information, and without (want-information 0).
  ScanInformation si{};
  si.attributes = 0x10;
  si.parentFlag = 1;
  List first("C:\\A");
  Builder with;
  // The sequence comes first, then a U16(1) saying that scan information follows. The attributes
  // are the U32(0x10) and parentFlag is the last byte of Raw; the name list closes the reply.
  with.U32(1).U16(1).U16(0).U32(0x10).Fill(16, 0).Raw({0, 0, 1}).Fill(5 + 16, 0);
  WireCA(with);
  CheckReply(
      Fragment(20, 0, with),
      [&](RpcMessage* m) { return SendScanDataSetBeginReply(m, 0, 1, &si, first.list); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        ScanInformation* info = nullptr;
        DataSetNameList* name = nullptr;
        EXPECT_EQ(ReceiveScanDataSetBeginReply(m, &sequence, &info, &name), 0u);
        EXPECT_EQ(sequence, 1u);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->attributes, 0x10u);
        EXPECT_EQ(info->parentFlag, 1);
        EXPECT_EQ(FirstName(name), "C:\\A");
        // The receiver allocates both records and passes them to the caller, who releases them
        // with free.
        free(info);
        free(name);
      });
  Builder without;
  without.U32(1).U16(0);
  WireCA(without);
  CheckReply(
      Fragment(20, 0, without),
      [&](RpcMessage* m) { return SendScanDataSetBeginReply(m, 0, 1, nullptr, first.list); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        DataSetNameList* name = nullptr;
        // A requester that did not ask for information passes null for it. The flag in this reply
        // is 0, so the name list follows the sequence and flag directly.
        EXPECT_EQ(ReceiveScanDataSetBeginReply(m, &sequence, nullptr, &name), 0u);
        EXPECT_EQ(FirstName(name), "C:\\A");
        free(name);
      });
}

TEST(TsaProcedureTest, ScanBeginWithoutOptionalsAndUnwantedInformation) {
  List resource("C:\\A");
  Builder b;
  // The three zeros mean no control, no selection and no information wanted. The first two come
  // back as null pointers, so a responder has to test control and selection before using them.
  WireCA(b).U16(0).U16(0).U16(0);
  CheckRequest(
      Fragment(20, 0, b), 20,
      [&](RpcMessage* m) {
        return SendScanDataSetBeginRequest(m, resource.list, nullptr, nullptr, 0);
      },
      [](RpcMessage* m) {
        TsaScanDataSetBeginRequest r;
        EXPECT_EQ(ReadScanDataSetBeginRequest(m, &r), 0u);
        EXPECT_EQ(r.control, nullptr);
        EXPECT_EQ(r.selection, nullptr);
        EXPECT_EQ(r.want_information, 0);
      });
  // Information a requester did not ask for is read past and dropped.
  ScanInformation si{};
  List first("C:\\A");
  Side responder;
  SendScanNextDataSetReply(responder.message(), 0, 4, &si, first.list);
  // This reply is fed from the sender's own output, since only the requester's handling is in
  // question. The information must be skipped by its exact size, or the name list behind it would
  // be decoded from the wrong place.
  Side requester(responder.sent());
  uint32_t sequence = 0;
  DataSetNameList* name = nullptr;
  EXPECT_EQ(ReceiveScanNextDataSetReply(requester.message(), &sequence, nullptr, &name), 0u);
  EXPECT_EQ(sequence, 4u);
  EXPECT_EQ(FirstName(name), "C:\\A");
  free(name);
}

TEST(TsaProcedureTest, ScanNextDataSet23) {
  CheckRequest(
      Fragment(23, 0, Builder().U32(1).U16(1)), 23,
      [](RpcMessage* m) { return SendScanNextDataSetRequest(m, 1, 1); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        uint16_t want = 0;
        EXPECT_EQ(ReadScanNextDataSetRequest(m, &sequence, &want), 0u);
        EXPECT_EQ(sequence, 1u);
        EXPECT_EQ(want, 1);
      });
  // A null name from the entry travels as an empty list.
  CheckReply(
      Fragment(23, 0, Builder().U32(1).U16(0).U16(0).U16(0)),
      [](RpcMessage* m) { return SendScanNextDataSetReply(m, 0, 1, nullptr, nullptr); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        DataSetNameList* name = nullptr;
        ScanInformation* info = nullptr;
        EXPECT_EQ(ReceiveScanNextDataSetReply(m, &sequence, &info, &name), 0u);
        EXPECT_EQ(info, nullptr);
        // A null name on the responder's side arrives as an allocated list with a count of 0. The
        // requester can thus read nameCount after a success without testing for null, and still
        // has to free the list.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->nameCount, 0);
        free(name);
      });
}

// Replies whose records the readers refuse, or that turn into an exception after their first
// fields, fail the operation: a requester never reports success with a record it did not get.
TEST(TsaProcedureTest, RefusedReplyRecordsFailTheOperation) {
  // The rows break the reply at different points: in the name list, in the scan information, and
  // between fragments. In the last row a kind 1 fragment delivers the sequence, then a kind 2
  // fragment ends the reply with a code, and that code becomes the result.
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t code;
  } cases[] = {
      {"name list of 256 names", Fragment(23, 0, Builder().U32(1).U16(0).U16(256).U16(0)),
       kSmsErrInvalidName},
      {"scan information larger than the message buffer",
       Fragment(23, 0, Builder().U32(1).U16(1).U16(5000).Fill(5046, 0).U16(0).U16(0)),
       0xFFFE0201},
      {"exception after the sequence",
       wire::Concat({Fragment(23, 1, Builder().U32(1)), Fragment(23, 2, Builder().U32(0xFFFDFFD1))}),
       0xFFFDFFD1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Side requester(c.reply);
    // In all three rows a valid sequence of 1 arrives before the failure, yet the 77 must survive:
    // the receiver hands out its results only once the whole reply has been accepted.
    uint32_t sequence = 77;
    ScanInformation* info = nullptr;
    DataSetNameList* name = nullptr;
    EXPECT_EQ(ReceiveScanNextDataSetReply(requester.message(), &sequence, &info, &name), c.code);
    EXPECT_EQ(sequence, 77u);
    EXPECT_EQ(name, nullptr);
    // A reply that fails is still read to its end, so the requester can use the connection for its
    // next call.
    EXPECT_TRUE(requester.AllTaken());
    // Both pointers start at null and free accepts null, so the cleanup holds whether or not a
    // record was handed out.
    free(info);
    free(name);
  }
  // The same for procedure 11: an exception after its value answers the code it carries.
  Side requester(wire::Concat(
      {Fragment(11, 1, Builder().U16(3)), Fragment(11, 2, Builder().U32(0xFFFDFFE0))}));
  // The 3 in the first fragment is decoded before the exception is seen, but the caller's 9 must
  // not be overwritten by it.
  uint16_t value = 9;
  StringBuffer* a = nullptr;
  StringBuffer* b = nullptr;
  EXPECT_EQ(ReceiveGetNameSpaceTypeInfoReply(requester.message(), &value, &a, &b), 0xFFFDFFE0u);
  EXPECT_EQ(value, 9);
  FreeStringBuffer(&a);
  FreeStringBuffer(&b);
}

TEST(TsaProcedureTest, ScanSupportedNameSpaces22) {
  CheckRequest(
      Fragment(22, 0, Builder().U32(0).Str("C:")), 22,
      [](RpcMessage* m) { return SendScanSupportedNameSpacesRequest(m, 0, "C:"); },
      [](RpcMessage* m) {
        uint32_t sequence = 9;
        // The extra byte is for the terminator: the constant counts characters only.
        char resource[kTsaResourceNameChars + 1];
        EXPECT_EQ(ReadScanSupportedNameSpacesRequest(m, &sequence, resource), 0u);
        EXPECT_EQ(sequence, 0u);
        EXPECT_STREQ(resource, "C:");
      });
  CheckReply(
      Fragment(22, 0, Builder().U32(1).U32(4).Str("NTFS Name Space")),
      [](RpcMessage* m) { return SendScanSupportedNameSpacesReply(m, 0, 1, 4, "NTFS Name Space"); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        int32_t type = 0;
        char name[64];
        EXPECT_EQ(ReceiveScanSupportedNameSpacesReply(m, &sequence, &type, name), 0u);
        EXPECT_EQ(sequence, 1u);
        EXPECT_EQ(type, 4);
        EXPECT_STREQ(name, "NTFS Name Space");
      });
}

TEST(TsaProcedureTest, ScanTargetServiceName24) {
  CheckRequest(
      Fragment(24, 0, Builder().U32(0).Str("*")), 24,
      [](RpcMessage* m) { return SendScanTargetServiceNameRequest(m, 0, "*"); },
      [](RpcMessage* m) {
        uint32_t sequence = 9;
        char pattern[kTsaServiceNameChars + 1];
        EXPECT_EQ(ReadScanTargetServiceNameRequest(m, &sequence, pattern), 0u);
        EXPECT_STREQ(pattern, "*");
      });
  CheckReply(
      Fragment(24, 0, Builder().U32(1).Str("HOST.NT")),
      [](RpcMessage* m) { return SendScanTargetServiceNameReply(m, 0, 1, "HOST.NT"); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        char name[49];
        EXPECT_EQ(ReceiveScanTargetServiceNameReply(m, &sequence, name), 0u);
        EXPECT_EQ(sequence, 1u);
        EXPECT_STREQ(name, "HOST.NT");
      });
}

TEST(TsaProcedureTest, ScanTargetServiceResource25) {
  CheckReply(
      Fragment(25, 0, Builder().U32(2).Str("Registry")),
      [](RpcMessage* m) { return SendScanTargetServiceResourceReply(m, 0, 2, "Registry"); },
      [](RpcMessage* m) {
        uint32_t sequence = 0;
        char name[32];
        EXPECT_EQ(ReceiveScanTargetServiceResourceReply(m, &sequence, name), 0u);
        EXPECT_EQ(sequence, 2u);
        EXPECT_STREQ(name, "Registry");
      });
}

TEST(TsaProcedureTest, RequestStringsAreKeptToTheirFields) {
  const std::string long_resource(100, 'r');
  Side responder(Fragment(22, 0, Builder().U32(7).Str(long_resource).U32(0xABCD)));
  responder.ReceiveRequest();
  uint32_t sequence = 0;
  // Eight spare bytes lie behind the field and are filled with 'x' to reveal a write past its end.
  char resource[kTsaResourceNameChars + 1 + 8];
  memset(resource, 'x', sizeof(resource));
  EXPECT_EQ(ReadScanSupportedNameSpacesRequest(responder.message(), &sequence, resource), 0u);
  // A resource name that is too long is cut to the field and the request goes on, in contrast to
  // procedure 18, which refuses a name over its limit.
  EXPECT_EQ(std::string(resource), std::string(kTsaResourceNameChars, 'r'));
  // The terminator sits at index kTsaResourceNameChars, so this is the first byte outside the
  // field.
  EXPECT_EQ(resource[kTsaResourceNameChars + 1], 'x');
  // The rest of the 100 characters and the extra 0xABCD field are skipped too, so surplus
  // arguments do not disturb the next request.
  EXPECT_TRUE(responder.AllTaken());
}

TEST(TsaProcedureTest, SetArchiveStatus27) {
  CheckRequest(
      Fragment(27, 0, Builder().U32(1).U32(2).U32(0x2A210000)), 27,
      [](RpcMessage* m) { return SendSetArchiveStatusRequest(m, 1, 2, 0x2A210000); },
      [](RpcMessage* m) {
        // Three neighbouring fields of the same type get three different values, so any exchange
        // between them would be noticed.
        uint32_t h = 0;
        uint32_t f = 0;
        uint32_t t = 0;
        EXPECT_EQ(ReadSetArchiveStatusRequest(m, &h, &f, &t), 0u);
        EXPECT_EQ(h, 1u);
        EXPECT_EQ(f, 2u);
        EXPECT_EQ(t, 0x2A210000u);
      });
}

TEST(TsaProcedureTest, SetRestoreOptions28) {
  List selection("C:\\A", 0, 3);
  Builder b;
  // The two options come first, and the last U16(1) announces the selection list, as the flags in
  // procedures 13 and 20 do.
  b.U16(1).U16(2).U16(1);
  WireCA(b, 3);
  CheckRequest(
      Fragment(28, 0, b), 28,
      [&](RpcMessage* m) { return SendSetRestoreOptionsRequest(m, 1, 2, selection.list); },
      [](RpcMessage* m) {
        TsaSetRestoreOptionsRequest r;
        EXPECT_EQ(ReadSetRestoreOptionsRequest(m, &r), 0u);
        EXPECT_EQ(r.first_option, 1);
        EXPECT_EQ(r.second_option, 2);
        EXPECT_EQ(FirstName(r.selection), "C:\\A");
      });
}

TEST(TsaProcedureTest, GetTargetResourceInfo30) {
  CheckRequest(
      Fragment(30, 0, Builder().Str("C:")), 30,
      [](RpcMessage* m) { return SendGetTargetResourceInfoRequest(m, "C:"); },
      [](RpcMessage* m) {
        char resource[kTsaResourceNameChars + 1];
        EXPECT_EQ(ReadGetTargetResourceInfoRequest(m, resource), 0u);
        EXPECT_STREQ(resource, "C:");
      });
  TsaResourceInfo info;
  // The block size takes 16 bits on the wire, while both block counts take 32.
  info.block_size = 4096;
  info.total_blocks = 1000;
  info.free_blocks = 250;
  info.removable = 1;
  // Only the last of the five values is set, and the golden bytes have zeros for the other four.
  // The test thus relies on a new TsaResourceInfo starting out zeroed.
  info.values[4] = 9;
  CheckReply(
      Fragment(30, 0,
               Builder().U16(4096).U32(1000).U32(250).U16(1).U32(0).U32(0).U32(0).U32(0).U32(9)),
      [&](RpcMessage* m) { return SendGetTargetResourceInfoReply(m, 0, info); },
      [](RpcMessage* m) {
        TsaResourceInfo got;
        EXPECT_EQ(ReceiveGetTargetResourceInfoReply(m, &got), 0u);
        EXPECT_EQ(got.block_size, 4096);
        EXPECT_EQ(got.total_blocks, 1000u);
        EXPECT_EQ(got.free_blocks, 250u);
        EXPECT_EQ(got.removable, 1);
        EXPECT_EQ(got.values[4], 9u);
      });
}

TEST(TsaProcedureTest, GetTargetServiceType33) {
  CheckRequest(
      Fragment(33, 0, Builder().Str("HOST.NT")), 33,
      [](RpcMessage* m) { return SendGetTargetServiceTypeRequest(m, "HOST.NT"); },
      [](RpcMessage* m) {
        char name[kTsaServiceNameChars + 1];
        EXPECT_EQ(ReadGetTargetServiceTypeRequest(m, name), 0u);
        EXPECT_STREQ(name, "HOST.NT");
      });
  CheckReply(
      Fragment(33, 0, Builder().Str("Windows NT").Str("1.0a")),
      [](RpcMessage* m) { return SendGetTargetServiceTypeReply(m, 0, "Windows NT", "1.0a"); },
      [](RpcMessage* m) {
        char type[41];
        char version[11];
        EXPECT_EQ(ReceiveGetTargetServiceTypeReply(m, type, version), 0u);
        EXPECT_STREQ(type, "Windows NT");
        EXPECT_STREQ(version, "1.0a");
      });
}

TEST(TsaProcedureTest, GetUnsupportedOptions34) {
  CheckReply(
      Fragment(34, 0, Builder().U32(24).U32(0)),
      [](RpcMessage* m) { return SendGetUnsupportedOptionsReply(m, 0, 24, 0); },
      [](RpcMessage* m) {
        uint32_t backup = 0;
        // The expected restore value is 0, so it starts at 1 to prove that it is written.
        uint32_t restore = 1;
        EXPECT_EQ(ReceiveGetUnsupportedOptionsReply(m, &backup, &restore), 0u);
        EXPECT_EQ(backup, 24u);
        EXPECT_EQ(restore, 0u);
      });
}

TEST(TsaProcedureTest, ModuleVersion36) {
  // The block starts with six single bytes: major 3, minor 1, revision 0, then OS major 4 and two
  // more zeros. The OS name fills the remaining 64 bytes from offset 6. In the reply each revision
  // is widened to 16 bits.
  uint8_t block[70] = {3, 1, 0, 4, 0, 0};
  memcpy(block + 6, "Windows NT", 11);
  CheckReply(
      Fragment(36, 0, Builder().Str("").U8(3).U8(1).U16(0).Str("Windows NT").U8(4).U8(0).U16(0)),
      [&](RpcMessage* m) { return SendModuleVersionReply(m, block); },
      [](RpcMessage* m) {
        ModuleVersionInfo mvi;
        // Filling the struct with 'x' makes sure that the empty module name is really terminated
        // and that no field passes by having been zero already.
        memset(&mvi, 'x', sizeof(mvi));
        EXPECT_EQ(ReceiveModuleVersionReply(m, &mvi), 0u);
        EXPECT_STREQ(mvi.moduleName, "");
        EXPECT_EQ(mvi.majorVersion, 3);
        EXPECT_EQ(mvi.minorVersion, 1);
        EXPECT_STREQ(mvi.osName, "Windows NT");
        EXPECT_EQ(mvi.osMajorVersion, 4);
      });
  // Without a block everything is zero; an unterminated OS name is cut to 63 characters.
  memset(block, 'N', sizeof(block));
  ModuleVersionInfo mvi;
  // Offsets 6 to 69 now hold 64 letters without a terminator, so 63 are kept and the last place
  // ends the string. The revision must be a single 'N', which shows that it is taken from one byte
  // and not from two.
  ModuleVersionFromBlock(block, &mvi);
  EXPECT_EQ(std::string(mvi.osName), std::string(63, 'N'));
  EXPECT_EQ(mvi.revision, 'N');
  // The struct still holds the values from the call before, so the zeros below have to be written
  // by this call.
  ModuleVersionFromBlock(nullptr, &mvi);
  EXPECT_EQ(mvi.majorVersion, 0);
  EXPECT_STREQ(mvi.osName, "");
}

TEST(TsaProcedureTest, UnservedProcedures) {
  for (uint16_t p : {0, 2, 15, 26, 29, 37, 40, 0xFFFE}) EXPECT_FALSE(IsTsaServedProcedure(p)) << p;
  for (uint16_t p : {1, 3, 8, 9, 10, 14, 16, 25, 27, 28, 30, 35, 36}) {
    EXPECT_TRUE(IsTsaServedProcedure(p)) << p;
  }
  // Procedure 2 with arguments: they are skipped and the answer is 0xFFFF, empty.
  Side responder(wire::Concat(
      {Fragment(2, 0, Builder().U32(0).Str("parent").Str("child")), Fragment(1, 0, {})}));
  // ReceiveRequest reports the number even of a procedure that is not served; deciding that is
  // left to the caller, who asks IsTsaServedProcedure and answers with SendUnservedReply.
  EXPECT_EQ(responder.ReceiveRequest(), 2);
  EXPECT_EQ(SendUnservedReply(responder.message()), 0u);
  EXPECT_EQ(responder.sent(), Fragment(0xFFFF, 0, {}));
  // The next request is read from its start.
  EXPECT_EQ(responder.ReceiveRequest(), 1);
  // A requester that gets 0xFFFF for its request answers 0xFFFE0204.
  Side requester(Fragment(0xFFFF, 0, {}));
  // The reply names neither procedure 27 nor an exception, so the receiver has to recognise 0xFFFF
  // by itself and turn it into an error code of its own, since no code travels in the empty
  // payload.
  EXPECT_EQ(ReceiveEmptyReply(requester.message(), 27), 0xFFFE0204u);
  EXPECT_TRUE(requester.AllTaken());
}

}  // namespace
