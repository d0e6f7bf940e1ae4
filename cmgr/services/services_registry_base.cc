/*
 * Searches the registry's records by driving the virtual Open, OpenEnum, Next, CloseEnum and Close
 * in that order. Walk filters with wildcard patterns and hands each match to a callback, while
 * FindForUpdate compares the fields literally, stops at the first match and leaves key and walk
 * open for its caller. Find is FindForUpdate followed at once by the clean-up, with the release of
 * a mutex that an override may have taken.
 */
#include "cmgr/services/services_registry_base.h"

#include <memory>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/util/wildcard_pattern.h"
#include "platform/win32/sync/mutex.h"

namespace {

// Folds only A to Z, so the answer does not depend on the locale and other bytes must be equal.
bool SameIgnoringCase(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (;; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
      return false;
    if (*a == 0) return true;
  }
}

// An empty key field matches any record.
template <size_t K, size_t R>
bool FieldMatches(const char (&key)[K], const char (&record)[R]) {
  const std::string want = FieldText(key);
  return want.empty() || SameIgnoringCase(want.c_str(), FieldText(record).c_str());
}

bool KeyMatches(const ServiceKey* key, const NtServiceRecord& record) {
  if (key == nullptr) return true;
  return FieldMatches(key->serviceName, record.serviceName) &&
         FieldMatches(key->serviceType, record.serviceType) &&
         FieldMatches(key->version, record.version);
}

// A pattern for a non-empty field; null (no filter) for an empty one or one that cannot be made.
template <size_t N>
std::unique_ptr<WildcardPattern> PatternFor(const char (&field)[N]) {
  const std::string text = FieldText(field);
  if (text.empty()) return nullptr;
  uint32_t code = 0;
  return std::unique_ptr<WildcardPattern>(WildcardPattern::New(text.c_str(), &code));
}

}  // namespace

uint32_t ServicesRegistryBase::Walk(WalkFunction function, const ServiceKey* key, void* user) {
  uint32_t code = Open();
  if (code != kCmSuccess) return code;
  std::unique_ptr<WildcardPattern> name, type, version;
  if (key != nullptr) {
    name = PatternFor(key->serviceName);
    type = PatternFor(key->serviceType);
    version = PatternFor(key->version);
  }
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  code = OpenEnum(&position, &summary);
  // Remembered apart because Next and the callback overwrite code, and only a walk that began
  // needs CloseEnum.
  const bool opened = code == kCmSuccess;
  while (code == kCmSuccess) {
    const NtServiceRecord& r = *summary->GetRecord(nullptr);
    const bool matches = (!name || name->Match(FieldText(r.serviceName).c_str())) &&
                         (!type || type->Match(FieldText(r.serviceType).c_str())) &&
                         (!version || version->Match(FieldText(r.version).c_str()));
    // A non-zero answer skips Next, so summary is still the current record and CloseEnum deletes
    // it.
    if (matches) code = function(summary, user);
    if (code == kCmSuccess) code = Next(position, &summary);
  }
  if (opened) CloseEnum(position, summary);
  Close();
  // Running out of records is the normal end, also when OpenEnum finds none at all.
  return code == kCmErrRegistryNoMoreRecords ? kCmSuccess : code;
}

uint32_t ServicesRegistryBase::FindForUpdate(const ServiceKey* key, RegistryPosition** position,
                                             SMNtServiceSummary** summary) {
  uint32_t code = Open();
  if (code != kCmSuccess) return code;
  RegistryPosition* at = nullptr;
  SMNtServiceSummary* found = nullptr;
  code = OpenEnum(&at, &found);
  const bool opened = code == kCmSuccess;
  while (code == kCmSuccess && !KeyMatches(key, *found->GetRecord(nullptr)))
    code = Next(at, &found);
  if (code != kCmSuccess) {
    if (opened) CloseEnum(at, found);
    Close();
    return code;
  }
  // *summary is read as input, so the caller sets it to null or to a summary of its own before the
  // call.
  if (*summary != nullptr) {
    (*summary)->CopyRecordFrom(found->GetRecord(nullptr));
    delete found;
  } else {
    *summary = found;
  }
  *position = at;
  return kCmSuccess;
}

uint32_t ServicesRegistryBase::Find(const ServiceKey* key, SMNtServiceSummary** summary) {
  *summary = nullptr;
  RegistryPosition* position = nullptr;
  const uint32_t code = FindForUpdate(key, &position, summary);
  if (code != kCmSuccess) return code;
  // Null keeps the summary alive, since it now belongs to the caller.
  CloseEnum(position, nullptr);
  Close();
  // On failure FindForUpdate has cleaned up itself, so only the successful path gives the mutex
  // back here.
  if (mutex_ != 0) ReleaseMutex(mutex_);
  return kCmSuccess;
}
