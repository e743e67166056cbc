// tamso-decode, run as the user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>
#include <sys/wait.h>

#include "common/yenc_encode.h"
#include "helpers.h"
#include "receive/uuencode.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

struct Result {
  int status;
  std::string output;  // stdout and stderr
};

// `before`: shell commands that run first (a ulimit).
Result RunCli(const std::string& args, const std::string& before = "") {
  // A failed popen returns this as it stands: status -1 and empty output, which no expected status
  // matches.
  Result r{-1, {}};
  // `before` is pasted in front unchanged, so it must end in "; " to run as its own command.
  // `args` is pasted unquoted, so tests quote paths with blanks or non-ASCII bytes themselves.
  // "2>&1" merges stderr into the one captured string.
  FILE* p = ::popen((before + std::string(TAMSO_DECODE_BIN) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  // pclose gives a wait status. Only a normal exit yields a code; death by a signal maps to -1,
  // which never equals an expected status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Every argument error must exit with 2. The message is matched as a substring, so text around it
// may vary.
TEST(TamsoDecode, BadArguments) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "no article file given"},
      {"-x a", "unknown option -x"},
      {"-o", "option -o needs a directory"},
      {dir.file("missing.txt"), "cannot read " + dir.file("missing.txt") + ": No such file"},
      {dir.path().string(), "is a directory"},
  };
  // Each case string goes to the command line as it is. The empty one runs the program with no
  // arguments at all.
  for (const auto& [args, message] : cases) {
    Result r = RunCli(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.output.find(message), std::string::npos) << args << ": " << r.output;
  }
}

TEST(TamsoDecode, DecodesFilesMadeByOtherTools) {
  test::TempDir dir;
  // The seed fixes the bytes, so every run decodes the same 30000-byte file.
  const std::string data = test::RandomBytes(30000, 21);
  // A whole article and a file split in two, as kept on disk (LF line ends).
  const std::string whole = "Path: x\nFrom: a@b\nSubject: whole.bin\n\n" +
                            test::SharutilsUuencode(dir, data, "whole.bin");
  test::WriteFile(dir.file("whole.txt"), whole);
  const std::string enc = test::SharutilsUuencode(dir, data, "split.bin");
  // The cut falls just after the first line end at or past the middle, so each part holds whole
  // encoded lines and neither ends mid-line.
  const size_t cut = enc.find('\n', enc.size() / 2) + 1;
  test::WriteFile(dir.file("p1.txt"), "Path: x\nSubject: split.bin [1/2]\n\n" + enc.substr(0, cut));
  test::WriteFile(dir.file("p2.txt"), "Path: x\nSubject: split.bin [2/2]\n\n" + enc.substr(cut));
  const std::string out = dir.file("out"), work = dir.file("work");

  // The first run gets the whole article and only part 2. The whole file is written and part 2 is
  // stored in the work directory to wait. Output lines follow argument order.
  Result r = RunCli("-o " + out + " -w " + work + " " + dir.file("whole.txt") + " " + dir.file("p2.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "wrote " + out + "/whole.bin\nwaiting split.bin [2/2] " + work + "/split_1.sep\n");
  EXPECT_EQ(test::ReadFile(out + "/whole.bin"), data);

  // The second run gets only part 1. It completes the posting from the part stored under the same
  // -w directory by the first run, so that directory carries state between runs.
  r = RunCli("-o " + out + " -w " + work + " " + dir.file("p1.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "wrote " + out + "/split.bin\n");
  EXPECT_EQ(test::ReadFile(out + "/split.bin"), data);
}

TEST(TamsoDecode, ExitCodesAndMessages) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(400000, 22);  // more than one output chunk
  test::WriteFile(dir.file("big.txt"), "Subject: big.bin\n\n" +
                                           test::SharutilsUuencode(dir, data, "big.bin"));
  test::WriteFile(dir.file("text.txt"), "Subject: hello\n\nJust words.\n");
  const std::string enc = test::SharutilsUuencode(dir, data, "cut.bin");
  // The cut is at half the encoded size, usually mid-line, so the block has no end line. It must
  // yield nothing rather than a truncated file.
  test::WriteFile(dir.file("cut.txt"), "Subject: cut.bin\n\n" + enc.substr(0, enc.size() / 2));
  const std::string out = dir.file("out");

  Result r = RunCli("-o " + out + " " + dir.file("big.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(out + "/big.bin"), data);
  // An article without an attachment, and a cut uuencoded block, yield nothing.
  for (const char* f : {"text.txt", "cut.txt"}) {
    r = RunCli("-o " + out + " " + dir.file(f));
    EXPECT_EQ(r.status, 1) << f;
    EXPECT_EQ(r.output, "nothing decoded from " + dir.file(f) + "\n");
  }
  // A cut block must not leave a partial file behind either.
  EXPECT_FALSE(std::filesystem::exists(out + "/cut.bin"));

  // A write that fails part-way (a file-size limit) names the file and the
  // reason, leaves no partial file and exits 1.
  r = RunCli("-o " + dir.file("limited") + " " + dir.file("big.txt"), "ulimit -f 100; ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot write " + dir.file("limited") + "/big.bin: File too large"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("limited") + "/big.bin"));

  // --version needs no article file and exits 0.
  r = RunCli("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output.starts_with("tamso-decode ")) << r.output;
}

// The save rule refuses index.html. The cases check that a good file beside it still exits 3, and
// that an input with nothing decoded (status 1) outranks a refusal.
TEST(TamsoDecode, FileTheSaveRuleRefusesHasItsOwnStatus) {
  test::TempDir dir;
  const std::string page = test::RandomBytes(20000, 25);
  test::WriteFile(dir.file("page.txt"),
                  "Subject: index.html\n\n" + test::SharutilsUuencode(dir, page, "index.html"));
  test::WriteFile(dir.file("good.txt"), "Subject: g\n\n" +
                                            test::SharutilsUuencode(dir, page, "good.bin"));
  test::WriteFile(dir.file("text.txt"), "Subject: hello\n\nJust words.\n");
  const std::string out = dir.file("out");
  struct Case {
    std::vector<const char*> inputs;
    int status;
  } cases[] = {
      {{"page.txt"}, 3},
      {{"good.txt", "page.txt"}, 3},
      // Nothing from an input is the worse news.
      {{"page.txt", "text.txt"}, 1},
  };
  for (const Case& c : cases) {
    std::string args = "-o " + out;
    for (const char* f : c.inputs) args += " " + dir.file(f);
    const Result r = RunCli(args);
    EXPECT_EQ(r.status, c.status) << args << "\n" << r.output;
    // Whatever the final status, the refused file is named in the output and never created.
    EXPECT_NE(r.output.find("not saved (save rule) " + out + "/index.html"), std::string::npos)
        << r.output;
    EXPECT_FALSE(std::filesystem::exists(out + "/index.html"));
  }
}

// 300000 bytes encode to roughly 400000 characters, so the first half decodes to about 150000
// bytes, above the file-size limit. With no -w the part is stored beside the output as
// s.bin_1.sep, and that write fails.
TEST(TamsoDecode, PartThatCannotBeStoredFails) {
  test::TempDir dir;
  const std::string enc = test::SharutilsUuencode(dir, test::RandomBytes(300000, 23), "s.bin");
  test::WriteFile(dir.file("p1.txt"), "Path: x\nSubject: s.bin [1/2]\n\n" + enc.substr(0, enc.size() / 2));
  Result r = RunCli("-o " + dir.file("out") + " " + dir.file("p1.txt"), "ulimit -f 100; ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot write " + dir.file("out") + "/s.bin_1.sep: File too large"),
            std::string::npos)
      << r.output;
  // A part that could not be stored must not be reported as waiting.
  EXPECT_EQ(r.output.find("waiting"), std::string::npos) << r.output;
}

// yEnc-encoded body lines (our own encoder: the decoder's is under test).
// Body lines as a posting's text, LF-ended.
std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// `header` may hold two lines joined by "\n" (=ybegin then =ypart). The test encoder emits them
// before the data lines and `trailer` after.
std::string YencBody(const std::string& data, const std::string& header, const std::string& trailer) {
  return Text(test::Yenc(data, header, trailer));
}

std::string Base64Body(const std::string& data) { return Text(test::Base64Lines(data)); }

TEST(TamsoDecode, NamesAsJapanesePostersSendThem) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  struct Posting {
    std::string file;  // expected on disk
    std::string data;
    std::vector<std::string> articles;
  };
  std::vector<Posting> postings;
  // The seed also offsets the size, so each posting differs in length. For example, seed 31 gives
  // 5031 bytes.
  auto add = [&](const std::string& file, unsigned seed, auto make) {
    Posting p{file, test::RandomBytes(5000 + seed, seed), {}};
    p.articles = make(p.data);
    postings.push_back(p);
  };
  add("写真テスト.bin", 31, [](const std::string& d) {
    const std::string n = std::to_string(d.size());
    return std::vector{"Subject: 写真テスト.bin yEnc (1/1)\n\n" +
                       YencBody(d, "=ybegin line=128 size=" + n + " name=写真テスト.bin", "=yend size=" + n)};
  });
  add("日本語ファイル.bin", 32, [&](const std::string& d) {
    return std::vector{"Subject: 日本語ファイル.bin\n\n" + test::SharutilsUuencode(dir, d, "日本語ファイル.bin")};
  });
  add("桜の花.bin", 33, [](const std::string& d) {
    return std::vector{
        "Subject: sakura\nMIME-Version: 1.0\nContent-Type: application/octet-stream\n"
        "Content-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename*=UTF-8''%E6%A1%9C%E3%81%AE%E8%8A%B1.bin\n\n" +
        Base64Body(d)};
  });
  add("résumé データ.bin", 34, [](const std::string& d) {
    return std::vector{
        "Subject: resume\nMIME-Version: 1.0\n"
        "Content-Type: application/octet-stream; name=\"=?UTF-8?B?csOpc3Vtw6kg44OH44O844K/LmJpbg==?=\"\n"
        "Content-Transfer-Encoding: base64\n\n" +
        Base64Body(d)};
  });
  // The yEnc part ranges are 1-based and inclusive. With 5035 bytes, h is 2517, so part 1 spans
  // 1..2517 and part 2 spans 2518..5035, matching the substr split at h.
  add("動画パート.bin", 35, [](const std::string& d) {
    const size_t h = d.size() / 2;
    const std::string n = std::to_string(d.size());
    return std::vector{
        "Subject: [1/1] - \"動画パート.bin\" yEnc (1/2)\n\n" +
            YencBody(d.substr(0, h),
                     "=ybegin part=1 total=2 line=128 size=" + n + " name=動画パート.bin\n=ypart begin=1 end=" +
                         std::to_string(h),
                     "=yend size=" + std::to_string(h) + " part=1"),
        "Subject: [1/1] - \"動画パート.bin\" yEnc (2/2)\n\n" +
            YencBody(d.substr(h),
                     "=ybegin part=2 total=2 line=128 size=" + n + " name=動画パート.bin\n=ypart begin=" +
                         std::to_string(h + 1) + " end=" + n,
                     "=yend size=" + std::to_string(d.size() - h) + " part=2")};
  });
  // An old posting: the begin line in Shift-JIS ("桜吹雪.bin").
  add("桜吹雪.bin", 36, [&](const std::string& d) {
    std::string a = "Subject: old\n\n" + test::SharutilsUuencode(dir, d, "sakura.bin");
    // Six bytes replace exactly the six letters of "sakura", so ".bin" and the rest of the begin
    // line stay as sharutils wrote them.
    a.replace(a.find("sakura.bin"), 6, "\x8D\xF7\x90\x81\x90\xE1");
    return std::vector{a};
  });

  // Every path is single-quoted because the shell sees non-ASCII names. None of the paths contains
  // a quote.
  std::string args = "-o '" + out + "' -w '" + dir.file("work") + "'";
  int n = 0;
  for (const Posting& p : postings)
    for (const std::string& a : p.articles) {
      // Article files are numbered in posting order, so both parts of the two-part posting sit
      // next to each other on the command line.
      const std::string f = dir.file("a" + std::to_string(++n) + ".txt");
      test::WriteFile(f, "Path: x\n" + a);
      args += " '" + f + "'";
    }
  Result r = RunCli(args);
  EXPECT_EQ(r.status, 0) << r.output;
  for (const Posting& p : postings) {
    // EXPECT_TRUE on the comparison prints the name and output on failure, not the binary data.
    EXPECT_TRUE(test::ReadFile(out + "/" + p.file) == p.data) << p.file << "\n" << r.output;
    EXPECT_NE(r.output.find("wrote " + out + "/" + p.file + "\n"), std::string::npos) << r.output;
  }
  // Six entries: one file per posting and nothing else. Stored parts and records go to the
  // separate work directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 6);
}

// tamso-decode's work directory is its output directory unless told
// otherwise, so a decoded file can stand under a yEnc posting's record name.
// Such a record naming a file elsewhere (an earlier version's form) makes
// the posting write, move or remove nothing but its own file.
TEST(TamsoDecode, ARecordPlantedInTheOutputDirectoryTouchesNothingElse) {
  // The victim lives in its own temporary directory, outside the output directory.
  test::TempDir dir, elsewhere;
  const std::string data = test::RandomBytes(3000, 25), n = std::to_string(data.size());
  std::vector<std::string> articles;
  // Part p, counting from 0, covers bytes p*1000+1 to p*1000+1000. For example, p=1 gives
  // begin=1001 end=2000, with part number 2.
  for (int p = 0; p < 3; ++p) {
    const std::string ps = std::to_string(p + 1);
    const std::string f = dir.file("a" + ps + ".txt");
    test::WriteFile(f, "Path: x\nSubject: [1/1] - \"x.bin\" yEnc (" + ps + "/3)\n\n" +
                           YencBody(data.substr(p * 1000, 1000),
                                    "=ybegin part=" + ps + " total=3 line=128 size=" + n +
                                        " name=x.bin\n=ypart begin=" + std::to_string(p * 1000 + 1) +
                                        " end=" + std::to_string(p * 1000 + 1000),
                                    "=yend size=1000 part=" + ps));
    articles.push_back(f);
  }
  // The record's name and header, as a first part makes them.
  const std::string scratch = dir.file("scratch");
  // Decoding only part 1 into a scratch directory leaves the .yset record the program makes,
  // giving its real name and header.
  Result r = RunCli("-o " + scratch + " " + articles[0]);
  ASSERT_EQ(r.status, 0) << r.output;
  std::string name, header;
  for (const auto& e : std::filesystem::directory_iterator(scratch))
    if (e.path().extension() == ".yset") name = e.path().filename();
  ASSERT_FALSE(name.empty());
  header = test::ReadFile(scratch + "/" + name);
  // This keeps the record's first line from after its three-byte prefix, minus the last nine bytes
  // before the line end.
  header = header.substr(3, header.find('\n') - 12);  // the fields after "Y2 "

  const std::string victim = elsewhere.file("victim.txt"), shared = dir.file("shared");
  test::WriteFile(victim, "the victim's own bytes, which must stay as they are");
  std::filesystem::create_directory(shared);
  // A Y1 record with the same name and header, ending in the hex of the victim's path, is planted
  // in the output directory. With no -w that directory is also the work directory, so the program
  // finds the record.
  test::WriteFile(shared + "/" + name,
                  test::YencRecordLine("Y1 " + header + " " + tamso::Hex(victim)));
  // All three parts complete x.bin. The planted record must leave the victim's bytes as they are.
  r = RunCli("-o " + shared + " " + articles[0] + " " + articles[1] + " " + articles[2]);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(victim), "the victim's own bytes, which must stay as they are");
  EXPECT_EQ(test::ReadFile(shared + "/x.bin"), data);
  EXPECT_NE(r.output.find("wrote " + shared + "/x.bin"), std::string::npos) << r.output;
}

// Parts 1, 2 and 4 of a yEnc posting of five: its waiting line names the
// parts still missing.
TEST(TamsoDecode, AWaitingYencPostingIsListedWithItsMissingParts) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(5000, 26), n = std::to_string(data.size());
  std::string args = "-o " + dir.file("out") + " -w " + dir.file("work");
  // Part p covers bytes (p-1)*1000+1 to p*1000. Parts 3 and 5 are left out.
  for (int p : {1, 2, 4}) {
    const std::string ps = std::to_string(p), f = dir.file("a" + ps + ".txt");
    test::WriteFile(f, "Path: x\nSubject: [1/1] - \"y.bin\" yEnc (" + ps + "/5)\n\n" +
                           YencBody(data.substr((p - 1) * 1000, 1000),
                                    "=ybegin part=" + ps + " total=5 line=128 size=" + n +
                                        " name=y.bin\n=ypart begin=" + std::to_string((p - 1) * 1000 + 1) +
                                        " end=" + std::to_string(p * 1000),
                                    "=yend size=1000 part=" + ps));
    args += " " + f;
  }
  const Result r = RunCli(args);
  EXPECT_EQ(r.status, 0) << r.output;
  std::string record;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("work")))
    if (e.path().extension() == ".yset") record = e.path();
  ASSERT_FALSE(record.empty());
  // "[3/5]" counts the parts held. "missing 3,5" lists the rest in order. 5000 is the size from
  // =ybegin, and the record path ends the line.
  EXPECT_EQ(r.output, "waiting yEnc y.bin [3/5] missing 3,5, 5000 bytes, last part 0 days ago " +
                          record + "\n");
}

TEST(TamsoDecode, PathsAreFileSystemBytes) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(5000, 24);
  // "café" has no Shift-JIS form: names must not pass through it.
  const std::string in = dir.file("caf\xC3\xA9.art"), out = dir.file("ausgabe_\xC3\xA9");
  test::WriteFile(in, "Subject: x\n\n" + test::SharutilsUuencode(dir, data, "x.bin"));
  Result r = RunCli("-o '" + out + "' '" + in + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(out + "/x.bin"), data);

  // One article from standard input.
  r = RunCli("-o '" + dir.file("stdin") + "' - < '" + in + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(dir.file("stdin") + "/x.bin"), data);
}

}  // namespace
}  // namespace tamso
