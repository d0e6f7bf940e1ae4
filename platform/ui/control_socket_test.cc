// The control socket's commands: the grammar every packet must keep.
#include "platform/ui/control_socket.h"

#include <gtest/gtest.h>

namespace {

// Feeds a table of packets to ParseControlCommand and checks for each whether it is accepted or
// refused with the exact reason, then parses one key name with two modifiers. Nothing is run and
// no window or socket is needed.
TEST(ControlCommandTest, PacketsOutsideTheGrammarAreRefused) {
  struct Case {
    std::string packet;
    const char* why;  // null: accepted
  };
  const Case cases[] = {
      {"list", nullptr},
      {"click\tEvery Control\t#801", nullptr},
      {"pick\tW\t#808\tBeta", nullptr},
      {"key\tshift+tab", nullptr},
      {"key\talt+c", nullptr},
      {"shot\tW\t/tmp/x.png", nullptr},
      {"", "empty or too long"},
      {"format\tc:", "unknown command"},
      {"list\textra", "list takes 0 fields"},
      {"click\tW", "click takes 2 fields"},
      {"type\ta\nb", "control character in a field"},
      {"type\t" + std::string(4097, 'x'), "field too long"},
      {"key\tctrl+", "unknown key"},
      {"key\tf13", "unknown key"},
      {"shot\tW\trelative.png", "the path must be absolute"},
      {std::string(20000, 'l'), "empty or too long"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto command = kel::ui::ParseControlCommand(c.packet, &why);
    if (c.why) {
      EXPECT_FALSE(command) << c.packet.substr(0, 40);
      // The wording is part of the check, so changing a reason in the parser means changing this
      // table too.
      EXPECT_EQ(why, c.why) << c.packet.substr(0, 40);
    } else {
      EXPECT_TRUE(command) << c.packet << ": " << why;
    }
  }
  UINT vk;
  bool shift, ctrl, alt;
  // ASSERT stops the test here on failure, since vk and the three flags were never set before this
  // call.
  ASSERT_TRUE(kel::ui::ParseKeyName("ctrl+alt+x", &vk, &shift, &ctrl, &alt));
  EXPECT_EQ(vk, static_cast<UINT>('X'));
  EXPECT_TRUE(ctrl && alt && !shift);
}

}  // namespace
