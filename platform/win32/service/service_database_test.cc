/*
 * Checks the service database through its public functions: a configuration's round trip through
 * the registry, the splitting of command lines, and the lookup of bare program names. The registry
 * test runs its steps in order on one key, each building on the state left by the previous one.
 */
#include "platform/win32/service/service_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/core/machine.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

TEST(ServiceDatabaseTest, WriteReadListDelete) {
  testing::TempMachine machine;
  ServiceConfig config;
  config.name = "Kelmarsden Connection Manager";
  config.image_path = "\"/opt/kel bin/kelcmsrv\" -x";
  config.start = kServiceStartAuto;
  ASSERT_EQ(WriteServiceConfig(config), 0u);

  ServiceConfig read;
  // The lower-case spelling must open the same key, since registry key names ignore case.
  ASSERT_EQ(ReadServiceConfig("kelmarsden connection manager", &read), 0u);
  EXPECT_EQ(read.image_path, config.image_path);
  // No display name was set, so the service name was written in its place.
  EXPECT_EQ(read.display_name, config.name);
  EXPECT_EQ(read.account, "LocalSystem");
  EXPECT_EQ(read.type, 0x10u);
  EXPECT_EQ(read.start, kServiceStartAuto);
  // An exact comparison: it also requires that no other service key is present.
  EXPECT_EQ(ListServiceConfigs(), std::vector<std::string>{config.name});

  EXPECT_EQ(DeleteServiceConfig(config.name), 0u);
  EXPECT_EQ(ReadServiceConfig(config.name, &read), ERROR_SERVICE_DOES_NOT_EXIST);
  // The second delete finds no key left and must name the service as missing.
  EXPECT_EQ(DeleteServiceConfig(config.name), ERROR_SERVICE_DOES_NOT_EXIST);
  config.name = "a\\b";
  EXPECT_EQ(WriteServiceConfig(config), ERROR_INVALID_NAME);
}

TEST(ServiceDatabaseTest, ResolveImagePath) {
  struct Case {
    const char* image_path;
    DWORD result;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/true", 0, {"/bin/true"}},
      {"  /bin/true  a\tb ", 0, {"/bin/true", "a", "b"}},
      {"\"/opt/with blank/prog\" \"x y\" z", 0, {"/opt/with blank/prog", "x y", "z"}},
      {"", ERROR_INVALID_DATA, {}},
      {"\"/unterminated", ERROR_INVALID_DATA, {}},
      {"\"/a\"b", ERROR_INVALID_DATA, {}},
      {"relative/prog", ERROR_INVALID_DATA, {}},
      {"NO-SUCH-PROGRAM.EXE", ERROR_FILE_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    EXPECT_EQ(ResolveImagePath(c.image_path, &argv), c.result) << c.image_path;
    // argv is compared only on success, because a refused path leaves it unassigned.
    if (c.result == 0) {
      EXPECT_EQ(argv, c.argv) << c.image_path;
    }
  }
}

TEST(ServiceDatabaseTest, BareNameIsFoundInTheInstallationDirectoryWithoutRegardToCase) {
  // kelsvc is built beside the platform's libraries.
  std::vector<std::string> argv;
  // Both the upper case and the ".EXE" ending must be dropped for this to match the file kelsvc.
  ASSERT_EQ(ResolveImagePath("KELSVC.EXE list", &argv), 0u);
  EXPECT_EQ(argv[0], InstallationDirectory() + "/kelsvc");
  EXPECT_EQ(argv[1], "list");
}

}  // namespace
}  // namespace kel
