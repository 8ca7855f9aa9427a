/*
 * Checks the text helpers by tables of inputs with their expected results, and by single calls for
 * the shorter helpers. Some helpers return a new text while others change the string they are
 * given, so several tests start from a named variable and look at it after the call.
 */
#include "strhelpers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace hexlink;

TEST(StringToU64, AcceptsDecimalAndPrefixedHexOnly) {
  const struct {
    const char *text;
    uint64_t value;
    bool error;
  } cases[] = {
      {"0x1F", 31, false},
      {"0X1f", 31, false},
      {"00012", 12, false},
      {"0", 0, false},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), false},
      {"0xFFFFFFFFFFFFFFFF", std::numeric_limits<uint64_t>::max(), false},
      {"18446744073709551616", 0, true},
      {"0x10000000000000000", 0, true},
      {"", 0, true},
      {"0x", 0, true},
      {"1F", 0, true},
      {"-1", 0, true},
      {"12 ", 0, true},
      {" 12", 0, true},
      {"+5", 0, true},
      {"0x1x2", 1, true},  // the leading part is returned
  };
  for (const auto &c : cases) {
    // The flag starts as the opposite of the expected result, so a call that leaves it untouched
    // fails the test.
    bool error = !c.error;
    EXPECT_EQ(StringToU64(c.text, error), c.value) << '"' << c.text << '"';
    EXPECT_EQ(error, c.error) << '"' << c.text << '"';
  }
}

// Text after the last delimiter is dropped, so "a,b" gives a alone, and pieces are trimmed, with
// blank ones left out. Where the space itself is the delimiter the tail counts too: "x y" gives x
// and y.
TEST(Split, TakesOnlyPiecesEndedByADelimiter) {
  const struct {
    const char *text;
    const char *delimiters;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b", ",", {"a"}},
      {"a,b,", ",", {"a", "b"}},
      {" a , , b )", ",)", {"a", "b"}},
      {"x y", " ", {"x", "y"}},
      {"#IF  QZRL", " ", {"#IF", "QZRL"}},
      {"a,b,", "", {}},
      {"Write16(0x10,\t5 )", "(,)", {"Write16", "0x10", "5"}},
  };
  for (const auto &c : cases) {
    // The vector starts with one element to prove that Split appends and does not clear it first.
    std::vector<std::string> pieces{"kept"};
    Split(c.text, pieces, c.delimiters);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << '"' << c.text << '"';
  }
}

TEST(TextHelpers, TrimCompactAndComments) {
  EXPECT_EQ(Trim("\t x \r\n"), "x");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\f\va b\v"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("abc;;", ";"), "abc");
  EXPECT_EQ(TrimRight(";;", ";"), "");

  // The tab survives because RemoveBlanks takes out spaces alone. The returned text and the
  // changed argument must be equal.
  std::string line = "Write8 ( 0x10 ,\t5 ); more text";
  EXPECT_EQ(RemoveBlanks(line), "Write8(0x10,\t5);moretext");
  EXPECT_EQ(line, "Write8(0x10,\t5);moretext");
  EXPECT_EQ(CompactLine(" Write8 ( 0x10 , 5 ) ; trailing"), "Write8(0x10,5)");
  EXPECT_EQ(CutAtSemicolon(";x"), "");
  EXPECT_EQ(CutAtSemicolon("abc"), "abc");

  EXPECT_EQ(StripComment("Write8(1,2); // note"), "Write8(1,2); ");
  EXPECT_EQ(StripComment("# only a comment"), "");
  // A # in the middle of a line is ordinary text; here the comment starts at the two slashes.
  EXPECT_EQ(StripComment("a # b // c"), "a # b ");
  EXPECT_EQ(StripComment("plain"), "plain");

  EXPECT_TRUE(StartsWith("anything", ""));
  EXPECT_TRUE(StartsWith("$PARAM \"x\"", "$PARAM"));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_TRUE(EndsWith("Write16", "16"));
  EXPECT_FALSE(EndsWith("6", "16"));
  EXPECT_TRUE(EndsWith("x", ""));
}

TEST(TextHelpers, ReplaceExtensionTouchesOnlyTheLastComponent) {
  const struct {
    const char *path;
    const char *expected;
  } cases[] = {
      {"maps/sensor.xml", "maps/sensor.ini"},
      {"sensor", "sensor"},
      {"maps.v2/sensor", "maps.v2/sensor"},  // a '.' in a folder name is not an extension
      {"./Resources/maps/tx.xml", "./Resources/maps/tx.ini"},
      {"a.b/c.xm", "a.b/c.ini"},
      {"map.", "map.ini"},
  };
  for (const auto &c : cases) {
    // ReplaceExtension edits its argument in place, so it gets a copy of the literal.
    std::string path(c.path);
    ReplaceExtension(path, "ini");
    EXPECT_EQ(path, c.expected) << c.path;
  }
}

TEST(TextHelpers, ReplaceAllAndBuildText) {
  EXPECT_EQ(ReplaceAll("a b  c", " ", "_"), "a_b__c");
  EXPECT_EQ(ReplaceAll("none", " ", "_"), "none");
  // The replacement contains the searched text, so the search has to go on behind what was
  // inserted; looking at it again would never end.
  EXPECT_EQ(ReplaceAll("100% sure", "%", "%%"), "100%% sure");
  // The last argument is the largest 64-bit value, which would print as -1 if it passed through a
  // signed type.
  EXPECT_EQ(BuildText("Line ", int32_t(-3), " : ", int64_t(-4), "/", uint64_t(18446744073709551615ull)),
            "Line -3 : -4/18446744073709551615");
  EXPECT_EQ(TextWithNumber("n=", int32_t(-7)), "n=-7");
  EXPECT_EQ(TextWithNumber("n=", uint64_t(7)), "n=7");
}
