/*
 * Checks the contents of KELRSC.DLL against values written out here: its strings, menu, icons,
 * bitmap, version and dialogs. The fixture loads the module anew for each of its tests and frees
 * it afterwards, so those tests share no state. Strings are read through LoadStringA, while
 * dialogs are found as raw bytes and decoded into a template without creating a window. The last
 * test stands outside the fixture and checks which forms of the module's name the loader refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/core/win_error.h"
#include "platform/ui/resource/resource.h"
#include "platform/ui/resource/resource_format.h"
#include "platform/ui/resource/win_resource.h"
#include "platform/win32/module/module.h"

namespace {

class KelrscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA("KELRSC.DLL");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use module_
    // without checking it. TearDown still runs, which is why it tests the handle.
    ASSERT_NE(module_, 0u) << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // The text is read through a buffer of 512 bytes, so at most 511 characters come back and a
  // longer string would be compared in shortened form.
  std::string String(UINT id) {
    char buffer[512];
    LoadStringA(module_, id, buffer, sizeof buffer);
    return buffer;
  }
  HMODULE module_ = 0;
};

TEST_F(KelrscTest, KelprepTextsAreExact) {
  // Written out byte by byte: "\n" is one line feed, "\\" one backslash, and 27705 holds two
  // blanks before "installation".
  struct Case {
    UINT id;
    const char* text;
  };
  // A hex escape takes in every hex digit that follows it. A literal is therefore split after
  // "\x5C" when the next character is one, as in "Connection", "docs", "admin" or "4.0", but not
  // before "Kelmarsden" or "install".
  const Case cases[] = {
      {25000, "KEL 4.0 Install\nInstall\nINSTALL"},
      {27761, "Kelmarsden Connection Manager"},
      {27705, "Configuration of the Connection Manager on a Kelmarsden\x20\x20installation "
              "machine is not allowed."},
      {27706, "Is this the Kelmarsden installation machine?"},
      {27709, "Operation completed successfully."},
      {27762, "Installing the Connection Manager"},
      {27703, "Client Service for Netware"},
      {27704, "Gateway Service for Netware"},
      {27763, "NetWareWorkstation"},
      {27701, "Kelmarsden Connection Manager"},
      {27702, "KELCMSRV.EXE"},
      {27707, "SOFTWARE\x5CKelmarsden\x5C" "Connection Manager\x5C" "1.0"},
      {25631, "SOFTWARE\x5CKelmarsden\x5CStowmarch\x5C" "4.0"},
      {25632, "InstallationPath"},
      {27708, "Invalid or missing server name"},
      {25100, "ERROR"},
      {25500, "KEL 4.0"},
      {25555, "Unable to add an application to the program group."},
      {25573, "Adding icons to the Program Manager"},
      {25594, "A group must be specified."},
      {25627, "Unable to create program group.\x0ASee Installation Guide for information on "
              "manually creating the program group."},
      {25643, "Administrator Guide"},
      {25644, "\x5C..\x5C" "docs\x5C" "admin.pdf"},
      {25645, "Reference Guide"},
      {25646, "\x5C..\x5C" "docs\x5Creferenc.pdf"},
      {25647, "Installation Guide"},
      {25648, "\x5C..\x5C" "docs\x5Cinstall.pdf"},
      {25649, "\x5C..\x5C" "docs\x5C" "acroread.exe"},
      {25650, "Setup Location"},
      {25651, "kelrsc.dll"},
      {27710, "Kelmarsden Connection Manager"},
      {27720, "Kelmarsden Connection Manager"},
      {27750, "\x5Ckelprep.exe"},
      {27751, "\x5Cremover.exe"},
      {27773, "SOFTWARE\x5CKelmarsden"},
      {57344, "Kelmarsden"},
      {17133, "KELWIN.HLP"},
      {17134, "KEL.INI"},
      {17135, "KEL.LOG"},
      {14272, "10,34,49,70"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(c.id), c.text) << c.id;
  std::string_view text;
  // FindString yields the text with its length, which is checked apart from LoadStringA's copy.
  // The 93 characters include both blanks and no terminator; with a single blank there would be
  // 92.
  ASSERT_TRUE(kel::FindString(module_, 27705, &text));
  EXPECT_EQ(text.size(), 93u);
}

TEST_F(KelrscTest, ProgramItemListsEndAtTheFirstMissingString) {
  // kelprep walks its item captions from a base until a string is missing.
  for (UINT base : {27710u, 27720u}) {
    // Each list holds two captions, at base and base + 1. For 27710 that means 27711 must have
    // text and 27712 must be missing.
    EXPECT_FALSE(String(base + 1).empty()) << base;
    char buffer[64];
    EXPECT_EQ(LoadStringA(module_, base + 2, buffer, sizeof buffer), 0);
    // A length of 0 alone does not say why nothing was loaded, so the error code must name a
    // missing resource. It is read before another call can replace it.
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
  // The program names at 27750 and 27751 are likewise followed by a gap.
  EXPECT_TRUE(String(27752).empty());
  EXPECT_TRUE(String(17200).empty());  // application id 0 has no name
}

TEST_F(KelrscTest, KelprepResourcesAndNamedDialogsAreThere) {
  EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(25000), RT_MENU), nullptr);
  EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(25000), RT_GROUP_ICON), nullptr);
  EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(25104), RT_GROUP_ICON), nullptr);
  EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(25200), RT_BITMAP), nullptr);
  EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(1), RT_VERSION), nullptr);

  struct Dialog {
    LPCSTR name;
    const char* caption;
    // Controls the dialog must have, in no particular order. Further controls in the template do
    // not fail the test.
    std::vector<int32_t> ids;
  };
  // A dialog is keyed either by a string or by a number packed into the pointer with
  // MAKEINTRESOURCEA, so name must not be read as text directly. The control id 0xE145 is the same
  // number as the 57669 listed for dialog 17300.
  const Dialog dialogs[] = {
      {"please_wait", "Please Wait", {100}},
      {"EHDIALOG", "Application Exception",
       {100, 107, 101, 106, 108, 109, 110, 111, 1, 103, 104, 116, 0xE145}},
      {MAKEINTRESOURCEA(27050), "Client Installation", {27360, 27365, 1, 2}},
      {MAKEINTRESOURCEA(27051), "IPX Network Protocol Configuration",
       {27370, 27375, 27360, 27365, 1, 2}},
      {MAKEINTRESOURCEA(25007), "Select a Program Group", {25306, 1, 2}},
      {MAKEINTRESOURCEA(17300), "Preferences", {104, 103, 105, 101, 107, 106, 1, 2, 57669}},
      {MAKEINTRESOURCEA(17988), "Login Information", {100, 101, 102, 1, 2}},
      {MAKEINTRESOURCEA(17992), "Installation Delete", {100, 101, 102, 1, 2}},
  };
  for (const Dialog& d : dialogs) {
    const uint8_t* data;
    size_t size;
    // The assertion ends the test when a dialog is absent, because data and size would then have
    // no value to decode.
    ASSERT_TRUE(kel::FindResourceBytes(module_, d.name, RT_DIALOG, &data, &size))
        << kel::ResourceNameText(d.name);
    kel::DialogTemplate t;
    ASSERT_TRUE(kel::DecodeDialog(data, size, &t));
    EXPECT_EQ(t.caption, d.caption);
    for (int32_t id : d.ids) {
      bool found = false;
      for (const auto& item : t.items) found = found || item.id == id;
      EXPECT_TRUE(found) << kel::ResourceNameText(d.name) << " lacks control " << id;
    }
  }
  // Template 17993 deletes no queue: it has no check box 102.
  const uint8_t* data;
  size_t size;
  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(17993), RT_DIALOG, &data, &size));
  kel::DialogTemplate t;
  ASSERT_TRUE(kel::DecodeDialog(data, size, &t));
  // Dialog 17992 in the table above must have control 102, so this check tells the two templates
  // apart.
  for (const auto& item : t.items) EXPECT_NE(item.id, 102);
}

TEST_F(KelrscTest, ProgramItemsFindTheirIconByIndex) {
  // Program items name kelrsc's icon number 23: the module needs at least 24 icon groups.
  const KelResourceDirectory* dir = kel::ResourceDirectoryOf(module_);
  ASSERT_NE(dir, nullptr);
  int icons = 0;
  // Icon groups are counted in one language only, since the same icon in a second language would
  // be a further entry and inflate the count.
  for (uint32_t i = 0; i < dir->entry_count; ++i)
    if (dir->entries[i].type_id == kRtGroupIcon && dir->entries[i].language == 1033) ++icons;
  EXPECT_GE(icons, 24);
  // No entry of whatever type may be in another language.
  for (uint32_t i = 0; i < dir->entry_count; ++i) EXPECT_EQ(dir->entries[i].language, 1033);
}

// Uses no fixture, since the module need not be loaded to see a name refused.
TEST(KelrscLoadTest, FoundOnlyInTheInstallationDirectory) {
  // An absolute path, a step to the parent with a backslash and a subdirectory with a lower-case
  // file name are each refused. The fixture loads the module by its bare name.
  for (const char* name : {"/tmp/KELRSC.DLL", "..\\KELRSC.DLL", "sub/kelrsc.dll"}) {
    EXPECT_EQ(LoadLibraryA(name), 0u) << name;
    // The error must say that the name itself is invalid; a report that the file was not found
    // would fail here.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
  }
}

}  // namespace
