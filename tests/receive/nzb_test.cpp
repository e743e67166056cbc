/*
 * Tests ParseNzb, LoadNzb and NzbFileName on NZB XML built by the Doc, File and Seg helpers. Valid
 * documents must yield files in document order, with segments sorted by number, duplicates
 * dropped, entities decoded and Message-IDs bare. Hostile or malformed documents must be refused
 * with no files and an error naming NZB and the reason.
 */
#include "receive/nzb.h"

#include <gtest/gtest.h>

#include <string>

#include "common/tempdir.h"
#include "state/sjis.h"

namespace tamso {
namespace {

// Wraps file elements in an XML declaration, an optional prolog such as a DOCTYPE, and the nzb
// root.
std::string Doc(const std::string& files, const std::string& prolog = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + prolog +
         "<nzb xmlns=\"http://www.example.invalid/nzb\">\n" + files + "</nzb>\n";
}

std::string File(const std::string& subject, const std::string& segments) {
  return "<file poster=\"p@x.invalid\" date=\"1\" subject=\"" + subject +
         "\"><groups><group>alt.test</group></groups><segments>" + segments +
         "</segments></file>\n";
}

// Every value is pasted in unescaped, so cases can pass entities, blanks or malformed numbers
// straight through.
std::string Seg(const std::string& number, const std::string& id,
                const std::string& bytes = "100") {
  return "<segment bytes=\"" + bytes + "\" number=\"" + number + "\">" + id + "</segment>";
}

TEST(Nzb, ReadsFilesInOrderWithSortedSegments) {
  const std::string xml = Doc(
      File("x [1/2] - &quot;a.bin&quot; yEnc (1/3)",
           Seg("3", "c@x.invalid") + Seg("1", "&lt;a@x.invalid&gt;") +
               Seg("2", " b@x.invalid\n", "750000") + Seg("1", "dup@x.invalid")) +
          File("b.par2 (1/1)", Seg("1", "q@x.invalid")),
      "<!DOCTYPE nzb PUBLIC \"-//x//DTD NZB 1.1//EN\" \"http://x.invalid/nzb.dtd\">\n");
  NzbDocument doc;
  std::string error;
  ASSERT_TRUE(ParseNzb(xml, doc, error)) << error;
  ASSERT_EQ(doc.files.size(), 2u);
  const NzbFile& a = doc.files[0];
  EXPECT_EQ(a.name, "a.bin");
  EXPECT_EQ(a.poster, "p@x.invalid");
  EXPECT_EQ(a.groups, std::vector<std::string>{"alt.test"});
  ASSERT_EQ(a.segments.size(), 3u);
  EXPECT_EQ(a.segments[0].message_id, "a@x.invalid");  // the first of the two number 1
  EXPECT_EQ(a.segments[1].message_id, "b@x.invalid");
  EXPECT_EQ(a.segments[1].bytes, 750000u);
  EXPECT_EQ(a.segments[2].number, 3u);
  EXPECT_EQ(doc.files[1].name, "b.par2");
}

TEST(Nzb, ThePasswordOfTheHeadIsKept) {
  const std::string xml = Doc(
      "<head><meta type=\"title\">t</meta><meta type=\"password\"> s&amp;cret </meta>"
      "<meta type=\"password\">second</meta></head>" +
      File("a.rar (1/1)", Seg("1", "a@x.invalid")));
  NzbDocument doc;
  std::string error;
  ASSERT_TRUE(ParseNzb(xml, doc, error)) << error;
  // Only the first password counts, with its blanks trimmed and &amp; decoded.
  EXPECT_EQ(doc.password, "s&cret");
  // Parsing into the same document again, without a head, must reset the password to empty.
  ASSERT_TRUE(ParseNzb(Doc(File("a.rar (1/1)", Seg("1", "a@x.invalid"))), doc, error));
  EXPECT_EQ(doc.password, "");
}

struct Hostile {
  const char* what;
  std::string xml;
  const char* message;  // part of the UTF-8 form of the error
};

// Each entity l1 to l9 holds ten references to the one below, so &l9; would expand to 10^9 copies
// of "ha"; the parser must refuse the DTD instead.
std::string Laughs() {
  std::string dtd = "<!DOCTYPE nzb [\n<!ENTITY l0 \"ha\">\n";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">\n";
  }
  return "<?xml version=\"1.0\"?>\n" + dtd + "]>\n<nzb>" + File("&l9;", Seg("1", "a@b")) + "</nzb>";
}

std::string ManySegments() {
  std::string segs;
  segs.reserve((kNzbMaxSegments + 1) * 48);
  for (size_t i = 1; i <= kNzbMaxSegments + 1; ++i)
    segs += "<segment number=\"" + std::to_string(i % 900000 + 1) + "\">m@x</segment>";
  return Doc(File("big", segs));
}

TEST(Nzb, HostileDocumentsFailWithAMessage) {
  const Hostile cases[] = {
      {"billion laughs", Laughs(), "DTD"},
      {"external entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
       "<nzb>" + File("&x;", Seg("1", "a@b")) + "</nzb>",
       "DTD"},
      {"undeclared entity", Doc(File("&x;", Seg("1", "a@b"))), "XML"},
      {"too many segments", ManySegments(), "多すぎ"},
      {"huge attribute", Doc(File(std::string(100000, 'a'), Seg("1", "a@b"))), "長すぎ"},
      {"huge message-id", Doc(File("s", Seg("1", std::string(100000, 'a')))), "長すぎ"},
      {"number zero", Doc(File("s", Seg("0", "a@b"))), "number"},
      {"negative number", Doc(File("s", Seg("-1", "a@b"))), "number"},
      {"number too large", Doc(File("s", Seg("99999999999999999999999", "a@b"))), "number"},
      {"number not a number", Doc(File("s", Seg("1x", "a@b"))), "number"},
      {"bytes not a number", Doc(File("s", Seg("1", "a@b", "lots"))), "bytes"},
      {"no number", Doc(File("s", "<segment>a@b</segment>")), "number"},
      {"message-id that ends a command line", Doc(File("s", Seg("1", "a@b&#13;&#10;QUIT"))),
       "Message-ID"},
      {"message-id with a blank", Doc(File("s", Seg("1", "a b@c"))), "Message-ID"},
      {"empty message-id", Doc(File("s", Seg("1", ""))), "Message-ID"},
      {"cut document", Doc(File("s", Seg("1", "a@b"))).substr(0, 120), "XML"},
      {"no files", Doc(""), "ファイルがありません"},
      {"not XML", "hello", "XML"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nothing\"?><nzb/>", "XML"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    NzbDocument doc;
    std::string error;
    // Each case must fail, leave no files behind and give an error with NZB and its own fragment.
    EXPECT_FALSE(ParseNzb(c.xml, doc, error));
    EXPECT_TRUE(doc.files.empty());
    const std::string& utf8 = error;
    EXPECT_NE(utf8.find("NZB"), std::string::npos) << utf8;
    EXPECT_NE(utf8.find(c.message), std::string::npos) << utf8;
  }
}

TEST(Nzb, FileNamesAreSafe) {
  const std::pair<const char*, const char*> cases[] = {
      {"x [1/2] - \"a.bin\" yEnc (1/2)", "a.bin"},
      {"b.par2 (1/1)", "b.par2"},
      {"plain name yEnc (01/10)", "plain name"},
      {"\"../../etc/passwd\" yEnc", "dazuz_....etcpasswd"},
      {"\"..\"", "dazuz_"},
      {"\"/\"", "dazuz_"},
      {"", "dazuz_"},
      {"\"名前.bin\"", "dazuz_.bin"},
      {"\"a:b*c?.bin\"", "abc.bin"},
  };
  // The table fixes the rules by example. A quoted name wins; otherwise the part counter and yEnc
  // are cut off. Slashes, colons, asterisks, question marks and non-ASCII letters drop out. A
  // result that is empty or starts with a dot gets the dazuz_ prefix, and a dots-only result
  // becomes dazuz_ alone.
  for (const auto& [subject, name] : cases) EXPECT_EQ(NzbFileName(subject), name) << subject;
  // Long names are capped at 200 bytes.
  EXPECT_LE(NzbFileName("\"" + std::string(5000, 'n') + ".bin\"").size(), 200u);
}

TEST(Nzb, LoadsAFileAndReportsAMissingOne) {
  test::TempDir dir;
  test::WriteFile(dir.file("a.nzb"), Doc(File("&quot;a.bin&quot;", Seg("1", "a@b"))));
  NzbDocument doc;
  std::string error;
  EXPECT_TRUE(LoadNzb(dir.file("a.nzb"), doc, error)) << error;
  EXPECT_EQ(doc.files.size(), 1u);
  EXPECT_FALSE(LoadNzb(dir.file("missing.nzb"), doc, error));
  // The error for an unreadable file names the path it tried.
  EXPECT_NE(error.find("missing.nzb"), std::string::npos);
}

}  // namespace
}  // namespace tamso
