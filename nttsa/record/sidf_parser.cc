/*
 * Walks the fields with a small state machine that lasts from piece to piece. Feed first completes
 * a field left over from the last piece, then at each position passes stream data, jumps over a
 * skipped section, drops padding or decodes one field. HandleField takes each complete field and
 * tells from open_section_ whether it begins a section, ends one or lies inside. Callbacks run
 * before the position in the stream moves on, so a refused field can be fed again.
 */
#include "nttsa/record/sidf_parser.h"

#include <algorithm>
#include <new>

#include "nttsa/record/sidf_ids.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// Stops at 0 where plain subtraction would wrap: 7 less 2 is 5, but 3 less 6 is 0. A wrapped
// skip_count_ would make a later skip jump over nearly 4 GiB.
uint32_t SaturatingSub(uint32_t a, uint64_t b) { return b >= a ? 0 : a - static_cast<uint32_t>(b); }

}  // namespace

SMSidfParser::SMSidfParser(FixedWidthRule rule) : rule_(rule) {}

void SMSidfParser::SetSectionCallback(SectionCallback callback, void* context) {
  on_section_ = callback;
  section_context_ = context;
}

void SMSidfParser::SetFieldCallback(FieldCallback callback, void* context) {
  on_field_ = callback;
  field_context_ = context;
}

void SMSidfParser::SetDataCallback(DataCallback callback, void* context) {
  on_data_ = callback;
  data_context_ = context;
}

// Only sets a flag, which Feed, HandleField and PassData act on. A call from the end callback of a
// section 29 still works, because HandleField copies skip_section_ to the stream data after that
// callback returns.
void SMSidfParser::Skip() {
  if (in_stream_data_) {
    skip_stream_data_ = true;
  } else {
    skip_section_ = true;
  }
}

uint32_t SMSidfParser::U64Of(const FieldInfo& field, uint64_t* value) {
  return U64FromBytes(field.data, field.size, value);
}

uint32_t SMSidfParser::Feed(const uint8_t* bytes, uint32_t length, uint32_t* consumed) {
  *consumed = 0;
  if (length == 0) return 0;
  uint32_t pos = 0;
  bool stop = false;
  try {
    if (!pending_.empty()) {
      uint32_t used = 0;
      const uint32_t code = CompletePending(bytes, length, &used, &stop);
      if (code != 0 || stop) return code;
      pos = used;
    }
    while (pos < length) {
      if (in_stream_data_) {
        uint32_t used = 0;
        const uint32_t code = PassData(bytes + pos, length - pos, &used, &stop);
        if (code != 0 || stop) {
          *consumed = pos;
          return code;
        }
        pos += used;
        continue;
      }
      // A skipped section 29 is not jumped over by its count: its field 32 must be read to know
      // how many raw bytes follow it.
      if (skip_section_ && skip_count_ > 0 && open_section_ != sidf::kStreamHeader) {
        const uint32_t n = std::min(skip_count_, length - pos);
        pos += n;
        skip_count_ -= n;
        continue;
      }
      if (bytes[pos] == 0x00) {
        // Padding counts toward a sized section's length like the bytes of a field.
        const uint32_t start = pos;
        while (pos < length && bytes[pos] == 0x00) ++pos;
        skip_count_ = SaturatingSub(skip_count_, pos - start);
        continue;
      }
      FieldInfo field;
      const uint32_t code = DecodeField(bytes + pos, length - pos, &field, rule_);
      if (code == kSidfErrShortInput ||
          (code == 0 && field.remaining > 0 && field.size <= kMaxFieldSize)) {
        // A field cut by the end of the piece waits for the next one.
        pending_.insert(pending_.end(), bytes + pos, bytes + length);
        pos = length;
        break;
      }
      if (code != 0) {
        *consumed = pos;
        return code;
      }
      // A cut field over the limit also gets here, because the test above does not hold it back,
      // so none of it is buffered.
      if (field.size > kMaxFieldSize) {
        *consumed = pos;
        return kSmsErrInvalidData;
      }
      const uint32_t handled = HandleField(field, &stop);
      if (handled != 0 || stop) {
        *consumed = pos;
        return handled;
      }
      pos += field.consumed;
    }
  } catch (const std::bad_alloc&) {
    *consumed = pos;
    return kSmsErrOutOfMemory;
  }
  *consumed = pos;
  return 0;
}

uint32_t SMSidfParser::CompletePending(const uint8_t* bytes, uint32_t length, uint32_t* used,
                                       bool* stop) {
  *used = 0;
  const size_t held = pending_.size();
  uint32_t taken = 0;
  FieldInfo field;
  uint32_t code;
  // The header first, a byte at a time: it is at most kSidfMaxFieldHeader bytes long.
  while ((code = DecodeField(pending_.data(), static_cast<uint32_t>(pending_.size()), &field,
                             rule_)) == kSidfErrShortInput) {
    if (taken == length) {
      *used = length;
      return 0;
    }
    pending_.push_back(bytes[taken++]);
  }
  if (code == 0 && field.size > kMaxFieldSize) code = kSmsErrInvalidData;
  if (code != 0) {
    // The bytes held before were already reported as consumed and must stay. Those added from this
    // piece go, since the caller will feed them again.
    pending_.resize(held);
    return code;
  }
  if (field.remaining > 0) {
    const uint32_t take =
        static_cast<uint32_t>(std::min<uint64_t>(field.remaining, length - taken));
    pending_.insert(pending_.end(), bytes + taken, bytes + taken + take);
    taken += take;
    if (take < field.remaining) {
      *used = length;
      return 0;
    }
    // The insert may have moved the buffer, so field.data has to be worked out again.
    DecodeField(pending_.data(), static_cast<uint32_t>(pending_.size()), &field, rule_);
  }
  code = HandleField(field, stop);
  if (code != 0 || *stop) {
    pending_.resize(held);
    return code;
  }
  pending_.clear();
  *used = taken;
  return 0;
}

uint32_t SMSidfParser::HandleField(const FieldInfo& field, bool* stop) {
  *stop = false;
  if (open_section_ == 0) {
    // Only begin fields stand at the top level. The size is tested first: an inline value or a
    // one-byte field has no second data byte to look at.
    if (field.size < 2 || field.data[0] != sidf::kSignatureByte0 ||
        field.data[1] != sidf::kSignatureByte1) {
      return kSmsErrNoHeader;
    }
    const bool skipped_trailer = field.fid == sidf::kStreamTrailer && skip_stream_data_;
    if (!skipped_trailer && on_section_ != nullptr) {
      const uint32_t code = on_section_(section_context_, field, kPhaseBegin, stop);
      if (code != 0 || *stop) return code;
    }
    // The skip passes from the stream's data to its trailer and ends there, so the next stream is
    // reported again.
    if (skipped_trailer) {
      skip_section_ = true;
      skip_stream_data_ = false;
    }
    open_section_ = field.fid;
    skip_count_ = 0;
    if (field.fid == sidf::kStreamHeader) stream_remaining_ = 0;
    return 0;
  }

  if (field.fid == open_section_) {
    if (!skip_section_ && on_section_ != nullptr) {
      const uint32_t code = on_section_(section_context_, field, kPhaseEnd, stop);
      if (code != 0 || *stop) return code;
    }
    if (open_section_ == sidf::kStreamHeader) {
      skip_stream_data_ = skip_section_;
      // Data starts only when some is due; otherwise the data callback would be called with zero
      // bytes.
      in_stream_data_ = stream_remaining_ > 0;
    }
    skip_section_ = false;
    open_section_ = 0;
    skip_count_ = 0;
    return 0;
  }

  const bool is_data_size = field.fid == sidf::kDataSize && open_section_ == sidf::kStreamHeader;
  uint64_t data_size = 0;
  // Tested before the callback and for skipped sections too, since the size decides where the next
  // field starts.
  if (is_data_size && U64Of(field, &data_size) != 0) return kSmsErrInvalidData;
  if (!skip_section_ && on_field_ != nullptr) {
    const uint32_t code = on_field_(field_context_, field, stop);
    if (code != 0 || *stop) return code;
  }
  skip_count_ = SaturatingSub(skip_count_, field.consumed);
  // Field 1 counts the bytes after itself, so its value replaces the count: before 16 C1 15 C1 it
  // is 4, and each of those fields takes off 2.
  if (field.fid == sidf::kSectionLength) skip_count_ = ValueOf(field);
  if (is_data_size) stream_remaining_ = data_size;
  return 0;
}

uint32_t SMSidfParser::PassData(const uint8_t* bytes, uint32_t length, uint32_t* used, bool* stop) {
  *used = 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, stream_remaining_));
  if (!skip_stream_data_ && on_data_ != nullptr) {
    const uint32_t code = on_data_(data_context_, bytes, n, stop);
    if (code != 0 || *stop) return code;
  }
  stream_remaining_ -= n;
  // Cleared after the callback, so that a Skip made during the last bytes still covers the
  // trailer.
  if (stream_remaining_ == 0) in_stream_data_ = false;
  *used = n;
  return 0;
}
