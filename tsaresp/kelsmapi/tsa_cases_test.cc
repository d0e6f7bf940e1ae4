// The table of cases over the local requester and over the remote requester talking through a
// socket pair to a responder that the service summary loaded by name, both over the fake agent:
// every result, code and agent call must be the same.
#include "tsaresp/kelsmapi/testdata/tsa_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "cmgr/rpc/socket_pair_transport.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "platform/core/clock.h"
#include "testing/temp_machine.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"

namespace {

// Runs the case table once through a local requester and once through a remote one, over the same
// loaded fake. Both runs go through a summary made from the same service record, so the way calls
// reach the agent is what differs.
class TsaCasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // Failed connects are slowed by the responder; the clock runs fast here.
    kel::SetTimeScale(100);
  }
  // Puts back the normal speed for tests that follow in the same process. GoogleTest calls this
  // even if the assertion in SetUp failed.
  void TearDown() override { kel::SetTimeScale(1); }

  // Makes a new summary for a run; the caller owns it.
  SMNtServiceSummary* NewSummary() {
    uint32_t code = 0;
    SMNtServiceSummary* summary =
        SMNtServiceSummary::New(new NtServiceRecord(MakeFakeTsaRecord()), &code);
    EXPECT_EQ(code, 0u);
    return summary;
  }

  std::vector<TsaCaseResult> RunLocal() {
    std::unique_ptr<SMNtServiceSummary> summary(NewSummary());
    SMTsaRequestorBase* requester = nullptr;
    EXPECT_EQ(summary->NewRequester(&SMNewTsaServiceRequestor, &requester), 0u);
    auto results = RunTsaCases(AsTsaServiceRequestor(requester), false,
                               [this] { return fake_.Log(); });
    // The requester came from the summary and goes back to it, before the summary itself is
    // destroyed at the end of the function.
    summary->ReleaseRequester(requester);
    return results;
  }

  // Plays both ends of a connection in one process: the responder serves on its own thread while
  // the table runs here. The steps at the end depend on their order: delete the requester while
  // the wire works, shut down the client, join the thread, then release the responder.
  std::vector<TsaCaseResult> RunRemote() {
    std::unique_ptr<SocketPairTransport> client, server;
    EXPECT_TRUE(SocketPairTransport::MakePair(&client, &server));
    std::unique_ptr<SMNtServiceSummary> summary(NewSummary());
    SMTsaResponderBase* responder = nullptr;
    EXPECT_EQ(summary->NewResponder(server.get(), &responder), 0u);
    // The empty result makes the size comparison in the test fail, so this can't pass for a good
    // run.
    if (responder == nullptr) return {};
    EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 1u);
    uint32_t run_code = 0;
    std::thread connection([&] { run_code = responder->Run(); });
    uint32_t error = 0;
    SMTsaRequestorBase* requester = SMNewTsaServiceRequestor(client.get(), nullptr, nullptr, 0,
                                                             &error);
    EXPECT_EQ(error, 0u);
    auto results = RunTsaCases(AsTsaServiceRequestor(requester), true,
                               [this] { return fake_.Log(); });
    delete requester;  // releases the agent connection over the wire
    // Ends the responder's Run, which is expected to return a non-zero code when its peer goes
    // away. Without it the join would wait for a thread still serving.
    client->Shutdown();
    // After the join run_code can be read without a race, and no thread is inside the responder
    // when it is released.
    connection.join();
    EXPECT_NE(run_code, 0u);
    summary->ReleaseResponder(responder);
    EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 0u);
    return results;
  }

  kel::testing::TempMachine machine_;
  FakeTsa fake_;
};

// Returns the first result with that name, or null. The pointer refers into the vector and is
// valid as long as the vector is. Names used in the test must match the table's exactly.
const TsaCaseResult* Find(const std::vector<TsaCaseResult>& results, const std::string& name) {
  for (const TsaCaseResult& r : results)
    if (r.name == name) return &r;
  return nullptr;
}

TEST_F(TsaCasesTest, LocalAndRemoteRequestersGiveTheSameResults) {
  const std::vector<TsaCaseResult> local = RunLocal();
  // The table ends with a connection open, so a count of 0 shows that ending the run released it.
  EXPECT_EQ(fake_.LiveConnections(), 0);
  const std::vector<TsaCaseResult> remote = RunRemote();
  EXPECT_EQ(fake_.LiveConnections(), 0);
  // Stops here on a mismatch, because the loop uses one index for both vectors.
  ASSERT_EQ(local.size(), remote.size());
  for (size_t i = 0; i < local.size(); ++i) {
    SCOPED_TRACE(local[i].name);
    EXPECT_EQ(local[i].code, local[i].expected_code) << std::hex << local[i].code;
    EXPECT_EQ(remote[i].code, remote[i].expected_code) << std::hex << remote[i].code;
    // For cases that differ by design the codes above are the whole check; outputs and agent calls
    // aren't comparable.
    if (local[i].differs) continue;
    EXPECT_EQ(local[i].output, remote[i].output);
    EXPECT_EQ(local[i].agent, remote[i].agent);
  }

  // What the results must be, whichever requester gave them.
  struct Expected {
    const char* name;
    const char* output;
  } expected[] = {
      {"module version", "\"\" 1.0.0 \"Windows NT\" 4.0.0"},
      {"convert error unconnected", "\"Fake text of 12345678\""},
      {"target services unconnected", "{\"FAKE\",\"FAKE.SECOND\",}"},
      {"list name spaces", "{00000000:\"DOS\",04000000:\"LONG NAMES\",}"},
      {"list no name spaces", "{}"},
      {"list a long name space", "{05000000:\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\",}"},
      {"list resources", "{\"C:\",\"D:\",\"Registry\",}"},
      {"name space info", "0104 \"\\\" \":\""},
      {"name space info with an overlong separator", "014D 255 \":\""},
      {"open for backup", "00000101"},
      {"read more than the data set holds", "read=100000 crc="},
      {"read at the end", "read=0 "},
      {"read until the data set fails", "read=65535 "},
      {"a long name space", "seq=1 type=5 63"},
      {"open mode option filling the buffer", "127"},
      {"return to parent", "00000012"},
      {"unsupported options", "00000012 00000340"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const TsaCaseResult* r = Find(remote, e.name);
    ASSERT_NE(r, nullptr);
    // Compares the beginning alone, so "read=100000 crc=" fixes the byte count and leaves the
    // checksum open. An output shorter than the expected text fails.
    EXPECT_EQ(r->output.compare(0, strlen(e.output), e.output), 0) << r->output;
  }
  // The agent saw raw data in the responder's pieces.
  EXPECT_EQ(Find(remote, "read more than the data set holds")->agent,
            "ReadDataSet c 00000101 65535 -> 65535 = 00000000\n"
            "ReadDataSet c 00000101 65535 -> 34465 = 00000000\n");
  // A read of 0 bytes must succeed without reaching the agent.
  EXPECT_EQ(Find(remote, "read nothing")->agent, "");
  const std::string& writes = Find(remote, "write two full pieces")->agent;
  // One log line for each piece of 65535 bytes.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), '\n'), 2);
  // Both requesters hand the agent the password with exactly one terminator.
  EXPECT_EQ(Find(local, "connect with a count that leaves out the terminator")->agent,
            "ConnectToTargetService \"FAKE\" \"backup\" n=7 = 00000000\n");
}

}  // namespace
