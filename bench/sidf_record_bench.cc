// Records per second of the data-set record format, for the record of a typical file: its
// header (14), names in three name spaces (16), characteristics (19), one data stream (29,
// the data, 30) and the end (15). Writing covers what a backup data set does per file before
// the data goes out (three FILETIME conversions included); parsing covers what a restore data
// set's parser does with the whole record, data included. The baseline moves the same bytes
// with memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/record/sidf_parser.h"
#include "nttsa/record/sidf_writer.h"
#include "nttsa/sms/name_list.h"

namespace {

constexpr uint32_t kDataSize = 4096;

DataSetNameList* TypicalNames() {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  const char* long_name = "C:\\Users\\someone\\Documents\\Projects\\report-2024-final.docx";
  const char* dos_name = "C:\\USERS\\SOMEONE\\DOCUME~1\\PROJECTS\\REPORT~1.DOC";
  NameListStart(&list, 4, 0, ":", "\\", long_name, &it);
  const uint32_t k = CountNameComponents(":", "\\", dos_name, strlen(dos_name));
  NameListReserve(&list, it, strlen(dos_name), k);
  NameListWriteEntry(it, 0, 0, ":", "\\", dos_name, strlen(dos_name), k);
  // The wide form, as the name engine writes it for the Win32 name space.
  std::string wide;
  for (const char* p = long_name; *p; ++p) {
    wide += *p;
    wide += '\0';
  }
  const uint32_t kw = CountNameComponents(":", "\\", long_name, strlen(long_name));
  NameListReserve(&list, it, wide.size() + 1, kw);
  NameListWriteEntry(it, 5, 0, ":", "\\", wide.data(), wide.size(), kw);
  NameListEnd(&it);
  return list;
}

struct Fixture {
  Fixture() : names(TypicalNames()), data(kDataSize, 0x5A) {
    times[0] = FILETIME{0x2AC4C000u, 0x01D9A1B2u};
    times[1] = FILETIME{0x3AC4C000u, 0x01D9A1B3u};
    times[2] = FILETIME{0x4AC4C000u, 0x01D9A1B4u};
  }
  ~Fixture() { FreeNameList(names); }

  // Writes the record's sections the way a file data set does; the stream data goes from the
  // file to the caller's buffer directly and is copied here as such.
  uint32_t WriteRecord(SMSidfWriter* w, uint8_t* out) {
    uint32_t n = 0;
    w->Reset();
    w->EmptySection(sidf::kHeader);
    w->PutNamesSection(names);
    w->BeginSection(sidf::kCharacteristics, true);
    SMEcmaTime t;
    t.SetFromFileTime(times[0]);
    w->PutEcmaTime(sidf::kCreationTime, t);
    t.SetFromFileTime(times[1]);
    w->PutEcmaTime(sidf::kAccessTime, t);
    t.SetFromFileTime(times[2]);
    w->PutEcmaTime(sidf::kModifyTime, t);
    w->PutField(sidf::kArchiveFlag, 0, nullptr);
    w->EndSection();
    w->BeginSection(sidf::kStreamHeader, false);
    w->PutU32(sidf::kStreamType, sidf::kStreamTypeData);
    w->PutU32(sidf::kStreamForm, sidf::kStreamFormPlain);
    w->PutU32(sidf::kDataSize, kDataSize);
    w->EndSection();
    n += w->ReadOut(w->Available(), out + n);
    std::memcpy(out + n, data.data(), kDataSize);
    n += kDataSize;
    w->Reset();
    w->BeginSection(sidf::kStreamTrailer, false);
    w->EndSection();
    w->EmptySection(sidf::kRecordEnd);
    n += w->ReadOut(w->Available(), out + n);
    return n;
  }

  DataSetNameList* names;
  std::vector<uint8_t> data;
  FILETIME times[3];
};

uint32_t CountField(void* context, const FieldInfo& field, bool*) {
  *static_cast<uint32_t*>(context) += static_cast<uint32_t>(field.fid);
  return 0;
}

uint32_t CountData(void* context, const uint8_t* bytes, uint32_t length, bool*) {
  *static_cast<uint32_t*>(context) += length + bytes[0];
  return 0;
}

uint32_t CountSection(void* context, const FieldInfo& field, uint32_t phase, bool*) {
  *static_cast<uint32_t*>(context) += field.fid + phase;
  return 0;
}

std::vector<uint8_t> RecordBytes() {
  Fixture f;
  SMSidfWriter w;
  std::vector<uint8_t> out(64 * 1024);
  out.resize(f.WriteRecord(&w, out.data()));
  return out;
}

// The plain copy of a record's bytes: the least any writer or parser of it does.
struct PlainCopy {
  std::vector<uint8_t> record = RecordBytes();
  std::vector<uint8_t> out = std::vector<uint8_t>(record.size());
  bool Run(uint64_t n, std::string*) {
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(out.data(), record.data(), record.size());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    return true;
  }
};

struct Writing {
  Fixture f;
  SMSidfWriter w;
  std::vector<uint8_t> out = std::vector<uint8_t>(64 * 1024);
  bool Run(uint64_t n, std::string*) {
    for (uint64_t i = 0; i < n; ++i) {
      f.WriteRecord(&w, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    return true;
  }
};

// The whole record parsed, fed in pieces of `piece` bytes.
struct Parsing {
  explicit Parsing(uint32_t piece) : piece(piece) {}
  std::vector<uint8_t> record = RecordBytes();
  uint32_t piece;
  uint32_t sink = 0;
  bool Run(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      SMSidfParser parser;
      parser.SetSectionCallback(&CountSection, &sink);
      parser.SetFieldCallback(&CountField, &sink);
      parser.SetDataCallback(&CountData, &sink);
      for (size_t pos = 0; pos < record.size(); pos += piece) {
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(piece, record.size() - pos));
        uint32_t consumed = 0;
        if (parser.Feed(record.data() + pos, size, &consumed) != 0 || consumed != size)
          return kel::bench::Fail(why, "parse failed");
      }
    }
    benchmark::DoNotOptimize(sink);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  PlainCopy plain;
  Writing writing;
  Parsing whole(16384), pieces(512);
  const struct {
    const char* name;
    const char* what;
    const char* label;
    kel::bench::Work work;
  } cases[] = {
      {"sidf_write_record", "a typical file's record written, over a plain copy of its bytes",
       "SMSidfWriter", kel::bench::WorkOf(writing)},
      {"sidf_parse_record", "a typical file's record parsed whole, over a plain copy of its bytes",
       "SMSidfParser, 16 KiB pieces", kel::bench::WorkOf(whole)},
      {"sidf_parse_record_512",
       "a typical file's record parsed in 512-byte pieces, over a plain copy of its bytes",
       "SMSidfParser, 512-byte pieces", kel::bench::WorkOf(pieces)},
  };
  for (const auto& one : cases) {
    kel::bench::Comparison c;
    c.name = one.name;
    c.what = one.what;
    c.unit = "records";
    c.project = {one.label, one.work};
    c.baseline = {"memcpy of the record", kel::bench::WorkOf(plain)};
    run.Run(c);
  }
  return run.Finish();
}
