/*
 * Checks how list, scan and version records pass between their in-memory structures and their wire
 * bytes, in both directions. Golden byte strings give the wire side: a Reading feeds one to a
 * reader through a message, and a Writing collects what a writer sent for comparison. Memory
 * carries buffer sizes and text terminators that the wire leaves out, so expected sizes are
 * spelled out as sums. Readers take the address of the caller's pointer and may allocate or
 * replace the record, which the test then frees; refused input must leave that pointer null.
 */
#include "tsaresp/protocol/sms_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/rpc_message.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/wire_bytes_for_test.h"

namespace {

using wire::Builder;
using wire::Bytes;

constexpr uint16_t kProc = 20;

// A message over a memory transport that holds one fragment with `payload`.
class Reading {
 public:
  explicit Reading(const Bytes& payload, uint32_t buffer_size = 4096)
      : transport_(wire::Fragment(kProc, 0, payload)) {
    uint32_t error = 0;
    message_ = RpcMessage::New(&transport_, buffer_size, &error);
    uint16_t proc = RpcMessage::kAnyProcedure;
    EXPECT_EQ(message_->Receive(&proc, true), 0u);
  }
  RpcMessage* message() { return message_.get(); }
  // Whether the message was read to its end (nothing left unread).
  bool AtEnd() {
    // Reading past the end answers 0xFFFE0202. A byte that is still there gets consumed, so this
    // check belongs after the last field has been read.
    uint8_t byte;
    return message_->ReadUInt8(&byte) == 0xFFFE0202;
  }

 private:
  // The message holds a pointer to transport_, so transport_ is declared first: members are
  // destroyed in reverse order and it outlives the message.
  MemoryTransport transport_;
  std::unique_ptr<RpcMessage> message_;
};

// A message being written; payload() is what one EndMessage sent, after its header.
class Writing {
 public:
  explicit Writing(uint32_t buffer_size = 4096) {
    uint32_t error = 0;
    message_ = RpcMessage::New(&transport_, buffer_size, &error);
    message_->BeginMessage(kProc);
  }
  RpcMessage* message() { return message_.get(); }
  Bytes Payload() {
    EXPECT_EQ(message_->EndMessage(), 0u);
    const Bytes& sent = transport_.sent();
    return Bytes(sent.begin() + 8, sent.end());
  }

 private:
  MemoryTransport transport_;
  std::unique_ptr<RpcMessage> message_;
};

// The list of the wire golden below, in memory: two entries and two bytes of extra data.
Bytes TwoNameListInMemory(uint16_t buffer_size) {
  // dataSize leaves out the two bytes of bufferSize but counts its own two. An entry's fixed 12
  // bytes are two 32-bit types, the 8-bit position count, the 16-bit name length and the name's
  // terminator; four positions add 16. The sum is 6 + 39 + 15 = 60, so the list is 62 bytes long.
  return Builder()
      .U16(buffer_size)
      .U16(2 + 2 + 2 + (12 + 16 + 11) + (12 + 0 + 3))  // dataSize
      .U8(2)                                           // nameCount
      .U8(2)                                           // extraDataSize
      .Raw({0xAB, 0xCD})
      .U32(0)  // nameSpaceType DOS
      .U32(0)  // selectionType
      .U8(4)   // positionCount
      .U16(0)
      .U16(2)
      .U16(3)
      .U16(7)
      .U16(1)
      .U16(2)
      .U16(6)
      .U16(0)
      .U16(11)
      .Raw("C:\\DIR\\FILE")
      .U8(0)
      .U32(0xFFFFFFFE)  // TSA defined
      .U32(9)
      .U8(0)
      .U16(3)
      .Raw("REG")
      .U8(0);
}

Bytes TwoNameListOnWire() {
  // On the wire the counts widen to 16 bits, and bufferSize, dataSize and the terminators are
  // gone, so a name is bounded by its length alone.
  return Builder()
      .U16(2)  // nameCount
      .U16(2)  // extraDataSize
      .Raw({0xAB, 0xCD})
      .U32(0)
      .U32(0)
      .U16(4)
      .U16(0)
      .U16(2)
      .U16(3)
      .U16(7)
      .U16(1)
      .U16(2)
      .U16(6)
      .U16(0)
      .U16(11)
      .Raw("C:\\DIR\\FILE")
      .U32(0xFFFFFFFE)
      .U32(9)
      .U16(0)
      .U16(3)
      .Raw("REG");
}

TEST(TsaNameListWireTest, WritesTheWireForm) {
  Bytes memory = TwoNameListInMemory(128);
  // The builder gives 62 bytes; padding to 128 makes the block as large as its bufferSize says.
  memory.resize(128);
  Writing w;
  EXPECT_EQ(WriteDataSetNameList(w.message(), reinterpret_cast<DataSetNameList*>(memory.data())),
            0u);
  EXPECT_EQ(w.Payload(), TwoNameListOnWire());
}

// A null list still takes four bytes, a zero name count and a zero extra data size, so a reader
// finds a complete empty list.
TEST(TsaNameListWireTest, NullListIsWrittenEmpty) {
  Writing w;
  EXPECT_EQ(WriteDataSetNameList(w.message(), nullptr), 0u);
  EXPECT_EQ(w.Payload(), Builder().U16(0).U16(0).bytes());
}

TEST(TsaNameListWireTest, ReadsIntoANewList) {
  Reading r(TwoNameListOnWire());
  DataSetNameList* list = nullptr;
  ASSERT_EQ(ReadDataSetNameList(r.message(), &list), 0u);
  // A list the reader makes itself starts at 2,048 bytes. That is ample for 62, so bufferSize
  // stays there and the image can be compared byte for byte, terminators included.
  const Bytes expected = TwoNameListInMemory(2048);
  ASSERT_EQ(list->bufferSize, 2048);
  EXPECT_EQ(
      Bytes(reinterpret_cast<uint8_t*>(list), reinterpret_cast<uint8_t*>(list) + expected.size()),
      expected);
  EXPECT_TRUE(r.AtEnd());
  DataSetNameEntry e;
  ASSERT_EQ(NameListFind(list, -2, &e), 0u);
  EXPECT_STREQ(e.name, "REG");
  free(list);
}

TEST(TsaNameListWireTest, EmptyListIsItsHeaderOnly) {
  Reading r(Builder().U16(0).U16(3).Raw("xyz"));
  DataSetNameList* list = nullptr;
  ASSERT_EQ(ReadDataSetNameList(r.message(), &list), 0u);
  EXPECT_EQ(list->nameCount, 0);
  EXPECT_EQ(list->dataSize, 4 + 3);
  EXPECT_EQ(memcmp(NameListExtraData(list), "xyz", 3), 0);
  free(list);
}

TEST(TsaNameListWireTest, LargeListGrowsAndTheCallerGetsTheGrownBuffer) {
  Builder b;
  b.U16(3).U16(0);
  const std::string name(1000, 'n');
  for (int i = 0; i < 3; ++i) b.U32(4).U32(0).U16(0).U16(1000).Raw(name);
  Reading r(b);
  // A caller's small list is reused and replaced.
  DataSetNameList* list = static_cast<DataSetNameList*>(calloc(1, 16));
  list->bufferSize = 16;
  ASSERT_EQ(ReadDataSetNameList(r.message(), &list), 0u);
  // 6 + 3 x (9 + 2 + 1001) = 3042 bytes. Each growth adds the piece and (piece + 2,047) modulo
  // 2,048: 16 -> 19 (positions, 2) -> 2020 (name, 1001) -> 4021 (second name).
  EXPECT_EQ(list->bufferSize, 4021);
  EXPECT_EQ(list->dataSize, 3042 - 2);
  EXPECT_TRUE(r.AtEnd());
  DataSetNameEntry e;
  NameListIterator* it = nullptr;
  int n = 0;
  for (uint32_t rc = NameListFirst(list, &e, &it); rc == 0; rc = NameListNext(&it, &e)) {
    EXPECT_EQ(std::string(e.name), name);
    ++n;
  }
  EXPECT_EQ(n, 3);
  free(list);
}

struct HostileList {
  const char* what;
  Bytes wire;
  uint32_t code;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the type's namespace.
// It labels a failing case by name instead of raw bytes.
void PrintTo(const HostileList& c, std::ostream* os) { *os << c.what; }

class TsaHostileNameListTest : public testing::TestWithParam<HostileList> {};

TEST_P(TsaHostileNameListTest, IsRefusedAndNothingIsKept) {
  Reading r(GetParam().wire);
  // Starting from a list of the caller's shows that a refusal nulls a given pointer too. The test
  // then has nothing left to free.
  DataSetNameList* list = static_cast<DataSetNameList*>(calloc(1, 2048));
  list->bufferSize = 2048;
  EXPECT_EQ(ReadDataSetNameList(r.message(), &list), GetParam().code);
  EXPECT_EQ(list, nullptr);
}

Bytes ManyLongNames() {
  // 255 names of 300 bytes need about 80,000 bytes in memory.
  Builder b;
  // The name count passes its own limit; the total size does not. An entry takes 9 + 2 + 301 = 312
  // bytes in memory, so 210 entries and the header reach 65,526 and the next one passes the 65,535
  // that a 16-bit size can state.
  b.U16(255).U16(0);
  for (int i = 0; i < 255; ++i) b.U32(0).U32(0).U16(0).U16(300).Fill(300, 'm');
  return b;
}

// Counts are 16 bits on the wire but 8 in memory, so 256 must be refused rather than stored as 0.
// The limit comes before the data: nameCount_256 and extraDataSize_65535 lack the bytes they
// announce, yet expect the invalid name code and not 0xFFFE0202. positionCount_256 brings its full
// 256 x 4 position bytes and a 2-byte name length, so only the count can be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsaHostileNameListTest,
    testing::Values(
        HostileList{"nameCount_256", Builder().U16(256).U16(0), kSmsErrInvalidName},
        HostileList{"extraDataSize_256", Builder().U16(0).U16(256).Fill(256, 1),
                    kSmsErrInvalidName},
        HostileList{"extraDataSize_65535", Builder().U16(0).U16(0xFFFF).Fill(3000, 1),
                    kSmsErrInvalidName},
        HostileList{"positionCount_256",
                    Builder().U16(1).U16(0).U32(0).U32(0).U16(256).Fill(1026, 0),
                    kSmsErrInvalidName},
        HostileList{"position_past_name",
                    Builder().U16(1).U16(0).U32(0).U32(0).U16(1).U16(4).U16(0).U16(3).Raw("C:X"),
                    kSmsErrInvalidName},
        HostileList{"list_past_65535", ManyLongNames(), kSmsErrInvalidName},
        HostileList{"cut_in_header", Builder().U16(1), 0xFFFE0202},
        HostileList{"cut_in_extra_data", Builder().U16(0).U16(10).Raw("abc"), 0xFFFE0202},
        HostileList{"cut_in_types", Builder().U16(1).U16(0).U32(0), 0xFFFE0202},
        HostileList{"cut_in_positions", Builder().U16(1).U16(0).U32(0).U32(0).U16(2).U16(0),
                    0xFFFE0202},
        HostileList{"cut_in_name",
                    Builder().U16(1).U16(0).U32(0).U32(0).U16(0).U16(50).Raw("short"), 0xFFFE0202},
        HostileList{"second_entry_missing",
                    Builder().U16(2).U16(0).U32(0).U32(0).U16(0).U16(1).Raw("a"), 0xFFFE0202}));

// A scan control with three bytes of otherInfo and every field distinct.
Bytes ScanControlOnWire() {
  // The variable part comes first, behind its 16-bit size; 57 fixed bytes follow: 4 + 8 x 4 + 6 +
  // 6 + 2 x 4 + 1. Distinct values make a swapped or shifted field show up.
  return Builder()
      .U16(3)
      .Raw("abc")
      .U32(0x00000011)  // scanType
      .U32(0x21000001)
      .U32(0x21000002)  // access bounds
      .U32(0x21000003)
      .U32(0x21000004)  // create bounds
      .U32(0x21000005)
      .U32(0x21000006)  // modify bounds
      .U32(0x21000007)
      .U32(0x21000008)                            // spare bounds
      .Raw({0xF1, 0x01, 0x00, 0xF4, 0xF5, 0xF6})  // flag1, parentsOnly, childrenOnly, 4-6
      .Raw({1, 2, 3, 4, 5, 6})                    // reserved
      .U32(0xCAFE0001)
      .U32(0xCAFE0002)
      .U8(0xF7);
}

TEST(TsaScanControlTest, ReadsEveryFieldIntoANewRecord) {
  Reading r(ScanControlOnWire());
  ScanControl* sc = nullptr;
  ASSERT_EQ(ReadScanControl(r.message(), &sc), 0u);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(sc->bufferSize, 3 + 68);
  EXPECT_EQ(sc->controlSize, 3 + 62);
  EXPECT_EQ(sc->otherInfoSize, 3);
  EXPECT_EQ(memcmp(ScanControlOtherInfo(sc), "abc", 3), 0);
  EXPECT_EQ(sc->scanType, 0x11u);
  EXPECT_EQ(sc->firstAccessTime, 0x21000001u);
  EXPECT_EQ(sc->lastSpareTime, 0x21000008u);
  EXPECT_EQ(sc->scanFlag1, 0xF1);
  EXPECT_EQ(sc->parentsOnly, 1);
  EXPECT_EQ(sc->childrenOnly, 0);
  EXPECT_EQ(sc->scanFlag6, 0xF6);
  EXPECT_EQ(sc->reserved[5], 6);
  EXPECT_EQ(sc->scanValue2, 0xCAFE0002u);
  EXPECT_EQ(sc->scanFlag7, 0xF7);

  Writing w;
  EXPECT_EQ(WriteScanControl(w.message(), sc), 0u);
  EXPECT_EQ(w.Payload(), ScanControlOnWire());
  EXPECT_EQ(ScanControlOnWire().size(), 3u + 59u);
  free(sc);
}

TEST(TsaScanControlTest, EmptyOtherInfoGivesThe68ByteRecord) {
  Bytes wire = ScanControlOnWire();
  // Drops the 2-byte size and "abc", then puts a zero size in front, leaving the fixed fields as
  // they were.
  wire.erase(wire.begin(), wire.begin() + 5);
  wire.insert(wire.begin(), {0, 0});
  Reading r(wire);
  ScanControl* sc = nullptr;
  ASSERT_EQ(ReadScanControl(r.message(), &sc), 0u);
  EXPECT_EQ(sc->bufferSize, 68);
  EXPECT_EQ(sc->controlSize, 62);
  free(sc);
}

TEST(TsaScanControlTest, ReusesALargeEnoughRecordAndReplacesASmallOne) {
  ScanControl* sc = static_cast<ScanControl*>(calloc(1, 200));
  sc->bufferSize = 200;
  ScanControl* const given = sc;
  {
    Reading r(ScanControlOnWire());
    ASSERT_EQ(ReadScanControl(r.message(), &sc), 0u);
  }
  EXPECT_EQ(sc, given);
  EXPECT_EQ(sc->bufferSize, 200);
  // The block is still 200 bytes, but the reader goes by the declared size. Had it reused this
  // record, bufferSize would still read 70 below.
  sc->bufferSize = 70;  // now one byte short of 3 + 68
  {
    Reading r(ScanControlOnWire());
    ASSERT_EQ(ReadScanControl(r.message(), &sc), 0u);
  }
  EXPECT_EQ(sc->bufferSize, 71);
  free(sc);
}

TEST(TsaScanControlTest, RecordLargerThanTheMessageBufferFails) {
  // 1,024-byte buffer: capacity 1,016, so otherInfo of 960 + 57 does not fit.
  Builder b;
  // 960 + 57 = 1,017 is one byte over 1,016. The bytes are all present, so the failure is one of
  // size (0xFFFE0201) and not of a cut message (0xFFFE0202).
  b.U16(960).Fill(960 + 57, 0);
  Reading r(b, 1024);
  ScanControl* sc = static_cast<ScanControl*>(calloc(1, 68));
  sc->bufferSize = 68;
  EXPECT_EQ(ReadScanControl(r.message(), &sc), 0xFFFE0201u);
  EXPECT_EQ(sc, nullptr);

  // Writing meets the same limit, but the record stays the caller's: unlike a failed read, a
  // failed write leaves it to be freed here.
  ScanControl* big = static_cast<ScanControl*>(calloc(1, 64 + 960));
  big->otherInfoSize = 960;
  Writing w(1024);
  EXPECT_EQ(WriteScanControl(w.message(), big), 0xFFFE0201u);
  free(big);
}

TEST(TsaScanControlTest, CutShortIsRefused) {
  Bytes wire = ScanControlOnWire();
  wire.pop_back();
  Reading r(wire);
  ScanControl* sc = nullptr;
  EXPECT_EQ(ReadScanControl(r.message(), &sc), 0xFFFE0202u);
  EXPECT_EQ(sc, nullptr);
}

Bytes ScanInformationOnWire() {
  return Builder()
      .U16(2)
      .Raw("oi")
      .U32(0x00000020)  // attributes (archive)
      .U32(0)           // spareValue
      .U32(0xFFFFFFFE)  // nameSpaceType -2
      .U32(100000)      // primarySize
      .U32(100352)      // allocatedSize: 196 blocks of 512
      .Raw({1, 0, 1})   // modified, spare, parent
      .Raw({9, 8, 7, 6, 5})
      .U32(0x2A210000)
      .U32(0x2A220000)
      .U32(0x2A230000)
      .U32(0);
}

TEST(TsaScanInformationTest, RoundTripsByteForByte) {
  EXPECT_EQ(ScanInformationOnWire().size(), 2u + 46u);
  Reading r(ScanInformationOnWire());
  ScanInformation* si = nullptr;
  ASSERT_EQ(ReadScanInformation(r.message(), &si), 0u);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(si->bufferSize, 2 + 52);
  EXPECT_EQ(si->infoSize, 2 + 48);
  EXPECT_EQ(si->attributes, 0x20u);
  EXPECT_EQ(static_cast<int32_t>(si->nameSpaceType), -2);
  EXPECT_EQ(si->allocatedSize, 100352u);
  EXPECT_EQ(si->parentFlag, 1);
  EXPECT_EQ(si->reserved[0], 9);
  EXPECT_EQ(si->modifyTime, 0x2A230000u);
  Writing w;
  EXPECT_EQ(WriteScanInformation(w.message(), si), 0u);
  EXPECT_EQ(w.Payload(), ScanInformationOnWire());
  free(si);
}

TEST(TsaModuleVersionTest, RoundTripsAndCutsLongNames) {
  const std::string long_module(300, 'M');
  const std::string long_os(100, 'O');
  Bytes wire = Builder()
                   .Str(long_module)
                   .U8(4)
                   .U8(1)
                   .U16(0x0203)
                   .Str(long_os)
                   .U8(5)
                   .U8(0)
                   .U16(7)
                   .U8(0x99);  // the next value
  Reading r(wire);
  ModuleVersionInfo* mvi = nullptr;
  ASSERT_EQ(ReadModuleVersionInfo(r.message(), &mvi), 0u);
  EXPECT_EQ(std::string(mvi->moduleName), std::string(255, 'M'));
  EXPECT_EQ(mvi->majorVersion, 4);
  EXPECT_EQ(mvi->revision, 0x0203);
  EXPECT_EQ(std::string(mvi->osName), std::string(63, 'O'));
  EXPECT_EQ(mvi->osRevision, 7);
  // The characters cut from the names must still be consumed; otherwise the versions and this byte
  // would be read from the middle of a name.
  uint8_t next = 0;
  EXPECT_EQ(r.message()->ReadUInt8(&next), 0u);
  EXPECT_EQ(next, 0x99);

  Writing w;
  EXPECT_EQ(WriteModuleVersionInfo(w.message(), mvi), 0u);
  EXPECT_EQ(w.Payload(), Builder()
                             .Str(std::string(255, 'M'))
                             .U8(4)
                             .U8(1)
                             .U16(0x0203)
                             .Str(std::string(63, 'O'))
                             .U8(5)
                             .U8(0)
                             .U16(7)
                             .bytes());
  free(mvi);
}

TEST(TsaModuleVersionTest, UnterminatedNamesAreBoundedByTheirFields) {
  ModuleVersionInfo mvi;
  // No name is terminated now, so the writer has to stop one short of the field size. Each name
  // costs 4 bytes besides its text and each version group 4 more, 334 in all.
  memset(&mvi, 'x', sizeof(mvi));
  Writing w;
  EXPECT_EQ(WriteModuleVersionInfo(w.message(), &mvi), 0u);
  EXPECT_EQ(w.Payload().size(), 4u + 255 + 4 + 4 + 63 + 4);
}

TEST(TsaOptionalRecordTest, MarkerOtherThanOneIsAbsentAndNothingMoreIsRead) {
  Reading r(Builder().U16(2).U32(0x12345678));
  DataSetNameList* list = nullptr;
  bool present = true;
  EXPECT_EQ(r.message()->ReadOptional(&list, &ReadDataSetNameListItem, &present), 0u);
  EXPECT_FALSE(present);
  EXPECT_EQ(list, nullptr);
  uint32_t next = 0;
  EXPECT_EQ(r.message()->ReadUInt32(&next), 0u);
  EXPECT_EQ(next, 0x12345678u);
}

TEST(TsaOptionalRecordTest, PresentRecordFollowsItsMarker) {
  Writing w;
  ScanControl sc{};
  sc.scanType = 1;
  EXPECT_EQ(w.message()->WriteOptional(&sc, &WriteScanControlItem), 0u);
  EXPECT_EQ(w.message()->WriteOptional(nullptr, &WriteScanInformationItem), 0u);
  const Bytes payload = w.Payload();
  // Marker 1, an otherInfo size of 0, scanType 1 and the other 53 fixed bytes as zeros; the null
  // record then adds just its marker 0.
  Bytes expected = Builder().U16(1).U16(0).U32(1).Fill(57 - 4, 0).U16(0);
  EXPECT_EQ(payload, expected);
}

}  // namespace
