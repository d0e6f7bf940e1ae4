// SMSidfParser: turns a restore stream, arriving in pieces of any size, into events.
//
// A restore data set owns one parser and feeds it the bytes of each write. The parser hands
// out the begin and end of every section, every field inside a section, and the raw stream
// data after each section 29 (as many bytes as its field 32 gives). It reassembles fields split
// across pieces, checks each section's signature, lets its owner skip the rest of a section or
// of a stream's data, skips 0x00 padding between fields, and passes stream data through
// without copying it. The length of a stream's data is its section 29's field 32 (none without
// one); when the owner skips a section 29, its data and the section 30 after it are skipped too.
//
// Callbacks (each answers a code, 0 to go on):
//   section (context, field, phase, stop): phase 0 at the begin field, 1 at the end field;
//   field (context, field, stop): every field inside a section that is not skipped;
//   data (context, bytes, length, stop): raw stream data, unless skipped.
// A callback that sets *stop refuses the field or the bytes: nothing of them is consumed and
// Feed returns at once. A callback's non-zero code is returned unchanged, and the parser stays
// as it was before the failing field. `field.data` and the data bytes point into the piece or
// into the parser's own buffer; they are valid only during the call. A callback may call
// Skip and the Set*Callback operations; it must not call Feed.
//
// Limits: a field that declares more than kMaxFieldSize data bytes is refused with
// kSmsErrInvalidData (0xFFFDFFE6), so a stream can make the parser hold at most one field of
// that size; stream data is never held. A top-level field that is not a section's begin
// (data beginning A5 5A) gives kSmsErrNoHeader (0xFFFDFFF0).
//
// Thread safety: one thread at a time.
#ifndef NTTSA_RECORD_SIDF_PARSER_H_
#define NTTSA_RECORD_SIDF_PARSER_H_

#include <cstdint>
#include <vector>

#include "nttsa/record/field_codec.h"

class SMSidfParser {
 public:
  using SectionCallback = uint32_t (*)(void* context, const FieldInfo& field, uint32_t phase,
                                       bool* stop);
  using FieldCallback = uint32_t (*)(void* context, const FieldInfo& field, bool* stop);
  using DataCallback = uint32_t (*)(void* context, const uint8_t* bytes, uint32_t length,
                                    bool* stop);

  static constexpr uint32_t kPhaseBegin = 0;
  static constexpr uint32_t kPhaseEnd = 1;
  // The largest field data the parser accepts. Names, texts and the OS/2 agent's extended
  // attribute values all stay below it.
  static constexpr uint64_t kMaxFieldSize = 65536;

  // No callbacks: a missing callback takes everything and does nothing with it.
  explicit SMSidfParser(FixedWidthRule rule = FixedWidthRule::kLowNibble);
  SMSidfParser(const SMSidfParser&) = delete;
  SMSidfParser& operator=(const SMSidfParser&) = delete;

  void SetSectionCallback(SectionCallback callback, void* context);
  void SetFieldCallback(FieldCallback callback, void* context);
  void SetDataCallback(DataCallback callback, void* context);

  // Processes one piece. *consumed (REQUIRES: not null) gets the bytes taken: all of them
  // unless a callback stopped or an error occurred, in which case the bytes from the refused
  // or failing field on are not taken and may be fed again. An empty piece returns 0.
  // The start of a field cut by the piece's end is kept and counted as consumed.
  // Errors: kSmsErrNoHeader, kSmsErrInvalidData, kSmsErrOutOfMemory, or a callback's code.
  uint32_t Feed(const uint8_t* bytes, uint32_t length, uint32_t* consumed);

  // During stream data: skip the rest of it, and the section 30 that follows. Otherwise: skip
  // the rest of the open section (its fields are not delivered, its end is not reported); a
  // skipped section 29 also skips its stream data and section 30.
  void Skip();

  // A field's first data bytes, at most 4, little-endian; 0 for a field without data.
  static uint32_t ValueOf(const FieldInfo& field) { return FieldValue32(field); }
  // A field's data as a 64-bit value: 0, or kSidfErrBufferFull for more than 8 bytes.
  static uint32_t U64Of(const FieldInfo& field, uint64_t* value);

  // The owner's CRC option, kept here for it; the parser does not use it.
  void set_check_crc(bool check) { check_crc_ = check; }
  bool check_crc() const { return check_crc_; }

  // The start of a field cut by the end of the last piece, already counted as consumed. An
  // owner that hands the rest of the stream to another parser feeds these bytes to it first.
  const uint8_t* pending_bytes() const { return pending_.data(); }
  uint32_t pending_length() const { return static_cast<uint32_t>(pending_.size()); }

  // Where the stream stands, for owners and tests.
  uint32_t open_section() const { return open_section_; }
  bool in_stream_data() const { return in_stream_data_; }
  uint64_t stream_remaining() const { return stream_remaining_; }

 private:
  // Completes the field held in pending_ with bytes of the piece; *used gets the piece's bytes
  // taken (0 when the field was refused or failed).
  uint32_t CompletePending(const uint8_t* bytes, uint32_t length, uint32_t* used, bool* stop);
  // Acts on one complete field. On a stop or an error nothing is changed.
  uint32_t HandleField(const FieldInfo& field, bool* stop);
  // Passes raw stream data; *used gets the bytes taken.
  uint32_t PassData(const uint8_t* bytes, uint32_t length, uint32_t* used, bool* stop);

  FixedWidthRule rule_;
  std::vector<uint8_t> pending_;
  bool check_crc_ = false;
  SectionCallback on_section_ = nullptr;
  void* section_context_ = nullptr;
  uint32_t open_section_ = 0;
  uint32_t skip_count_ = 0;
  bool skip_section_ = false;
  FieldCallback on_field_ = nullptr;
  void* field_context_ = nullptr;
  bool in_stream_data_ = false;
  DataCallback on_data_ = nullptr;
  void* data_context_ = nullptr;
  uint64_t stream_remaining_ = 0;
  bool skip_stream_data_ = false;
};

#endif  // NTTSA_RECORD_SIDF_PARSER_H_
