// Feeds arbitrary restore streams to SMSidfParser, cut into pieces of random sizes.
//
// Input: byte 0 picks the fixed-width rule and how often the owner skips or stops, bytes 1..4
// seed the piece sizes, the rest is the stream. The stream is parsed twice, whole and in
// pieces; besides the sanitizers' checks:
//   - both runs give the same events and end with the same code;
//   - a piece is consumed whole unless a callback stopped or an error occurred;
//   - the parser never holds more than one field of the largest size it accepts;
//   - every field and data byte handed out can be read (the sum goes through a volatile);
//   - every complete field re-encodes to a field that decodes to the same identifier and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nttsa/record/field_codec.h"
#include "nttsa/record/sidf_parser.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

volatile uint32_t g_sink;

struct Run {
  SMSidfParser* parser = nullptr;
  FixedWidthRule rule = FixedWidthRule::kLowNibble;
  uint8_t policy = 0;
  uint64_t events = 0;
  uint64_t hash = 1469598103934665603ull;
  uint64_t stop_at = ~0ull;  // the event index refused once
  bool stopped_once = false;
  bool stopped_now = false;

  void Mix(uint64_t v) {
    hash ^= v;
    hash *= 1099511628211ull;
  }

  // Decides, by the event's index alone, whether the owner skips or stops here, so that both
  // runs decide alike.
  uint32_t Event(uint64_t kind, uint64_t value, bool* stop) {
    const uint64_t index = events;
    if (!stopped_once && index == stop_at) {
      stopped_once = stopped_now = true;
      *stop = true;
      return 0;
    }
    if ((policy & 0x0F) != 0 && (index * 2654435761u >> 7) % 16 < (policy & 0x0F) / 4) {
      parser->Skip();
    }
    ++events;
    Mix(kind);
    Mix(value);
    return 0;
  }

  static void TouchField(const FieldInfo& field, FixedWidthRule rule) {
    uint32_t sum = 0;
    if (field.size != 0) {
      Check(field.data != nullptr);
      Check(field.size <= SMSidfParser::kMaxFieldSize);
      for (uint64_t i = 0; i < field.size; ++i) sum += field.data[i];
    }
    g_sink = sum;
    // Inline values carry no data of their own; every other field must survive re-encoding.
    const bool inline_value = field.size == 1 && FixedWidthOf(field.fid, rule) == 0 &&
                              (field.data[0] & 0xC0) == 0xC0;
    if (inline_value || !IsIdentifier(field.fid)) return;
    std::vector<uint8_t> out(field.size + kSidfMaxFieldHeader);
    FieldInfo encoded;
    encoded.fid = field.fid;
    encoded.size = field.size;
    encoded.data = field.data;
    const uint8_t size_byte = field.size >= 0x80 ? 0x80 : static_cast<uint8_t>(field.size);
    const uint32_t length = static_cast<uint32_t>(field.size);
    Check(EncodeField(out.data(), static_cast<uint32_t>(out.size()), &encoded, size_byte, length,
                      rule) == 0);
    FieldInfo decoded;
    Check(DecodeField(out.data(), encoded.consumed, &decoded, rule) == 0);
    Check(decoded.fid == field.fid && decoded.size == field.size && decoded.remaining == 0);
    Check(field.size == 0 || std::memcmp(decoded.data, field.data, field.size) == 0);
  }

  static uint32_t OnSection(void* context, const FieldInfo& field, uint32_t phase, bool* stop) {
    Run* run = static_cast<Run*>(context);
    TouchField(field, run->rule);
    return run->Event(1 + phase, field.fid, stop);
  }
  static uint32_t OnField(void* context, const FieldInfo& field, bool* stop) {
    Run* run = static_cast<Run*>(context);
    TouchField(field, run->rule);
    return run->Event(3, (static_cast<uint64_t>(field.fid) << 32) ^ field.size, stop);
  }
  static uint32_t OnData(void* context, const uint8_t* bytes, uint32_t length, bool* stop) {
    Run* run = static_cast<Run*>(context);
    Check(length > 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
    g_sink = sum;
    // Data pieces follow the cuts of the stream: hash the bytes, not the piece boundaries.
    if (!run->stopped_once && run->events == run->stop_at) {
      run->stopped_once = run->stopped_now = true;
      *stop = true;
      return 0;
    }
    for (uint32_t i = 0; i < length; ++i) run->Mix(0x100u | bytes[i]);
    return 0;
  }

  // Feeds `stream` in the given piece sizes (cycled); a refused piece is fed again from the
  // refused byte. Returns the first error.
  uint32_t Feed(const uint8_t* stream, size_t size, const std::vector<uint32_t>& pieces) {
    SMSidfParser p(rule);
    parser = &p;
    p.SetSectionCallback(&Run::OnSection, this);
    p.SetFieldCallback(&Run::OnField, this);
    p.SetDataCallback(&Run::OnData, this);
    size_t pos = 0, i = 0;
    while (pos < size) {
      const uint32_t want = pieces[i++ % pieces.size()];
      const uint32_t n = static_cast<uint32_t>(want < size - pos ? want : size - pos);
      // Each piece in its own block, so a read beyond it is caught.
      std::vector<uint8_t> piece(stream + pos, stream + pos + n);
      uint32_t consumed = 0;
      stopped_now = false;
      const uint32_t code = p.Feed(piece.data(), n, &consumed);
      Check(consumed <= n);
      Check(code != 0 || consumed == n || stopped_now);
      Check(p.pending_length() <= SMSidfParser::kMaxFieldSize + kSidfMaxFieldHeader);
      if (code != 0) return code;
      pos += consumed;
    }
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t control = data[0];
  uint32_t seed = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8) |
                  (static_cast<uint32_t>(data[3]) << 16) | (static_cast<uint32_t>(data[4]) << 24);
  const uint8_t* stream = data + 5;
  const size_t stream_size = size - 5;

  std::vector<uint32_t> pieces;
  for (int i = 0; i < 64; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 8;
    // Mostly small pieces, sometimes large ones.
    pieces.push_back(r % 8 == 0 ? 1 + r % 5000 : 1 + r % 9);
  }

  Run whole, cut;
  whole.rule = cut.rule = (control & 0x80) ? FixedWidthRule::kLowThreeBits
                                           : FixedWidthRule::kLowNibble;
  whole.policy = cut.policy = control & 0x0F;
  whole.stop_at = cut.stop_at = (control & 0x40) ? (control & 0x30) >> 4 : ~0ull;

  const uint32_t whole_code = whole.Feed(stream, stream_size, {static_cast<uint32_t>(
                                                                   stream_size ? stream_size : 1)});
  const uint32_t cut_code = cut.Feed(stream, stream_size, pieces);
  Check(whole_code == cut_code);
  Check(whole.hash == cut.hash);
  return 0;
}
