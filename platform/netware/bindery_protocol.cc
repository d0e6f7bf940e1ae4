/*
 * Turns bindery requests and replies into frames and back. The encoders build a body field by
 * field and pass it to Frame, which puts the length in front; the decoders take a body whose
 * length the caller has already read and removed. They fill the output as they go, so after false
 * it may hold some of the fields.
 */
#include "platform/netware/bindery_protocol.h"

#include <algorithm>
#include <cstring>

namespace kel::netware {
namespace {

// The length does not count its own two bytes. A full reply has a body of 3 + 128 = 131 bytes and
// starts with 0x83 0x00.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(2 + body.size());
  out[0] = static_cast<uint8_t>(body.size());
  out[1] = static_cast<uint8_t>(body.size() >> 8);
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

}  // namespace

std::vector<uint8_t> EncodeBinderyRequest(const BinderyRequest& request) {
  // An empty result cannot be mistaken for a frame, which has at least its two length bytes.
  if (request.object_name.empty() || request.object_name.size() > kMaxObjectName ||
      request.property_name.empty() || request.property_name.size() > kMaxPropertyName)
    return {};
  std::vector<uint8_t> body;
  body.push_back(1);
  body.push_back(static_cast<uint8_t>(request.object_type >> 8));
  body.push_back(static_cast<uint8_t>(request.object_type));
  body.push_back(static_cast<uint8_t>(request.object_name.size()));
  body.insert(body.end(), request.object_name.begin(), request.object_name.end());
  body.push_back(static_cast<uint8_t>(request.property_name.size()));
  body.insert(body.end(), request.property_name.begin(), request.property_name.end());
  body.push_back(request.segment);
  return Frame(body);
}

std::vector<uint8_t> EncodeBinderyReply(const BinderyReply& reply) {
  std::vector<uint8_t> body{reply.completion};
  // A refusal is the completion byte alone: kNoSuchProperty travels as 01 00 FB.
  if (reply.completion == kBinderyOk) {
    body.push_back(reply.more);
    body.push_back(reply.flags);
    body.insert(body.end(), reply.value, reply.value + kPropertyValueSize);
  }
  return Frame(body);
}

bool DecodeBinderyRequest(const uint8_t* body, size_t size, BinderyRequest* request) {
  size_t at = 0;
  // `at` never passes `size`, so the unsigned subtraction cannot wrap.
  auto take = [&](size_t n) { return size - at >= n; };
  if (!take(4) || body[0] != 1) return false;
  request->object_type = static_cast<uint16_t>((body[1] << 8) | body[2]);
  const size_t name_length = body[3];
  at = 4;
  // The extra byte is the property length that follows the name, which is read below without
  // another check.
  if (name_length == 0 || name_length > kMaxObjectName || !take(name_length + 1)) return false;
  request->object_name.assign(reinterpret_cast<const char*>(body + at), name_length);
  at += name_length;
  const size_t property_length = body[at++];
  if (property_length == 0 || property_length > kMaxPropertyName || !take(property_length + 1))
    return false;
  request->property_name.assign(reinterpret_cast<const char*>(body + at), property_length);
  at += property_length;
  request->segment = body[at++];
  return at == size;
}

bool DecodeBinderyReply(const uint8_t* body, size_t size, BinderyReply* reply) {
  if (size < 1) return false;
  reply->completion = body[0];
  if (reply->completion != kBinderyOk) return size == 1;
  // Exactly 131 bytes, so the copy below stays inside the body.
  if (size != 3 + kPropertyValueSize) return false;
  reply->more = body[1];
  reply->flags = body[2];
  std::memcpy(reply->value, body + 3, kPropertyValueSize);
  return true;
}

}  // namespace kel::netware
