// yEnc: data lines, single articles and multi-part sets, against fixtures
// made by the npm package yencode (data/yenc/make-fixtures.sh).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "decode/yenc.h"
#include "common/yenc_encode.h"
#include "helpers.h"
#include "state/sjis.h"

namespace tamso {
namespace {

std::string Fixture(const std::string& name) {
  return test::ReadFile(std::string(TAMSO_TEST_DATA) + "/yenc/" + name);
}

// Computes zlib's CRC-32 from a zero start over the whole string; it gives the value the articles
// carry after "crc32=".
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Decodes the lines in order through one shared escape flag, so a "=" that ends one line escapes
// the first byte of the next. Each step grows the output by the line length plus 16 spare bytes,
// then cuts it to the count YencDecodeLine returns.
std::string DecodeLines(std::initializer_list<std::string_view> lines, bool undouble = true) {
  std::string out;
  bool escape = false;
  for (std::string_view l : lines) {
    const size_t used = out.size();
    out.resize(used + l.size() + 16);
    out.resize(used + YencDecodeLine(l, out.data() + used, escape, undouble));
  }
  return out;
}

// Worked values: '*' is 42, so it decodes to 0. An escaped byte loses 64 more, so "=@" gives
// 64-64-42 = -42, which wraps to 0xD6, and "=J" gives 74-106 = -32, which wraps to 0xE0. With
// undoubling, ".." keeps one dot, and 46-42 gives 0x04.
TEST(YencDecodeLine, Escapes) {
  const struct {
    const char* name;
    std::initializer_list<std::string_view> lines;
    std::string want;
  } cases[] = {
      {"plain bytes are shifted by 42", {"*+,"}, std::string("\0\1\2", 3)},
      {"escape at the start of a line", {"=@*"}, std::string("\xD6\0", 2)},
      {"escape at the end of a line", {"*=J"}, std::string("\0\xE0", 2)},
      {"a = ending a line escapes the next line's first byte", {"*=", "J*"},
       std::string("\0\xE0\0", 3)},
      {"a doubled dot lost nothing to unstuffing", {"..*"}, std::string("\x04\0", 2)},
      {"long line crosses the 16-byte blocks with escapes",
       {"******************=J****************=@"},
       std::string(18, '\0') + "\xE0" + std::string(16, '\0') + "\xD6"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeLines(c.lines), c.want) << c.name;
  // Text from the client is unstuffed already: both dots are data.
  EXPECT_EQ(DecodeLines({"..*"}, false), std::string("\x04\x04\0", 3));
}

// YencNumber takes "size" from "size=20000", not from the "size=1.bin" inside the name. The name
// value runs to the end of the line, spaces and all, and loses its trailing space. Negative
// numbers and 2^63 are rejected. YencCrc tells "crc32" from "pcrc32" and reads hex in either case.
TEST(YencParam, HeaderValues) {
  const std::string line = "=ybegin part=2 total=3 line=128 size=20000 name=my file size=1.bin ";
  uint64_t v = 0;
  EXPECT_TRUE(YencNumber(line, "size", v));
  EXPECT_EQ(v, 20000u);
  std::string_view name;
  ASSERT_TRUE(YencParam(line, "name", name));
  EXPECT_EQ(name, "my file size=1.bin");
  EXPECT_FALSE(YencNumber("=ypart begin=-5 end=9", "begin", v));
  EXPECT_FALSE(YencNumber("=ypart begin=9223372036854775808", "begin", v));
  uint32_t crc = 0;
  EXPECT_TRUE(YencCrc("=yend size=1 pcrc32=0D4A1185 crc32=515ad3cc", "crc32", crc));
  EXPECT_EQ(crc, 0x515ad3ccu);
  EXPECT_TRUE(YencCrc("=yend size=1 pcrc32=0D4A1185 crc32=515ad3cc", "pcrc32", crc));
  EXPECT_EQ(crc, 0x0d4a1185u);
}

// One TDecode per test, so every Hand call shares its set state and warnings. The temporary work
// and output directories hold the part files and the written files.
class YencTest : public ::testing::Test {
 protected:
  // Collects the article as the receive run does, decodes what it gives.
  std::vector<std::string> Hand(const std::string& article) {
    // Hand's local info is passed to CollectPart. The member this->info gets DecodeArticle's
    // report, which the tests search for warnings.
    ArticleBuffer b{article, 0};
    std::string info, joined, last, list;
    // When this part completes a set, joined names a file with the whole set, and that file is
    // decoded in place of the article. Otherwise the article itself is decoded.
    part = d.CollectPart(b, out.str(), work.str(), info, joined);
    std::string set;
    if (!joined.empty()) {
      set = test::ReadFile(joined);
      b = ArticleBuffer{set, 0};
    }
    d.DecodeArticle(b, out.str(), true, false, false, last, list, this->info);
    d.FinishJoinedSet(true);
    return d.NamedFiles();
  }
  std::string Out(const std::string& name) { return out.str() + name; }
  // True when any collected warning contains the text as a substring.
  bool Warned(const std::string& what) {
    return std::any_of(d.Warnings().begin(), d.Warnings().end(),
                       [&](const std::string& w) { return w.find(what) != std::string::npos; });
  }
  test::TempDir work, out;
  TDecode d;
  // Set by the latest Hand call from CollectPart's result, that is, whether the article was taken
  // as a part of a set.
  bool part = false;
  std::string info;
};

TEST_F(YencTest, SingleArticleMatchesTheEncodersInput) {
  const std::string data = Fixture("single.bin");
  EXPECT_EQ(Hand(Fixture("single.txt")), std::vector{Out("single.bin")});
  EXPECT_FALSE(part);
  EXPECT_EQ(test::ReadFile(Out("single.bin")), data);
  EXPECT_TRUE(d.Warnings().empty());
  const std::string article = Fixture("single.txt");
  // The lambda prints the CRC as 8 lowercase hex digits, so this checks that the fixture declares
  // the CRC of the very bytes it encodes.
  EXPECT_NE(article.find("crc32=" + [&] {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", Crc(data));
    return std::string(hex);
  }()), std::string::npos);
}

TEST_F(YencTest, SingleArticleVariants) {
  const std::string data = Fixture("single.bin");
  const std::string article = Fixture("single.txt");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string a = article;
    a.replace(a.find(from), from.size(), to);
    return a;
  };
  std::string lf;
  for (char c : article)
    if (c != '\r') lf += c;
  // Saved without dot-unstuffing: every line beginning with a dot doubled.
  std::string stuffed;
  // Doubles a leading dot on each CRLF line, as an article saved without unstuffing would have it,
  // e.g. ".abc\r\n" becomes "..abc\r\n".
  for (size_t pos = 0; pos < article.size();) {
    const size_t e = article.find("\r\n", pos) + 2;
    if (article[pos] == '.') stuffed += '.';
    stuffed += article.substr(pos, e - pos);
    pos = e;
  }
  const size_t crc_at = article.find("crc32=") + 6;
  std::string bad_crc = article;
  // Flips the first hex digit of the declared CRC, '0' to '1' and anything else to '0', so it
  // always differs from the true value.
  bad_crc[crc_at] = bad_crc[crc_at] == '0' ? '1' : '0';
  // Keeps everything before the "=yend" line, so the data ends with no trailer.
  const std::string no_end = article.substr(0, article.find("=yend"));
  const struct {
    const char* name;
    std::string article;
    const char* warning;  // empty: none
  } cases[] = {
      {"LF line ends", lf, ""},
      {"doubled dots", stuffed, ""},
      {"wrong CRC", bad_crc, "CRC mismatch"},
      {"size that lies", with("size=4726 name", "size=10 name"), "size mismatch"},
      {"no =yend", no_end, "without =yend"},
  };
  // The output file is removed first, so each case must write it anew.
  for (const auto& c : cases) {
    std::filesystem::remove(Out("single.bin"));
    EXPECT_EQ(Hand(c.article), std::vector{Out("single.bin")}) << c.name;
    // Still written whole: other tools can repair a file with a bad CRC.
    EXPECT_EQ(test::ReadFile(Out("single.bin")), data) << c.name;
    // An empty warning text means the case must produce no warnings at all.
    if (*c.warning) {
      EXPECT_TRUE(Warned(c.warning)) << c.name;
      EXPECT_NE(info.find(c.warning), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(d.Warnings().empty()) << c.name;
    }
  }
}

TEST_F(YencTest, MultiPartSetInAnyOrder) {
  const std::string data = Fixture("multi.bin");
  const std::string p1 = Fixture("multi_1.txt"), p2 = Fixture("multi_2.txt"),
                    p3 = Fixture("multi_3.txt");
  // Part 3, part 1, part 1 again, then part 2 completes the set.
  EXPECT_TRUE(Hand(p3).empty());
  // Part 3 of 3 is taken as a part and held back, so no file is named yet.
  EXPECT_TRUE(part);
  EXPECT_TRUE(Hand(p1).empty());
  // A repeated part 1 must not complete or corrupt the set.
  EXPECT_TRUE(Hand(p1).empty());
  EXPECT_FALSE(PathExists(Out("multi.bin")));  // no cut file from a waiting part
  EXPECT_EQ(Hand(p2), std::vector{Out("multi.bin")});
  EXPECT_EQ(test::ReadFile(Out("multi.bin")), data);
  EXPECT_TRUE(d.Warnings().empty()) << info;
  // Nothing of the parts is left; a note that the posting is done stays.
  const auto left = ListFiles(work.str());
  // Once joined, only the ".yset" note is left in the work directory.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".yset"));
  EXPECT_EQ(ListFiles(out.str()), std::vector<std::string>{"multi.bin"});
  // Part 2 fetched again writes nothing while the file is there.
  EXPECT_TRUE(Hand(p2).empty());
}

TEST_F(YencTest, DeclaredSizeBeyondTheSetMakesNoHugeFile) {
  // Two parts of 100 bytes claiming a file of 1 TiB, the second at its end.
  const std::string tib = "1099511627776";
  auto part = [&](int n, const std::string& begin, const std::string& end) {
    return test::Crlf({"Path: x", "Subject: [1/1] - \"huge.bin\" yEnc (" + std::to_string(n) + "/2)",
                       "", "=ybegin part=" + std::to_string(n) + " total=2 line=128 size=" + tib +
                               " name=huge.bin",
                       "=ypart begin=" + begin + " end=" + end, std::string(100, 'a'),
                       "=yend size=100 part=" + std::to_string(n)});
  };
  // Part 2 claims bytes 1099511627677..1099511627776, which is tib minus 99 up to tib, inclusive:
  // exactly its 100 bytes, placed at the very end of the declared size.
  Hand(part(1, "1", "100"));
  Hand(part(2, "1099511627677", tib));
  // Whatever became of the set, nothing near its claimed size was made.
  for (const auto& dir : {out.str(), work.str()})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_LE(std::filesystem::file_size(e.path()), 100000u) << e.path();
}

TEST_F(YencTest, MultiPartFaults) {
  const std::string data = Fixture("multi.bin");
  const std::string p1 = Fixture("multi_1.txt"), p2 = Fixture("multi_2.txt"),
                    p3 = Fixture("multi_3.txt");
  auto with = [](std::string a, const std::string& from, const std::string& to) {
    a.replace(a.find(from), from.size(), to);
    return a;
  };
  const std::string pcrc = "pcrc32=";
  std::string bad_part_crc = p2;
  const size_t at = bad_part_crc.find(pcrc) + pcrc.size();
  // Flips the first digit of part 2's own pcrc32, leaving its data and the whole-file CRC
  // untouched.
  bad_part_crc[at] = bad_part_crc[at] == '0' ? '1' : '0';
  // A part whose place or length is impossible is refused: the set waits
  // for a good copy, and its file is never written with a hole.
  const struct {
    const char* name;
    std::string part2;
    const char* warning;
  } refused[] = {
      {"part 2 begins before its place", with(p2, "begin=6668", "begin=0"), "refused"},
      {"part 2 ends beyond the size", with(p2, "end=13334", "end=20001"), "refused"},
      {"part 2 longer than its data", with(p2, "begin=6668 end=13334", "begin=6000 end=13334"),
       "refused"},
      {"part 2 at 2^63", with(p2, "begin=6668", "begin=9223372036854775808"), "refused"},
      {"part 2 without its end line", p2.substr(0, p2.find("=yend")), "size mismatch"},
  };
  // Parts 1 and 3 go in first, so each part-2 variant would be the one to complete the set. Part 2
  // spans 6668..13334, 6667 bytes, so begin=6000 would claim 7335 bytes.
  Hand(p1);
  Hand(p3);
  // Each refused copy must leave the set waiting and write no file, yet still warn.
  for (const auto& c : refused) {
    EXPECT_TRUE(Hand(c.part2).empty()) << c.name;
    EXPECT_FALSE(PathExists(Out("multi.bin"))) << c.name;
    EXPECT_TRUE(Warned(c.warning)) << c.name << ": " << info;
  }
  // A part whose own CRC is wrong is kept and reported.
  EXPECT_EQ(Hand(bad_part_crc), std::vector{Out("multi.bin")});
  EXPECT_TRUE(Warned("part CRC mismatch")) << info;
  EXPECT_EQ(test::ReadFile(Out("multi.bin")), data);
}

TEST_F(YencTest, WholeSetCrc) {
  const std::string data = Fixture("multi.bin");
  char right[9];
  std::snprintf(right, sizeof right, "%08x", Crc(data));
  // The same three parts are fed with the true CRC and then with a wrong one. The file is written
  // both times, and only the wrong CRC warns.
  for (const std::string& crc : {std::string(right), std::string("0badc0de")}) {
    std::filesystem::remove(Out("multi.bin"));
    for (const char* f : {"multi_3.txt", "multi_1.txt", "multi_2.txt"}) {
      std::string a = Fixture(f);
      // Puts " crc32=..." at the end of the "=yend" line, just before its CRLF.
      a.insert(a.find("\r\n", a.find("=yend")), " crc32=" + crc);
      Hand(a);
    }
    EXPECT_EQ(test::ReadFile(Out("multi.bin")), data);
    EXPECT_EQ(Warned("yEnc CRC mismatch"), crc != right) << crc << ": " << info;
  }
}

// 1500 parts of 8 bytes each, 12000 in all, fed from the last to the first. Part n covers
// (n-1)*8+1..n*8; e.g. part 1500 is 11993..12000.
TEST_F(YencTest, SetOfMorePartsThanTheSplitStoreHolds) {
  YencPosting::SetSync(false);  // only a power cut would need it
  constexpr int kParts = 1500;
  const std::string data = test::RandomBytes(kParts * 8, 9);
  for (int n = kParts; n >= 1; --n) {
    const std::string enc = test::YencEncode(data.substr(static_cast<size_t>(n - 1) * 8, 8), 128);
    const std::string ns = std::to_string(n), begin = std::to_string((n - 1) * 8 + 1);
    Hand("Path: x\r\nSubject: \"big.bin\" yEnc (" + ns + "/1500)\r\n\r\n=ybegin part=" + ns +
         " total=1500 line=128 size=12000 name=big.bin\r\n=ypart begin=" + begin +
         " end=" + std::to_string(n * 8) + "\r\n" + enc + "=yend size=8 part=" + ns + "\r\n");
  }
  // Turned back on before the checks, so later tests run with sync as before.
  YencPosting::SetSync(true);
  EXPECT_EQ(test::ReadFile(Out("big.bin")), data);
  EXPECT_EQ(ListFiles(out.str()), std::vector<std::string>{"big.bin"});
}

TEST_F(YencTest, DataLineThatLooksLikeASubjectIsStoredAsItCame) {
  // Part 2's only data line is the literal text "Subject;", sent as a raw yEnc line rather than
  // encoded.
  auto part = [](int n, const std::string& begin_end, const std::string& data) {
    return "Path: x\r\nSubject: \"s.bin\" yEnc (" + std::to_string(n) +
           "/2)\r\n\r\n=ybegin part=" + std::to_string(n) +
           " total=2 line=128 size=16 name=s.bin\r\n=ypart " + begin_end + "\r\n" + data +
           "\r\n=yend size=8 part=" + std::to_string(n) + "\r\n";
  };
  Hand(part(2, "begin=9 end=16", "Subject;"));
  // Part 1's "********" decodes to 8 zero bytes; part 2 decodes each byte of "Subject;" minus 42.
  EXPECT_EQ(Hand(part(1, "begin=1 end=8", "********")), std::vector{Out("s.bin")});
  std::string want(8, '\0');
  for (char c : std::string("Subject;")) want += static_cast<char>(c - 42);
  EXPECT_EQ(test::ReadFile(Out("s.bin")), want);
}

TEST_F(YencTest, HostileNameStaysInTheOutputDirectory) {
  std::string a = Fixture("single.txt");
  a.replace(a.find("name=single.bin"), 15, "name=../../etc/passwd");
  // Exactly one file must come out, under the expected name directly in the output directory.
  const auto named = Hand(a);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], Out("dazuz_.etcpasswd"));  // no hidden "....etcpasswd" either
}

TEST_F(YencTest, NameOfTamsosOwnOrHiddenIsNeverTaken) {
  const std::pair<std::string, std::string> cases[] = {
      {".tamso-1-1.tmp", "tamso-1-1.tmp"},  // a second dot once kept the first
      {".bashrc.local", "bashrc.local"},
      {"dedarud", "dazuz_dedarud"},
      {"x.yset", "dazuz_x.yset_"},
  };
  // Each hostile or hidden name must be written under its expected name, and never under the name
  // it came with.
  for (const auto& [name, want] : cases) {
    std::string a = Fixture("single.txt");
    a.replace(a.find("name=single.bin"), 15, "name=" + name);
    EXPECT_EQ(Hand(a), std::vector{Out(want)}) << name;
    EXPECT_FALSE(std::filesystem::exists(Out(name))) << name;
  }
}

TEST_F(YencTest, Utf8NamedSetJoinsAcrossProgramStarts) {
  const std::string data = Fixture("multi.bin");
  // The key of a name with characters Shift-JIS lacks holds "〓" for them:
  // the same in every pass.
  const std::pair<std::string, std::string> names[] = {
      {"動画パート.bin", Utf8ToSjis("動画パート.bin")},
      {"résumé 😀.bin", "r\x81\xACsum\x81\xAC \x81\xAC.bin"},
  };
  // Each name replaces both the quoted name in the Subject and the name= value of =ybegin in all
  // three parts.
  for (const auto& [name, key] : names) {
    std::vector<std::string> parts;
    for (const char* f : {"multi_1.txt", "multi_2.txt", "multi_3.txt"}) {
      std::string a = Fixture(f);
      for (const std::string from : {"\"multi.bin\"", "name=multi.bin"}) {
        const size_t at = a.find(from);
        a.replace(at, from.size(), from.starts_with("\"") ? "\"" + name + "\"" : "name=" + name);
      }
      parts.push_back(a);
    }
    {
      // A separate TDecode collects parts 1 and 3 and is destroyed before part 2 arrives. Only the
      // part files in the work directory can carry the set over to d.
      TDecode first;
      for (int i : {0, 2}) {
        ArticleBuffer b{parts[static_cast<size_t>(i)], 0};
        std::string i1, j1;
        // With no output directory, both parts are taken as parts, and no set is joined yet.
        EXPECT_TRUE(first.CollectPart(b, "", work.str(), i1, j1));
        EXPECT_TRUE(j1.empty());
      }
    }
    const auto sep = ListFiles(work.str());
    ASSERT_EQ(sep.size(), 2u) << name;
    std::vector<std::string> lines;
    // The first line of the first part file must hold the Shift-JIS key of the name.
    ASSERT_TRUE(ReadFirstLines(work.str() + sep[0], 1, lines));
    EXPECT_EQ(lines[0], key) << name;
    EXPECT_EQ(Hand(parts[1]), std::vector{Out(name)});
    EXPECT_EQ(test::ReadFile(Out(name)), data) << name;
    // Once the set completes through d, nothing is left in the work directory.
    EXPECT_TRUE(ListFiles(work.str()).empty());
  }
}

TEST_F(YencTest, PartWithoutSubjectCounterUsesItsOwnNumbers) {
  const std::string data = Fixture("multi.bin");
  for (const char* f : {"multi_1.txt", "multi_2.txt", "multi_3.txt"}) {
    std::string a = Fixture(f);
    // The Subject is cut to its name, with no "(n/3)" counter; the parts must still join by the
    // numbers in their own =ybegin and =ypart lines.
    const size_t s = a.find("Subject: ");
    a.replace(s, a.find("\r\n", s) - s, "Subject: multi.bin");
    Hand(a);
  }
  EXPECT_EQ(test::ReadFile(Out("multi.bin")), data);
}

}  // namespace
}  // namespace tamso
