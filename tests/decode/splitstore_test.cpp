// The split-part store: state files, completion, joining and DecodeSplitSet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "decode/manual.h"
#include "helpers.h"
#include "state/durable.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using test::Crlf;

// DecodeSplitSet reports its outcome as Shift_JIS text, so the expected results are converted with
// Utf8ToSjis before they are compared.
const std::string kIncomplete = Utf8ToSjis("分割未完成");
const std::string kDone = Utf8ToSjis("復号完了");

// A file uuencoded by sharutils and posted in `parts` articles, each with a
// header as a news server delivers it (Xref last).
std::vector<std::string> SplitPosting(const std::string& data, const std::string& name, int parts,
                                      const std::string& subject_name = "") {
  test::TempDir tmp;
  // The encoded file is split into lines that keep their own CRLF, so joining the articles' bodies
  // gives back the encoded text byte for byte.
  const std::string enc = test::ToCrlf(test::SharutilsUuencode(tmp, data, name));
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < enc.size();) {
    size_t e = enc.find("\r\n", pos) + 2;
    lines.push_back(enc.substr(pos, e - pos));
    pos = e;
  }
  std::vector<std::string> articles;
  // Lines per article, rounded up: 100 lines in 3 parts gives 34, so the parts get 34, 34 and 32
  // lines, and the min below cuts the last one short.
  const size_t per = (lines.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) {
    // The subject carries the " [n/total]" marker the store reads the part number from; each
    // article's Xref differs (100 + i), so a test can tell which part's header ended up in the
    // joined file.
    std::string a = Crlf({"Path: news!not-for-mail", "From: poster@example.com",
                          "Subject: " + (subject_name.empty() ? name : subject_name) + " [" +
                              std::to_string(i + 1) + "/" + std::to_string(parts) + "]",
                          "Xref: news fj.test:" + std::to_string(100 + i), ""});
    for (size_t k = i * per; k < std::min(lines.size(), (i + 1) * per); ++k) a += lines[k];
    articles.push_back(a);
  }
  return articles;
}

// Each test collects parts into `work`, where the .sep state files and the joined file live, and
// decodes into `out`; `info` and `joined` receive CollectPart's report and the joined file's path.
class SplitStoreTest : public ::testing::Test {
 protected:
  bool Collect(TDecode& d, const std::string& article) {
    ArticleBuffer b{article, 0};
    // Both outputs are cleared first, so after a call they hold only what that call reported; an
    // empty `joined` means the set is not yet complete.
    info.clear();
    joined.clear();
    return d.CollectPart(b, "", work.str(), info, joined);
  }
  bool Collect(const std::string& article) { return Collect(d, article); }
  std::vector<std::string> SepFiles() {
    std::vector<std::string> names;
    for (auto& n : ListFiles(work.str()))
      if (n.ends_with(".sep")) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Decodes the joined file as the caller does, then lets the set go.
  void DecodeJoined(const std::string& out_dir = "") {
    // The joined file must be a temporary name inside the work directory; DecodeJoined then checks
    // that FinishJoinedSet removes it.
    ASSERT_TRUE(joined.starts_with(work.str())) << joined;
    ASSERT_TRUE(IsTempName(joined.substr(work.str().size()))) << joined;
    ArticleBuffer b;
    ASSERT_TRUE(ReadFileContents(joined, b.data));
    std::string last, list, i;
    d.DecodeArticle(b, out_dir.empty() ? out.str() : out_dir, true, false, false, last, list, i);
    // Finishing with true lets the set go, which is what removes its state files and the joined
    // file.
    d.FinishJoinedSet(true);
    EXPECT_FALSE(PathExists(joined));
  }
  test::TempDir work, out;
  TDecode d;
  std::string info, joined;
};

TEST_F(SplitStoreTest, PartsOutOfOrder) {
  const std::string data = test::RandomBytes(20000, 11);
  auto parts = SplitPosting(data, "pic001.jpg", 3);
  EXPECT_TRUE(Collect(parts[2]));
  EXPECT_EQ(joined, "");
  EXPECT_TRUE(Collect(parts[0]));
  EXPECT_EQ(joined, "");
  // State files are numbered in the order they are stored, not by part number: part 3 arrived
  // first, so it is in pic00_1.sep.
  EXPECT_EQ(SepFiles(), (std::vector<std::string>{"pic00_1.sep", "pic00_2.sep"}));
  // A state file begins with the set's key, the part number and the total, one per line, then the
  // stored body: here part 3 of 3, whose body starts with a uuencoded "M" line.
  EXPECT_EQ(test::ReadFile(work.file("pic00_1.sep")).substr(0, 19), "pic001.jpg\r\n3\r\n3\r\nM");
  EXPECT_TRUE(Collect(parts[1]));
  EXPECT_NE(info.find("Continue Complete"), std::string::npos) << info;
  // Completion alone removes nothing; the parts stay until the joined set has been decoded and
  // finished.
  EXPECT_EQ(SepFiles().size(), 3u);  // until the set's file is in place
  // Part 1 keeps its header after line 1; later parts only their bodies.
  const std::string tam = test::ReadFile(joined);
  EXPECT_TRUE(tam.starts_with("From: poster@example.com\r\nSubject: pic001.jpg [1/3]\r\n")) << tam.substr(0, 80);
  // Part 2's Xref (101) must not appear, since later parts contribute only their bodies.
  EXPECT_EQ(tam.find("Xref: news fj.test:101"), std::string::npos);
  DecodeJoined();
  EXPECT_EQ(test::ReadFile(out.file("pic001.jpg")), data);
  EXPECT_TRUE(ListFiles(work.str()).empty());
}

TEST_F(SplitStoreTest, PartReceivedTwice) {
  const std::string data = test::RandomBytes(9000, 12);
  auto parts = SplitPosting(data, "a.bin", 2);
  EXPECT_TRUE(Collect(parts[1]));
  EXPECT_TRUE(Collect(parts[1]));
  // The second copy of part 2 gets its own state file; it is not counted twice, and it goes with
  // the set when the set is finished.
  EXPECT_EQ(SepFiles().size(), 2u);
  EXPECT_TRUE(Collect(parts[0]));
  DecodeJoined();
  EXPECT_EQ(test::ReadFile(out.file("a.bin")), data);
  EXPECT_TRUE(SepFiles().empty());
}

TEST_F(SplitStoreTest, AcrossProgramStarts) {
  const std::string data = test::RandomBytes(15000, 13);
  auto parts = SplitPosting(data, "r.bin", 3);
  {
    // A decoder that stores two parts and is destroyed; the fixture's own decoder must find them
    // from the state files alone.
    TDecode first;
    EXPECT_TRUE(Collect(first, parts[0]));
    EXPECT_TRUE(Collect(first, parts[2]));
  }
  EXPECT_TRUE(Collect(parts[1]));
  DecodeJoined();
  EXPECT_EQ(test::ReadFile(out.file("r.bin")), data);
}

TEST_F(SplitStoreTest, SetWhoseKeyBeginsWithAnotherKey) {
  // "abc.jpgx" begins with "abc.jpg" and shares its prefix: its part 2 must
  // neither complete "abc.jpg" nor end up in its joined file.
  const std::string a = test::RandomBytes(8000, 14), b = test::RandomBytes(8000, 15);
  auto pa = SplitPosting(a, "abc.jpg", 2);
  // The posted file is named "x" but the subject says "abc.jpgx", so the key comes from the
  // subject.
  auto pb = SplitPosting(b, "x", 2, "abc.jpgx");
  EXPECT_TRUE(Collect(pb[1]));
  EXPECT_TRUE(Collect(pa[0]));
  EXPECT_EQ(joined, "");
  EXPECT_TRUE(Collect(pa[1]));
  DecodeJoined();
  EXPECT_EQ(test::ReadFile(out.file("abc.jpg")), a);
  // Only abc.jpgx's part 2 is left; it was stored first, so it holds the _1 name.
  EXPECT_EQ(SepFiles(), std::vector<std::string>{"abc.j_1.sep"});
  EXPECT_TRUE(test::ReadFile(work.file("abc.j_1.sep")).starts_with("abc.jpgx\r\n2\r\n2\r\n"));
}

TEST_F(SplitStoreTest, StateFileNames) {
  // The name is the key's first five characters plus the lowest free counter: "picture1.jpg" takes
  // pictu_1, so "picture2.jpg" gets pictu_2; a subject with no key is stored under UnTit.
  const std::pair<std::string, std::string> cases[] = {
      {"abc.jpg [1/2]", "abc.j_1.sep"},
      {"abc.gif [1/2]", "abc.g_1.sep"},
      {"picture1.jpg [1/2]", "pictu_1.sep"},
      {"picture2.jpg [1/2]", "pictu_2.sep"},
      {"\x83\x65\x83\x58\x83\x67.\x83\x65 [1/2]", "dazuz__1.sep"},
      {"no key [1/2]", "UnTit_1.sep"},
  };
  const std::string body = Crlf({"begin 644 x", "M" + std::string(60, 'A')});
  for (const auto& [subject, file] : cases) {
    ASSERT_TRUE(Collect(Crlf({"Path: x", "Subject: " + subject, ""}) + body)) << subject;
    EXPECT_TRUE(PathExists(work.file(file))) << subject;
  }
  EXPECT_TRUE(test::ReadFile(work.file("pictu_2.sep")).starts_with("picture2.jpg\r\n1\r\n2\r\n"));
}

TEST_F(SplitStoreTest, StoredLinesOfEachKindOfPart) {
  std::string first = Crlf({"Path: x", "Subject: s.bin [1/3]", "", "begin 644 s.bin"});
  // 120 uuencoded lines, with empty lines at i == 50 and i == 110.
  for (int i = 0; i < 120; ++i) first += (i == 50 || i == 110 ? "\r\n" : "M" + std::string(60, 'A') + "\r\n");
  ASSERT_TRUE(Collect(first));
  const std::string one = test::ReadFile(work.file("s.bin_1.sep"));
  // Empty lines among the first 100 lines read are kept; the one at line 113 ends the part.
  EXPECT_NE(one.find("\r\n\r\nM"), std::string::npos);
  // 116 lines in all: the empty line at i == 50 is kept, the one at i == 110 ends the part, and
  // the ten lines after it are not stored.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 3 + 2 + 1 + 110);

  // This middle part's body opens with an empty line; the expected file shows that nothing of M1,
  // M2 or "dropped" is stored, and that of its header only "Lines: 3" is kept.
  const std::string middle = Crlf({"Path: x", "Subject: s.bin [2/3]", "Xref: h g:1", "Lines: 3",
                                   "", "", "M1", "M2", "", "dropped"});
  ASSERT_TRUE(Collect(middle));
  EXPECT_EQ(test::ReadFile(work.file("s.bin_2.sep")), "s.bin\r\n2\r\n3\r\nLines: 3\r\n");

  const std::string last = Crlf({"Path: x", "Subject: s.bin [3/3]", "", "", "M3", "", "`", "end"});
  ASSERT_TRUE(Collect(last));
  // The last part loses its leading empty line, but the empty line before "`" is kept up to "end".
  EXPECT_EQ(test::ReadFile(joined).ends_with("M3\r\n\r\n`\r\nend\r\n"), true);
}

TEST_F(SplitStoreTest, PartNumbersAbove255) {
  // A message/partial set of 260 parts: 259 already stored, the last arrives.
  for (int k = 1; k <= 259; ++k)
    test::WriteFile(work.file("big@h_" + std::to_string(k) + ".sep"),
                    "big@h\r\n" + std::to_string(k) + "\r\n260\r\nline" + std::to_string(k) + "\r\n");
  const std::string last = Crlf({"Path: x", "Content-Type: message/partial; id=\"big@h\"; number=260; total=260", "", "line260"});
  ASSERT_TRUE(Collect(last));
  const std::string tam = test::ReadFile(joined);
  EXPECT_TRUE(tam.starts_with("line1\r\nline2\r\n"));
  EXPECT_TRUE(tam.ends_with("line259\r\nline260\r\n"));
  d.FinishJoinedSet(true);
  EXPECT_TRUE(SepFiles().empty());
}

TEST_F(SplitStoreTest, NumbersOutsideTheSetAreStoredNeverJoined) {
  // Part 100000 of a set of 2, and a total of two billion: both are stored, neither can ever
  // complete the set, and neither ends up in a joined file.
  const std::string far = Crlf({"Path: x", "Content-Type: message/partial; id=\"f@h\"; number=100000; total=2", "", "x"});
  ASSERT_TRUE(Collect(far));
  EXPECT_EQ(joined, "");
  const std::string huge = Crlf({"Path: x", "Content-Type: message/partial; id=\"g@h\"; number=1; total=2000000000", "", "x"});
  ASSERT_TRUE(Collect(huge));
  EXPECT_EQ(joined, "");
  EXPECT_FALSE(d.IsSetComplete("g@h", 2000000000));
  EXPECT_EQ(SepFiles().size(), 2u);
}

// Part n of a message/partial set whose part n holds the line "line<n>".
std::string PartialPart(const std::string& id, int n, int total) {
  return Crlf({"Path: x",
               "Content-Type: message/partial; id=\"" + id + "\"; number=" + std::to_string(n) +
                   "; total=" + std::to_string(total),
               "", "line" + std::to_string(n)});
}

// The set joined: part 1 keeps its header.
std::string PartialSet(const std::string& id, int total) {
  // The expected joined set: part 1's Content-Type header and its blank line, then each part's
  // single line in number order.
  std::string lines = "Content-Type: message/partial; id=\"" + id + "\"; number=1; total=" +
                      std::to_string(total) + "\r\n\r\n";
  for (int k = 1; k <= total; ++k) lines += "line" + std::to_string(k) + "\r\n";
  return lines;
}

TEST_F(SplitStoreTest, ThousandsOfPartsInAnyOrder) {
  constexpr int kParts = 3000;
  std::vector<int> order(kParts);
  for (int k = 0; k < kParts; ++k) order[k] = k + 1;
  // A fixed seed keeps the shuffled arrival order the same on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // In memory where there is such a file system: each part is synced, which
  // on a disk would take most of the test's time.
  const std::filesystem::path shm = "/dev/shm";
  test::TempDir dir(std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path());
  auto decoder = std::make_unique<TDecode>();
  auto collect = [&](int n) {
    ArticleBuffer b{PartialPart("t@h", n, kParts), 0};
    joined.clear();
    return decoder->CollectPart(b, "", dir.str(), info, joined);
  };
  for (int i = 0; i < kParts; ++i) {
    // Every 1000 parts a new decoder stands for a program start; it takes the previous part again,
    // and `have` staying at i shows that the duplicate is not counted and that the count is
    // rebuilt from the files.
    if (i > 0 && i % 1000 == 0) {
      // A program start, and a part that comes a second time.
      decoder = std::make_unique<TDecode>();
      ASSERT_TRUE(collect(order[i - 1]));
      ASSERT_EQ(joined, "");
      ASSERT_EQ(decoder->LastSet().have, i);
    }
    ASSERT_TRUE(collect(order[i])) << i;
    ASSERT_EQ(decoder->LastSet().have, i == kParts - 1 ? kParts : i + 1) << i;
    // Only the last part arriving produces a joined file.
    ASSERT_EQ(joined.empty(), i < kParts - 1) << i;
  }
  EXPECT_TRUE(test::ReadFile(joined) == PartialSet("t@h", kParts));
  decoder->FinishJoinedSet(true);
  EXPECT_TRUE(ListFiles(dir.str()).empty());  // the parts received twice go too
}

TEST_F(SplitStoreTest, StateFilesChangedBehindTheStoresBack) {
  struct Case {
    const char* what;
    std::function<void(const test::TempDir&)> change;
    std::vector<int> then;  // parts collected after the change
    bool complete;          // without part 2 coming again
    std::vector<std::string> left;
  };
  // Each case changes the stored files after parts 1 and 2: deleted, added under another name, or
  // rewritten as part 5 of a set of 4.
  const Case cases[] = {
      {"a part moved to the trash", [](const test::TempDir& w) { RemoveFile(w.file("c@h_2.sep")); },
       {3, 4}, false, {}},
      {"a part stored by another process",
       [](const test::TempDir& w) { test::WriteFile(w.file("c@h_9.sep"), "c@h\r\n4\r\n4\r\nline4\r\n"); },
       {3}, true, {}},
      // Rewritten in place: the directory's times stay as they were.
      {"a part's file rewritten as another part",
       [](const test::TempDir& w) { test::WriteFile(w.file("c@h_2.sep"), "c@h\r\n5\r\n4\r\nline5\r\n"); },
       {3, 4}, false, {"c@h_2.sep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    TDecode decoder;
    auto collect = [&](int n) {
      ArticleBuffer b{PartialPart("c@h", n, 4), 0};
      joined.clear();
      ASSERT_TRUE(decoder.CollectPart(b, "", dir.str(), info, joined));
    };
    collect(1);
    collect(2);
    // Others' changes come at a later clock tick than the store's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(dir);
    for (int n : c.then) collect(n);
    EXPECT_EQ(!joined.empty(), c.complete);
    EXPECT_FALSE(decoder.WriteFailed());
    if (joined.empty()) {
      // Incomplete means parts 1, 3 and 4 are counted; collecting part 2 again must then complete
      // the set.
      EXPECT_EQ(decoder.LastSet().have, 3);
      collect(2);
    }
    ASSERT_NE(joined, "");
    EXPECT_EQ(test::ReadFile(joined), PartialSet("c@h", 4));
    decoder.FinishJoinedSet(true);
    std::vector<std::string> left;
    for (auto& n : ListFiles(dir.str())) left.push_back(n);
    // The file rewritten as part 5 lies outside the set, so finishing the set leaves it where it
    // is.
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(SplitStoreTest, TotalZeroDecodesTheArticleItself) {
  const std::string zero = Crlf({"Path: x", "Content-Type: message/partial; id=\"z@h\"; number=1; total=0", "", "x"});
  // A total of 0 makes no set: nothing is stored and nothing is joined, yet the article counts as
  // handled.
  EXPECT_TRUE(Collect(zero));
  EXPECT_EQ(joined, "");
  EXPECT_TRUE(SepFiles().empty());
}

TEST_F(SplitStoreTest, FullNameRangeIsAWriteFailure) {
  // Lowering MaxSepFiles lets 1024 files fill every name "pan.j" can take, so NewSepName has no
  // name left to give.
  d.MaxSepFiles = 1024;  // the range is filled sooner
  for (int i = 1; i <= 1024; ++i) test::WriteFile(work.file("pan.j_" + std::to_string(i) + ".sep"), "other\r\n1\r\n2\r\n");
  d.WorkDir = work.str();
  EXPECT_EQ(d.NewSepName("pan.jpg"), "");
  // Neither part is taken as stored, and neither overwrites the other.
  for (const char* n : {"2", "3"}) {
    ASSERT_TRUE(Collect(Crlf({"Path: x", std::string("Subject: pan.jpg [") + n + "/3]", "", "M" + std::string(60, 'A')})));
    // The article still counts as handled, but the failure to store it is reported through
    // WriteFailed.
    EXPECT_TRUE(d.WriteFailed()) << n;
  }
  EXPECT_EQ(SepFiles().size(), 1024u);
  EXPECT_FALSE(PathExists(work.file("panic")));
}

TEST_F(SplitStoreTest, FailedJoinKeepsTheParts) {
  const std::string data = test::RandomBytes(6000, 16);
  auto parts = SplitPosting(data, "k.bin", 2);
  EXPECT_TRUE(Collect(parts[0]));
  {
    // A disk that fills up after 6000 bytes: the part fits, the joined set not.
    test::FileSizeLimit limit(6000);
    EXPECT_TRUE(Collect(parts[1]));
  }
  EXPECT_EQ(joined, "");
  EXPECT_TRUE(d.WriteFailed());
  EXPECT_EQ(SepFiles().size(), 2u);
  EXPECT_TRUE(Collect(parts[1]));  // the article comes again and joins them
  DecodeJoined();
  EXPECT_EQ(test::ReadFile(out.file("k.bin")), data);
  EXPECT_TRUE(ListFiles(work.str()).empty());
}

TEST_F(SplitStoreTest, FailedDecodeKeepsThePartsAndNeverTouchesTamTxt) {
  const std::string data = test::RandomBytes(6000, 20);
  auto parts = SplitPosting(data, "f.bin", 2);
  test::WriteFile(work.file("tam.txt"), "notes\n");  // the user's own file
  EXPECT_TRUE(Collect(parts[0]));
  EXPECT_TRUE(Collect(parts[1]));
  // Decoding into a directory that does not exist fails, and the parts stay for a later try.
  DecodeJoined(out.file("missing") + "/");  // the output directory is gone
  EXPECT_TRUE(d.WriteFailed());
  EXPECT_EQ(SepFiles().size(), 2u);
  // The set completes again: by its next article, or in the split viewer.
  EXPECT_EQ(d.DecodeSplitSet(work.file("f.bin_1.sep"), out.file("missing") + "/")
                .starts_with(Utf8ToSjis("書き込み失敗 ")), true);
  EXPECT_EQ(SepFiles().size(), 2u);
  EXPECT_EQ(d.DecodeSplitSet(work.file("f.bin_1.sep"), out.str()), kDone);
  EXPECT_EQ(test::ReadFile(out.file("f.bin")), data);
  EXPECT_EQ(ListFiles(work.str()), std::vector<std::string>{"tam.txt"});
  EXPECT_EQ(test::ReadFile(work.file("tam.txt")), "notes\n");
}

TEST_F(SplitStoreTest, DecodeSplitSet) {
  const std::string data = test::RandomBytes(12000, 17);
  auto parts = SplitPosting(data, "m.bin", 2);
  EXPECT_EQ(d.DecodeSplitSet(work.file("nothing.sep"), out.str()), "File not found");
  ASSERT_TRUE(Collect(parts[0]));
  EXPECT_EQ(d.DecodeSplitSet(work.file("m.bin_1.sep"), out.str()), kIncomplete);
  EXPECT_EQ(SepFiles().size(), 1u);
  // Completed behind the store's back (both parts stored, e.g. by an older run).
  test::WriteFile(work.file("m.bin_2.sep"), "m.bin\r\n2\r\n2\r\n" + parts[1].substr(parts[1].find("\r\n\r\n") + 4));
  TDecode other;
  EXPECT_EQ(other.DecodeSplitSet(work.file("m.bin_1.sep"), out.str()), kDone);
  // A fresh decoder takes its work directory from the state file's path.
  EXPECT_EQ(other.WorkDir, work.str());
  EXPECT_EQ(test::ReadFile(out.file("m.bin")), data);
  EXPECT_TRUE(ListFiles(work.str()).empty());
  // A state file with an empty total line yields an empty result.
  test::WriteFile(work.file("bad_1.sep"), "bad\r\n1\r\n\r\n");
  EXPECT_EQ(d.DecodeSplitSet(work.file("bad_1.sep"), out.str()), "");
}

TEST_F(SplitStoreTest, WaitingPartWritesNoCutFile) {
  const std::string data = test::RandomBytes(9000, 19);
  test::WriteFile(work.file("photo.raw"), data);
  test::Run("base64 -w 76 " + work.file("photo.raw") + " > " + work.file("photo.b64"));
  const std::string lines = test::ToCrlf(test::ReadFile(work.file("photo.b64")));
  RemoveFile(work.file("photo.raw"));
  RemoveFile(work.file("photo.b64"));
  // The cut falls at the end of the line that holds the midpoint, so each part carries whole
  // base64 lines.
  const size_t cut = lines.find("\r\n", lines.size() / 2) + 2;
  auto part = [](int n, const std::string& body) {
    return Crlf({"Path: x", "Subject: photo",
                 "Content-Type: message/partial; id=\"p@h\"; number=" + std::to_string(n) + "; total=2",
                 ""}) +
           body;
  };
  const std::string inner = Crlf({"Content-Type: image/jpeg; name=\"photo.jpg\"",
                                  "Content-Transfer-Encoding: base64", ""});
  ManualDecodeResult r = DecodeArticleText(d, part(1, inner + lines.substr(0, cut)), out.str(), work.str());
  EXPECT_TRUE(r.part);
  // While part 1 waits for part 2, no output file is named or written, not even a partial one.
  EXPECT_TRUE(r.named.empty());
  EXPECT_FALSE(PathExists(out.file("photo.jpg")));
  r = DecodeArticleText(d, part(2, lines.substr(cut)), out.str(), work.str());
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.named, std::vector{out.file("photo.jpg")});
  EXPECT_EQ(test::ReadFile(out.file("photo.jpg")), data);
}

TEST_F(SplitStoreTest, ManualDecoderListsWaitingParts) {
  auto parts = SplitPosting(test::RandomBytes(5000, 18), "w.bin", 3);
  ManualDecodeResult r = DecodeArticleText(d, parts[1], out.str(), work.str());
  EXPECT_TRUE(r.part);
  EXPECT_TRUE(r.named.empty());
  // ListWaitingParts reads the stored part's key, number and total back from the work directory as
  // strings.
  auto waiting = ListWaitingParts(work.str());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].key, "w.bin");
  EXPECT_EQ(waiting[0].number, "2");
  EXPECT_EQ(waiting[0].total, "3");
}

}  // namespace
}  // namespace tamso
