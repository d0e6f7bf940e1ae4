// The service database: one key per service under HKLM "SYSTEM\CurrentControlSet\Services".
//
// Each service's key holds the values the supervisor needs to start it:
//   "ImagePath"    REG_SZ or REG_EXPAND_SZ  the program and its arguments (below)
//   "Type"         REG_DWORD                0x10, a service of its own process
//   "Start"        REG_DWORD                2 automatic, 3 on demand, 4 disabled
//   "ErrorControl" REG_DWORD                1
//   "DisplayName"  REG_SZ                   the name shown to people
//   "ObjectName"   REG_SZ                   the account it runs as ("LocalSystem")
//
// The image path is a command line: a program, quoted with '"' when it holds blanks, then
// arguments separated by blanks. The program is an absolute path, or a bare file name found in
// the installation directory (without regard to case, and with a ".exe" ending ignored, so that
// "KELCMSRV.EXE" finds the program kelcmsrv there). Nothing else is searched.
//
// Writing needs the right to change the machine's registry store (its owner); reading does not.
#ifndef PLATFORM_WIN32_SERVICE_SERVICE_DATABASE_H_
#define PLATFORM_WIN32_SERVICE_SERVICE_DATABASE_H_

#include <string>
#include <vector>

#include "platform/core/win_error.h"
#include "platform/core/win_types.h"

namespace kel {

inline constexpr char kServicesDatabaseKey[] = "SYSTEM\\CurrentControlSet\\Services";

inline constexpr DWORD kServiceStartAuto = 2;
inline constexpr DWORD kServiceStartDemand = 3;
inline constexpr DWORD kServiceStartDisabled = 4;

struct ServiceConfig {
  std::string name;          // the key's name: the service name
  std::string image_path;    // the command line
  std::string display_name;  // empty: the service name
  std::string account = "LocalSystem";
  DWORD type = 0x10;
  DWORD start = kServiceStartDemand;
  DWORD error_control = 1;
};

// Writes (or replaces) the service's key. 0 or a registry error; ERROR_INVALID_NAME for an
// empty name or one holding '\'.
DWORD WriteServiceConfig(const ServiceConfig& config);
// Reads the service's key: 0, ERROR_SERVICE_DOES_NOT_EXIST when there is none, or
// ERROR_INVALID_DATA when it has no usable "ImagePath".
DWORD ReadServiceConfig(const std::string& name, ServiceConfig* config);
// 0, or ERROR_SERVICE_DOES_NOT_EXIST.
DWORD DeleteServiceConfig(const std::string& name);
// The names of the registered services.
std::vector<std::string> ListServiceConfigs();

// Splits an image path into the program's absolute path and its arguments (argv[0] first).
// 0, ERROR_INVALID_DATA for an empty or badly quoted path, ERROR_FILE_NOT_FOUND when a bare
// name is not in the installation directory.
DWORD ResolveImagePath(const std::string& image_path, std::vector<std::string>* argv);

}  // namespace kel

#endif  // PLATFORM_WIN32_SERVICE_SERVICE_DATABASE_H_
