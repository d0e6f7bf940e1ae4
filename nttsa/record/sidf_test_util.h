// Test helpers for the record format: hex byte vectors and a parser event log.
#ifndef NTTSA_RECORD_SIDF_TEST_UTIL_H_
#define NTTSA_RECORD_SIDF_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "nttsa/record/sidf_parser.h"

namespace sidf_test {

using Bytes = std::vector<uint8_t>;

// "0F 02 A5 5A" -> bytes; blanks and line breaks are ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) std::abort();
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string HexOf(const uint8_t* data, uint64_t n) {
  std::string out;
  char buf[4];
  for (uint64_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    out += buf;
  }
  return out;
}

// Records a parser's events as text: "B<id>" and "E<id>" for section begin and end,
// "F<id>=<hex data>" for a field, "D<hex>" for stream data. Consecutive data pieces are joined,
// so a log does not depend on how the stream was cut.
class EventLog {
 public:
  explicit EventLog(SMSidfParser* parser) : parser_(parser) {
    parser->SetSectionCallback(&EventLog::OnSection, this);
    parser->SetFieldCallback(&EventLog::OnField, this);
    parser->SetDataCallback(&EventLog::OnData, this);
  }

  // Feeds `stream` in pieces of the given sizes (the last repeated); returns the first
  // non-zero code.
  uint32_t FeedInPieces(const Bytes& stream, std::vector<uint32_t> sizes) {
    size_t pos = 0, i = 0;
    while (pos < stream.size()) {
      const uint32_t want = sizes[i < sizes.size() ? i : sizes.size() - 1];
      ++i;
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(want, stream.size() - pos));
      // Each piece in its own heap block, so a read beyond it is caught by the sanitizer.
      Bytes piece(stream.begin() + pos, stream.begin() + pos + n);
      uint32_t consumed = 0;
      const uint32_t code = parser_->Feed(piece.data(), n, &consumed);
      if (code != 0) return code;
      if (consumed != n) return 0xDEADBEEF;
      pos += n;
    }
    return 0;
  }

  std::string Text() const {
    std::string out;
    for (const std::string& e : events_) out += e + " ";
    return out;
  }
  const std::vector<std::string>& events() const { return events_; }

  // Hooks for tests: called before an event is recorded; may set *stop or return a code.
  std::function<uint32_t(const std::string& event, bool* stop)> hook;

 private:
  uint32_t Record(std::string event, bool* stop) {
    if (hook) {
      const uint32_t code = hook(event, stop);
      if (code != 0 || *stop) return code;
    }
    if (event[0] == 'D' && !events_.empty() && events_.back()[0] == 'D') {
      events_.back() += event.substr(1);
    } else {
      events_.push_back(std::move(event));
    }
    return 0;
  }
  static std::string Id(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", id);
    return buf;
  }
  static uint32_t OnSection(void* context, const FieldInfo& field, uint32_t phase, bool* stop) {
    return static_cast<EventLog*>(context)->Record((phase == 0 ? "B" : "E") + Id(field.fid), stop);
  }
  static uint32_t OnField(void* context, const FieldInfo& field, bool* stop) {
    return static_cast<EventLog*>(context)->Record(
        "F" + Id(field.fid) + "=" + HexOf(field.data, field.data ? field.size : 0), stop);
  }
  static uint32_t OnData(void* context, const uint8_t* bytes, uint32_t length, bool* stop) {
    return static_cast<EventLog*>(context)->Record("D" + HexOf(bytes, length), stop);
  }

  SMSidfParser* parser_;
  std::vector<std::string> events_;
};

}  // namespace sidf_test

#endif  // NTTSA_RECORD_SIDF_TEST_UTIL_H_
