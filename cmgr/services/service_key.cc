/*
 * Fills a search key field by field; over-long texts are cut without any report.
 */
#include "cmgr/services/service_key.h"

#include "cmgr/services/nt_service_record.h"

void ServiceKey::Assign(const char* name, const char* type, const char* version_text) {
  SetFieldText(serviceName, name);
  SetFieldText(serviceType, type);
  SetFieldText(version, version_text);
}
