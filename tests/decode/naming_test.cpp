#include "decode/naming.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "door/fsutil.h"
#include "helpers.h"
#include "state/filehelpers.h"
#include "state/places.h"

namespace tamso {
namespace {

TEST(SafeName, Filters) {
  const std::pair<std::string, std::string> cases[] = {
      {"my pic.jpg", "my pic.jpg"},
      {"  x/y:z.gif", "xyz.gif"},
      {"a\\b;c,d*e?f<g>h|i\"j", "abcdefghij"},
      {"\x83\x65\x83\x58\x83\x67.jpg", ".jpg"},
      {"\x83\x65\x83\x58", "dazuz_"},
      {"\x83\x65\x83", "dazuz_"},
      {"caf\xe9.jpg", "caf.jpg"},
      {"", "dazuz_"},
      {".", "dazuz_"},
      {"..", "dazuz_"},
      {"../..", "...."},
      {"a\tb\r\n", "ab"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in;
}

TEST(PosterDirName, AddressesAndDisplayNames) {
  struct {
    std::string line;
    bool user_part;
    std::string want;
  } cases[] = {
      {"From: Alice <alice@example.com>", true, "/alice"},
      // The blank after the closing quote belongs to the address; the filter
      // drops it as a leading blank.
      {"From: \"Alice Liddell\" alice@example.com", true, "/alice"},
      {"From: \"Alice Liddell\" alice@example.com", false, "/Alice Liddell"},
      {"From: alice@example.com (Alice)", false, "/alice"},
      {"From: nobody", true, ""},
      {"From: \"unclosed alice@example.com", false, ""},
      // Names from articles never lead out of the output directory.
      {"From: \"../../etc\" x@y", false, "/etc"},
      // Nor into a hidden directory.
      {"From: \".ssh\" x@y", false, "/ssh"},
      {"From: .ssh@evil", true, "/ssh"},
      {"From: \"...\" x@y", false, "/dazuz_"},
      {"From: \"..\" x@y", false, "/dazuz_"},
      {"From: <../@evil>", true, "/dazuz_"},
      {"From: ..@evil", true, "/dazuz_"},
      {"From: @host", true, "/dazuz_"},
      // Japanese names keep their characters, also from encoded words.
      // Named in the file system's UTF-8, every character kept.
      {"From: \"\x83\x65\x83\x58\x83\x67\" x@y", false, "/テスト"},
      {"From: \"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\" <x@y>", false, "/テスト"},
      {"From: \"山田 😀\" <x@y>", false, "/山田 😀"},
      {"From: \"=?UTF-8?B?w6lsw6huZQ==?=\" <x@y>", false, "/élène"},
      {"From: \"山田/../..\" <x@y>", false, "/山田...."},
  };
  for (const auto& c : cases) EXPECT_EQ(PosterDirName(c.line, c.user_part), c.want) << c.line;
  EXPECT_EQ(ExtractAddress("Alice <alice@example.com>"), "alice@example.com>");
  EXPECT_EQ(ExtractAddress("no address"), "");
}

class UniqueOutputNameTest : public ::testing::Test {
 protected:
  std::string Name(std::string_view name, std::string_view ext = "") {
    std::string path = UniqueOutputName(dir.str(), name, ext);
    EXPECT_EQ(path.substr(0, dir.str().size()), dir.str());
    return path.substr(dir.str().size());
  }
  void Touch(const std::string& name) { test::WriteFile(dir.file(name), "x"); }
  test::TempDir dir;
};

TEST_F(UniqueOutputNameTest, NamesFromArticles) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"my pic.jpg", "", "my pic.jpg"},
      {"  x/y:z.gif", "", "xyz.gif"},
      {"\x83\x65\x83\x58\x83\x67", ".jpg", "テスト.jpg"},
      {"photo", ".gif", "photo.gif"},
      {"photo.dat", ".jpg", "photo.dat"},
      // Whole names up to the last dot: volumes of an archive stay apart.
      {"a.b.c", "", "a.b.c"},
      {"movie.part01.rar", "", "movie.part01.rar"},
      {"backup.tar.gz", "", "backup.tar.gz"},
      {".jpg", "", "dazuz_.jpg"},
      {"..", "", "dazuz_"},
      {"noext", "", "noext"},
  };
  for (const auto& [name, ext, want] : cases) EXPECT_EQ(Name(name, ext), want) << name;
}

// Names as posters send them today, each with the file name expected on disk.
TEST(OutputFileName, NamesInEveryForm) {
  const struct {
    const char* what;
    std::string name;
    std::string sniffed;
    std::string want;
  } cases[] = {
      {"UTF-8", "写真テスト.bin", "", "写真テスト.bin"},
      {"Shift-JIS", "\x8D\xF7\x90\x81\x90\xE1.bin", "", "桜吹雪.bin"},
      {"EUC-JP where neither reads", "\xC6\xFC\xCB\xDC.bin", "", "日本.bin"},
      {"characters without a Shift-JIS form stay", "résumé 😀.png", "", "résumé 😀.png"},
      {"UTF-8 encoded word, B", "=?UTF-8?B?csOpc3Vtw6kg44OH44O844K/LmJpbg==?=", "",
       "résumé データ.bin"},
      {"UTF-8 encoded word, Q, split over two words",
       "=?utf-8?Q?caf=C3=A9_=F0=9F?= =?utf-8?Q?=98=80.txt?=", "", "café 😀.txt"},
      {"ISO-8859-1 encoded word", "=?ISO-8859-1?Q?caf=E9.txt?=", "", "café.txt"},
      {"ISO-2022-JP encoded word", "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhCLmpwZw==?=", "", "テスト.jpg"},
      {"raw JIS", "\x1b$B%F%9%H\x1b(B.jpg", "", "テスト.jpg"},
      {"separators and control characters go, characters stay",
       "写真/../x:y\x01\xC2\x85z.bin", "", "写真..xyz.bin"},
      {"leading blanks go", "  写真.bin", "", "写真.bin"},
      {"no extension: the sniffed one", "写真", ".jpg", "写真.jpg"},
      {"whole name up to the last dot", "動画.part01.rar", "", "動画.part01.rar"},
      {"invalid UTF-8, no other charset: printable ASCII kept", "caf\xE9.jpg", "", "caf.jpg"},
      {"half-width katakana only: printable ASCII kept", "\xB1\xB2\xB3.bin", "", "dazuz_.bin"},
      // Shift-JIS "ﾃ、" is also valid UTF-8: UTF-8 wins, as it must for every
      // real UTF-8 name.
      {"Shift-JIS that is valid UTF-8 by accident", "\xC3\x81\x41.bin", "", "\xC3\x81" "A.bin"},
      {"only forbidden bytes", "/:*", ".gif", "dazuz_.gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputFileName(c.name, c.sniffed), c.want) << c.what;
}

TEST(OutputFileName, LongUtf8NameIsCutOnACharacter) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "あ";  // 300 bytes
  const std::string file = OutputFileName(name + ".bin", "");
  // 243 bytes leave room for "_" and a counter; 239 for the stem is 79 whole characters.
  std::string want;
  for (int i = 0; i < 79; ++i) want += "あ";
  EXPECT_EQ(file, want + ".bin");
  // An extension is cut to 32 bytes on a character too.
  std::string ext;
  for (int i = 0; i < 20; ++i) ext += "é";
  EXPECT_EQ(OutputFileName("a." + ext, ""), "a." + ext.substr(0, 30));
}

TEST(MimeFileName, Parameters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
       "Content-Disposition: attachment; filename=\"b.bin\"",
       "b.bin"},
      {"Content-Disposition: attachment; filename*=UTF-8''%E6%A1%9C%E3%81%AE%E8%8A%B1.bin", "桜の花.bin"},
      {"Content-Disposition: attachment;\r\n filename*0*=UTF-8''%E6%A1%9C;\r\n"
       " filename*1*=%E3%81%AE%E8%8A%B1;\r\n filename*2=\".bin\"",
       "桜の花.bin"},
      {"Content-Type: text/plain; name*0=\"long \"; name*1=\"name.txt\"", "long name.txt"},
      {"Content-Type: text/plain; name*1=\"b\"; name*0=\"a\"; name*3=\"d\"", "ab"},
      {"Content-Disposition: attachment; filename=\"old.bin\"; filename*=UTF-8''%C3%A9.bin", "é.bin"},
      {"Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.txt", "café.txt"},
      {"Content-Disposition: attachment; filename*=x-unknown''abc%41.txt", "abcA.txt"},
      {"Content-Type: text/plain; name=\"a;b \\\"c\\\".txt\"", "a;b \"c\".txt"},
      {"Content-Type: text/plain; name=plain.txt; charset=us-ascii", "plain.txt"},
      {"Content-Type: application/octet-stream;\r\n name=\"=?UTF-8?B?5pel5pys?=\r\n =?UTF-8?B?LmJpbg==?=\"",
       "=?UTF-8?B?5pel5pys?= =?UTF-8?B?LmJpbg==?="},
      {"Content-Type: text/plain; charset=utf-8", ""},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(MimeFileName(header), want) << header;
}

// A name from an article is never hidden and never one Tamso uses for its
// own files, which share the output directory when it is also the work or
// the state directory.
TEST_F(UniqueOutputNameTest, NeverHiddenNorOfTamsosOwnKind) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {".tamso-1-1.tmp", "", "tamso-1-1.tmp"},
      {".tamso-yenc-ab.part", "", "tamso-yenc-ab.part"},
      {".bashrc.local", "", "bashrc.local"},
      {"...profile.d", "", "profile.d"},
      {".bashrc", "", "dazuz_.bashrc"},
      {"dedarud", "", "dazuz_dedarud"},
      {"dedarud.jnl", "", "dazuz_dedarud.jnl"},
      {"tamso.ini", "", "dazuz_tamso.ini"},
      {"TAMSO.INI", "", "dazuz_TAMSO.INI"},
      {"Tamso1998.lock", "", "dazuz_Tamso1998.lock"},
      {"tam.txt", "", "dazuz_tam.txt"},
      {"nzb-0a1b.done", "", "dazuz_nzb-0a1b.done"},
      {"x.yset", "", "dazuz_x.yset_"},
      {"yenc_0123.yset", "", "dazuz_yenc_0123.yset_"},
      {"a_1.sep", "", "dazuz_a_1.sep_"},
      // Plain names stay as they are.
      {"tamso.jpg", "", "tamso.jpg"},
      {"my.dedarud", "", "my.dedarud"},
      {"nzb-list.txt", "", "nzb-list.txt"},
      {"separate.bin", "", "separate.bin"},
      {"a.sep.rar", "", "a.sep.rar"},
  };
  for (const auto& [name, ext, want] : cases) {
    const std::string got = Name(name, ext);
    EXPECT_EQ(got, want) << name;
    EXPECT_FALSE(IsOwnFileName(got)) << name;
  }
  // The counter that keeps a name free makes none of them either.
  Touch("dazuz_dedarud");
  EXPECT_EQ(Name("dedarud"), "dazuz_dedarud_0");
}

TEST(IsOwnFileName, TamsosPatterns) {
  for (const char* own : {".tamso-12-3.tmp", ".tamso-yenc-x.part", "yenc_ab.yset", "k_1.sep",
                          "dedarud", "dedarud.jnl", "dedarud_D.log", "nzb-ff.done", "tamso.ini",
                          "Tamso1998.lock", "tam.txt", "A_1.SEP"})
    EXPECT_TRUE(IsOwnFileName(own)) << own;
  for (const char* other : {"tamso.jpg", "x.sep.rar", "nzb-a.txt", "a.done", "my_dedarud",
                            "tam.txt.bak", "separate", ".profile", "sep", "yset"})
    EXPECT_FALSE(IsOwnFileName(other)) << other;
}

TEST_F(UniqueOutputNameTest, NeverOverwrites) {
  Touch("pic.jpg");
  Touch("pic_0.jpg");
  EXPECT_EQ(Name("pic.jpg"), "pic_1.jpg");
  Touch("img_.jpg");
  EXPECT_EQ(Name("img_.jpg"), "img_0.jpg");
  // A dangling link is taken as existing too: writing through it would
  // create a file elsewhere.
  std::filesystem::create_symlink("/nonexistent/target", dir.file("link.jpg"));
  EXPECT_EQ(Name("link.jpg"), "link_0.jpg");
}

TEST_F(UniqueOutputNameTest, EncodedWordNamesKeepJapanese) {
  // "テスト.jpg" as an encoded word, named in the file system's UTF-8.
  EXPECT_EQ(Name("=?ISO-2022-JP?B?GyRCJUYlOSVIGyhCLmpwZw==?="), "テスト.jpg");
}

TEST_F(UniqueOutputNameTest, EncodedWordNamesCannotCarryASeparator) {
  // ESC $ B then "0/" and "./": lead bytes followed by "/" after conversion
  // would not be characters. JIS pair 0x30 0x2F -> 0x88 0x4E is fine, but a
  // Shift-JIS lead byte followed by "/" must not keep the "/".
  const std::string raw = "2022 ISO x\x81/..\x81/..\x81/etc";
  const std::string path = UniqueOutputName(dir.str(), raw, "");
  EXPECT_EQ(path.find('/', dir.str().size()), std::string::npos) << path;
  EXPECT_EQ(path.substr(0, dir.str().size()), dir.str());
}

TEST_F(UniqueOutputNameTest, LongNamesFitTheFileSystem) {
  // 200 katakana from JIS (600 bytes in UTF-8), and a long ASCII name with a
  // long extension: both are cut so the file can be created.
  std::string jis = "ISO 2022 \x1b$B";
  for (int i = 0; i < 200; ++i) jis += "%F";
  const std::string names[] = {jis + "\x1b(B.jpg", std::string(300, 'a') + "." + std::string(100, 'b'),
                               std::string(1 << 20, 'c') + ".jpg"};  // a whole long line
  for (const std::string& name : names) {
    const std::string path = UniqueOutputName(dir.str(), name, "");
    ASSERT_TRUE(WriteNewFile(path, "data")) << path;
    EXPECT_LE(FsPath(path).size() - dir.str().size(), 255u);
  }
  EXPECT_TRUE(UniqueOutputName(dir.str(), names[0], "").ends_with(".jpg"));
}

TEST_F(UniqueOutputNameTest, MissingDirectoryIsKeptSoTheWriteFails) {
  const std::string path = UniqueOutputName(dir.file("missing"), "a.jpg", "");
  EXPECT_EQ(path, dir.file("missing/a.jpg"));
  EXPECT_FALSE(WriteNewFile(path, "data"));
}

TEST(ShouldWriteDecoded, SaveRule) {
  EXPECT_FALSE(ShouldWriteDecoded("/o/index.html", 100000));
  EXPECT_FALSE(ShouldWriteDecoded("/o/index.HTM", 100000));
  EXPECT_TRUE(ShouldWriteDecoded("/o/a.jpg", 1));
  EXPECT_FALSE(ShouldWriteDecoded("/o/dazuz_", 2500));
  EXPECT_TRUE(ShouldWriteDecoded("/o/dazuz_", 3001));
  EXPECT_FALSE(ShouldWriteDecoded("/o.d/noext", 3000));
}

TEST(CreatePath, CreatesMissingLevels) {
  test::TempDir dir;
  const std::string deep = dir.str() + "a/b/c";
  std::filesystem::create_directory(dir.file("a"));
  EXPECT_TRUE(CreatePath(deep));
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_TRUE(CreatePath(deep + "/"));  // already there
  test::WriteFile(dir.file("file"), "x");
  EXPECT_FALSE(CreatePath(dir.str() + "file/sub"));  // a file stands in the way
  EXPECT_FALSE(IsDirectory(dir.str() + "file/sub"));
  EXPECT_TRUE(CreatePath("/"));
}

}  // namespace
}  // namespace tamso
