/*
 * Runs the drive calls against a temporary machine whose drives C, D and E share one directory and
 * whose drive A points at a subdirectory that does not exist at first. The fixture builds that
 * machine anew for each test, so a test can create the floppy directory without affecting the
 * others. Expected values come from the options in SetUp, such as the serial and the file-system
 * names, or from relations that hold on any host, as with free space.
 */
#include "platform/win32/files/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

using kel::testing::MachineOptions;
using kel::testing::TempDir;
using kel::testing::TempMachine;

class DrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = top_.path();
    options.extra["drives.D"] = top_.path();
    options.extra["drives.D.fs"] = "hpfs";
    // The text form is two hexadecimal halves; VolumeInformation expects them joined as
    // 0x1234ABCD.
    options.extra["drives.D.serial"] = "1234-ABCD";
    options.extra["drives.D.label"] = "DATA";
    options.extra["drives.E"] = top_.path();
    options.extra["drives.E.fs"] = "FAT";
    options.extra["drives.E.type"] = "cdrom";
    options.extra["drives.A"] = floppy_;
    options.extra["drives.A.type"] = "removable";
    machine_ = std::make_unique<TempMachine>(options);
  }
  TempDir top_;
  // Initialised from top_, so it must stay declared after it. Only the path is made here, not the
  // directory, which leaves drive A without a medium.
  std::string floppy_ = top_.path() + "/floppy";
  std::unique_ptr<TempMachine> machine_;
};

TEST_F(DrivesTest, LettersAndTypes) {
  // A, C, D and E set bits 0, 2, 3 and 4, together 0x1D; A counts although its directory is
  // missing.
  EXPECT_EQ(GetLogicalDrives(), (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4));
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("a:\\"), DRIVE_REMOVABLE);  // present with or without its medium
  EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_NO_ROOT_DIR);
}

TEST_F(DrivesTest, VolumeInformation) {
  struct Case {
    const char* root;
    const char* fs;
    const char* label;
  } cases[] = {{"C:\\", "NTFS", ""}, {"D:\\", "HPFS", "DATA"}, {"E:\\", "FAT", ""}};
  for (const Case& c : cases) {
    // The "x" fillers make sure an empty label was really written and not just left over.
    char fs[40] = "x", label[32] = "x";
    DWORD serial = 0, max_component = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA(c.root, label, sizeof label, &serial, &max_component,
                                      &flags, fs, sizeof fs))
        << c.root;
    EXPECT_STREQ(fs, c.fs);
    EXPECT_STREQ(label, c.label);
    EXPECT_NE(flags & FS_CASE_IS_PRESERVED, 0u);
  }
  DWORD serial = 0;
  // Null text buffers with size 0 are skipped, so the serial can be asked for alone.
  ASSERT_TRUE(GetVolumeInformationA("D:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, 0x1234ABCDu);
  DWORD c_serial = 0, again = 0;
  ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &c_serial, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &again, nullptr, nullptr, nullptr, 0));
  // C has no configured serial, so only its stability between calls is checked.
  EXPECT_EQ(c_serial, again);
  char small[4];
  // "NTFS" takes 5 bytes with its NUL, one more than the buffer has.
  EXPECT_FALSE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, small, 4));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetVolumeInformationA("C:\\DIR\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(DrivesTest, RemovableMediumComesAndGoesWithItsDirectory) {
  OFSTRUCT info;
  char fs[40];
  DWORD spc, bps, free_clusters, total;
  // The mode is shared by the whole process, so the old one is kept and put back at the end.
  UINT old = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(OpenFile("A:\\.", &info, OF_EXIST), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, ERROR_NOT_READY);
  EXPECT_FALSE(GetVolumeInformationA("A:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 40));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_FALSE(GetDiskFreeSpaceA("A:\\", &spc, &bps, &free_clusters, &total));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  // Creating the directory inserts the medium; the same machine has to notice without being
  // rebuilt.
  ASSERT_EQ(mkdir(floppy_.c_str(), 0755), 0);
  EXPECT_EQ(OpenFile("A:\\.", &info, OF_EXIST), 1);
  EXPECT_EQ(info.fFixedDisk, 0);
  EXPECT_TRUE(GetDiskFreeSpaceA("A:\\", &spc, &bps, &free_clusters, &total));
  EXPECT_EQ(SetErrorMode(old), SEM_FAILCRITICALERRORS);
}

TEST_F(DrivesTest, FreeSpaceInClusters) {
  DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &free_clusters, &total));
  EXPECT_EQ(bps, 512u);
  EXPECT_GE(spc, 1u);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_clusters, total);
  // The parse error for an unknown letter must come through DriveOfRoot unchanged.
  EXPECT_FALSE(GetDiskFreeSpaceA("Q:\\", &spc, &bps, &free_clusters, &total));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(DrivesTest, OpenFileExistence) {
  OFSTRUCT info;
  EXPECT_EQ(OpenFile("C:\\floppy-not-here", &info, OF_EXIST), HFILE_ERROR);
  EXPECT_EQ(info.nErrCode, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenFile("C:\\", &info, OF_EXIST), 1);
  EXPECT_STREQ(info.szPathName, "C:\\");
  // The path exists, so only the style can be what fails here.
  EXPECT_EQ(OpenFile("C:\\", &info, OF_READ), HFILE_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kel
