/*
 * Tests the SAP service calls from end to end, and below them the table that keeps the
 * advertisements. The SapTest cases register, look up and withdraw services through SetServiceA
 * and GetAddressByNameA on a temporary machine. The SapTableTest cases use a SapTable in a bare
 * temporary directory and write or inspect its file directly, so they can set up damage that the
 * calls would not produce. Advertisement owns the memory that a registration points into, and
 * Lookup asks for the same object type, 0x0827, that it registers.
 */
#include "platform/ipx/sap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/ipx/sap_table.h"
#include "platform/win32/winsock/wsipx.h"
#include "testing/temp_machine.h"

namespace {

using kel::ipx::SapEntry;
using kel::ipx::SapTable;

constexpr int32_t kNsprotoIpx = kel::winsock::kNsprotoIpx;
constexpr int32_t kNsprotoSpx = kel::winsock::kNsprotoSpx;

// One advertisement: an SPX listener's IPX address.
struct Advertisement {
  // The service info points at this object's own guid, name, address list and address bytes. A
  // copied or moved Advertisement would still point into the old one, so each test builds it in
  // place and changes its members directly.
  explicit Advertisement(const char* name, uint8_t last_node_byte = 9, uint16_t socket = 0x4001) {
    std::memset(address, 0, sizeof address);
    address[0] = 6;  // family, host order
    address[5] = 1;  // network 00000001
    address[8] = 127;
    address[11] = last_node_byte;
    // The socket goes high byte first: 0x4001 becomes 0x40 at index 12 and 0x01 at index 13, the
    // last of the 14 address bytes.
    address[12] = static_cast<uint8_t>(socket >> 8);
    address[13] = static_cast<uint8_t>(socket);
    guid = kel::ipx::SapServiceGuid(0x0827);
    std::memset(&info, 0, sizeof info);
    std::memset(&addresses, 0, sizeof addresses);
    addresses.dwAddressCount = 1;
    addresses.Addresses[0].dwAddressType = 6;
    addresses.Addresses[0].dwAddressLength = 14;
    addresses.Addresses[0].lpAddress = address;
    service_name = name;
    info.lpServiceType = &guid;
    info.lpServiceName = service_name.data();
    info.dwVersion = 1;
    info.lpServiceAddress = &addresses;
  }
  // The status starts nonzero, so the check proves that the call wrote it. Tests also use this for
  // registrations that must be refused, so the status has to be 0 then too; the refusal shows in
  // the return value and GetLastError.
  INT Register() {
    DWORD status = 7;
    const INT rc = SetServiceA(NS_SAP, SERVICE_REGISTER, 0, &info, nullptr, &status);
    EXPECT_EQ(status, 0u);
    return rc;
  }
  // Withdraws with the type and name alone. The info carries no address, since a withdrawal is
  // matched by type, name and the machine that makes the call.
  INT Deregister() {
    SERVICE_INFOA bare;
    std::memset(&bare, 0, sizeof bare);
    bare.lpServiceType = &guid;
    bare.lpServiceName = service_name.data();
    bare.dwVersion = 1;
    return SetServiceA(NS_SAP, SERVICE_DEREGISTER, 0, &bare, nullptr, nullptr);
  }

  // Two bytes longer than the 14 that are registered; the constructor zeroes them all.
  uint8_t address[16];
  GUID guid;
  std::string service_name;
  SERVICE_ADDRESSES addresses;
  SERVICE_INFOA info;
};

// Returns the number of answers or SOCKET_ERROR. `length` goes in as the buffer's size and may be
// rewritten by the call, so callers set it again before each lookup. A null `protocols` asks for
// all the IPX protocols.
INT Lookup(const char* name, INT* protocols, uint8_t* buffer, DWORD* length) {
  GUID guid = kel::ipx::SapServiceGuid(0x0827);
  std::string text = name;
  return GetAddressByNameA(NS_SAP, &guid, text.data(), protocols, RES_FIND_MULTIPLE, nullptr,
                           buffer, length, nullptr, nullptr);
}

class SapTest : public ::testing::Test {
 protected:
  // Each test gets its own machine. Several of them register "ALPHA", which would be refused if an
  // earlier test's advertisement were still in the table.
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.spx = true;
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
  }
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

// The object type sits in the low 16 bits of Data1, below 0x000B, and the rest of the GUID is
// fixed. The way back must compare all of it: a last byte of 0x47 or an upper half of 0x000C makes
// it no SAP type.
TEST(SapGuidTest, ServiceTypeGuidOfObjectType0827) {
  const GUID guid = kel::ipx::SapServiceGuid(0x0827);
  EXPECT_EQ(guid.Data1, 0x000B0827u);
  EXPECT_EQ(guid.Data2, 0);
  EXPECT_EQ(guid.Data3, 0);
  const uint8_t tail[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(std::memcmp(guid.Data4, tail, 8), 0);
  uint16_t type = 0;
  ASSERT_TRUE(kel::ipx::SapTypeFromGuid(guid, &type));
  EXPECT_EQ(type, 0x0827);
  GUID other = guid;
  other.Data4[7] = 0x47;
  EXPECT_FALSE(kel::ipx::SapTypeFromGuid(other, &type));
  other = guid;
  other.Data1 = 0x000C0827u;
  EXPECT_FALSE(kel::ipx::SapTypeFromGuid(other, &type));
}

TEST_F(SapTest, LookupFindsTheAdvertisedAddressWithoutRegardToCase) {
  Advertisement ad("ALPHA");
  ASSERT_EQ(ad.Register(), 0);
  INT protocols[] = {kNsprotoIpx, 0};
  uint8_t buffer[96];
  DWORD length = sizeof buffer;
  ASSERT_EQ(Lookup("alpha", protocols, buffer, &length), 1);
  // The buffer is a plain byte array with no promise of alignment for CSADDR_INFO, so the
  // structure is copied out instead of being read in place.
  CSADDR_INFO info;
  std::memcpy(&info, buffer, sizeof info);
  EXPECT_EQ(info.iSocketType, kel::winsock::kSockDgram);
  EXPECT_EQ(info.iProtocol, kNsprotoIpx);
  EXPECT_EQ(info.RemoteAddr.iSockaddrLength, 14);
  // The remote address lies inside the caller's buffer, in a 16-byte area with a zero tail.
  const uint8_t* remote = reinterpret_cast<const uint8_t*>(info.RemoteAddr.lpSockaddr);
  ASSERT_GE(remote, buffer);
  ASSERT_LE(remote + 16, buffer + sizeof buffer);
  EXPECT_EQ(std::memcmp(remote, ad.address, 14), 0);
  EXPECT_EQ(remote[14], 0);
  EXPECT_EQ(remote[15], 0);

  // One advertisement answers for either protocol. The protocol asked for decides the socket type
  // in the answer: datagram for IPX, sequenced packets for SPX.
  INT spx[] = {kNsprotoSpx, 0};
  length = sizeof buffer;
  ASSERT_EQ(Lookup("Alpha", spx, buffer, &length), 1);
  std::memcpy(&info, buffer, sizeof info);
  EXPECT_EQ(info.iSocketType, kel::winsock::kSockSeqpacket);
  EXPECT_EQ(info.iProtocol, kNsprotoSpx);

  length = sizeof buffer;
  EXPECT_EQ(Lookup("BETA", protocols, buffer, &length), 0);
}

// Covers a service that restarts on a new socket while its old advertisement is still in the
// table.
TEST_F(SapTest, SecondRegistrationIsRefusedUntilTheFirstIsWithdrawn) {
  Advertisement stale("ALPHA", 9, 0x4001);
  ASSERT_EQ(stale.Register(), 0);
  Advertisement fresh("Alpha", 9, 0x4002);
  ASSERT_EQ(fresh.Register(), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_REGISTERED);
  // `fresh` withdraws what `stale` registered. Both act for the same machine and their names
  // differ only in case; the differing sockets, 0x4002 and 0x4001, play no part in the match.
  ASSERT_EQ(fresh.Deregister(), 0);
  ASSERT_EQ(fresh.Register(), 0);

  INT protocols[] = {kNsprotoIpx, 0};
  uint8_t buffer[96];
  DWORD length = sizeof buffer;
  ASSERT_EQ(Lookup("ALPHA", protocols, buffer, &length), 1);
  CSADDR_INFO info;
  std::memcpy(&info, buffer, sizeof info);
  const uint8_t* remote = reinterpret_cast<const uint8_t*>(info.RemoteAddr.lpSockaddr);
  // Socket 0x4002 shows that the answer is the second registration and not the withdrawn one.
  EXPECT_EQ(remote[12], 0x40);
  EXPECT_EQ(remote[13], 0x02);

  ASSERT_EQ(fresh.Deregister(), 0);
  EXPECT_EQ(fresh.Deregister(), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_FOUND);
}

TEST_F(SapTest, AMachineWithdrawsOnlyItsOwnAdvertisements) {
  Advertisement ad("SHARED");
  ASSERT_EQ(ad.Register(), 0);
  kel::testing::MachineOptions options;
  options.spx = true;
  // The second machine shares the first one's network directory, and so its table, and becomes the
  // current machine when it is built. The withdrawal below therefore carries another owner and
  // finds nothing of its own.
  kel::testing::TempMachine other(options, machine_->network_dir());
  EXPECT_EQ(ad.Deregister(), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_FOUND);
  // The other machine still finds it.
  INT protocols[] = {kNsprotoIpx, 0};
  uint8_t buffer[96];
  DWORD length = sizeof buffer;
  EXPECT_EQ(Lookup("SHARED", protocols, buffer, &length), 1);
  // Makes the first machine current again, so the same withdrawal now matches the owner.
  machine_->Activate();
  EXPECT_EQ(ad.Deregister(), 0);
}

TEST_F(SapTest, SmallBufferAnswersTheSizeNeeded) {
  Advertisement ad("ALPHA");
  ASSERT_EQ(ad.Register(), 0);
  uint8_t buffer[96];
  // Too small for one answer. The failed call replaces it with the size needed: one CSADDR_INFO
  // and 32 bytes for its addresses.
  DWORD length = 20;
  INT protocols[] = {kNsprotoIpx, 0};
  ASSERT_EQ(Lookup("ALPHA", protocols, buffer, &length), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(CSADDR_INFO) + 32);
  // All three IPX protocols need more than the 96 bytes that one answer takes.
  length = sizeof buffer;
  ASSERT_EQ(Lookup("ALPHA", nullptr, buffer, &length), SOCKET_ERROR);
  EXPECT_EQ(length, 3 * (sizeof(CSADDR_INFO) + 32));
  // The refused call left the size for three answers in `length`, so it serves both to allocate
  // the buffer and as the size passed to the retry.
  std::vector<uint8_t> big(length);
  EXPECT_EQ(Lookup("ALPHA", nullptr, big.data(), &length), 3);
}

TEST_F(SapTest, BadArgumentsAreRefused) {
  // One byte over the limit of 47. The name of exactly 47 bytes further down must pass, which pins
  // the limit from both sides.
  const std::string too_long(48, 'N');
  const char* names[] = {"", too_long.c_str(), "TAB\tNAME"};
  for (const char* name : names) {
    Advertisement ad(name);
    EXPECT_EQ(ad.Register(), SOCKET_ERROR) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  Advertisement longest(std::string(47, 'N').c_str());
  EXPECT_EQ(longest.Register(), 0);

  Advertisement no_address("NOADDRESS");
  // The list still has one entry, but its type is no longer 6, so the registration has no IPX
  // address to advertise.
  no_address.addresses.Addresses[0].dwAddressType = 2;
  EXPECT_EQ(no_address.Register(), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  Advertisement other_type("OTHER");
  // Clears the 0xC0 that a SAP service type must have there, so no object type can be taken from
  // the GUID.
  other_type.guid.Data4[0] = 0;
  EXPECT_EQ(other_type.Register(), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  Advertisement ad("FINE");
  // The info is one that would register, so the error can only come from the operation number.
  EXPECT_EQ(SetServiceA(NS_SAP, 3, 0, &ad.info, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(SapTableTest, LineFormat) {
  SapEntry e;
  e.type = 0x0827;
  e.name = "ALPHA 1";
  const uint8_t address[12] = {0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x40, 0x01};
  std::memcpy(e.address, address, 12);
  e.owner = "/m";
  // Type, then network 00000001, node 00007f000009 and socket 4001, then "/m" and "ALPHA 1".
  EXPECT_EQ(SapTable::FormatLine(e), "0827 0000000100007f0000094001 2f6d 414c5048412031");
  // Parsing what FormatLine wrote must give back every field, including the space in the name,
  // which the hexadecimal form keeps from splitting the line.
  SapEntry back;
  ASSERT_TRUE(SapTable::ParseLine(SapTable::FormatLine(e), &back));
  EXPECT_EQ(back.type, 0x0827);
  EXPECT_EQ(back.name, "ALPHA 1");
  EXPECT_EQ(back.owner, "/m");
  EXPECT_EQ(std::memcmp(back.address, address, 12), 0);

  const char* malformed[] = {
      "",
      "0827 0000000100007f0000094001 2f6d",                 // no name
      "827 0000000100007f0000094001 2f6d 41",               // short type
      "0827 0000000100007f000009400 2f6d 41",               // short address
      "0827 0000000100007f0000094001 2f6d 4",               // odd name digits
      "0827 0000000100007f0000094001 2f6d 4G",              // not hexadecimal
      "0827 0000000100007f0000094001 2f6d 41 42",           // extra field
      "0827 0000000100007f0000094001 2f6d 0a",              // a control character
  };
  // Apart from the empty line, each breaks just one rule, so a failure, printed with its line,
  // points at the check that let it through.
  for (const char* line : malformed) EXPECT_FALSE(SapTable::ParseLine(line, &back)) << line;
}

TEST(SapTableTest, DamagedLinesAreIgnoredAndDropped) {
  kel::testing::TempDir dir;
  {
    std::ofstream out(dir.path() + "/sap");
    // Only the middle line parses. Its name byte 41 is "A", which the search for "a" below must
    // find between the two damaged lines.
    out << "garbage\n0827 0000000100007f0000094001 2f6d 41\n\x01\x02\n";
  }
  SapTable table(dir.path());
  ASSERT_EQ(table.Find(0x0827, "a").size(), 1u);
  SapEntry e;
  e.type = 0x0827;
  e.name = "B";
  e.owner = "/m";
  ASSERT_EQ(table.Add(e), 0u);
  std::ifstream in(dir.path() + "/sap");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The change rewrote the whole file from the lines that parsed, in their old order, with the new
  // one last. Its address is 24 zeros because the entry's address was left at its default.
  EXPECT_EQ(text, "0827 0000000100007f0000094001 2f6d 41\n0827 000000000000000000000000 2f6d 42\n");
}

// Another machine of the network may leave anything at the table's path. Nothing there may
// block a lookup, exhaust memory, or make a change write over advertisements it did not read.
TEST(SapTableTest, TableThatIsNoPlainFileAnswersAtOnce) {
  kel::testing::TempDir dir;
  const std::string path = dir.path() + "/sap";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::promise<size_t> found;
  std::future<size_t> result = found.get_future();
  // Opening a FIFO for reading normally waits for a writer, and none ever comes. The read runs on
  // its own thread so that such a wait fails the test after ten seconds instead of hanging it.
  std::thread reader([&] { found.set_value(SapTable(dir.path()).List().size()); });
  const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // Frees the reader blocked in its open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Joined before the assertion, which may leave the function: destroying a thread that is still
  // joinable ends the whole process.
  reader.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(result.get(), 0u);
  SapEntry e;
  e.type = 0x0827;
  e.name = "B";
  e.owner = "/m";
  EXPECT_EQ(SapTable(dir.path()).Add(e), ERROR_INVALID_DATA);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The path still names the FIFO, so the refused Add did not rename a new table over it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(SapTableTest, OversizedTableIsNotReadAndNotReplaced) {
  kel::testing::TempDir dir;
  const std::string path = dir.path() + "/sap";
  const std::string line = "0827 0000000100007f0000094001 2f6d 41\n";
  {
    std::ofstream out(path);
    out << line;
  }
  // A sparse tail past the largest table read.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(SapTable::kMaxTableBytes) + 1), 0);
  SapTable table(dir.path());
  // The good first line is still in the file, so the empty answer comes from the size: 4194305
  // bytes, one more than the largest table read.
  EXPECT_TRUE(table.Find(0x0827, "A").empty());
  SapEntry e;
  e.type = 0x0827;
  e.name = "B";
  e.owner = "/m";
  EXPECT_EQ(table.Add(e), ERROR_INVALID_DATA);
  EXPECT_EQ(table.Remove(0x0827, "A", "/m"), ERROR_INVALID_DATA);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // An unchanged size shows that neither the Add nor the Remove replaced the file.
  EXPECT_EQ(st.st_size, static_cast<off_t>(SapTable::kMaxTableBytes) + 1);
  // The largest table that is read still is.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(line.size())), 0);
  // The same SapTable object finds the line once the file is short again, so it reads the file at
  // each call and keeps no earlier result.
  EXPECT_EQ(table.Find(0x0827, "A").size(), 1u);
}

TEST(SapTableTest, RepeatedLinesOfOneNameGiveOneAdvertisement) {
  kel::testing::TempDir dir;
  {
    std::ofstream out(dir.path() + "/sap");
    // Three lines for the name "A" that differ only in the socket: 4001, 4011 and 4021. Find must
    // stop at the first, whose last address byte is 01.
    for (int i = 0; i < 3; ++i) out << "0827 0000000100007f00000940" << i << "1 2f6d 41\n";
  }
  const std::vector<SapEntry> found = SapTable(dir.path()).Find(0x0827, "a");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address[11], 0x01);
}

// Each Add reads the table and replaces it whole, so two that overlapped without the lock would
// lose one of the lines. Separate processes are used because the lock has to hold between them.
TEST(SapTableTest, ConcurrentProcessesLoseNoAdvertisement) {
  kel::testing::TempDir dir;
  constexpr int kChildren = 6;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SapTable table(dir.path());
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        SapEntry e;
        e.type = 0x0827;
        // Names run from P0N0 to P5N14 and are all different, so no Add may be refused as a
        // duplicate.
        e.name = "P" + std::to_string(c) + "N" + std::to_string(i);
        e.owner = "/m" + std::to_string(c);
        if (table.Add(e) != 0) ++failures;
      }
      // Leaves without running destructors, so a child does not clean up the directory that the
      // others still use. The count of failures, at most 15, fits in an exit status.
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Six children with 15 names each must leave 90 advertisements.
  EXPECT_EQ(SapTable(dir.path()).List().size(), static_cast<size_t>(kChildren * kEach));
}

}  // namespace
