// Outside text in messages: nothing that can drive a terminal gets through,
// and nothing grows a message past its bound.
#include "platform/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace qvl::text {
namespace {

TEST(Quote, EscapesWhatATerminalWouldActOnAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HKLM\\System\\Quorvel \"x\"", "HKLM\\System\\Quorvel \"x\""},
      {"\x1b]0;pwned\x07\x1b[31mred", "\\x1b]0;pwned\\x07\\x1b[31mred"},
      {std::string("a\0b\r\n\t\x7f", 7), "a\\x00b\\x0d\\x0a\\x09\\x7f"},
      {"Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // CSI as a C1 control in UTF-8
      {"\x9b" "31m \xff \xc3", "\\x9b31m \\xff \\xc3"},
      {"\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(Quote, CutsALongLineAtItsBoundAndSaysHowLongItWas) {
  const std::string line(200000, 'x');
  const std::string quoted = Quote(line);
  EXPECT_EQ(quoted, std::string(200, 'x') + "...(200000 bytes)");
  EXPECT_EQ(Quote(std::string(200, 'y')), std::string(200, 'y'));

  // The cut never splits an escape or a character.
  EXPECT_EQ(Quote(std::string(8, 'a') + "\x1b" + "bbbb", 10), "aaaaaaaa...(13 bytes)");
  EXPECT_EQ(Quote(std::string(8, 'a') + "\xe2\x82\xac", 10), "aaaaaaaa...(11 bytes)");
  std::string controls(100000, '\x1b');
  EXPECT_EQ(Quote(controls).size(), 200u + std::string("...(100000 bytes)").size());
}

}  // namespace
}  // namespace qvl::text
