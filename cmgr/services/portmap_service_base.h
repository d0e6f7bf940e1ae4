// PortmapServiceBase: the abstract port map.
//
// It crosses library boundaries (kelprep and the maker's library call it through the connection
// manager object), so the order of its virtual operations is part of the contract and must not
// change: destructor, Remove, Get, Lookup, Set. Every operation answers a 32-bit completion
// code, 0 for success.
#ifndef CMGR_SERVICES_PORTMAP_SERVICE_BASE_H_
#define CMGR_SERVICES_PORTMAP_SERVICE_BASE_H_

#include <cstdint>

class PortmapServiceBase {
 public:
  virtual ~PortmapServiceBase() = default;
  virtual uint32_t Remove(const char* service) = 0;
  virtual uint32_t Get(const char* service, uint16_t* port) = 0;
  virtual uint32_t Lookup(const char* host, const char* address, const char* service,
                          uint16_t* port) = 0;
  virtual uint32_t Set(const char* service, uint32_t port) = 0;
};

#endif  // CMGR_SERVICES_PORTMAP_SERVICE_BASE_H_
