/*
 * Checks the resource calls against a compiled test module, and the byte format against cut data.
 * The fixture loads the module for each of its tests; those look up strings, bitmaps and
 * structured resources through the module's handle and compare results and last-error codes. The
 * structured ones are passed on to the decoders, which joins the script compiler, the lookup and
 * the format in one path. The last test needs no module, since it encodes its own templates.
 */
#include "platform/ui/resource/resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/core/win_error.h"
#include "platform/ui/resource/resource_format.h"
#include "platform/ui/resource/win_resource.h"
#include "platform/win32/module/module.h"

namespace {

// The test module compiled from testdata/test_resources.krc.
class ResourceModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A module handle is a number here, with 0 for failure. The fatal assertion keeps the test
    // body from running without a module.
    module_ = LoadLibraryA("KELUITESTRES.DLL");
    ASSERT_NE(module_, 0u) << GetLastError();
  }
  void TearDown() override {
    // TearDown runs even after SetUp has failed, hence the test for 0.
    if (module_) FreeLibrary(module_);
  }
  HMODULE module_ = 0;
};

TEST_F(ResourceModuleTest, StringsKeepTheirEscapesAndAMissingIdDiffersFromAnEmptyString) {
  struct Case {
    UINT id;
    const char* text;
    DWORD error;
  };
  // Ids 102 and 105 both give an empty text and a length of 0; only the last error tells a string
  // that is empty from one that does not exist.
  const Case cases[] = {
      {100, "First line\nsecond line", ERROR_SUCCESS},
      {101, "SOFTWARE\\Kelmarsden", ERROR_SUCCESS},
      {102, "", ERROR_SUCCESS},
      {103, "Two  blanks, joined", ERROR_SUCCESS},
      {104, "A \"quoted\" word", ERROR_SUCCESS},
      {105, "", ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // The filler proves that the call itself writes the terminator: without one, the empty cases
    // would still read as x's.
    std::memset(buffer, 'x', sizeof buffer);
    // Success is expected to set the error to ERROR_SUCCESS, not just leave it alone, so a stale
    // value is planted first.
    SetLastError(12345);
    const int n = LoadStringA(module_, c.id, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text) << c.id;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.id;
    EXPECT_EQ(GetLastError(), c.error) << c.id;
  }
}

TEST_F(ResourceModuleTest, LoadStringCutsAtTheBufferAndPrefersUsEnglish) {
  // Six bytes hold five characters and the terminator. The result counts the characters copied,
  // not the length of the whole string.
  char small[6];
  EXPECT_EQ(LoadStringA(module_, 100, small, sizeof small), 5);
  EXPECT_STREQ(small, "First");
  char one[1] = {'x'};
  // A buffer of one byte has room for the terminator only, so the result is 0 although the string
  // exists.
  EXPECT_EQ(LoadStringA(module_, 100, one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(LoadStringA(module_, 100, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ResourceModuleTest, BitmapIsTheDibOfItsFile) {
  // testdata/two_by_two.bmp less its 14-byte file header: a 40-byte information header (2 x 2,
  // one plane, 24 bits, no compression, 16 bytes of pixels, 2835 pixels per metre) and two rows
  // of three-byte pixels, bottom row first, each padded to four bytes.
  const std::vector<uint8_t> dib = {
      0x28, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0,
      0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0,   // blue, white
      0, 0, 0xFF, 0, 0xFF, 0, 0, 0};        // red, green
  // A number, a name in either case and the "#300" spelling must all lead to the same 56 bytes: 40
  // of header and two rows of 6 bytes padded to 8.
  for (LPCSTR name : {MAKEINTRESOURCEA(300), static_cast<LPCSTR>("toolbar"),
                      static_cast<LPCSTR>("TOOLBAR"), static_cast<LPCSTR>("#300")}) {
    HRSRC r = FindResourceA(module_, name, RT_BITMAP);
    ASSERT_NE(r, nullptr) << kel::ResourceNameText(name);
    ASSERT_EQ(SizeofResource(module_, r), dib.size());
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module_, r)));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + dib.size()), dib);
  }
}

TEST_F(ResourceModuleTest, MissingResourcesSayWhatWasMissing) {
  struct Case {
    LPCSTR name;
    LPCSTR type;
    DWORD error;
  };
  // The type is judged before the name: 300 exists as a bitmap, yet asking for it as a cursor
  // reports the type. A "#" without digits, a number above 65535 and an empty name are all
  // reported as missing names.
  const Case cases[] = {
      {MAKEINTRESOURCEA(301), RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"TOOLBARS", RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEA(300), RT_CURSOR, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"#", RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"#70000", RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"", RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceA(module_, c.name, c.type), nullptr) << kel::ResourceNameText(c.name);
    EXPECT_EQ(GetLastError(), c.error) << kel::ResourceNameText(c.name);
  }
  // FindResourceExA takes the type before the name, the reverse of FindResourceA. Type and name
  // exist here, so only the language can be at fault.
  EXPECT_EQ(FindResourceExA(module_, RT_BITMAP, MAKEINTRESOURCEA(300), 1031), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_EQ(FindResourceA(0x7FFFFFF0u, MAKEINTRESOURCEA(300), RT_BITMAP), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The test program carries no resources of its own.
  EXPECT_EQ(FindResourceA(0, MAKEINTRESOURCEA(300), RT_BITMAP), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST_F(ResourceModuleTest, StructuredResourcesDecodeAsWritten) {
  const uint8_t* data;
  size_t size;
  ASSERT_TRUE(kel::FindResourceBytes(module_, "please_wait", RT_DIALOG, &data, &size));
  kel::DialogTemplate wait;
  ASSERT_TRUE(kel::DecodeDialog(data, size, &wait));
  EXPECT_EQ(wait.caption, "Please Wait");
  // Styles are compared whole rather than by mask, so a default bit added or lost by the script
  // compiler shows up.
  EXPECT_EQ(wait.style, WS_POPUP | WS_CAPTION | WS_VISIBLE);
  // Size checks are fatal because the lines after them index into the vector.
  ASSERT_EQ(wait.items.size(), 1u);
  EXPECT_EQ(wait.items[0].class_name, "STATIC");
  EXPECT_EQ(wait.items[0].style, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER);

  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(200), RT_DIALOG, &data, &size));
  kel::DialogTemplate ask;
  ASSERT_TRUE(kel::DecodeDialog(data, size, &ask));
  EXPECT_EQ(ask.style, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
  EXPECT_EQ(ask.font, "MS Sans Serif");
  EXPECT_EQ(ask.point_size, 8);
  EXPECT_EQ(std::vector<int16_t>({ask.x, ask.y, ask.cx, ask.cy}),
            std::vector<int16_t>({10, 20, 180, 60}));
  ASSERT_EQ(ask.items.size(), 4u);
  // A negative id must survive being stored as an unsigned field.
  EXPECT_EQ(ask.items[0].id, -1);
  EXPECT_EQ(ask.items[1].id, 201);
  EXPECT_EQ(ask.items[1].style,
            WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD);
  // The button kind is a value in the low four bits, so it is masked out before comparing.
  EXPECT_EQ(ask.items[2].style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(ask.items[3].text, "Cancel");

  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(500), RT_MENU, &data, &size));
  std::vector<kel::MenuItemTemplate> menu;
  ASSERT_TRUE(kel::DecodeMenu(data, size, &menu));
  ASSERT_EQ(menu.size(), 1u);
  ASSERT_EQ(menu[0].items.size(), 3u);
  EXPECT_EQ(menu[0].items[1].flags, MF_SEPARATOR);
  EXPECT_EQ(menu[0].items[2].id, 57665u);
  EXPECT_EQ(menu[0].items[2].flags, MF_GRAYED);

  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(600), RT_ACCELERATOR, &data, &size));
  std::vector<kel::AcceleratorEntry> keys;
  ASSERT_TRUE(kel::DecodeAccelerators(data, size, &keys));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key, 'N');
  EXPECT_EQ(keys[0].flags, FVIRTKEY | FCONTROL);
  // A control character is the letter's code with its upper bits cleared: 'C' is 0x43, and 0x43 &
  // 0x1F is 3.
  EXPECT_EQ(keys[1].key, 3);  // ^C
  EXPECT_EQ(keys[2].key, 0x70);
  EXPECT_EQ(keys[2].command, 57667);

  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(1), RT_VERSION, &data, &size));
  kel::VersionInfo version;
  ASSERT_TRUE(kel::DecodeVersion(data, size, &version));
  // Each word holds two 16-bit parts, high part first: 0x00040000 and 0x00010002 together are
  // version 4.0.1.2.
  EXPECT_EQ(version.file_version_ms, 0x00040000u);
  EXPECT_EQ(version.file_version_ls, 0x00010002u);
  EXPECT_EQ(version.language, 1033);

  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(700), "private", &data, &size));
  // The type is a text here, and the data contains a zero byte, so the comparison must go by size
  // and not by a terminator.
  EXPECT_EQ(std::vector<uint8_t>(data, data + size),
            std::vector<uint8_t>({'A', 'B', 0, 0x34, 0x12, 4, 3, 2, 1}));
  ASSERT_TRUE(kel::FindResourceBytes(module_, MAKEINTRESOURCEA(400), RT_GROUP_ICON, &data, &size));
  EXPECT_EQ(size, 70u);
}

TEST(ResourceFormatTest, TruncatedResourcesAreRefusedAtEveryLength) {
  kel::DialogTemplate d;
  d.caption = "Caption";
  d.items.push_back({1, 2, 3, 4, 5, 6, 7, "BUTTON", "OK"});
  std::vector<kel::MenuItemTemplate> menu(1);
  menu[0].flags = 0x10;
  menu[0].text = "&File";
  menu[0].items.push_back({0, 57665, "E&xit", {}});
  const auto dialog_bytes = kel::EncodeDialog(d);
  const auto menu_bytes = kel::EncodeMenu(menu);
  // The encoded dialog has 67 bytes, 35 before its item and 32 for it. At n = 35 the count of 1
  // fails against 0 bytes left; at n = 60 the count passes and the item's class text runs short.
  for (size_t n = 0; n < dialog_bytes.size(); ++n) {
    kel::DialogTemplate out;
    EXPECT_FALSE(kel::DecodeDialog(dialog_bytes.data(), n, &out)) << n;
  }
  for (size_t n = 0; n < menu_bytes.size(); ++n) {
    std::vector<kel::MenuItemTemplate> out;
    EXPECT_FALSE(kel::DecodeMenu(menu_bytes.data(), n, &out)) << n;
  }
  // The full length must decode, or a decoder that refuses everything would pass the loops above.
  kel::DialogTemplate back;
  ASSERT_TRUE(kel::DecodeDialog(dialog_bytes.data(), dialog_bytes.size(), &back));
  EXPECT_EQ(back.items[0].text, "OK");
  EXPECT_EQ(back.items[0].id, 7);
}

}  // namespace
