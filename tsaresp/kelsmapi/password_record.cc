/*
 * Builds two zero-filled heap copies of one password text, one whose count includes the terminator
 * and one whose count leaves it out; a failed Copy leaves neither.
 */
#include "tsaresp/kelsmapi/password_record.h"

#include <cstdlib>
#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"

uint32_t PasswordRecord::Copy(const void* record) {
  Wipe();
  const uint32_t count = record == nullptr ? 0 : AuthRecordCount(record);
  const char* text = record == nullptr ? "" : AuthRecordText(record);
  const uint32_t length = static_cast<uint32_t>(strnlen(text, count));
  // A length of 0xFFFE still passes, as its agent count is then 0xFFFF, the largest 16-bit value.
  if (length >= 0xFFFF) return kSmsErrInvalidParameter;
  agent_ = static_cast<uint8_t*>(calloc(1, 2 + length + 2));
  wire_ = static_cast<uint8_t*>(calloc(1, 2 + length + 1));
  if (agent_ == nullptr || wire_ == nullptr) {
    // length_ is still 0 here, which is enough because no text has been copied yet.
    Wipe();
    return kCmErrOutOfMemory;
  }
  length_ = length;
  StoreLe16(agent_, static_cast<uint16_t>(length + 1));
  memcpy(agent_ + 2, text, length);
  StoreLe16(wire_, static_cast<uint16_t>(length));
  memcpy(wire_ + 2, text, length);
  return 0;
}

void PasswordRecord::Wipe() {
  // The sizes must match the calloc calls in Copy.
  if (agent_ != nullptr) explicit_bzero(agent_, 2 + length_ + 2);
  if (wire_ != nullptr) explicit_bzero(wire_, 2 + length_ + 1);
  free(agent_);
  free(wire_);
  agent_ = nullptr;
  wire_ = nullptr;
  length_ = 0;
}
