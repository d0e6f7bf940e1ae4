/*
 * Converts registrations between the fixed binary record an agent sends, the Registration struct,
 * and one text line per agent in the table file. DecodeRegistrationRecord fills the struct from
 * the wire, WriteRegistrations stores a whole list and ReadRegistrations loads it again. No lock
 * is taken here, so a caller that reads, edits and rewrites the table has to keep other writers
 * out for the whole sequence.
 */
#include "platform/netware/registration_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>


namespace kel::netware {
namespace {

// The field must hold a NUL within its `width` bytes; whatever follows the NUL is ignored. A
// 64-byte field thus carries at most 63 characters.
bool ReadName(const uint8_t* field, size_t width, std::string* out) {
  const void* end = std::memchr(field, 0, width);
  if (end == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(field),
              static_cast<const uint8_t*>(end) - field);
  return true;
}

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

// Accepts just the form Hex writes: "4e57" gives the bytes 0x4E 0x57, while "4E57" or an odd
// length is refused. After a failure `out` may hold the bytes decoded so far.
bool Unhex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text == "-") return true;
  if (text.size() % 2) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

// `out` is filled step by step, so its contents count only after a true result. Target type and
// version may be empty.
bool DecodeRegistrationRecord(const uint8_t* bytes, size_t size, Registration* out) {
  if (bytes == nullptr || size != kRegistrationRecordSize) return false;
  out->request = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  if (out->request > 1) return false;
  if (!ReadName(bytes + 8, 64, &out->workstation) || out->workstation.empty() ||
      !ReadName(bytes + 72, 32, &out->target_type) || !ReadName(bytes + 104, 48, &out->version))
    return false;
  std::memcpy(out->address, bytes + 152, 12);
  out->raw.assign(bytes, bytes + size);
  return true;
}

std::string RegistrationDirectory(const std::string& network_dir, const std::string& server) {
  return network_dir + "/netware/" + server;
}

std::vector<Registration> ReadRegistrations(const std::string& directory) {
  std::vector<Registration> out;
  std::ifstream in(directory + "/registrations");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, type, version, address, raw;
    if (!(fields >> name >> type >> version >> address >> raw)) continue;
    std::vector<uint8_t> n, t, v, a, r;
    // The length test on the address guards the fixed 12-byte copy below.
    if (!Unhex(name, &n) || !Unhex(type, &t) || !Unhex(version, &v) || !Unhex(address, &a) ||
        !Unhex(raw, &r) || a.size() != 12)
      continue;
    Registration entry;
    entry.workstation.assign(n.begin(), n.end());
    entry.target_type.assign(t.begin(), t.end());
    entry.version.assign(v.begin(), v.end());
    std::memcpy(entry.address, a.data(), 12);
    entry.raw = r;
    out.push_back(std::move(entry));
  }
  return out;
}

// The new file lies beside the table, so the rename stays within one file system. A failed
// create_directories needs no check of its own: the stream then fails to open and the flush test
// answers false.
bool WriteRegistrations(const std::string& directory, const std::vector<Registration>& entries) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  const std::string path = directory + "/registrations";
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const Registration& e : entries) {
      // A name field of the record may be empty; a placeholder keeps the line's five fields.
      auto field = [](const std::string& s) { return s.empty() ? std::string("-") : Hex(s.data(), s.size()); };
      out << field(e.workstation) << ' ' << field(e.target_type) << ' ' << field(e.version) << ' '
          << Hex(e.address, 12) << ' ' << Hex(e.raw.data(), e.raw.size()) << '\n';
    }
    if (!out.flush()) return false;
  }
  // The inner block has closed the stream by now, so the complete file takes the table's name.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace kel::netware
