/*
 * Runs the table-driven requester against a fake agent and judges it by returned codes, by the
 * fake's call log and by its count of live connections. The fixture gives each test a new fake and
 * a new requester, made by SMNewTsaServiceRequestor with a null transport, which selects the local
 * kind. The last test needs neither: it compares virtual slot numbers of SMTsaServiceRequestor
 * with procedure numbers.
 */
#include "tsaresp/kelsmapi/sm_local_tsa_service_requestor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/util/string_list.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"
#include "tsaresp/protocol/string_buffer.h"
#include "tsaresp/protocol/tsa_exchange.h"
#include "testing/vtable_slot.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

namespace {

class LocalRequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    uint32_t error = 0;
    requester_.reset(AsTsaServiceRequestor(
        SMNewTsaServiceRequestor(nullptr, fake_.table(), nullptr, 0, &error)));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // requester_.
    ASSERT_EQ(error, 0u);
  }
  uint32_t Connect(const char* password = kFakeTsaPassword, bool with_terminator = true) {
    // The record is a local that dies on return, so the requester must be done with the pointer by
    // the end of the call.
    const auto auth = FakeTsaAuthentication(password, with_terminator);
    return requester_->ConnectToTargetService("FAKE", kFakeTsaUser, auth.data());
  }

  // Declared ahead of requester_ so that it is destroyed after it: a requester still connected
  // calls the fake's release entry from its destructor.
  FakeTsa fake_;
  std::unique_ptr<SMTsaServiceRequestor> requester_;
};

TEST_F(LocalRequesterTest, ATableWithoutReleaseIsRefused) {
  // The second element stays zero; its null entry ends the table, the same end mark the loop below
  // looks for.
  _SMServiceApi connect_only[2] = {};
  for (const _SMServiceApi* p = fake_.table(); p->entry != nullptr; ++p) {
    // Id 4 is the procedure number of ConnectToTargetService, so the table offers connect and
    // nothing else.
    if (p->id == 4) connect_only[0] = *p;
  }
  uint32_t error = 0;
  EXPECT_EQ(SMNewTsaServiceRequestor(nullptr, connect_only, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, kCmErrNoReleaseApi);
}

TEST_F(LocalRequesterTest, NameOperationsAnswer888WithoutAConnection) {
  StringBuffer* result = nullptr;
  EXPECT_EQ(requester_->CatDataSetName(0, "C:", "X", 1, &result),
            kTsaLocalNameOperationUnconnected);
  ASSERT_EQ(Connect(), 0u);
  // The same arguments succeed once connected, and the buffer handed out is the caller's to free.
  ASSERT_EQ(requester_->CatDataSetName(0, "C:", "X", 1, &result), 0u);
  EXPECT_STREQ(StringBufferText(result), "C:\\X");
  FreeStringBuffer(&result);
}

TEST_F(LocalRequesterTest, UnconnectedOperationsNeverReachTheAgent) {
  uint32_t value = 0;
  char name[64];
  int32_t type = 0;
  EXPECT_EQ(requester_->BuildResourceList(), kCmErrNotConnected);
  EXPECT_EQ(requester_->ScanSupportedNameSpaces(&value, "C:", &type, name), kCmErrNotConnected);
  EXPECT_EQ(requester_->ReleaseTargetService(), kCmErrNotConnected);
  // An empty log shows that the three refusals came from the requester itself and not from an
  // answer of the agent.
  EXPECT_EQ(fake_.Log(), "");
  // The unbound ones run with connection 0.
  EXPECT_EQ(requester_->ScanTargetServiceName(&value, "*", name), 0u);
  EXPECT_STREQ(name, "FAKE");
  EXPECT_EQ(fake_.Log(), "ScanTargetServiceName 0 0 \"*\" = 00000000\n");
}

TEST_F(LocalRequesterTest, TheAgentGetsTheSamePasswordRecordWhateverTheCountConvention) {
  EXPECT_EQ(Connect(kFakeTsaPassword, false), 0u);
  // Refused before the agent is called, which is why the expected log has no line between the
  // first connect and the release.
  EXPECT_EQ(Connect(), kCmErrAlreadyConnected);
  EXPECT_EQ(requester_->ReleaseTargetService(), 0u);
  EXPECT_EQ(Connect(kFakeTsaPassword, true), 0u);
  EXPECT_EQ(fake_.Log(),
            "ConnectToTargetService \"FAKE\" \"backup\" n=7 = 00000000\n"
            "ReleaseTargetService c = 00000000\n"
            "ConnectToTargetService \"FAKE\" \"backup\" n=7 = 00000000\n");
  // Two connects and one release leave one connection for the destructor to close.
  EXPECT_EQ(fake_.LiveConnections(), 1);
  requester_.reset();  // the destructor releases
  EXPECT_EQ(fake_.LiveConnections(), 0);
}

TEST_F(LocalRequesterTest, AnAgentWithoutNameSpacesGivesAnEmptyList) {
  ASSERT_EQ(Connect(), 0u);
  StringList* list = nullptr;
  EXPECT_EQ(requester_->ListNameSpaces("EMPTY", &list), 0u);
  // Code 0 with a null list is a valid answer, so callers must check the pointer before they walk
  // it.
  EXPECT_EQ(list, nullptr);
}

// Callers built against the interface reach a method by its slot, so reordering the declarations
// would break them without a compile error.
TEST(TsaServiceRequestorSlotsTest, VirtualOrderIsTheContract) {
  using R = SMTsaServiceRequestor;
  using kel::testing::DocumentedSlot;
  EXPECT_EQ(DocumentedSlot(&R::Close), 1u);
  // Slot = procedure + 1 for procedures 1 to 34.
  struct {
    size_t slot;
    size_t procedure;
  } operations[] = {
      {DocumentedSlot(&R::BuildResourceList), 1},
      {DocumentedSlot(&R::CatDataSetName), 2},
      {DocumentedSlot(&R::CloseDataSet), 3},
      {DocumentedSlot(&R::ConnectToTargetService), 4},
      {DocumentedSlot(&R::ConvertTSAError), 5},
      {DocumentedSlot(&R::DeleteDataSet), 6},
      {DocumentedSlot(&R::IsDataSetExcluded), 7},
      {DocumentedSlot(&R::ListNameSpaces), 8},
      {DocumentedSlot(&R::ListResources), 9},
      {DocumentedSlot(&R::ListTargetServiceNames), 10},
      {DocumentedSlot(&R::GetNameSpaceTypeInfo), 11},
      {DocumentedSlot(&R::OpenDataSetForBackup), 12},
      {DocumentedSlot(&R::OpenDataSetForRestore), 13},
      {DocumentedSlot(&R::GetOpenModeOptionString), 14},
      {DocumentedSlot(&R::ParseDataSetName), 15},
      {DocumentedSlot(&R::ReadDataSet), 16},
      {DocumentedSlot(&R::ReleaseTargetService), 17},
      {DocumentedSlot(&R::RenameDataSet), 18},
      {DocumentedSlot(&R::ReturnToParent), 19},
      {DocumentedSlot(&R::ScanDataSetBegin), 20},
      {DocumentedSlot(&R::ScanDataSetEnd), 21},
      {DocumentedSlot(&R::ScanSupportedNameSpaces), 22},
      {DocumentedSlot(&R::ScanNextDataSet), 23},
      {DocumentedSlot(&R::ScanTargetServiceName), 24},
      {DocumentedSlot(&R::ScanTargetServiceResource), 25},
      {DocumentedSlot(&R::SeparateDataSetName), 26},
      {DocumentedSlot(&R::SetArchiveStatus), 27},
      {DocumentedSlot(&R::SetRestoreOptions), 28},
      {DocumentedSlot(&R::GetTargetServiceAddress), 29},
      {DocumentedSlot(&R::GetTargetResourceInfo), 30},
      {DocumentedSlot(&R::GetTargetTypeString), 31},
      {DocumentedSlot(&R::GetTargetSelectionTypeStr), 32},
      {DocumentedSlot(&R::GetTargetServiceType), 33},
      {DocumentedSlot(&R::GetUnsupportedOptions), 34},
  };
  // ConnectToTargetService, procedure 4, must sit in slot 5. The streamed number names the failing
  // row.
  for (const auto& o : operations) EXPECT_EQ(o.slot, o.procedure + 1) << o.procedure;
  // The last two break the rule because they are declared in swapped order: procedure 36 comes
  // before 35.
  EXPECT_EQ(DocumentedSlot(&R::GetModuleVersion), 36u);  // procedure 36
  EXPECT_EQ(DocumentedSlot(&R::WriteDataSet), 37u);      // procedure 35
}

}  // namespace
