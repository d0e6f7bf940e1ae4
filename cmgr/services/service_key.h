// ServiceKey: the name, type and version that select service records.
//
// Finding (ServicesRegistry::FindForUpdate, Find, Delete) compares each non-empty field with the
// record's without regard to case; walking (ServicesRegistry::Walk) treats each non-empty field
// as a wildcard pattern. An empty field matches every record.
#ifndef CMGR_SERVICES_SERVICE_KEY_H_
#define CMGR_SERVICES_SERVICE_KEY_H_

struct ServiceKey {
  char serviceName[65];
  char serviceType[65];
  char version[33];

  // Fills the key from three texts (null: empty), cutting them to 64, 64 and 32 characters.
  void Assign(const char* name, const char* type, const char* version_text);
};

#endif  // CMGR_SERVICES_SERVICE_KEY_H_
