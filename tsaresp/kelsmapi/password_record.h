// PasswordRecord: a private copy of a caller's password record {16-bit count; text}, as the
// requesters hand it on.
//
// The text is taken up to its terminator and never beyond `count` bytes, whatever the count
// says, and terminated by the copy itself: the agent always receives
// {strnlen(text, count) + 1; the text; its terminator}, so a count that counts the terminator
// or one that does not give the same record. The copies are wiped (explicit_bzero) and freed on
// destruction; nothing else keeps the password.
#ifndef TSARESP_KELSMAPI_PASSWORD_RECORD_H_
#define TSARESP_KELSMAPI_PASSWORD_RECORD_H_

#include <cstdint>

class PasswordRecord {
 public:
  PasswordRecord() = default;
  ~PasswordRecord() { Wipe(); }
  PasswordRecord(const PasswordRecord&) = delete;
  PasswordRecord& operator=(const PasswordRecord&) = delete;

  // Copies `record` (null: the empty password). 0, 0xFFFEFFFD when memory runs out, or
  // 0xFFFDFFDD for a text of 65,535 characters, which no count can carry with its terminator.
  uint32_t Copy(const void* record);

  // {16-bit n; n bytes: the text and its terminator; one more zero}, as an agent's connect entry
  // takes it.
  const void* agent_record() const { return agent_; }
  // {16-bit length; the text}: the record the connect request's encoder sends as the text
  // followed by a terminator.
  const void* wire_record() const { return wire_; }

  void Wipe();

 private:
  uint8_t* agent_ = nullptr;
  uint8_t* wire_ = nullptr;
  uint32_t length_ = 0;
};

#endif  // TSARESP_KELSMAPI_PASSWORD_RECORD_H_
