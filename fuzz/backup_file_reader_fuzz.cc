// Fuzzes kelcli's reader of backup files: whatever the bytes, every record and stream reads to
// an end or a stated error, within the bytes there are, and a name list handed out fits its
// record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nttsa/sms/le_bytes.h"
#include "tools/backup_file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = tmpfile();
  if (file == nullptr) return 0;
  if (size != 0 && fwrite(data, 1, size, file) != size) {
    fclose(file);
    return 0;
  }
  rewind(file);
  BackupFileReader reader(file);
  if (!reader.Open()) return 0;
  std::vector<uint8_t> buffer(4096);
  uint64_t total = 0;
  while (reader.Next()) {
    const std::vector<uint8_t>& names = reader.names();
    if (names.size() < 6 || LoadLe16(names.data()) != names.size()) abort();
    uint64_t read = 0;
    for (size_t n; (n = reader.ReadStream(buffer.data(), buffer.size())) > 0;) read += n;
    if (read > reader.stream_length()) abort();
    total += read + names.size();
    if (total > size) abort();
  }
  if (!reader.at_end() && reader.error().empty()) abort();
  return 0;
}
