/*
 * Tests IniFile, which parses text into sections of key=value lines and looks up only the first
 * section of a given name, matching section and key names case-insensitively. Write edits its
 * bytes in place, so unrelated lines, comments and spacing survive a rewrite.
 */
#include "state/ini.h"

#include <gtest/gtest.h>

namespace tamso {
namespace {

TEST(Ini, FindsSectionsAndKeysCaseInsensitivelyFirstOneWins) {
  IniFile ini;
  // The key before any section, the ;-comment and the second addr are all invisible to lookups;
  // values are trimmed, and one matching pair of quotes is stripped while an unmatched quote is
  // kept.
  ini.Parse(
      "top=ignored\r\n[Info]\r\n; addr=comment\r\n  Addr = news.example.org \r\naddr=second\r\n"
      "[INFO]\r\nPORT=1\r\n[deco]\r\nUSER=\"  quoted  \"\r\nPASS='x'\r\nHALF=\"x\r\nEMPTY=\r\n");
  EXPECT_EQ(ini.Read("INFO", "ADDR"), "news.example.org");
  EXPECT_EQ(ini.Read("info", "port"), std::nullopt);  // only the first [INFO] is looked at
  EXPECT_EQ(ini.Read("DECO", "USER"), "  quoted  ");
  EXPECT_EQ(ini.Read("DECO", "PASS"), "x");
  EXPECT_EQ(ini.Read("DECO", "HALF"), "\"x");
  EXPECT_EQ(ini.Read("DECO", "EMPTY"), "");
  EXPECT_EQ(ini.Read("NONE", "TOP"), std::nullopt);
  EXPECT_EQ(ini.ReadString("DECO", "MISSING", "dflt"), "dflt");
}

TEST(Ini, IntegersAndBools) {
  IniFile ini;
  // D has trailing text and E exceeds int, so both give the default 42; ReadBool treats any
  // nonzero integer as true and falls back to its default for D.
  ini.Parse("[S]\nA=12\nB=-4\nC=+3\nD=1x\nE=99999999999\nF= 7 \nG=0\n");
  struct Case {
    const char* key;
    int value;
  } cases[] = {{"A", 12}, {"B", -4}, {"C", 3}, {"D", 42}, {"E", 42}, {"F", 7}, {"G", 0}, {"Z", 42}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("S", c.key, 42), c.value) << c.key;
  EXPECT_TRUE(ini.ReadBool("S", "B", false));
  EXPECT_FALSE(ini.ReadBool("S", "G", true));
  EXPECT_TRUE(ini.ReadBool("S", "D", true));
}

TEST(Ini, LongValuesAreReadBackUpTo1023Bytes) {
  IniFile ini;
  // A read is cut at kMaxValue bytes, 1023 going by this test's name.
  ini.Write("S", "K", std::string(2000, 'v'));
  EXPECT_EQ(ini.Read("S", "K")->size(), IniFile::kMaxValue);
  ini.Write("S", "K", std::string(1023, 'w'));
  EXPECT_EQ(ini.Read("S", "K"), std::string(1023, 'w'));
}

// A value with blanks at its edges is quoted on write; a fresh file uses CRLF and puts a blank
// line before each new section.
TEST(Ini, WritesInPlaceAppendsToSectionAndFile) {
  IniFile ini;
  ini.Parse("; head\n[A]\nx = 1\n; note\n\n[B]\ny=2");
  ini.Write("a", "X", "10");      // in place, keeping the file's spelling and spacing
  ini.Write("A", "new", "n");     // after the section's last line, before the blank line
  ini.Write("B", "z", "3");       // the last line gets its end first
  ini.Write("C", "w", " pad ");   // new section at the end, value quoted
  EXPECT_EQ(ini.Bytes(), "; head\n[A]\nx = 10\n; note\nnew=n\n\n[B]\ny=2\nz=3\n\n[C]\nw=\" pad \"\n");
  EXPECT_EQ(ini.Read("C", "W"), " pad ");

  IniFile fresh;
  fresh.Write("S", "K", "v");
  // The value is wrapped in one more pair of quotes, and a read strips only that outer pair.
  fresh.Write("T", "K", "\"q\"");
  EXPECT_EQ(fresh.Bytes(), "[S]\r\nK=v\r\n\r\n[T]\r\nK=\"\"q\"\"\r\n");
  EXPECT_EQ(fresh.Read("T", "K"), "\"q\"");
}

TEST(Ini, LineBreaksInValuesKeepTheLinesOfTheFile) {
  struct Case {
    std::string value, read;
  } cases[] = {
      {"x\r", "x\r"}, {"\r", "\r"}, {"a\rb", "a\rb"},
      {"a\nb=1", "a"}, {"a\r\n[S]", "a\r"}, {"\nb", ""},
  };
  // A lone CR stays in the value, but an LF ends it, so any text after the LF becomes a line of
  // its own; either way L and the bytes survive a reparse.
  for (const auto& c : cases) {
    IniFile ini;
    ini.Write("S", "K", c.value);
    ini.Write("S", "L", "next");
    IniFile again;
    again.Parse(ini.Bytes());
    EXPECT_EQ(again.Read("S", "K"), c.read) << testing::PrintToString(c.value);
    EXPECT_EQ(again.Read("S", "L"), "next") << testing::PrintToString(c.value);
    EXPECT_EQ(again.Bytes(), ini.Bytes());
  }
}

TEST(Ini, UnreadableFileIsEmpty) {
  IniFile ini;
  ini.Parse("[S]\nK=v\n");
  // A failed Load reports false and empties the file, dropping what Parse had read.
  EXPECT_FALSE(ini.Load("/nonexistent/dir/tamso.ini"));
  EXPECT_EQ(ini.Bytes(), "");
}

}  // namespace
}  // namespace tamso
