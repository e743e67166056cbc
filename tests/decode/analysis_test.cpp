// Reading articles, the part tests and the decoding scan.
#include <gtest/gtest.h>

#include <filesystem>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "helpers.h"

namespace tamso {
namespace {

using test::Crlf;

// Every helper starts reading at position 0; the readers under test move position forward as they
// consume bytes.
ArticleBuffer Buf(std::string s) { return ArticleBuffer{std::move(s), 0}; }

// Calls ReadRawLine until it returns false; the cases below show each returned line ending in CR
// LF whatever line end the input used.
std::vector<std::string> RawLines(std::string s) {
  TDecode d;
  ArticleBuffer b = Buf(std::move(s));
  std::vector<std::string> lines;
  std::string line;
  while (d.ReadRawLine(b, line)) lines.push_back(line);
  return lines;
}

TEST(ReadRawLine, LineEnds) {
  using V = std::vector<std::string>;
  // An LF followed by a CR counts as one line end, not two: "a\n\rbc" gives two lines, while
  // "a\n\nb\n" keeps the empty line between its two LFs.
  const std::pair<std::string, V> cases[] = {
      {"a\r\nb\r\n", V{"a\r\n", "b\r\n"}},
      {"a\nb\n", V{"a\r\n", "b\r\n"}},
      {"a\n\rbc", V{"a\r\n", "bc\r\n"}},
      // Bare LF (or CR) files keep their empty lines: header end, part ends.
      {"a\n\nb\n", V{"a\r\n", "\r\n", "b\r\n"}},
      {"a\r\rb\r", V{"a\r\n", "\r\n", "b\r\n"}},
      {"a\r\n\r\nb", V{"a\r\n", "\r\n"}},  // a last single byte is no line
      // The last byte of a file without final line end is kept.
      {"abc", V{"abc\r\n"}},
      {"x", V{}},
      {"", V{}},
  };
  // The input is streamed after a mismatch so the report names the failing case.
  for (const auto& [in, want] : cases) EXPECT_EQ(RawLines(in), want) << in;
}

TEST(ReadRawLine, LongLinesAreCarriedWhole) {
  const std::string long_line(5000, 'x');
  // 5000 bytes come before the first line end; the test expects that line returned in one piece,
  // not cut at some buffer size.
  EXPECT_EQ(RawLines(long_line + "\r\nb\r\n"), (std::vector<std::string>{long_line + "\r\n", "b\r\n"}));
}

TEST(ReadRawLine, CrEndedLinesInLinearTime) {
  // Each line used to search the rest of the buffer for a LF: hours here.
  TDecode d;
  // Each of the 16777216 CRs ends one empty line and "x\n" ends one more, giving the 2^24 + 1
  // counted below, so each line end has to be found without rescanning the rest of the buffer.
  ArticleBuffer b = Buf(std::string(1 << 24, '\r') + "x\n");
  std::string line;
  size_t lines = 0;
  while (d.ReadRawLine(b, line)) ++lines;
  EXPECT_EQ(lines, (1u << 24) + 1);
  // After the loop line still holds the last line read; the final failing call leaves it as it
  // was.
  EXPECT_EQ(line, "x\r\n");
}

TEST(ReadArticleLine, SubjectIsUnfoldedAndConverted) {
  TDecode d;
  // Continuation lines starting with a space or tab are folded into the Subject with the blank and
  // the CR LF between removed: " 001.jpg" joins as "001.jpg", giving "pic001.jpg [1/3]more".
  ArticleBuffer b = Buf(Crlf({"Subject: pic", " 001.jpg [1/3]", "\tmore", "Next: x"}));
  ArticleLine line;
  ASSERT_TRUE(d.ReadArticleLine(b, line));
  EXPECT_TRUE(line.subject);
  EXPECT_EQ(line.text, "Subject: pic001.jpg [1/3]more");
  // "\tmore\r\n" is 7 bytes counting the tab and the CR LF.
  EXPECT_EQ(line.length, 7u);  // of the last physical line
  // RawHeader keeps each physical line with its CR LF but without the folding blank.
  EXPECT_EQ(d.RawHeader, "Subject: pic\r\n001.jpg [1/3]\r\nmore\r\n");
  ASSERT_TRUE(d.ReadArticleLine(b, line));
  // A header other than Subject keeps its CR LF in text, unlike the unfolded Subject above.
  EXPECT_EQ(line.text, "Next: x\r\n");
}

TEST(ReadArticleLine, SubjectContinuedAfterSemicolonAndEncoded) {
  TDecode d;
  // "SUBJECT" matches whatever its case, and a line ending in ';' takes the next line as its
  // continuation even without a leading blank; here only "b" is joined, not "c".
  ArticleBuffer b = Buf(Crlf({"SUBJECT: a;", "b", "c"}));
  ArticleLine line;
  ASSERT_TRUE(d.ReadArticleLine(b, line));
  EXPECT_EQ(line.text, "SUBJECT: a;b");
  // The encoded-word Subject is compared against its exact converted bytes, both in the returned
  // text and in DecodedHeader.
  b = Buf(Crlf({"Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "x"}));
  ASSERT_TRUE(d.ReadArticleLine(b, line));
  EXPECT_EQ(line.text, "Subject: \x83\x65\x83\x58\x83\x67");
  EXPECT_EQ(d.DecodedHeader, "Subject: \x83\x65\x83\x58\x83\x67\n");  // CR after "?=" dropped
}

TEST(RewindArticle, PassesLineOneAndEmptyLines) {
  TDecode d;
  // RewindArticle passes the first line and then every empty line after it, so position lands on
  // "Subject".
  ArticleBuffer b = Buf("Path: x\r\n\r\n\r\nSubject: y\r\n");
  d.RewindArticle(b);
  EXPECT_EQ(b.data.substr(b.position), "Subject: y\r\n");
  b = Buf("Path: x\r\nFrom: y\r\n");
  d.RewindArticle(b);
  // "Path: x\r\n" is 9 bytes, so position 9 is the start of "From" when no empty lines follow.
  EXPECT_EQ(b.position, 9u);
}

TEST(FindHeader, FindsAndConverts) {
  TDecode d;
  // FindHeader matches the name whatever its case on either side and returns the line without its
  // CR LF, with encoded words converted.
  ArticleBuffer b = Buf(Crlf({"Path: x", "From: a@b", "subject: =?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=", ""}));
  std::string line;
  ASSERT_TRUE(d.FindHeader(b, "subject", line));
  EXPECT_EQ(line, "subject: \x83\x65\x83\x58\x83\x67");
  // Reset because the previous search may have moved position past the header sought next.
  b.position = 0;
  ASSERT_TRUE(d.FindHeader(b, "FROM", line));
  EXPECT_EQ(line, "From: a@b");
  EXPECT_FALSE(d.FindHeader(b, "Xref", line));
}

TEST(ParsePartNumber, Brackets) {
  // Digits must follow the opening bracket directly, either bracket kind may open or close, the
  // closing one may be missing, and a later well-formed pair wins over a malformed one ("[1/2/3]
  // (4/5)" gives 4 and 5). An n too large for int gives 0 while m is still read; no match sets
  // both to 0, overwriting the -1 seeds.
  const std::tuple<std::string, int, int> cases[] = {
      {"Subject: pic.jpg [1/3]", 1, 3},
      {"Subject: pic.jpg (2/5)", 2, 5},
      {"Subject: pic.jpg (1/2]", 1, 2},
      {"Subject: pic.jpg [ 1/3]", 0, 0},
      {"Subject: pic.jpg 1/3", 0, 0},
      {"Subject: (text) pic.jpg [10/12]", 10, 12},
      {"Subject: pic.jpg [/3]", 0, 0},
      {"Subject: pic.jpg [1/2/3] (4/5)", 4, 5},
      {"Subject: pic.jpg [99999999999/3]", 0, 3},
      {"Subject: pic.jpg (1/2", 1, 2},
  };
  for (const auto& [s, n, m] : cases) {
    int gn = -1, gm = -1;
    ParsePartNumber(s, gn, gm);
    EXPECT_EQ(std::make_pair(gn, gm), std::make_pair(n, m)) << s;
  }
}

TEST(IsReply, Prefixes) {
  // A "re" prefix after "Subject:" and any blanks counts whatever its case, so "Request" counts
  // too; text without "Subject" before the colon gives 0.
  EXPECT_EQ(IsReply("Subject: Re: pic.jpg"), 1);
  EXPECT_EQ(IsReply("Subject:   re:x"), 1);
  EXPECT_EQ(IsReply("Subject: Request for pic"), 1);
  EXPECT_EQ(IsReply("Subject: pic.jpg"), 0);
  EXPECT_EQ(IsReply(":Re"), 0);
  EXPECT_EQ(IsReply("Subject"), 0);
}

TEST(Extract, Helpers) {
  // ExtractBetween needs both delimiters ("a=\"b" gives empty), and ExtractNumberAfter needs
  // digits right after the marker. ExtractName takes a quoted or bare value, but an empty quoted
  // value leaves the raw rest of the line, as the second name case shows.
  EXPECT_EQ(ExtractBetween("a=\"b\" c", "\"", "\""), "b");
  EXPECT_EQ(ExtractBetween("a=\"b", "\"", "\""), "");
  EXPECT_EQ(ExtractNumberAfter("total=12;", "="), "12");
  EXPECT_EQ(ExtractNumberAfter("total= 12", "="), "");
  EXPECT_EQ(ExtractName("Content-Type: image/jpeg; name=\"a b.jpg\""), "a b.jpg");
  EXPECT_EQ(ExtractName("Content-Disposition: attachment; filename=\"\"; x=\"y\""), "\"\"; x=\"y\"");
  EXPECT_EQ(ExtractName("name=plain.gif"), "plain.gif");
  // ToIntOrZero gives 0 for 2147483648 (one above the int maximum), for trailing non-digits and
  // for empty text; IsDigits holds for empty text.
  EXPECT_EQ(ToIntOrZero("42"), 42);
  EXPECT_EQ(ToIntOrZero("-7"), -7);
  EXPECT_EQ(ToIntOrZero("2147483648"), 0);
  EXPECT_EQ(ToIntOrZero("4x"), 0);
  EXPECT_EQ(ToIntOrZero(""), 0);
  EXPECT_TRUE(IsDigits(""));
  EXPECT_FALSE(IsDigits("1a"));
}

TEST(ClassifyLine, Kinds) {
  // PartName stands for the name seen before; an encoding line without a name of its own reports
  // it as its value.
  TDecode d;
  d.PartName = "prev.jpg";
  // Per case: the line, whether loose boundaries are on, the expected kind and the value
  // ClassifyLine hands back.
  struct {
    std::string line;
    bool loose;
    LineKind kind;
    std::string value;
  } cases[] = {
      {"begin 644 photo.jpg", false, LineKind::kUuBegin, "photo.jpg"},
      {"BEGIN 600 my\tpic.jpg", false, LineKind::kUuBegin, "mypic.jpg"},
      {"begin x photo.jpg", false, LineKind::kNone, ""},
      {"Content-Type: multipart/mixed; boundary=\"XYZ\"", false, LineKind::kMultipart, "XYZ"},
      {"\tboundary=XYZ", false, LineKind::kMultipart, ""},
      {"Content-Type: image/jpeg; name=\"a.jpg\"", false, LineKind::kBase64, "a.jpg"},
      {"boundary=\"B\"; name=\"a.jpg\"", false, LineKind::kMultipart, "B"},
      {"Content-Transfer-Encoding: base64", false, LineKind::kBase64, "prev.jpg"},
      {"--XYZ", true, LineKind::kMultipart, "--XYZ"},
      {"--XYZ", false, LineKind::kNone, ""},
      {"ordinary text", true, LineKind::kNone, ""},
  };
  // A uu begin line needs a numeric mode and has tabs taken out of its name; a boundary wins over
  // a name on the same line; a folded "\tboundary=XYZ" is multipart with no value; a bare "--XYZ"
  // line is a boundary only in loose mode. value is fresh each pass, so kNone cases expect it
  // empty.
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(d.ClassifyLine(c.line, c.loose, value), c.kind) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

// An article with header lines, an empty line and `body`.
std::string Article(const std::string& subject, const std::string& body) {
  // The last, empty entry makes the blank line that ends the header; body is appended as it is and
  // brings its own line ends.
  return Crlf({"Path: news!not-for-mail", "From: Poster <poster@example.com>", "Newsgroups: fj.test",
               "Subject: " + subject, "Message-ID: <1@example.com>", ""}) +
         body;
}

std::string UuBody(const std::string& data, const std::string& name) {
  test::TempDir tmp;
  // The scratch directory lives only for this call; the encoded text is turned to CR LF line ends.
  return test::ToCrlf(test::SharutilsUuencode(tmp, data, name));
}

class CollectPartTest : public ::testing::Test {
 protected:
  // Collects the article; returns whether it was taken as a part.
  bool Collect(const std::string& article) {
    // info and joined are cleared so each case sees only what this call wrote; the work directory
    // is passed with its trailing '/'.
    ArticleBuffer b = Buf(article);
    info.clear();
    joined.clear();
    return d.CollectPart(b, "", work.str(), info, joined);
  }
  test::TempDir work;
  TDecode d;
  std::string info, joined;
};

TEST_F(CollectPartTest, PartTests) {
  std::string text_body;
  for (int i = 0; i < 20; ++i) text_body += "This is an ordinary line of text in a reply.\r\n";
  const std::string uu_body = UuBody(test::RandomBytes(3000, 3), "pic.jpg").substr(22);
  // A subject part number decides: a reply is a part only with encoded lines, and m above 50, n of
  // 0 or a malformed bracket is not taken, while the last case shows n above m still is.
  const struct {
    std::string subject;
    std::string body;
    bool part;
  } cases[] = {
      {"Re: pic.jpg (2/5)", text_body, false},  // reply without encoded lines: state 1
      {"Re: pic.jpg (2/5)", uu_body, true},     // reply with uuencoded lines
      {"pic.jpg [1/51]", uu_body, false},
      {"pic.jpg [1/1]", uu_body, false},
      {"pic.jpg [0/3]", uu_body, false},
      {"pic.jpg [ 1/3]", uu_body, false},
      {"pic.jpg 1/3", uu_body, false},
      {"pic.jpg [4/3]", text_body, true},  // n above m is taken (and never joined)
  };
  // Each case is a fresh Collect on an article built from the case's subject and body.
  for (const auto& c : cases) EXPECT_EQ(Collect(Article(c.subject, c.body)), c.part) << c.subject;
}

TEST_F(CollectPartTest, ReplyStateInInfoText) {
  const std::string uu_body = UuBody(test::RandomBytes(3000, 3), "pic.jpg");
  ASSERT_TRUE(Collect(Article("Re: pic.jpg (2/5)", uu_body.substr(22))));
  // A reply carrying encoded lines is recorded as state=11 in info.
  EXPECT_NE(info.find("state=11"), std::string::npos) << info;
  // The end line within the lines examined adds 100.
  ASSERT_TRUE(Collect(Article("Re: pic.jpg (3/5)", uu_body)));
  EXPECT_NE(info.find("state=111"), std::string::npos) << info;
  // info spells out part 3 of 5 and the key "pic.jpg" taken from the subject, with the fields run
  // together without separators.
  EXPECT_NE(info.find("Continue False. save[3/5]"), std::string::npos) << info;
  EXPECT_NE(info.find("num_c=3num_m=5state=111id   =pic.jpg"), std::string::npos) << info;
}

TEST_F(CollectPartTest, InfoLeftAloneForWholeArticles) {
  // A subject without part number is not a part, and info keeps the caller's text; an article with
  // no Subject line gives false as well.
  info = "caller's";
  ArticleBuffer b = Buf(Article("pic.jpg", "text\r\n"));
  EXPECT_FALSE(d.CollectPart(b, "", work.str(), info, joined));
  EXPECT_EQ(info, "caller's");
  ArticleBuffer none = Buf(Crlf({"Path: x", "From: a@b", "", "body"}));
  EXPECT_FALSE(d.CollectPart(none, "", work.str(), info, joined));
}

TEST_F(CollectPartTest, MessagePartialWithTotalAbove50IsAPart) {
  // Unlike subject numbers, a message/partial total of 60 is taken; its parameters come from
  // folded continuation lines. The .sep file is named from the id's first five characters and
  // holds id, number, total and body, each ended by CR LF.
  const std::string article =
      Crlf({"Path: x", "Subject: big", "Content-Type: message/partial;",
            "\tid=\"abc@example.com\";", "\tnumber=2; total=60", "", "AAAA"});
  ASSERT_TRUE(Collect(article));
  EXPECT_NE(info.find("num_c=2num_m=60state=0id   =abc@example.com"), std::string::npos) << info;
  EXPECT_EQ(test::ReadFile(work.file("abc@e_1.sep")), "abc@example.com\r\n2\r\n60\r\nAAAA\r\n");
}

TEST_F(CollectPartTest, MessagePartialForms) {
  // All parameters on one line in any order, "Message/Partial" in mixed case, and the angle
  // brackets around the id dropped: "<Id.1@h>" gives "Id.1@h".
  ArticleBuffer b = Buf(Crlf({"Path: x", "Content-Type: Message/Partial; number=3; total=4; id=<Id.1@h>", "", "x"}));
  std::string key;
  int n = 0, m = 0;
  d.RewindArticle(b);
  ASSERT_TRUE(d.ParsePartial(b, key, n, m));
  EXPECT_EQ(key, "Id.1@h");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(m, 4);
  const std::string failing[] = {
      "Content-Type: message/partial; number=3; id=\"a\"",           // no total
      "Content-Type: message/partial; total=3; number=1",            // no id
      "Content-Type: message/partial; total=3; id=\"a\"",            // no number
      "Content-Type: message/partial;",                              // buffer ends
  };
  for (const auto& l : failing) {
    b = Buf("Path: x\r\n" + l + "\r\n");
    d.RewindArticle(b);
    EXPECT_FALSE(d.ParsePartial(b, key, n, m)) << l;
  }
  // The header ends before any partial line.
  b = Buf(Crlf({"Path: x", "From: y", "", "Content-Type: message/partial; number=1; total=2; id=\"a\""}));
  d.RewindArticle(b);
  EXPECT_FALSE(d.ParsePartial(b, key, n, m));
}

TEST_F(CollectPartTest, SubjectKeys) {
  // The key is the word holding a dot before the part number: "[repost]" is passed over, the
  // parentheses around "(pic.gif)" stay, a subject with no dotted word gives "UnTitled", and
  // encoded words are converted before the key is picked.
  const std::pair<std::string, std::string> cases[] = {
      {"pic001.jpg [1/3]", "pic001.jpg"},
      {"[repost] (pic.gif) [1/2]", "(pic.gif)"},
      {"no dot here [1/2]", "UnTitled"},
      {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhCLmpwZw==?= [1/2]", "\x83\x65\x83\x58\x83\x67.jpg"},
  };
  for (const auto& [subject, key] : cases) {
    ArticleBuffer b = Buf(Article(subject, "x\r\n"));
    d.RewindArticle(b);
    EXPECT_EQ(d.SubjectKey(b), key) << subject;
  }
}

class DecodeArticleTest : public ::testing::Test {
 protected:
  // Runs CollectPart first and drops its info, then DecodeArticle into out; NamedFiles lists each
  // file DecodeArticle named, whether written or not, as SaveRules shows.
  std::vector<std::string> Decode(const std::string& article, bool loose = false,
                                  bool per_poster = false, bool user_part = true) {
    ArticleBuffer b = Buf(article);
    std::string collect_info, joined;
    d.CollectPart(b, "", work.str(), collect_info, joined);
    last.clear();
    list.clear();
    // last and list are cleared so each call reports only this article.
    d.DecodeArticle(b, out.str(), user_part, per_poster, loose, last, list, info);
    return d.NamedFiles();
  }
  // out.str() ends in '/', so names join directly.
  std::string Out(const std::string& name) { return out.str() + name; }
  test::TempDir out, work;
  TDecode d;
  std::string last, list, info;
};

TEST_F(DecodeArticleTest, UuencodedFile) {
  const std::string data = test::RandomBytes(10000, 5);
  // The file is named from the begin line; last holds its path and list holds each path preceded
  // by a space.
  EXPECT_EQ(Decode(Article("pic.jpg", UuBody(data, "pic.jpg"))), std::vector{Out("pic.jpg")});
  EXPECT_EQ(test::ReadFile(Out("pic.jpg")), data);
  EXPECT_EQ(last, Out("pic.jpg"));
  EXPECT_EQ(list, " " + Out("pic.jpg"));
  EXPECT_NE(info.find("BEGIN found"), std::string::npos);
}

TEST_F(DecodeArticleTest, OnlyTheFirstOfTwoUuencodedFiles) {
  const std::string a = test::RandomBytes(5000, 1), b = test::RandomBytes(5000, 2);
  // Only a.bin is named: the second uuencoded file of the article is not decoded.
  EXPECT_EQ(Decode(Article("two", UuBody(a, "a.bin") + UuBody(b, "b.bin"))), std::vector{Out("a.bin")});
}

TEST_F(DecodeArticleTest, DataLineBeginningWithEndIsNotTheEndLine) {
  // 37 bytes starting 0xBA 0x40 encode to a line "END...": count "E", then "ND".
  const std::string data = "\xba\x40" + test::RandomBytes(35, 10);
  const std::string body = UuBody(data, "e.bin");
  // Makes sure the generated data really yields a line starting "END", so the test still covers
  // that case.
  ASSERT_NE(body.find("\r\nEND"), std::string::npos);
  EXPECT_EQ(Decode(Article("e", body)), std::vector{Out("e.bin")});
  EXPECT_EQ(test::ReadFile(Out("e.bin")), data);
}

TEST_F(DecodeArticleTest, NoEndLineNoFile) {
  std::string body = UuBody(test::RandomBytes(5000, 1), "a.bin");
  // Cutting at the last "end" removes the end line; no file is named and list stays empty.
  body.resize(body.rfind("end"));
  EXPECT_TRUE(Decode(Article("cut", body)).empty());
  EXPECT_TRUE(list.empty());
}

TEST_F(DecodeArticleTest, LastLineWithoutLineEndStillEnds) {
  std::string body = UuBody("GIF89a and more", "x");
  // UuBody ends in "end\r\n", so dropping 2 bytes leaves "end" as the article's last bytes.
  body.resize(body.size() - 2);  // "end" without CR LF
  // The name "x" gets ".gif" from the decoded bytes, which start "GIF89a".
  EXPECT_EQ(Decode(Article("x", body)), std::vector{Out("x.gif")});
}

TEST_F(DecodeArticleTest, SaveRules) {
  // Under 3000 bytes without extension and not an image: named, not written.
  EXPECT_EQ(Decode(Article("a", UuBody(std::string(2500, 'x'), "noext"))), std::vector{Out("noext")});
  EXPECT_FALSE(PathExists(Out("noext")));
  // index.html is named but not written as well.
  EXPECT_EQ(Decode(Article("b", UuBody(std::string(2500, 'x'), "index.html"))),
            std::vector{Out("index.html")});
  EXPECT_FALSE(PathExists(Out("index.html")));
  // An empty attachment is an empty file when its name has an extension,
  // and nothing without one.
  EXPECT_EQ(Decode(Article("c", "begin 644 empty.bin\r\n`\r\nend\r\n")), std::vector{Out("empty.bin")});
  EXPECT_EQ(test::ReadFile(Out("empty.bin")), "");
  EXPECT_TRUE(Decode(Article("d", "begin 644 empty\r\n`\r\nend\r\n")).empty());
}

TEST_F(DecodeArticleTest, Base64PartNamedAfterTheCurrentOrPreviousName) {
  const std::string b64 = "R0lGODlhAQABAAAAACw=";  // "GIF89a..." bytes
  const std::string named = Crlf({"Content-Type: image/gif; name=\"dot.gif\"",
                                  "Content-Transfer-Encoding: base64", "", b64, ""});
  EXPECT_EQ(Decode(Article("dot", named)), std::vector{Out("dot.gif")});
  // info records "NAME= found" with the name taken from the part header.
  EXPECT_NE(info.find("NAME= found dot.gif"), std::string::npos);
  // The encoding line before the name line: the part's header is read
  // whole, so the name after it still names the file.
  const std::string encoding_first =
      Crlf({"Content-Transfer-Encoding: base64", "Content-Type: image/gif; name=\"late.gif\"", "", b64});
  EXPECT_EQ(Decode(Article("late", encoding_first)), std::vector{Out("late.gif")});
  // A header without any name: the name seen before (none since
  // CollectPart) gives the fallback stem and the sniffed extension.
  const std::string unnamed = Crlf({"Content-Type: image/gif", "Content-Transfer-Encoding: base64", "", b64});
  EXPECT_EQ(Decode(Article("unnamed", unnamed)), std::vector{Out("dazuz_.gif")});
}

// A text part and two base64 parts, one.gif and two.dat, each opened by "--" and the boundary, the
// last closed by the boundary and "--"; boundary_param goes into the header as given, so a test
// can quote it or not.
std::string Multipart(const std::string& boundary_param, const std::string& b) {
  return Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=" + boundary_param, "",
               "preamble", "--" + b, "Content-Type: text/plain", "", "hello", "--" + b,
               "Content-Type: image/gif; name=\"one.gif\"", "Content-Transfer-Encoding: base64", "",
               "R0lGODlhAQABAAAAACw=", "", "--" + b,
               "Content-Type: application/octet-stream; name=\"two.dat\"",
               "Content-Transfer-Encoding: base64", "", "TWFu", "--" + b + "--", "epilogue"});
}

TEST_F(DecodeArticleTest, MultipartDecodesEveryPart) {
  // The text/plain part names no file; "TWFu" decodes to "Man", and last and list follow the order
  // of the parts.
  EXPECT_EQ(Decode(Article("mp", Multipart("\"XyZ\"", "XyZ"))),
            (std::vector{Out("one.gif"), Out("two.dat")}));
  EXPECT_EQ(test::ReadFile(Out("two.dat")), "Man");
  EXPECT_EQ(last, Out("two.dat"));
  EXPECT_EQ(list, " " + Out("one.gif") + " " + Out("two.dat"));
}

TEST_F(DecodeArticleTest, UnquotedBoundaryIsNotSplitUnlessLoose) {
  // Strict: nothing, so that the manual decoder's retry with loose
  // boundaries gets every part, not the first one alone.
  EXPECT_TRUE(Decode(Article("mp", Multipart("XyZ", "XyZ"))).empty());
  // info still notes the boundary it found, though nothing was split.
  EXPECT_NE(info.find("BOUND= found "), std::string::npos) << info;
  // The same article with loose boundaries names both files.
  EXPECT_EQ(Decode(Article("mp", Multipart("XyZ", "XyZ")), true),
            (std::vector{Out("one.gif"), Out("two.dat")}));
}

TEST_F(DecodeArticleTest, LooseBoundaryKeepsTheFirstPart) {
  // The "--" line taken as the boundary is the first delimiter itself: the
  // part after it is decoded too.
  const std::string body = Crlf({"Content-Type: multipart/mixed; boundary=B", "", "--B",
                                 "Content-Type: image/gif; name=\"first.gif\"",
                                 "Content-Transfer-Encoding: base64", "", "R0lGODlhAQABAAAAACw=", "",
                                 "--B", "Content-Type: image/gif; name=\"second.gif\"",
                                 "Content-Transfer-Encoding: base64", "", "R0lGODlhAQABAAAAACw=", "",
                                 "--B--"});
  EXPECT_EQ(Decode(Article("mp", body), true), (std::vector{Out("first.gif"), Out("second.gif")}));
}

TEST_F(DecodeArticleTest, DeeplyNestedMultipartStops) {
  std::string body;
  // 200 multipart headers, each followed at once by its own boundary line, nest one inside
  // another; Decode has to return with nothing named.
  for (int i = 0; i < 200; ++i) body += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n--b" + std::to_string(i) + "\r\n";
  EXPECT_TRUE(Decode(Article("deep", body)).empty());
}

TEST_F(DecodeArticleTest, PosterDirectories) {
  const std::string data = test::RandomBytes(4000, 9);
  std::string article = Crlf({"Path: x", "From: \"../Evil\" <../x@example.com>", "Subject: p.bin", ""}) +
                        UuBody(data, "p.bin");
  // Neither out of the output directory nor into a hidden directory.
  EXPECT_EQ(Decode(article, false, true, true), std::vector{Out("x/p.bin")});
  EXPECT_EQ(Decode(article, false, true, false), std::vector{Out("Evil/p.bin")});
  EXPECT_EQ(test::ReadFile(Out("Evil/p.bin")), data);
}

TEST_F(DecodeArticleTest, PosterDirectoryThatCannotBeMadeKeepsTheOutputDirectory) {
  // Without its poster directory the file would go to the program's
  // directory, outside the output directory.
  const std::string data = test::RandomBytes(4000, 9);
  // A plain file named "alice" blocks the poster directory for the first From line; the second has
  // a 300-character user part. Both times the file lands in the output directory itself.
  test::WriteFile(Out("alice"), "a file in the way");
  const std::string from_lines[] = {"From: alice@example.com",
                                    "From: " + std::string(300, 'x') + "@example.com"};
  for (const std::string& from : from_lines) {
    // Removed first so each pass checks a freshly written file.
    std::filesystem::remove(Out("p.bin"));
    const std::string article = Crlf({"Path: x", from, "Subject: p.bin", ""}) + UuBody(data, "p.bin");
    EXPECT_EQ(Decode(article, false, true, true), std::vector{Out("p.bin")}) << from.substr(0, 20);
    // EXPECT_TRUE keeps a mismatch from printing 4000 random bytes.
    EXPECT_TRUE(test::ReadFile(Out("p.bin")) == data);
  }
}

TEST_F(DecodeArticleTest, PythonEmailPackageArticle) {
  // A multipart article made by Python's email package, with LF line ends
  // as it writes them, and two attachments.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + test::RandomBytes(20000, 4);
  const std::string bin = test::RandomBytes(7777, 6);
  test::WriteFile(work.file("a.jpg"), jpeg);
  test::WriteFile(work.file("b.bin"), bin);
  const std::string script = work.file("make.py");
  test::WriteFile(script,
                  "import sys\n"
                  "from email.mime.multipart import MIMEMultipart\n"
                  "from email.mime.text import MIMEText\n"
                  "from email.mime.image import MIMEImage\n"
                  "from email.mime.application import MIMEApplication\n"
                  "d = sys.argv[1]\n"
                  "m = MIMEMultipart()\n"
                  "m['From'] = 'Poster <poster@example.com>'\n"
                  "m['Newsgroups'] = 'fj.test'\n"
                  "m['Subject'] = 'two files'\n"
                  "m.attach(MIMEText('see attached'))\n"
                  "m.attach(MIMEImage(open(d + '/a.jpg', 'rb').read(), 'jpeg', name='photo.jpg'))\n"
                  "m.attach(MIMEApplication(open(d + '/b.bin', 'rb').read(), name='data.bin'))\n"
                  "open(d + '/article', 'w').write(m.as_string())\n");
  // Needs python3; the script gets the work directory as its argument and writes the article
  // there.
  test::Run("python3 " + script + " " + work.path().string());
  // The script writes no Path line, so one is prepended as the first line, which RewindArticle
  // passes; the rest keeps Python's LF line ends.
  const std::string article = "Path: x\n" + test::ReadFile(work.file("article"));
  // The text part names nothing; the files take their name= parameters, in order.
  EXPECT_EQ(Decode(article), (std::vector{Out("photo.jpg"), Out("data.bin")}));
  EXPECT_EQ(test::ReadFile(Out("photo.jpg")), jpeg);
  EXPECT_EQ(test::ReadFile(Out("data.bin")), bin);
}

TEST_F(DecodeArticleTest, PumpIsCalledButNotForEveryLine) {
  int calls = 0;
  // Counts each time the decoder calls the pump.
  d.SetPump([&] { ++calls; });
  // 4 << 20 is 4194304 bytes of random data.
  const std::string data = test::RandomBytes(4 << 20, 8);
  const std::string article = Article("big.bin", UuBody(data, "big.bin"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Decode(article).size(), 1u);
  // The elapsed milliseconds bound the calls: 200 ms allows at most 41.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  // At most one call per 5 ms of work (plus one), far fewer than the 95000 lines.
  EXPECT_LE(calls, ms / 5 + 1);
  EXPECT_EQ(test::ReadFile(Out("big.bin")), data);
}

TEST_F(DecodeArticleTest, PumpRunsDuringALongScan) {
  int calls = 0;
  d.SetPump([&] { ++calls; });
  // A long scan without any attachment: the pump gets its turn while the
  // article is read.
  std::string body;
  // 200000 lines of 43 bytes each, 8600000 bytes, with no attachment anywhere.
  for (int i = 0; i < 200000; ++i) body += "just some ordinary text line that goes on\r\n";
  const auto start = std::chrono::steady_clock::now();
  Decode(Article("text", body));
  // Checked only when the scan took over 20 ms, so a fast run with no pump call yet does not fail.
  if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(20)) {
    EXPECT_GT(calls, 0);
  }
}

}  // namespace
}  // namespace tamso
