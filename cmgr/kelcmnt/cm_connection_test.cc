// The connection manager protocol's server side, on one end of a socket pair.
#include "cmgr/kelcmnt/cm_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/connect_manager.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "tools/cm_protocol_client.h"

namespace {

// Answers fewer than `n` bytes when the stream ends or fails, so callers compare the size or the
// content.
std::vector<uint8_t> ReadExactly(int fd, size_t n) {
  std::vector<uint8_t> bytes(n);
  size_t got = 0;
  while (got < n) {
    // A stream socket may deliver a reply in pieces, hence the loop.
    ssize_t r = read(fd, bytes.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

// Expects the kernel to take the bytes in one write, which holds for these few-byte requests. A
// failed ASSERT leaves only this helper, not the test that called it.
void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TestRecordSpec Spec(const char* name, const char* type = "SMA", const char* version = "1.0") {
  TestRecordSpec spec;
  spec.name = name;
  spec.type = type;
  spec.version = version;
  return spec;
}

// Puts the server on its own thread at one end of a socket pair while the test drives the other
// end, either with raw bytes or through the protocol client. Tests add their records before Serve
// unless they mean to change the registry under a running responder.
class CmConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t error = 0;
    manager_.reset(CreateConnectManager(&error));
    ASSERT_NE(manager_, nullptr) << std::hex << error;
    registry_ = manager_->GetServicesRegistry();
    ASSERT_TRUE(SocketPairTransport::MakePair(&client_end_, &server_end_));
    client_ = CmProtocolClient::New(client_end_.get(), &error);
  }
  void TearDown() override {
    client_end_.reset();  // the server sees the connection end
    // Some tests have already joined the thread, so it is joined here only if it still can be. The
    // server end is released after that, because the connection uses it until Serve returns.
    if (server_.joinable()) server_.join();
    server_end_.reset();
  }

  // Serves the server end on its own thread, as a connection thread does.
  void Serve() {
    server_ = std::thread([this] {
      uint32_t error = 0;
      std::unique_ptr<CmConnection> connection(
          CmConnection::New(server_end_.get(), manager_.get(), &error));
      // Inside the lambda a failed ASSERT ends only the thread's function and leaves serve_result_
      // at 0.
      ASSERT_NE(connection, nullptr);
      serve_result_ = connection->Serve();
    });
  }
  // Serves a connection to the echo service of a record whose version has 33 characters, one
  // more than a request or a key carries.
  void ConnectToLongVersion() {
    const std::string version(33, '7');
    TestRecordSpec spec = EchoServiceSpec();
    spec.version = version.c_str();
    ASSERT_EQ(AddServiceRecord(registry_, spec), 0u);
    Serve();
    // Type and version stay empty so that the record is found by name alone; the request could
    // carry only 32 of the 33 version characters.
    ASSERT_EQ(client_->ConnectService("Echo File System", "", ""), 0u);
  }
  // The join comes before the read, so serve_result_ is not read while the server thread may still
  // write it.
  uint32_t EndAndResult() {
    client_end_->Close();
    server_.join();
    return serve_result_;
  }

  // Declared first and so destroyed last, after the manager that was created on this machine.
  CmTestMachine machine_;
  std::unique_ptr<ConnectManager> manager_;
  ServicesRegistry* registry_ = nullptr;
  std::unique_ptr<SocketPairTransport> client_end_, server_end_;
  std::unique_ptr<CmProtocolClient> client_;
  std::thread server_;
  uint32_t serve_result_ = 0;
};

// Pins the wire format byte by byte, without the client class, so that an error shared by client
// and server cannot hide.
TEST_F(CmConnectionTest, VersionReplyBytes) {
  Serve();
  // Procedure 1, empty payload.
  WriteAll(client_end_->fd(), {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  // The 20 payload bytes are 6 for the version numbers, 4 for the string's length and 10 for
  // "Windows NT". Numbers are little-endian, so 20 is sent as 14 00 00 00.
  const std::vector<uint8_t> expected = {
      0x14, 0x00, 0x00, 0x00,  // 20 payload bytes
      0x01, 0x00,              // procedure 1
      0x00, 0x00,              // last fragment, no exception
      0x01, 0x00, 0x00,        // version 1.0, reserved
      0x04, 0x00, 0x00,        // NT 4.0, reserved
      0x0A, 0x00, 0x00, 0x00, 'W', 'i', 'n', 'd', 'o', 'w', 's', ' ', 'N', 'T',
  };
  EXPECT_EQ(ReadExactly(client_end_->fd(), expected.size()), expected);
}

// Shows that names match without regard to case ("*file system" finds "Test File System"), that an
// empty pattern matches everything, and that the names come back sorted, not in the order they
// were added.
TEST_F(CmConnectionTest, ListServicesByPatterns) {
  ASSERT_EQ(AddServiceRecord(registry_, Spec("Test File System")), 0u);
  ASSERT_EQ(AddServiceRecord(registry_, Spec("Windows NT Workstation File System")), 0u);
  ASSERT_EQ(AddServiceRecord(registry_, Spec("Other Thing", "XYZ", "2.5")),
            0u);
  Serve();
  struct Case {
    const char* name;
    const char* type;
    const char* version;
    std::vector<std::string> expected;
  } cases[] = {
      {"*", "*", "*", {"Other Thing", "Test File System", "Windows NT Workstation File System"}},
      {"*file system", "", "", {"Test File System", "Windows NT Workstation File System"}},
      {"", "SMA", "1.?", {"Test File System", "Windows NT Workstation File System"}},
      {"", "", "2.*", {"Other Thing"}},
      {"[ot]*", "", "", {"Other Thing", "Test File System"}},
      {"nothing like it", "*", "*", {}},
  };
  // All cases share one connection, so each also proves that the list before it was read to its
  // end.
  for (const Case& c : cases) {
    std::vector<std::string> names;
    ASSERT_EQ(client_->ListServices(c.name, c.type, c.version, &names), 0u) << c.name;
    EXPECT_EQ(names, c.expected) << c.name;
  }
  // An empty request is served with three empty patterns.
  WriteAll(client_end_->fd(), {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
  std::vector<uint8_t> header = ReadExactly(client_end_->fd(), 8);
  ASSERT_EQ(header.size(), 8u);
  EXPECT_EQ(header[4], 0x02);
  // Puts the length together from its low three bytes, lowest first: 77 arrives as 4D 00 00 00.
  const uint32_t length = header[0] | header[1] << 8 | header[2] << 16;
  // Three names (4 + 11, 4 + 16, 4 + 34 bytes) and the empty one.
  EXPECT_EQ(length, 15u + 20u + 38u + 4u);
  ReadExactly(client_end_->fd(), length);
}

// The registry's code reaches the client as the call's result; the version request after it proves
// that the server is still in its loop.
TEST_F(CmConnectionTest, UnknownServiceIsAnExceptionAndTheConnectionGoesOn) {
  Serve();
  EXPECT_EQ(client_->ConnectService("No Such Service", "SMA", "1.0"),
            kCmErrRegistryNoMoreRecords);
  _SMVersion version;
  ASSERT_EQ(client_->Version(&version), 0u);
  EXPECT_STREQ(version.osName, "Windows NT");
}

TEST_F(CmConnectionTest, UnknownProcedureGetsAnEmptyReplyAndTheConnectionGoesOn) {
  Serve();
  // Procedure 7 with four payload bytes.
  WriteAll(client_end_->fd(), {0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 1, 2, 3, 4});
  // Procedure 0xFFFF with no payload. The four bytes sent must be skipped, or the version request
  // below would be read from the wrong place.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  EXPECT_EQ(ReadExactly(client_end_->fd(), expected.size()), expected);
  _SMVersion version;
  EXPECT_EQ(client_->Version(&version), 0u);
}

TEST_F(CmConnectionTest, ExceptionFragmentAsRequestEndsTheConnection) {
  Serve();
  WriteAll(client_end_->fd(),
           {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0xFE, 0xFF});
  // The client end is still open here, so the join returns only because Serve gave up by itself.
  // The fragment's flag byte 0x02 marks an exception, which Receive reports as a failure.
  server_.join();
  EXPECT_EQ(serve_result_, kCmErrRpcException);
}

TEST_F(CmConnectionTest, PortmapLookup) {
  PortmapService* portmap = nullptr;
  ASSERT_EQ(manager_->GetPortmap(&portmap), 0u);
  portmap->Reset();
  // The reply has 16 bits for the port: 65536 + 80 is 65616, whose low 16 bits are 80.
  ASSERT_EQ(portmap->Set("Message Channel", 65536 + 80), 0u);
  Serve();
  uint16_t port = 0;
  ASSERT_EQ(client_->PortmapLookup("Message Channel", &port), 0u);
  EXPECT_EQ(port, 80);
  EXPECT_EQ(client_->PortmapLookup("Nobody", &port), kCmErrPortmapNoEntry);
}

// No IPX protocol was found on this machine, so the manager holds no proxy. Both procedures answer
// its code as an exception and leave the connection usable.
TEST_F(CmConnectionTest, IpxProceduresWithoutIpx) {
  Serve();
  uint8_t address[12];
  EXPECT_EQ(client_->IpxProxyLookup("HOST", address), kCmErrNoIpxProxy);
  std::vector<std::string> hosts;
  EXPECT_EQ(client_->HostList("*", &hosts), kCmErrNoIpxProxy);
  _SMVersion version;
  EXPECT_EQ(client_->Version(&version), 0u);
}

TEST_F(CmConnectionTest, ConnectHandsTheConnectionToTheResponder) {
  ASSERT_EQ(AddServiceRecord(registry_, EchoServiceSpec()), 0u);
  Serve();
  // The lower-case name finds "Echo File System", so the lookup ignores case.
  ASSERT_EQ(client_->ConnectService("echo file system", "", ""), 0u);
  // The server stores the raised count before it sends the reply, so it can be checked here
  // without waiting.
  EXPECT_EQ(StoredUseCount(registry_, "Echo File System"), 1);

  // Procedure 1 is now the responder's: it echoes instead of answering a version.
  RpcMessage* message = client_->message();
  message->BeginMessage(1);
  message->WriteString("ping");
  ASSERT_EQ(message->EndMessage(), 0u);
  // Going in, the variable names the procedure the reply must have.
  uint16_t procedure = 1;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  char text[16];
  // The limit is one less than the buffer, which leaves room for the terminator.
  uint32_t length = 15;
  ASSERT_EQ(message->ReadString(text, &length), 0u);
  EXPECT_STREQ(text, "ping");
  message->FinishRead();

  // The responder got the record's version and the operating system's.
  message->BeginMessage(99);
  ASSERT_EQ(message->EndMessage(), 0u);
  procedure = 99;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  // Bytes 0 and 1 are the service's version, byte 3 the system's major version, and the system's
  // name begins at byte 6.
  uint8_t block[70];
  ASSERT_EQ(message->ReadBytes(block, sizeof block), 0u);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(block[3], 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(block + 6), "Windows NT");
  message->FinishRead();

  // Even a responder that ends with 0 gives a non-zero result. The count is lowered before Serve
  // returns, so after the join it must be back at 0.
  EXPECT_NE(EndAndResult(), 0u);
  EXPECT_EQ(StoredUseCount(registry_, "Echo File System"), 0);
}

TEST_F(CmConnectionTest, UseCountNeverGoesBelowZero) {
  ASSERT_EQ(AddServiceRecord(registry_, EchoServiceSpec()), 0u);
  Serve();
  ASSERT_EQ(client_->ConnectService("Echo File System", "SMA", "1.0"), 0u);
  // The record is prepared again while the responder runs: its count starts over at 0.
  EXPECT_EQ(AddServiceRecord(registry_, EchoServiceSpec()), kCmErrRegistryEntryExists);
  EndAndResult();
  // The count was set back to 0 while one responder was alive, so releasing that responder has
  // nothing left to take away and must not wrap around.
  EXPECT_EQ(StoredUseCount(registry_, "Echo File System"), 0);
}

// Guards the second lookup of a connect. Searching again with the request's empty key would find
// "Echo A" and leave it at 4 and "Echo B" at 1.
TEST_F(CmConnectionTest, CountGoesBackToTheRecordTheResponderWasMadeFrom) {
  ASSERT_EQ(AddServiceRecord(registry_, EchoServiceSpec("Echo B")), 0u);
  Serve();
  // An empty key finds the first record there is: "Echo B".
  ASSERT_EQ(client_->ConnectService("", "", ""), 0u);
  EXPECT_EQ(StoredUseCount(registry_, "Echo B"), 1);
  // A record that now comes first must not be the one whose count goes down.
  TestRecordSpec first = EchoServiceSpec("Echo A");
  first.use_count = 5;
  ASSERT_EQ(AddServiceRecord(registry_, first), 0u);
  EndAndResult();
  EXPECT_EQ(StoredUseCount(registry_, "Echo B"), 0);
  EXPECT_EQ(StoredUseCount(registry_, "Echo A"), 5);
}

// A key built from this record holds only 32 of its 33 version characters, so the way back to the
// record cannot rest on such a key alone.
TEST_F(CmConnectionTest, CountGoesBackForAVersionLongerThanAKeyHolds) {
  ConnectToLongVersion();
  EXPECT_EQ(StoredUseCount(registry_, "Echo File System"), 1);
  EndAndResult();
  EXPECT_EQ(StoredUseCount(registry_, "Echo File System"), 0);
}

// The harder form of the case above: the cut version now belongs to a real record. Taking that one
// for the responder's own would lower its count from 4 to 3.
TEST_F(CmConnectionTest, LongVersionNeverCountsDownAnotherRecord) {
  ConnectToLongVersion();
  // Meanwhile a record of the same name and type whose version is the first 32 characters of
  // that one is added.
  const std::string prefix(32, '7');
  TestRecordSpec other = EchoServiceSpec();
  other.version = prefix.c_str();
  other.use_count = 4;
  ASSERT_EQ(AddServiceRecord(registry_, other), 0u);
  EndAndResult();
  ServiceKey key;
  // The 32-character version fits a key whole, so this finds the second record and not the one
  // with 33.
  key.Assign("Echo File System", "", prefix.c_str());
  SMNtServiceSummary* found = nullptr;
  ASSERT_EQ(registry_->Find(&key, &found), 0u);
  EXPECT_EQ(found->GetRecord(nullptr)->useCount, 4u);
  // Find hands the summary to the caller, who frees it.
  delete found;
}

TEST_F(CmConnectionTest, RecordDeletedWhileTheResponderRuns) {
  ASSERT_EQ(AddServiceRecord(registry_, EchoServiceSpec()), 0u);
  Serve();
  ASSERT_EQ(client_->ConnectService("Echo File System", "SMA", "1.0"), 0u);
  ServiceKey key;
  key.Assign("Echo File System", "", "");
  ASSERT_EQ(registry_->Delete(&key, nullptr), 0u);
  EXPECT_NE(EndAndResult(), 0u);
  // Here -1 means that there is no such record: lowering the count must not bring a deleted one
  // back.
  EXPECT_EQ(StoredUseCount(registry_, "Echo File System"), -1);
}

// Covers two ways in which making a responder fails, a library that cannot be loaded and a record
// that names no API table. In both the count must end at 0 and the connection must still answer.
TEST_F(CmConnectionTest, RefusedServicesLeaveTheCountAndTheConnection) {
  TestRecordSpec missing_library = EchoServiceSpec("Missing Library");
  missing_library.service_library = "NO-SUCH-LIBRARY.DLL";
  ASSERT_EQ(AddServiceRecord(registry_, missing_library), 0u);
  TestRecordSpec no_table = EchoServiceSpec("No Table");
  no_table.api_table_entry = "";
  ASSERT_EQ(AddServiceRecord(registry_, no_table), 0u);
  Serve();
  EXPECT_EQ(client_->ConnectService("Missing Library", "", ""), kCmErrLibraryLoad);
  EXPECT_EQ(client_->ConnectService("No Table", "", ""), kCmErrNoConnectApi);
  EXPECT_EQ(StoredUseCount(registry_, "Missing Library"), 0);
  EXPECT_EQ(StoredUseCount(registry_, "No Table"), 0);
  _SMVersion version;
  EXPECT_EQ(client_->Version(&version), 0u);
}

TEST_F(CmConnectionTest, LongStringsAreCutToTheirLimits) {
  const std::string long_name(64, 'N');
  ASSERT_EQ(AddServiceRecord(registry_, Spec(long_name.c_str())), 0u);
  Serve();
  std::vector<std::string> names;
  // The pattern is 64 + 20 characters long. Cut to 64 it equals the record's name; uncut it would
  // match nothing.
  const std::string pattern = long_name + "this part is cut off";
  ASSERT_EQ(client_->ListServices(pattern.c_str(), "", "", &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{long_name});
}

}  // namespace
