// tamso-run against INN: a corpus of our own posted to tamso.test.engine.*,
// two passes with a program start between them, a third that finds nothing.

#include <cctype>
#include <map>
#include <set>

#include "common/par2_create.h"
#include "receive/engine.h"
#include "receive/inn/engine_inn.h"
#include "receive/inn/nntp_proxy.h"
#include "state/readstate.h"
#include "state/settings.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using test::Uuencode;

// The reader that requires a password, given a wrong one: one login, exit 1
// with the server's line, and nothing written for the article waiting there.
TEST_F(EngineInnTest, WrongPasswordEndsTheRunWithOne) {
  const int64_t start = Last(kC) + 1;
  Post(kC, "waiting.bin", {}, Uuencode(Bytes(5000, 9), "waiting.bin"));
  AwaitArticles(kC, start);
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  Settings settings;
  LoadSettings(settings, dir.file("tamso.ini"));
  settings.SetText("PORT", "11119");
  settings.SetBool("USERR", true);
  settings.SetText("USER", "tamso");
  settings.SetText("PASS", "wrong");
  WriteSettings(settings, dir.file("tamso.ini"));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_NE(test::ReadFile(dir.file("stderr")).find("481"), std::string::npos)
      << test::ReadFile(dir.file("stderr"));
  EXPECT_FALSE(fs::exists(Out("waiting.bin")));
  EXPECT_TRUE(!fs::exists(dir.file("out")) || fs::is_empty(dir.file("out")));
}

TEST_F(EngineInnTest, TwoPassesDecodeTheCorpusAndAThirdFetchesNothing) {
  const std::string single = Bytes(30000, 1), split = Bytes(40000, 2), mime = Bytes(20000, 3),
                    partial = Bytes(25000, 4);
  // Only this run's articles are read: the read marks stand where they begin.
  const int64_t start_a = Last(kA) + 1, start_b = Last(kB) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kA) + " 0 " +
                                           std::to_string(start_a) + " 0 0 0 0\r\n" + kB + " 0 " +
                                           std::to_string(start_b) + " 0 0 0 0\r\n#END\r\n");

  const Lines split_lines = Uuencode(split, "split.bin");
  const size_t half = split_lines.size() / 2;
  Post(kA, "single.bin", {}, Uuencode(single, "single.bin"));
  Post(kA, "split.bin [1/2]", {}, Lines(split_lines.begin(), split_lines.begin() + half));
  Post(kA, "mime.dat", {"MIME-Version: 1.0",
                        "Content-Type: application/octet-stream; name=\"mime.dat\"",
                        "Content-Transfer-Encoding: base64"},
       test::Base64Lines(mime));
  // Looks like the missing part, but answers it: never a part of the set.
  Post(kA, "Re: split.bin [2/2]", {}, {"> begin 644 split.bin", "", "Where is part 2?"});
  Lines inner{"Content-Type: application/octet-stream; name=\"partial.dat\"",
              "Content-Transfer-Encoding: base64", ""};
  const Lines b64 = test::Base64Lines(partial);
  Lines p1 = inner, p2;
  p1.insert(p1.end(), b64.begin(), b64.begin() + b64.size() / 2);
  p2.assign(b64.begin() + b64.size() / 2, b64.end());
  const std::string pid = "id=\"partial." + token + "@tamso.test\"";
  Post(kB, "piece 1", {"MIME-Version: 1.0", "Content-Type: message/partial; " + pid +
                                                 "; number=1; total=2"},
       p1);
  Post(kB, "piece 2", {"MIME-Version: 1.0", "Content-Type: message/partial; " + pid +
                                                 "; number=2; total=2"},
       p2);
  AwaitArticles(kA, start_a + 3);
  AwaitArticles(kB, start_b + 1);

  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("single.bin")) == single);
  EXPECT_TRUE(test::ReadFile(Out("mime.dat")) == mime);
  // The message/partial set is decoded when its last part completes it (the
  // file its first part alone yields is the decoder's concern).
  std::string joined_file;
  for (const std::string& line : DetailLog()) {
    const size_t from = line.find("=[");
    if (line.ends_with("BINGO!") && from != std::string::npos)
      joined_file = line.substr(from + 2, line.find(" ]", from) - from - 2);
  }
  EXPECT_TRUE(joined_file.starts_with(Out("partial"))) << joined_file;
  EXPECT_TRUE(test::ReadFile(joined_file) == partial);
  EXPECT_FALSE(fs::exists(Out("split.bin")));  // waits for its second part
  const size_t first_pass_lines = DetailLog().size();
  EXPECT_EQ(first_pass_lines, 6u);

  // The second part arrives; the program starts again.
  Post(kA, "split.bin [2/2]", {}, Lines(split_lines.begin() + half, split_lines.end()));
  AwaitArticles(kA, start_a + 4);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("split.bin")) == split);
  const Lines detail = DetailLog();
  ASSERT_EQ(detail.size(), first_pass_lines + 1);  // only the new article
  EXPECT_TRUE(detail.back().ends_with("  Continue...  BINGO!")) << detail.back();

  const std::string a = std::to_string(start_a + 4), b = std::to_string(start_b + 1);
  const std::string state = test::ReadFile(dir.file("dedarud"));
  EXPECT_NE(state.find(std::string(kA) + " " + a + " " + a + " 1 0 0 0 " + a + "\r\n"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(std::string(kB) + " " + b + " " + b + " 0 0 0 0 " + b + "\r\n"),
            std::string::npos)
      << state;

  // Nothing new: no article fetched, nothing written.
  const auto files = std::distance(fs::directory_iterator(dir.file("out")), {});
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_EQ(DetailLog().size(), first_pass_lines + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("out")), {}), files);
  // The same marks; the fetched counts start again at every program start.
  EXPECT_NE(test::ReadFile(dir.file("dedarud"))
                .find(std::string(kA) + " " + a + " " + a + " 0 0 0 0 " + a + "\r\n"),
            std::string::npos);

  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_NE(log.find("    " + std::string(kA) + "(0)  "), std::string::npos) << log;
}

TEST_F(EngineInnTest, NamesAsPostedTodayKeepTheirCharacters) {
  const int64_t start = Last(kC) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  // Small files: the small-article filter stays off.
  test::WriteFile(dir.file("tamso.ini"), test::ReadFile(dir.file("tamso.ini")) + "DSIZ=0\r\n");
  const std::string photo = Bytes(5000, 11), japanese = Bytes(6000, 12), sakura = Bytes(7000, 13),
                    resume = Bytes(8000, 14), movie = Bytes(9000, 15), old = Bytes(4000, 16);
  const std::string n = std::to_string(movie.size()), half = std::to_string(movie.size() / 2);
  Post(kC, "写真テスト.bin yEnc (1/1)", {},
       test::Yenc(photo, "=ybegin line=128 size=5000 name=写真テスト.bin", "=yend size=5000"));
  Post(kC, "日本語ファイル.bin", {}, Uuencode(japanese, "日本語ファイル.bin"));
  Post(kC, "sakura", {"MIME-Version: 1.0", "Content-Type: application/octet-stream",
                      "Content-Disposition: attachment;",
                      " filename*0*=UTF-8''%E6%A1%9C%E3%81%AE;", " filename*1*=%E8%8A%B1.bin",
                      "Content-Transfer-Encoding: base64"},
       test::Base64Lines(sakura));
  Post(kC, "=?UTF-8?B?csOpc3Vtw6k=?=", {"MIME-Version: 1.0",
       "Content-Type: application/octet-stream; name=\"=?UTF-8?B?csOpc3Vtw6kg44OH44O844K/LmJpbg==?=\"",
       "Content-Transfer-Encoding: base64"},
       test::Base64Lines(resume));
  Lines p1 = test::Yenc(movie.substr(0, movie.size() / 2),
                        "=ybegin part=1 total=2 line=128 size=" + n + " name=動画パート.bin",
                        "=yend size=" + half + " part=1");
  p1.insert(p1.begin() + 1, "=ypart begin=1 end=" + half);
  Post(kC, "[1/1] - \"動画パート.bin\" yEnc (1/2)", {}, p1);
  // An old posting: the begin line in Shift-JIS ("桜吹雪.bin").
  Post(kC, "old", {}, Uuencode(old, "\x8D\xF7\x90\x81\x90\xE1.bin"));
  AwaitArticles(kC, start + 5);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("写真テスト.bin")) == photo);
  EXPECT_TRUE(test::ReadFile(Out("日本語ファイル.bin")) == japanese);
  EXPECT_TRUE(test::ReadFile(Out("桜の花.bin")) == sakura);
  EXPECT_TRUE(test::ReadFile(Out("résumé データ.bin")) == resume);
  EXPECT_TRUE(test::ReadFile(Out("桜吹雪.bin")) == old);
  EXPECT_FALSE(fs::exists(Out("動画パート.bin")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("out")), {}), 6);  // five and the part file
  // The detailed log is Shift-JIS: "é" has no form there and shows as "〓".
  EXPECT_NE(test::ReadFile(dir.file("dedarud_D.log")).find(Utf8ToSjis("r〓sum〓 データ.bin")),
            std::string::npos);
}

// Fails today: the first part is logged as "yEnc part size mismatch" and the
// pass after the program start reads nothing, so the set never completes.
// The same set joins across a restart when handed to the decoder directly.
TEST_F(EngineInnTest, Utf8NamedYencSetJoinsAcrossAProgramStart) {
  const int64_t start = Last(kC) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  test::WriteFile(dir.file("tamso.ini"), test::ReadFile(dir.file("tamso.ini")) + "DSIZ=0\r\n");
  const std::string movie = Bytes(9000, 15);
  const std::string n = std::to_string(movie.size()), half = std::to_string(movie.size() / 2);
  Lines p1 = test::Yenc(movie.substr(0, movie.size() / 2),
                        "=ybegin part=1 total=2 line=128 size=" + n + " name=動画パート.bin",
                        "=yend size=" + half + " part=1");
  p1.insert(p1.begin() + 1, "=ypart begin=1 end=" + half);
  Post(kC, "[1/1] - \"動画パート.bin\" yEnc (1/2)", {}, p1);
  AwaitArticles(kC, start);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_FALSE(fs::exists(Out("動画パート.bin")));

  Lines p2 = test::Yenc(movie.substr(movie.size() / 2),
                        "=ybegin part=2 total=2 line=128 size=" + n + " name=動画パート.bin",
                        "=yend size=" + std::to_string(movie.size() - movie.size() / 2) + " part=2");
  p2.insert(p2.begin() + 1, "=ypart begin=" + std::to_string(movie.size() / 2 + 1) + " end=" + n);
  Post(kC, "[1/1] - \"動画パート.bin\" yEnc (2/2)", {}, p2);
  AwaitArticles(kC, start + 1);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("動画パート.bin")) == movie);
  const std::string log = test::ReadFile(dir.file("dedarud_D.log"));
  EXPECT_NE(log.find(Utf8ToSjis("動画パート.bin ]")), std::string::npos);
}

// The hidden file of a posting removed between two runs: the second run
// begins it anew at its last part and fetches the two it had again.
TEST_F(EngineInnTest, YencPostingWhoseFileWasRemovedCompletesOnTheNextRun) {
  const int64_t start = Last(kC) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  test::WriteFile(dir.file("tamso.ini"), test::ReadFile(dir.file("tamso.ini")) + "DSIZ=0\r\n");
  const std::string file = Bytes(9000, 27);
  auto post = [&](int k) {
    const std::string n = std::to_string(k);
    Lines body = test::Yenc(file.substr((k - 1) * 3000, 3000),
                            "=ybegin part=" + n + " total=3 line=128 size=9000 name=again.bin",
                            "=yend size=3000 part=" + n);
    body.insert(body.begin() + 1, "=ypart begin=" + std::to_string((k - 1) * 3000 + 1) +
                                      " end=" + std::to_string(k * 3000));
    Post(kC, "\"again.bin\" yEnc (" + n + "/3)", {}, body);
  };
  post(1);
  post(2);
  AwaitArticles(kC, start + 1);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  size_t removed = 0;
  for (const auto& e : fs::directory_iterator(dir.file("out")))
    if (e.path().extension() == ".part") removed += fs::remove(e.path());
  ASSERT_EQ(removed, 1u);

  post(3);
  AwaitArticles(kC, start + 2);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("again.bin")) == file);
  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_NE(log.find("#REGET"), std::string::npos) << log;
}

// Everything a pass leaves behind, with the time stamps taken out.
std::string Stamped(std::string text, const std::string& root) {
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  // "yyyy/MM/dd HH:mm:ss" at the start of detail lines and inside log lines.
  for (size_t i = 0; i + 19 <= text.size(); ++i) {
    if (text[i + 4] == '/' && text[i + 7] == '/' && text[i + 13] == ':' && text[i + 16] == ':' &&
        std::isdigit(static_cast<unsigned char>(text[i])))
      text.replace(i, 19, "<time>");
  }
  return text;
}

struct NullView : StatusSink {
  void SetStatusPanel(int, const std::string&) override {}
  void SetApplicationTitle(const std::string&) override {}
  void SetMiniLabels(const std::string&, const std::string&, const std::string&) override {}
  void ResetProgress() override {}
  void ShowBingo(bool) override {}
  void ProcessEvents() override {}
};

// Pipelined, and over three connections: files, read state and logs as a
// pass one article at a time leaves them.
TEST_F(EngineInnTest, PipelinedPassesLeaveWhatAPassOneByOneLeaves) {
  const int64_t start = Last(kC) + 1;
  const Lines split = Uuencode(Bytes(50000, 7), "pair.bin");
  Post(kC, "one.bin", {}, Uuencode(Bytes(70000, 5), "one.bin"));
  Post(kC, "pair.bin (1/2)", {}, Lines(split.begin(), split.begin() + 400));
  Post(kC, "mime.dat", {"MIME-Version: 1.0", "Content-Type: image/png; name=\"p.png\"",
                        "Content-Transfer-Encoding: base64"},
       test::Base64Lines(Bytes(9000, 6)));
  Post(kC, "Re: one.bin", {}, {"> quoted", "answer"});
  Post(kC, "pair.bin (2/2)", {}, Lines(split.begin() + 400, split.end()));
  for (int i = 0; i < 6; ++i) Post(kC, "small " + std::to_string(i), {}, {"text " + std::to_string(i)});
  AwaitArticles(kC, start + 10);

  auto pass = [&](const std::string& root, bool pipelined, int connections) {
    fs::create_directories(root);
    T_NNTP client;
    TDecode decoder;
    Settings settings;
    settings.SetText("ADDR", "127.0.0.1");
    settings.SetText("PORT", "119");
    settings.SetText("OUTD", root + "/out");
    settings.SetText("WRKD", root + "/work");
    settings.SetBool("DSIZ", false);
    settings.SetBool("DEL", false);
    settings.SetInt("CONN", connections);
    GroupTable table;
    GroupLists lists;
    lists.subscribed = {kC};
    table.LoadGroupTable({std::string(kC) + " 0 " + std::to_string(start) + " 0 0 0 0"});
    RunState run;
    NullView view;
    StatusDisplay status(view, run);
    ReceiveEngine engine(client, decoder, settings, table, lists, run, status,
                         EngineFiles::In(root));
    engine.Pipelining = pipelined;
    EXPECT_EQ(engine.Start(), RunOutcome::kComplete);
  };
  const std::string one = dir.file("one");
  pass(one, false, 1);

  auto files = [](const std::string& root) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string name = fs::relative(e.path(), root).string();
      // The record of the postings' files is named after its output
      // directory, which differs from pass to pass here.
      const size_t record = name.find("tamso-posting-");
      if (record != std::string::npos) name.resize(record + 14);
      all[name] = test::ReadFile(e.path().string());
    }
    return all;
  };
  auto a = files(one);
  for (const int connections : {1, 3}) {
    SCOPED_TRACE(connections);
    const std::string piped = dir.file("piped" + std::to_string(connections));
    pass(piped, true, connections);
    auto b = files(piped);
    ASSERT_EQ(a.size(), b.size());
    for (auto& [name, bytes] : a) {
      ASSERT_TRUE(b.count(name)) << name;
      if (name.starts_with("dedarud")) {
        EXPECT_EQ(Stamped(bytes, one), Stamped(b[name], piped)) << name;
      } else {
        EXPECT_TRUE(bytes == b[name]) << name;
      }
    }
  }
  EXPECT_TRUE(a.count("out/one.bin") && a.count("out/pair.bin") && a.count("out/p.png"));
  EXPECT_TRUE(a.count("dedarud") && a.count("dedarud.log") && a.count("dedarud_D.log"));
}

// tamso-run --nzb over three connections: a yEnc file in three parts and a
// uuencoded one in two, posted here, and a segment never posted; a second run
// fetches nothing.
TEST_F(EngineInnTest, NzbOverThreeConnectionsWithAMissingSegment) {
  std::string ini = test::ReadFile(dir.file("tamso.ini"));
  ini.insert(ini.find("[DECO]"), "CONN=3\r\n");
  test::WriteFile(dir.file("tamso.ini"), ini);
  auto posted_id = [this] { return "engine-" + std::to_string(posted) + "." + token + "@tamso.test"; };
  const std::string big = Bytes(30000, 7), old = Bytes(20000, 8);
  const int64_t start = Last(kC) + 1;
  std::vector<std::string> ids;
  for (int p = 0; p < 3; ++p) {
    Lines body = test::Yenc(big.substr(p * 10000, 10000),
                            "=ybegin part=" + std::to_string(p + 1) +
                                " total=3 line=128 size=30000 name=big.bin",
                            "=yend size=10000 part=" + std::to_string(p + 1));
    body.insert(body.begin() + 1, "=ypart begin=" + std::to_string(p * 10000 + 1) + " end=" +
                                      std::to_string(p * 10000 + 10000));
    Post(kC, "\"big.bin\" yEnc (" + std::to_string(p + 1) + "/3)", {}, body);
    ids.push_back(posted_id());
  }
  const Lines uu = Uuencode(old, "old.bin");
  Post(kC, "old.bin (1/2)", {}, Lines(uu.begin(), uu.begin() + uu.size() / 2));
  ids.push_back(posted_id());
  Post(kC, "old.bin (2/2)", {}, Lines(uu.begin() + uu.size() / 2, uu.end()));
  ids.push_back(posted_id());
  AwaitArticles(kC, start + 4);

  auto seg = [](int n, const std::string& id) {
    return "<segment bytes=\"10000\" number=\"" + std::to_string(n) + "\">" + id + "</segment>";
  };
  test::WriteFile(
      dir.file("a.nzb"),
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
      "<!DOCTYPE nzb PUBLIC \"-//nzb//DTD NZB 1.1//EN\" \"nzb-1.1.dtd\">\n<nzb>\n"
      "<file poster=\"t\" subject=\"&quot;big.bin&quot; yEnc (1/3)\"><groups><group>" +
          std::string(kC) + "</group></groups><segments>" + seg(1, ids[0]) + seg(2, ids[1]) +
          seg(3, ids[2]) + "</segments></file>\n<file poster=\"t\" subject=\"old.bin (1/2)\">"
          "<segments>" + seg(1, ids[3]) + seg(2, ids[4]) + "</segments></file>\n"
          "<file poster=\"t\" subject=\"&quot;gone.bin&quot; yEnc (1/1)\"><segments>" +
          seg(1, "never." + token + "@tamso.test") + "</segments></file>\n</nzb>\n");

  EXPECT_EQ(RunProgram("--nzb", dir.file("a.nzb")), 6) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("big.bin")) == big);
  EXPECT_TRUE(test::ReadFile(Out("old.bin")) == old);
  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_NE(log.find(Utf8ToSjis("不完全: gone.bin（欠落 1/1")), std::string::npos);

  EXPECT_EQ(RunProgram("--nzb", dir.file("a.nzb")), 6);
  EXPECT_NE(test::ReadFile(dir.file("dedarud.log")).find(Utf8ToSjis("取得するセグメント 0")),
            std::string::npos);
}

// A posting with its par2 volumes: the damaged file is mended at the end of
// the group; a set with too few recovery blocks is reported and left alone.
TEST_F(EngineInnTest, DamagedPostingIsRepairedWithItsPar2Volumes) {
  const std::string src = dir.file("src") + "/";
  fs::create_directories(src);
  const std::map<std::string, std::string> files = {
      {"movie.bin", Bytes(80000, 11)}, {"notes.bin", Bytes(30000, 12)}, {"thin.bin", Bytes(50000, 13)}};
  for (const auto& [name, bytes] : files) test::WriteFile(src + name, bytes);
  test::Par2Create(src, {"-r10", "movie.par2", "movie.bin", "notes.bin"});
  test::Par2Create(src, {"-r1", "thin.par2", "thin.bin"});

  const int64_t start = Last(kC) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  auto damaged = [](std::string bytes, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  const std::string thin_damaged = damaged(files.at("thin.bin"), 0, 20000);
  int count = 0;
  for (const auto& e : fs::directory_iterator(src)) {
    const std::string name = e.path().filename().string();
    std::string bytes = test::ReadFile(e.path().string());
    if (name == "movie.bin") bytes = damaged(bytes, 5000, 500);
    if (name == "thin.bin") bytes = thin_damaged;
    Post(kC, name, {}, Uuencode(bytes, name));
    ++count;
  }
  AwaitArticles(kC, start + count - 1);

  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("movie.bin")) == files.at("movie.bin"));
  EXPECT_TRUE(test::ReadFile(Out("notes.bin")) == files.at("notes.bin"));
  EXPECT_TRUE(test::ReadFile(Out("thin.bin")) == thin_damaged);
  for (const auto& e : fs::directory_iterator(dir.file("out")))
    EXPECT_FALSE(e.path().filename().string().ends_with(".1")) << e.path();
  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_NE(log.find(Utf8ToSjis("PAR2 修復しました ") + Out("movie.par2")), std::string::npos) << log;
  EXPECT_NE(log.find(Utf8ToSjis("PAR2 修復できません ") + Out("thin.par2")), std::string::npos) << log;
}

// A 7z archive in five volumes with its par2 set, posted as an upload that
// went wrong: the second volume damaged, the third never arrived, the fourth
// and the recovery volume under other names. A group pass and an NZB run
// each mend the set and unpack it: the payload alone is left.
class Par2InnTest : public EngineInnTest {
 protected:
  // Posts the files; `nzb` gets an NZB of them (the missing volume listed
  // with an article that never was). The volumes as made come back.
  std::map<std::string, std::string> PostDamagedArchive(std::string& nzb) {
    const std::string src = dir.file("src") + "/";
    fs::create_directories(src);
    test::WriteFile(src + "payload.bin", Bytes(100000, 31));
    test::RunIn(src, {"7zz", "a", "-mx0", "-v20k", "vols.7z", "payload.bin"});
    fs::remove(src + "payload.bin");
    std::map<std::string, std::string> volumes;
    std::vector<std::string> args = {"-r40", "vols.par2"};
    for (const auto& e : fs::directory_iterator(src)) {
      volumes[e.path().filename()] = test::ReadFile(e.path());
      args.push_back(e.path().filename());
    }
    EXPECT_EQ(volumes.size(), 5u);
    test::Par2Create(src, args);

    const std::map<std::string, std::string> renamed = {{"vols.7z.004", "x4.bin"}};
    const int64_t start = Last(kC) + 1;
    nzb = "<?xml version=\"1.0\"?>\n<nzb>\n";
    int count = 0;
    for (const auto& e : fs::directory_iterator(src)) {
      std::string name = e.path().filename();
      std::string bytes = test::ReadFile(e.path());
      if (renamed.count(name)) name = renamed.at(name);
      if (name.starts_with("vols.vol")) name = "rec.dat";
      if (name == "vols.7z.002")
        for (size_t i = 3000; i < 3400; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      std::string id = "never-" + token + "@tamso.test";
      if (name != "vols.7z.003") {
        Post(kC, "[" + std::to_string(++count) + "/7] - \"" + name + "\" yEnc (1/1)", {},
             test::Yenc(bytes, "=ybegin line=128 size=" + std::to_string(bytes.size()) + " name=" + name,
                        "=yend size=" + std::to_string(bytes.size())));
        id = "engine-" + std::to_string(posted) + "." + token + "@tamso.test";
      }
      nzb += "<file poster=\"t\" subject=\"&quot;" + name + "&quot; yEnc (1/1)\"><groups><group>" +
             std::string(kC) + "</group></groups><segments><segment bytes=\"" +
             std::to_string(bytes.size()) + "\" number=\"1\">" + id + "</segment></segments></file>\n";
    }
    nzb += "</nzb>\n";
    AwaitArticles(kC, start + count - 1);
    return volumes;
  }

  // Mended, then unpacked: the payload alone is left, the volumes, the par2
  // files and the misnamed copies gone.
  void ExpectMendedAndUnpacked() {
    EXPECT_TRUE(test::ReadFile(Out("payload.bin")) == Bytes(100000, 31));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"payload.bin"});
    const std::string log = test::ReadFile(dir.file("dedarud.log"));
    EXPECT_NE(log.find(Utf8ToSjis("PAR2 修復しました ") + Out("vols.par2")), std::string::npos)
        << SjisToUtf8(log);
    EXPECT_NE(log.find(Utf8ToSjis("展開しました ") + Out("vols.7z.001")), std::string::npos)
        << SjisToUtf8(log);
  }
};

TEST_F(Par2InnTest, DamagedMissingAndRenamedVolumesAreMendedByAGroupPass) {
  const int64_t start = Last(kC) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  std::string nzb;
  PostDamagedArchive(nzb);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  ExpectMendedAndUnpacked();
}

TEST_F(Par2InnTest, DamagedMissingAndRenamedVolumesAreMendedByAnNzbRun) {
  std::string nzb;
  PostDamagedArchive(nzb);
  test::WriteFile(dir.file("a.nzb"), nzb);
  EXPECT_EQ(RunProgram("--nzb", dir.file("a.nzb")), 0) << test::ReadFile(dir.file("stderr"));
  ExpectMendedAndUnpacked();
  // Nothing is fetched again: every file is complete, the unpacked ones too.
  EXPECT_EQ(RunProgram("--nzb", dir.file("a.nzb")), 0);
  EXPECT_NE(test::ReadFile(dir.file("dedarud.log")).find(Utf8ToSjis("取得するセグメント 0")),
            std::string::npos);
  ExpectMendedAndUnpacked();
}

// The main server reached through the suite's proxy, which says some
// articles are not there; the second reader of the same INN (the one that
// requires a login) is the backup. A group pass and an NZB run complete every
// file, and their accounts name both servers.
class BackupInnTest : public EngineInnTest {
 protected:
  // Settings with the proxy as the main server, CONN connections, and the
  // reader on 11119 as the backup.
  void UseServers(uint16_t main_port, int connections) {
    Settings settings;
    LoadSettings(settings, dir.file("tamso.ini"));
    settings.SetText("PORT", std::to_string(main_port));
    settings.SetInt("CONN", connections);
    settings.SetBool("DSIZ", false);
    BackupServer& b = settings.Backups()[0];
    b.addr = "127.0.0.1";
    b.port = "11119";
    b.user = "tamso";
    b.pass = "tamso-test";
    WriteSettings(settings, dir.file("tamso.ini"));
  }
};

TEST_F(BackupInnTest, AGroupPassFillsWhatTheMainLacksFromTheBackup) {
  const int64_t start = Last(kC) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kC) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(Bytes(20000 + i, 40 + i));
    const std::string name = "fill" + std::to_string(i) + ".bin";
    Post(kC, name, {}, Uuencode(files.back(), name));
  }
  AwaitArticles(kC, start + 3);
  // The second and the fourth article: not on the main server.
  const std::set<std::string> lacking = {"BODY " + std::to_string(start + 1),
                                         "BODY " + std::to_string(start + 3)};
  test::NntpProxy proxy(119, [&lacking](const std::string& c) { return lacking.count(c) > 0; });
  UseServers(proxy.port(), 1);
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(test::ReadFile(Out("fill" + std::to_string(i) + ".bin")) == files[i]) << i;
  EXPECT_EQ(proxy.Refused().size(), 2u);
  const std::string err = test::ReadFile(dir.file("stderr"));
  EXPECT_NE(err.find("127.0.0.1:11119 2"), std::string::npos) << err;
}

TEST_F(BackupInnTest, AnNzbRunFillsWhatTheMainLacksFromTheBackup) {
  auto posted_id = [this] { return "engine-" + std::to_string(posted) + "." + token + "@tamso.test"; };
  const std::string big = Bytes(30000, 9);
  const int64_t start = Last(kC) + 1;
  std::vector<std::string> ids;
  for (int p = 0; p < 3; ++p) {
    Lines body = test::Yenc(big.substr(p * 10000, 10000),
                            "=ybegin part=" + std::to_string(p + 1) +
                                " total=3 line=128 size=30000 name=filled.bin",
                            "=yend size=10000 part=" + std::to_string(p + 1));
    body.insert(body.begin() + 1, "=ypart begin=" + std::to_string(p * 10000 + 1) + " end=" +
                                      std::to_string(p * 10000 + 10000));
    Post(kC, "\"filled.bin\" yEnc (" + std::to_string(p + 1) + "/3)", {}, body);
    ids.push_back(posted_id());
  }
  AwaitArticles(kC, start + 2);
  auto seg = [](int n, const std::string& id) {
    return "<segment bytes=\"10000\" number=\"" + std::to_string(n) + "\">" + id + "</segment>";
  };
  test::WriteFile(dir.file("b.nzb"),
                  "<?xml version=\"1.0\"?>\n<nzb>\n<file poster=\"t\" subject=\"&quot;filled.bin&quot; "
                  "yEnc (1/3)\"><segments>" +
                      seg(1, ids[0]) + seg(2, ids[1]) + seg(3, ids[2]) + "</segments></file>\n</nzb>\n");
  const std::string lacking = "BODY <" + ids[1] + ">";
  test::NntpProxy proxy(119, [&lacking](const std::string& c) { return c == lacking; });
  UseServers(proxy.port(), 2);
  ASSERT_EQ(RunProgram("--nzb", dir.file("b.nzb")), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(Out("filled.bin")) == big);
  EXPECT_EQ(proxy.Refused(), std::vector<std::string>{lacking});
  const std::string err = test::ReadFile(dir.file("stderr"));
  EXPECT_NE(err.find("127.0.0.1:11119 1"), std::string::npos) << err;
}

}  // namespace
}  // namespace tamso
