/*
 * Pins the stored form of a service record from both sides: one builder writes the 940 bytes by
 * hand, the other fills the struct, and the tests encode and decode between the two. Because the
 * bytes are not made by the encoder, a layout mistake shared by encoder and decoder still shows.
 * The remaining tests cover what decoding refuses, what counts as sound, and how texts are cut to
 * their fields.
 */
#include "cmgr/services/nt_service_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The workstation record as kelprep stores it, byte by byte from the record's layout, plus a
// use count of 0x80000102 so that its byte order shows.
std::vector<uint8_t> GoldenWorkstationRecord() {
  // The zero fill supplies every terminator and unused tail, since the text helper below copies
  // characters only.
  std::vector<uint8_t> g(940, 0);
  auto put = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) g[offset++] = b;
  };
  auto text = [&](size_t offset, const char* s) {
    for (; *s; ++s) g[offset++] = static_cast<uint8_t>(*s);
  };
  put(0, {0xAC, 0x03, 0x00, 0x00});  // 940
  text(4, "Windows NT Workstation File System");
  text(69, "SMA");
  text(134, "1.0");
  put(168, {0x02, 0x01, 0x00, 0x80});
  text(172, "kelsmant.dll");
  text(428, "kelsmapi.dll");
  text(684, "?New@SMTsaResponder@@SAPAV1@PAVSMTransport@@PAU_SMServiceApi@@PAU_SMVersion@@PAK@Z");
  text(812, "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ");
  return g;
}

// The same record as a struct. It is zeroed first because the comparison with the golden bytes
// covers all 940, including those behind each terminator.
NtServiceRecord WorkstationRecord() {
  NtServiceRecord r;
  memset(&r, 0, sizeof r);
  r.size = 940;
  SetFieldText(r.serviceName, "Windows NT Workstation File System");
  SetFieldText(r.serviceType, "SMA");
  SetFieldText(r.version, "1.0");
  r.useCount = 0x80000102;
  SetFieldText(r.serviceLibrary, "kelsmant.dll");
  SetFieldText(r.responderLibrary, "kelsmapi.dll");
  SetFieldText(r.responderEntry, "?New@SMTsaResponder@@SAPAV1@PAVSMTransport@@"
                                 "PAU_SMServiceApi@@PAU_SMVersion@@PAK@Z");
  SetFieldText(r.apiTableEntry, "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ");
  return r;
}

TEST(NtServiceRecordTest, EncodesTheGoldenBytes) {
  uint8_t out[kNtRecordSize];
  // A nonzero fill exposes any byte the encoder leaves unwritten; on a zeroed buffer a skipped
  // tail would pass unnoticed.
  memset(out, 0xEE, sizeof out);
  EncodeNtRecord(WorkstationRecord(), out);
  const std::vector<uint8_t> golden = GoldenWorkstationRecord();
  for (size_t i = 0; i < kNtRecordSize; ++i) ASSERT_EQ(out[i], golden[i]) << "offset " << i;
}

TEST(NtServiceRecordTest, DecodesTheGoldenBytesAndKeepsEveryByte) {
  std::vector<uint8_t> golden = GoldenWorkstationRecord();
  // The name has 34 characters, so its terminator is at index 34, and index 40 lies behind it but
  // still inside the 65-byte field.
  golden[4 + 40] = 0x5A;  // bytes after a terminator carry no meaning but are kept
  NtServiceRecord r;
  ASSERT_TRUE(DecodeNtRecord(golden.data(), golden.size(), &r));
  EXPECT_EQ(r.size, 940u);
  EXPECT_STREQ(r.serviceName, "Windows NT Workstation File System");
  EXPECT_STREQ(r.serviceType, "SMA");
  EXPECT_STREQ(r.version, "1.0");
  EXPECT_EQ(r.useCount, 0x80000102u);
  EXPECT_STREQ(r.serviceLibrary, "kelsmant.dll");
  EXPECT_STREQ(r.responderLibrary, "kelsmapi.dll");
  EXPECT_STREQ(r.apiTableEntry, "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ");
  EXPECT_EQ(r.serviceName[40], 0x5A);
  uint8_t again[kNtRecordSize];
  EncodeNtRecord(r, again);
  EXPECT_EQ(memcmp(again, golden.data(), kNtRecordSize), 0);
}

TEST(NtServiceRecordTest, RefusesValuesThatAreNotRecords) {
  // Each field begins where the one before ends, except that the 4-byte use count sits between 134
  // + 34 = 168 and 172; the last ends at 812 + 128 = 940.
  struct Field {
    size_t offset, size;
  } texts[] = {{4, 65}, {69, 65}, {134, 34}, {172, 256}, {428, 256}, {684, 128}, {812, 128}};
  NtServiceRecord r = WorkstationRecord();
  const NtServiceRecord before = r;
  // Compares raw bytes, so that a refused decode which had already filled part of its output would
  // be noticed at the end.
  auto unchanged = [&] { return memcmp(&r, &before, sizeof r) == 0; };

  std::vector<uint8_t> golden = GoldenWorkstationRecord();
  EXPECT_FALSE(DecodeNtRecord(golden.data(), 939, &r));
  std::vector<uint8_t> longer = golden;
  longer.push_back(0);
  EXPECT_FALSE(DecodeNtRecord(longer.data(), longer.size(), &r));
  EXPECT_FALSE(DecodeNtRecord(nullptr, 940, &r));
  std::vector<uint8_t> size_field = golden;
  size_field[0] = 0xAD;  // 941
  EXPECT_FALSE(DecodeNtRecord(size_field.data(), size_field.size(), &r));
  for (const Field& f : texts) {
    std::vector<uint8_t> full = golden;
    memset(full.data() + f.offset, 'x', f.size);
    EXPECT_FALSE(DecodeNtRecord(full.data(), full.size(), &r)) << "field at " << f.offset;
    // Its last byte as the terminator is enough.
    full[f.offset + f.size - 1] = 0;
    // Decodes into a separate record, because a success written to r would spoil the final check
    // that refusals left it alone.
    NtServiceRecord ok;
    EXPECT_TRUE(DecodeNtRecord(full.data(), full.size(), &ok)) << "field at " << f.offset;
  }
  EXPECT_TRUE(unchanged());
}

TEST(NtServiceRecordTest, SoundRecordsOnly) {
  NtServiceRecord r = WorkstationRecord();
  EXPECT_TRUE(NtRecordIsSound(r));
  r.size = 939;
  EXPECT_FALSE(NtRecordIsSound(r));
  r = WorkstationRecord();
  memset(r.version, '1', sizeof r.version);
  EXPECT_FALSE(NtRecordIsSound(r));
  r = WorkstationRecord();
  memset(r.apiTableEntry, 'a', sizeof r.apiTableEntry);
  EXPECT_FALSE(NtRecordIsSound(r));
}

TEST(NtServiceRecordTest, FieldTextsAreCutToTheirFields) {
  char field[4];
  SetFieldText(field, "abcdef");
  EXPECT_EQ(FieldText(field), "abc");
  EXPECT_EQ(field[3], 0);
  SetFieldText(field, nullptr);
  EXPECT_EQ(FieldText(field), "");
  // Leaves no terminator at all, so the length can come only from the array's size.
  memset(field, 'z', sizeof field);
  EXPECT_EQ(FieldText(field), "zzzz");  // never read past the field
}

}  // namespace
