/*
 * Runs short scripts held in memory through the compiler, under the made-up origin t.krc, and
 * hand-builds a compiled script for the emitter. The failing scripts check the exact message and
 * line, the passing one checks how an ambiguous word is read, and the last test looks for
 * fragments of the generated source.
 */
#include "platform/ui/tools/rc_script.h"

#include <gtest/gtest.h>

namespace {

TEST(ResourceScriptTest, FaultsNameTheirLine) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"stringtable {\n 1 \"a\"\n 1 \"b\" }", "t.krc:3: string 1 defined twice"},
      {"stringtable { 1 \"open }\n}", "t.krc:1: text runs past the end of the line"},
      {"bitmap 1 \"missing.bmp\"", "t.krc:1: cannot read missing.bmp"},
      {"dialog 1 0 0 10 10 {\n button 1 \"x\" 0 0 1 1 }", "t.krc:2: unknown control or property button"},
      {"dialog 1 0 0 10 10 {\n pushbutton 5 \"a\" 0 0 1 1\n pushbutton 5 \"b\" 0 0 1 1 }",
       "t.krc:3: control id 5 used twice"},
      {"menu 0 { }", "t.krc:1: resource id 0"},
      {"stringtable { 70000 \"x\" }", "t.krc:1: string id out of range"},
      {"menu 1 { item \"x\" UNDEFINED }", "t.krc:1: unknown name UNDEFINED"},
      {"stringtable { 1 \"\\q\" }", "t.krc:1: unknown escape \\q"},
      {"accelerators 1 { key \"ab\" 5 }", "t.krc:1: an accelerator key is one character or ^ and one"},
      {"menu 1 {}\nmenu 1 {}", "t.krc:2: resource defined twice"},
  };
  for (const Case& c : cases) {
    kel::rc::CompiledScript out;
    std::string error;
    EXPECT_FALSE(kel::rc::CompileScriptText(c.script, "t.krc", &out, &error)) << c.script;
    EXPECT_EQ(error, c.error) << c.script;
  }
}

TEST(ResourceScriptTest, CaptionIsAStyleFlagOnlyWhenNoTextFollows) {
  kel::rc::CompiledScript out;
  std::string error;
  // The first caption is followed by another word and the second by a quoted text. The line break
  // between them is mere white space, so the next token has to decide.
  ASSERT_TRUE(kel::rc::CompileScriptText(
      "dialog \"x\" 0 0 10 10 { style popup caption\n caption \"Title\" }", "t.krc", &out,
      &error))
      << error;
  ASSERT_EQ(out.resources.size(), 1u);
  EXPECT_EQ(out.resources[0].name, "X");
}

TEST(ResourceScriptTest, EmittedTextsSurviveEveryByte) {
  kel::rc::CompiledScript script;
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  script.inputs.push_back("t.krc");
  script.strings.push_back({1, 1033, all});
  const std::string source = kel::rc::EmitSource(script);
  // Every byte that is not plain printable text is an octal escape of three digits, so an
  // escape never swallows the digit after it and no trigraph forms.
  EXPECT_NE(source.find("\\001\\002"), std::string::npos);
  EXPECT_NE(source.find("\\077"), std::string::npos);  // '?'
  EXPECT_NE(source.find("\\134"), std::string::npos);  // '\'
  // The count is of bytes put in, 1 to 255, not of the longer escaped text.
  EXPECT_NE(source.find(", 255u}"), std::string::npos);
}

}  // namespace
