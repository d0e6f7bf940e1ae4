// Records per second of the data-set record format, for the record of a typical file: its
// header (14), names in three name spaces (16), characteristics (19), one data stream (29,
// the data, 30) and the end (15). Writing covers what a backup data set does per file before
// the data goes out (three FILETIME conversions included); parsing covers what a restore data
// set's parser does with the whole record, data included. The plain copy moves the same bytes
// with memcpy; the ratios to it are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

void BM_PlainCopy(benchmark::State& state) {
  const std::vector<uint8_t> record = RecordBytes();
  std::vector<uint8_t> out(record.size());
  for (auto _ : state) {
    std::memcpy(out.data(), record.data(), record.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

void BM_WriteRecord(benchmark::State& state) {
  Fixture f;
  SMSidfWriter w;
  std::vector<uint8_t> out(64 * 1024);
  uint32_t n = 0;
  for (auto _ : state) {
    n = f.WriteRecord(&w, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The whole record parsed, fed in pieces of state.range(0) bytes.
void BM_ParseRecord(benchmark::State& state) {
  const std::vector<uint8_t> record = RecordBytes();
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  uint32_t sink = 0;
  for (auto _ : state) {
    SMSidfParser parser;
    parser.SetSectionCallback(&CountSection, &sink);
    parser.SetFieldCallback(&CountField, &sink);
    parser.SetDataCallback(&CountData, &sink);
    for (size_t pos = 0; pos < record.size(); pos += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, record.size() - pos));
      uint32_t consumed = 0;
      if (parser.Feed(record.data() + pos, n, &consumed) != 0 || consumed != n) {
        state.SkipWithError("parse failed");
        return;
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_WriteRecord);
BENCHMARK(BM_ParseRecord)->Arg(16384)->Arg(512);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const auto plain = times_.find("BM_PlainCopy");
    if (plain == times_.end() || plain->second <= 0) return;
    for (const char* name : {"BM_WriteRecord", "BM_ParseRecord/16384", "BM_ParseRecord/512"}) {
      const auto it = times_.find(name);
      if (it == times_.end()) continue;
      std::printf("%-22s %8.0f records/s, %6.1fx the time of a plain copy of the record\n", name,
                  1e9 / it->second, it->second / plain->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
