#include "decode/decoders.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace tamso {
namespace {

std::string Uu(std::string_view in) {
  std::string out;
  UuDecode(in, out);
  return out;
}

std::string B64(std::string_view in) {
  std::string out;
  Base64Decode(in, out);
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(UuDecode, Lines) {
  const Case cases[] = {
      {"one group", "#0V%T\r\n`\r\n", "Cat"},
      {"tail shorter than a group", "\"0V$`\r\n`\r\n", "Ca"},
      {"backquote line ends the data", "!80``\r\n`\r\n#0V%T\r\n", "a"},
      {"blank count ends the data too", "!80``\n \n#0V%T\n", "a"},
      {"empty lines are skipped", "\r\n\r\n#0V%T\r\n", "Cat"},
      {"bare LF and no final line end", "#0V%T", "Cat"},
      {"a lone CR ends a line as in articles", "!80``\r#0V%T\r\n", "aCat"},
      // Trailing blanks stripped in transit: missing characters count as 0.
      {"line shorter than its count", "#0V%", "Ca@"},
      {"count without data", "#\n", std::string(3, '\0')},
      {"blank and backquote both mean 0", "$    \n", std::string(4, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Uu(c.in), c.want) << c.name;
}

TEST(UuDecode, FullLinesGive45BytesEach) {
  test::TempDir dir;
  // 100 bytes: two M lines of 45 and a tail line of 10.
  const std::string data = test::RandomBytes(100, 1);
  const std::string enc = test::SharutilsUuencode(dir, data, "x.bin");
  size_t body = enc.find('\n') + 1;
  EXPECT_EQ(enc[body], 'M');
  EXPECT_EQ(enc.find('\n', body) - body, 61u);
  EXPECT_EQ(Uu(enc.substr(body)), data);
}

TEST(UuDecode, MatchesSharutilsForManySizes) {
  test::TempDir dir;
  for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 89u, 90u, 1000u, 65537u}) {
    const std::string data = test::RandomBytes(n, static_cast<unsigned>(n));
    std::string enc = test::SharutilsUuencode(dir, data, "x.bin");
    enc = enc.substr(enc.find('\n') + 1);  // without the begin line
    EXPECT_EQ(Uu(enc), data) << n << " bytes, LF";
    EXPECT_EQ(Uu(test::ToCrlf(enc)), data) << n << " bytes, CR LF";
  }
}

TEST(UuDecode, AppendsToOutput) {
  std::string out = "x";
  UuDecode("#0V%T\n", out);
  EXPECT_EQ(out, "xCat");
}

TEST(Base64Decode, Groups) {
  const Case cases[] = {
      {"full group", "TWFu", "Man"},
      {"one pad", "TWE=", "Ma"},
      {"two pads", "TQ==", "M"},
      {"short group without pad gives three bytes", "TQ", std::string("M\0\0", 3)},
      {"group starting with = ends the data", "TWFu====TWFu", "Man"},
      {"empty", "", ""},
      {"padded group in the middle goes on", "TQ==TWFu", "MMan"},
      {"alphabet ends", "+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(B64(c.in), c.want) << c.name;
}

TEST(Base64Decode, UnknownBytesKeepTheirValue) {
  // '.' (46) is not in the alphabet: b0 = (46*4 + 0) & 255.
  EXPECT_EQ(B64(".AAA")[0], static_cast<char>(184));
}

TEST(Base64Decode, MatchesPythonForManySizes) {
  test::TempDir dir;
  for (size_t n : {1u, 2u, 3u, 58u, 100001u}) {
    const std::string data = test::RandomBytes(n, static_cast<unsigned>(n) + 7);
    test::WriteFile(dir.file("in"), data);
    test::Run("python3 -c \"import base64,sys; sys.stdout.write(base64.b64encode(open('" +
              dir.file("in") + "','rb').read()).decode())\" > " + dir.file("out"));
    EXPECT_EQ(B64(test::ReadFile(dir.file("out"))), data) << n;
  }
}

TEST(SniffImageType, Markers) {
  EXPECT_EQ(SniffImageType("GIF89a....."), ".gif");
  EXPECT_EQ(SniffImageType(std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11)), ".jpg");
  EXPECT_EQ(SniffImageType("\x89PNG\r\n\x1a\n0000"), "");
  EXPECT_EQ(SniffImageType("GI"), "");
  EXPECT_EQ(SniffImageType(""), "");
}

// "テスト" in Shift-JIS.
const std::string kTesuto = "\x83\x65\x83\x58\x83\x67";

TEST(JisToSjis, RawAndBase64) {
  EXPECT_EQ(JisToSjis("\x1b$B%F%9%H\x1b(B", JisMode::kRaw), kTesuto);
  EXPECT_EQ(JisToSjis("GyRCJUYlOSVIGyhC", JisMode::kBase64), kTesuto);
  // Outside kanji mode only printable ASCII survives.
  EXPECT_EQ(JisToSjis("a\tb\r\nc\x80", JisMode::kRaw), "abc");
  // A blank ends kanji mode and is kept.
  EXPECT_EQ(JisToSjis("\x1b$B%F %9", JisMode::kRaw), "\x83\x65 %9");
  // Half a character at the end, an escape at the end: no overrun.
  EXPECT_EQ(JisToSjis("\x1b$B%", JisMode::kRaw), "");
  EXPECT_EQ(JisToSjis("a\x1b$", JisMode::kRaw), "a");
}

TEST(JisToSjis, AgreesWithIconvOverTheKanjiRows) {
  // Every JIS X 0208 code in rows 16-47 (level-1 kanji), checked against
  // iconv's ISO-2022-JP to CP932 conversion.
  test::TempDir dir;
  std::string jis = "\x1b$B";
  for (int j1 = 0x30; j1 <= 0x4F; ++j1)
    for (int j2 = 0x21; j2 <= 0x7E; ++j2) {
      if (j1 == 0x4F && j2 > 0x53) break;  // the end of level 1
      jis += static_cast<char>(j1);
      jis += static_cast<char>(j2);
    }
  jis += "\x1b(B";
  test::WriteFile(dir.file("jis"), jis);
  test::Run("iconv -f ISO-2022-JP -t CP932 " + dir.file("jis") + " > " + dir.file("sjis"));
  EXPECT_EQ(JisToSjis(jis, JisMode::kRaw), test::ReadFile(dir.file("sjis")));
}

TEST(DecodeEncodedWords, Cases) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text unchanged, tabs and high bytes too", "Subject: a\tb \x82\xa0", "Subject: a\tb \x82\xa0"},
      {"one encoded word", "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", kTesuto},
      {"lower case introducer", "=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=", kTesuto},
      {"text around it", "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= x.jpg",
       "Subject: " + kTesuto + "x.jpg"},
      {"adjacent words join without the blank",
       "=?ISO-2022-JP?B?GyRCJUYbKEI=?= =?ISO-2022-JP?B?GyRCJTklSBsoQg==?=", kTesuto},
      {"raw JIS without encoded word", "Subject: \x1b$B%F%9%H\x1b(B", "Subject: " + kTesuto},
      {"text right after the word stays", "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=.jpg", kTesuto + ".jpg"},
      {"empty payload is dropped", "a=?ISO-2022-JP?B?" "?= b", "ab"},
      {"unclosed word: payload taken raw", "a=?ISO-2022-JP?B?xyz", "axyz"},
      // A "?=" before the introducer must not bring it back for ever.
      {"closing mark before the introducer", "?= x=?ISO-2022-JP?B?QUI=?=", "?= xAB"},
      {"introducer cut short", "=?ISO", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEncodedWords(c.in), c.want) << c.name;
}

TEST(DecodeEncodedWords, WordThatDecodesToAnotherWordIsConvertedToo) {
  // base64 of "=?ISO-2022-JP?B?QUI=?=" is itself an encoded word's payload.
  EXPECT_EQ(DecodeEncodedWords("=?ISO-2022-JP?B?PT9JU08tMjAyMi1KUD9CP1FVST0/PQ==?="), "AB");
}

TEST(DecodeEncodedWords, LongTextStaysLinear) {
  // Many empty words after a long prefix: each step must not copy it again.
  std::string s(1 << 20, 'a');
  for (int i = 0; i < 200; ++i) s += "=?ISO-2022-JP?B?" "?=";
  EXPECT_EQ(DecodeEncodedWords(s).substr(0, 4), "aaaa");
}

TEST(CaseHelpers, FindAndStart) {
  EXPECT_EQ(FindNoCase("xx=?iso", "=?ISO"), 2u);
  EXPECT_EQ(FindNoCase("abc", "abcd"), std::string_view::npos);
  // Long needles (boundaries from articles) in long lines: found, and in
  // time linear in the line, also when the needle almost matches everywhere.
  const std::string long_a(1 << 20, 'a');
  EXPECT_EQ(FindNoCase(long_a + long_a, long_a + "b"), std::string_view::npos);
  EXPECT_EQ(FindNoCase("x" + long_a + long_a + "B", long_a + "b", 1), 1u + long_a.size());
  EXPECT_EQ(FindNoCase("xaabaabAAB-abababababababababab", "ABAABAABXXXXXXXXX"), std::string_view::npos);
  EXPECT_EQ(FindNoCase("--aAbAabAabaabaabaabaabaaBX", "aabaabaabaabaabaabX"), 8u);
  EXPECT_TRUE(StartsNoCase("subject: x", "SUBJECT"));
  EXPECT_FALSE(StartsNoCase("sub", "SUBJECT"));
  EXPECT_EQ(UpperAscii("ab\x82\xa0z"), "AB\x82\xa0Z");
}

}  // namespace
}  // namespace tamso
