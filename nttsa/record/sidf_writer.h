// SMSidfWriter: the buffer in which a backup data set assembles its record.
//
// A data set writes the sections and fields of its byte stream here, one field at a time, and
// hands the bytes to the engine from the front with ReadOut, in pieces of any size. Sections
// are framed here (begin field with A5 5A, field 1 with the length of a sized section, patched
// when the section ends, and the end field). One section is open at a time.
//
// The buffer starts at the record buffer size (kRecordBufferSize) and grows when a field does
// not fit, up to kMaxCapacity: a names section of a deep path (Linux allows 4,096-byte paths,
// written once per name space) does not fit 5,120 bytes, and must not cost the data set.
//
// Name lists: PutNameEntry, PutNameList and PutNamesSection write a DataSetNameList, however it
// was built (by the scan's name engine, or as a single name); the writer depends only on the
// list's reading routines.
//
// Every operation returns 0 or a code: kSidfErrBufferFull when the field cannot be written (the
// buffer cannot grow further, or the codec refused the field), or a name-list code. On an
// error nothing is counted as written.
//
// Thread safety: one thread at a time.
#ifndef NTTSA_RECORD_SIDF_WRITER_H_
#define NTTSA_RECORD_SIDF_WRITER_H_

#include <cstdint>

#include "nttsa/record/field_codec.h"

class SMEcmaTime;
struct DataSetNameEntry;
struct DataSetNameList;

class SMSidfWriter {
 public:
  static constexpr uint32_t kRecordBufferSize = 5120;
  static constexpr uint32_t kMaxCapacity = 1u << 20;

  // Allocates `capacity` bytes (none for 0, or when the allocation fails: capacity() is then
  // 0 and the first put tries again).
  explicit SMSidfWriter(uint32_t capacity = kRecordBufferSize);
  ~SMSidfWriter();
  SMSidfWriter(const SMSidfWriter&) = delete;
  SMSidfWriter& operator=(const SMSidfWriter&) = delete;

  // Both positions back to the start. REQUIRES: everything written has been handed out, or
  // what is left is to be dropped.
  void Reset();
  bool IsEmpty() const { return read_pos_ == write_pos_; }
  // Bytes written and not yet handed out.
  uint32_t Available() const { return write_pos_ - read_pos_; }
  // Copies min(count, Available()) bytes to `dest` and advances past them; returns that count.
  uint32_t ReadOut(uint32_t count, uint8_t* dest);

  // The single path by which fields are written. Length 128 or more: size byte 0x80 (the
  // shortest size form); 1 to 127: the length itself; 0: the flag table (flags 0xC1; fields
  // 41, 0x8139, 0x813A, 0x813C: 0xC0 with bits 0-2 of data[0], or an empty field when none is
  // set; any other: an empty field). A fixed-width identifier takes exactly its width.
  uint32_t PutField(uint32_t id, uint32_t length, const void* data);
  uint32_t PutU16(uint32_t id, uint16_t value);
  uint32_t PutU32(uint32_t id, uint32_t value);
  uint32_t PutU64(uint32_t id, uint64_t value);
  uint32_t PutBytes(uint32_t id, const void* data, uint32_t length);
  // The text without its terminator. REQUIRES: `text` is terminated.
  uint32_t PutString(uint32_t id, const char* text);
  // `count` 16-bit values, each little-endian, in array order.
  uint32_t PutU16Array(uint32_t id, const uint16_t* values, uint32_t count);
  // The 12 bytes of `time` and 4 zero bytes (fields 100, 68, 116).
  uint32_t PutEcmaTime(uint32_t id, const SMEcmaTime& time);

  // Begin field; in a sized section also field 1 as a placeholder.
  uint32_t BeginSection(uint32_t id, bool sized);
  // Patches field 1 of a sized section with the bytes after it, then writes the end field.
  // REQUIRES: the section's bytes have not been handed out yet (a patch of bytes already
  // handed out is refused with kSidfErrBufferFull).
  uint32_t EndSection();
  uint32_t EmptySection(uint32_t id);

  // One entry: 17 with the name space, 39 and 40 when the name has positions, 18 the name.
  uint32_t PutNameEntry(const DataSetNameEntry& entry);
  // Every entry in list order. A null list writes nothing and returns 0; a list without
  // entries returns the name-list end code (0xFFFBFFFC).
  uint32_t PutNameList(DataSetNameList* list);
  // The sized section 16: field 80 with the byte 1, then PutNameList.
  uint32_t PutNamesSection(DataSetNameList* list);

  uint32_t capacity() const { return capacity_; }
  uint32_t free_bytes() const { return capacity_ - write_pos_; }
  // The bytes not yet handed out (Available() of them).
  const uint8_t* unread() const { return buffer_ + read_pos_; }

 private:
  static constexpr uint32_t kNoLengthField = 0xFFFFFFFFu;

  // Makes room for `need` more bytes at write_pos_.
  bool Grow(uint64_t need);

  uint8_t* buffer_ = nullptr;
  uint32_t read_pos_ = 0;
  uint32_t write_pos_ = 0;
  uint32_t capacity_ = 0;
  uint32_t section_id_ = 0;
  bool section_sized_ = false;
  uint32_t length_field_pos_ = kNoLengthField;
};

#endif  // NTTSA_RECORD_SIDF_WRITER_H_
