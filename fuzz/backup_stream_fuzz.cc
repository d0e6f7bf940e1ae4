// Fuzzes BackupWrite's stream decoder. The first byte picks how the rest is cut into the pieces
// that successive calls receive; the decoder must report the same streams and data, and end
// with the same code, however the bytes are cut, and never take more bytes than it is given.
// The EA and security streams it meets go through their decoders as BackupWrite's would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/files/backup.h"
#include "platform/win32/files/ea_list.h"
#include "platform/win32/security/security_descriptor.h"

namespace {

class Recorder : public kel::BackupStreamDecoder {
 public:
  std::string log;

 protected:
  DWORD OnStream(const Header& h) override {
    id_ = h.id;
    held_.clear();
    log += "S" + std::to_string(h.id) + "/" + std::to_string(h.size) + "/" + h.name + ";";
    return h.size > (1u << 20) && h.id != BACKUP_DATA ? 13 : 0;
  }
  DWORD OnData(const BYTE* bytes, size_t size) override {
    if (id_ != BACKUP_DATA) held_.append(reinterpret_cast<const char*>(bytes), size);
    log.append(reinterpret_cast<const char*>(bytes), size);
    return 0;
  }
  DWORD OnStreamEnd() override {
    log += "E;";
    if (id_ == BACKUP_EA_DATA) {
      std::vector<kel::ExtendedAttribute> eas;
      return kel::DecodeEaList(held_, &eas);
    }
    if (id_ == BACKUP_SECURITY_DATA) {
      kel::DescriptorValue d;
      return kel::DecodeSelfRelativeDescriptor(held_, &d) != 0 ? 13 : 0;
    }
    return 0;
  }

 private:
  DWORD id_ = 0;
  std::string held_;
};

DWORD Run(const uint8_t* data, size_t size, size_t cut, std::string* log) {
  Recorder r;
  DWORD code = 0;
  for (size_t at = 0; at < size && code == 0;) {
    size_t piece = cut == 0 ? size - at : std::min(cut, size - at);
    size_t consumed = 0;
    code = r.Feed(data + at, piece, &consumed);
    if (consumed > piece || (code == 0 && consumed != piece)) abort();
    at += piece;
  }
  *log = r.log;
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % 32;
  std::string whole, pieces;
  DWORD a = Run(data + 1, size - 1, 0, &whole);
  DWORD b = Run(data + 1, size - 1, cut, &pieces);
  if (a != b || whole != pieces) abort();
  return 0;
}
