// Byte-vector builders for the golden vectors of the protocol's tests: values are appended
// little-endian exactly as the wire carries them, so a test spells its bytes field by field.
#ifndef TSARESP_PROTOCOL_WIRE_BYTES_FOR_TEST_H_
#define TSARESP_PROTOCOL_WIRE_BYTES_FOR_TEST_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

class Builder {
 public:
  Builder& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Builder& U16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Builder& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A string: 32-bit length, then the bytes without terminator.
  Builder& Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    return Raw(s);
  }
  Builder& Raw(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Builder& Raw(const Bytes& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Builder& Raw(std::initializer_list<uint8_t> s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Builder& Fill(size_t n, uint8_t v) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  const Bytes& bytes() const { return b_; }
  operator Bytes() const { return b_; }

 private:
  Bytes b_;
};

// One fragment: 32-bit payload length, 16-bit procedure, 16-bit flags (1 more, 2 exception),
// then the payload.
inline Bytes Fragment(uint16_t procedure, uint16_t flags, const Bytes& payload) {
  Builder b;
  b.U32(static_cast<uint32_t>(payload.size())).U16(procedure).U16(flags).Raw(payload);
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace wire

#endif  // TSARESP_PROTOCOL_WIRE_BYTES_FOR_TEST_H_
