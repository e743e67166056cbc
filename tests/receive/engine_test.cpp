// The receive engine against the scripted news server: what a pass fetches,
// stores and records, and how it comes back from faults.
#include "receive/engine.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include "common/nntp_peer.h"
#include "common/par2_create.h"
#include "common/rar5_writer.h"
#include "common/tempdir.h"
#include "common/test_certs.h"
#include "decode/yenc.h"
#include "door/fsutil.h"
#include "receive/faulty_spool.h"
#include "receive/uuencode.h"
#include "receive/make_jpeg.h"
#include "state/journal.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::Command;
using test::FaultySpool;
using test::NewsSpool;
using test::NntpPeer;
using test::PeerStep;
using test::PeerSteps;
using test::Uuencode;
using test::Yenc;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

std::string S(const char* utf8) { return Utf8ToSjis(utf8); }

std::string Data(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// Bytes of the article buffer: header lines, an empty line, body lines.
size_t Size(const NewsSpool::Article& a) {
  size_t n = 2;
  for (const auto& l : a.head) n += l.size() + 2;
  for (const auto& l : a.body) n += l.size() + 2;
  return n;
}

NewsSpool::Article UuArticle(const std::string& subject, const std::string& data,
                             const std::string& name) {
  return {{"Path: peer", "Subject: " + subject, "From: poster@example.org"}, Uuencode(data, name)};
}

// Records what the run shows and lets a test act when the run lets events run.
struct RecordingView : StatusSink {
  std::array<std::string, 4> panel;
  std::string title;
  Lines activities;  // panel 1 texts in order
  Lines memo;
  Lines article_view;
  Lines errors;
  bool locked = false;
  int closes = 0;
  std::vector<std::pair<int, int>> pictures;  // sizes shown; {0, 0} for a cleared picture
  std::function<void()> on_events;

  void SetStatusPanel(int index, const std::string& text) override {
    panel[static_cast<size_t>(index)] = text;
    if (index == 1) activities.push_back(text);
  }
  void SetApplicationTitle(const std::string& text) override { title = text; }
  void SetMiniLabels(const std::string&, const std::string&, const std::string&) override {}
  void ResetProgress() override {}
  void ShowBingo(bool) override {}
  void ProcessEvents() override {
    if (on_events) on_events();
  }
  void ClearActivity() override { memo.clear(); }
  void AddActivityLine(const std::string& text) override { memo.push_back(text); }
  void ClearArticleView() override { article_view.clear(); }
  void AddArticleLine(const std::string& text) override { article_view.push_back(text); }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  void LockControlsForRun(bool running) override { locked = running; }
  void CloseMainWindow() override { ++closes; }
  void ShowPicture(int width, int height, const std::string& rgb) override {
    EXPECT_EQ(rgb.size(), static_cast<size_t>(width) * height * 3);
    pictures.emplace_back(width, height);
  }
  void ClearPicture() override { pictures.emplace_back(0, 0); }
};

// Commands with that first word, or exactly that line.
int Count(const Lines& commands, const std::string& command) {
  return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const auto& c) {
    return c == command || c.starts_with(command + " ");
  }));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.SetResponder(&spool);
    settings.SetText("ADDR", "127.0.0.1");
    settings.SetText("PORT", std::to_string(peer.port()));
    settings.SetText("OUTD", dir.str() + "out");
    settings.SetText("WRKD", dir.str() + "work");
    settings.SetBool("DSIZ", false);
    client.IdleTimeout = 2s;
    client.Pump = [this] { view.ProcessEvents(); };
    engine.Now = [this] { return now; };
  }

  void Subscribe(Lines groups) {
    lists.subscribed = std::move(groups);
    table.SetTableDirty();
  }
  // The group table as the read-state file would load it.
  void LoadRows(const Lines& rows) {
    table.LoadGroupTable(rows);
    lists.subscribed.clear();
    for (const std::string& row : rows) lists.subscribed.push_back(row.substr(0, row.find(' ')));
  }
  void AddUuArticles(const std::string& group, int64_t from, int64_t to) {
    for (int64_t n = from; n <= to; ++n)
      spool.AddArticle(group, n,
                       UuArticle("file " + std::to_string(n), Data(3000 + n % 100, char(n)),
                                 "f" + std::to_string(n) + ".bin"));
  }
  std::string Out(const std::string& name) const { return dir.file("out/" + name); }
  std::string ProgramFile(const std::string& name) const { return dir.file(name); }
  Lines Commands() const { return peer.Commands(); }
  // The detailed log's lines without their time stamps.
  Lines DetailLines() const {
    const std::string text = test::ReadFile(ProgramFile("dedarud_D.log"));
    Lines lines;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      EXPECT_GE(line.size(), 19u) << line;
      lines.push_back(line.size() >= 19 ? line.substr(19) : line);
      pos = end + 2;
    }
    return lines;
  }

  // The engine's clock for restart waits: moves only when a test moves it.
  std::chrono::steady_clock::time_point now{};
  FaultySpool spool;
  NntpPeer peer;
  test::TempDir dir;
  T_NNTP client;
  TDecode decoder;
  Settings settings;
  GroupTable table;
  GroupLists lists;
  RunState run;
  RecordingView view;
  StatusDisplay status{view, run};
  ReceiveEngine engine{client, decoder, settings, table, lists, run, status,
                       EngineFiles::In(dir.str())};
};

TEST_F(EngineTest, PassFetchesEachArticleOnceAndTheNextPassNothing) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);

  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(test::ReadFile(Out("f" + std::to_string(n) + ".bin")) == Data(3000 + n, char(n)));
  const Lines commands = Commands();
  EXPECT_EQ(Count(commands, "HEAD"), 3);
  EXPECT_EQ(Count(commands, "BODY"), 3);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(view.panel[0], S("NNTP切断済"));
  EXPECT_EQ(view.panel[2], S("再受信可能"));
  EXPECT_EQ(view.title, S("受信終了"));
  EXPECT_FALSE(view.locked);
  EXPECT_EQ(run.CurrentRow, 0);
  EXPECT_EQ(run.CurrentArticle, 0);
  EXPECT_GT(run.TotalBytes, 3 * 4000);

  // The read state was saved after the group, the run log has its block.
  const std::string saved = test::ReadFile(ProgramFile("dedarud"));
  EXPECT_NE(saved.find("fj.test 3 3 3 0 0 0 3\r\n"), std::string::npos) << saved;
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_NE(log.find(S("        総記事数    3\r\n        過小記事数  0\r\n"
                       "        読込記事数  3\r\n")),
            std::string::npos);

  // Nothing new: the second pass reads no article.
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(Count(Commands(), "HEAD"), 3);
  EXPECT_EQ(Count(Commands(), "BODY"), 3);
}

TEST_F(EngineTest, InterruptionDuringABodyFinishesThatArticle) {
  AddUuArticles("fj.test", 4710, 4712);
  Subscribe({"fj.test"});
  // The body of 4711 comes in two pieces; the user presses the button
  // between them.
  spool.fault = [this](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || c.article != 4711) return std::nullopt;
    PeerSteps steps = spool.NewsSpool::OnCommand(c.line);
    std::string all;
    for (const PeerStep& s : steps) all += *s.bytes;
    const size_t half = all.size() / 2;
    return PeerSteps{PeerStep::Send(all.substr(0, half)), PeerStep::Pause(200ms),
                     PeerStep::Send(all.substr(half))};
  };
  view.on_events = [this] {
    if (run.CurrentArticle == 4711 && view.panel[1] == S("本文受信中") &&
        run.InterruptRequests == 0)
      engine.Interrupt();
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kInterrupted);
  view.on_events = nullptr;
  EXPECT_TRUE(test::ReadFile(Out("f4711.bin")) == Data(3000 + 11, char(4711)));
  EXPECT_FALSE(fs::exists(Out("f4712.bin")));
  EXPECT_TRUE(table.IsArticleDone(0, 4711));
  EXPECT_FALSE(table.IsArticleDone(0, 4712));
  EXPECT_EQ(view.panel[1], S("再開待ち"));
  EXPECT_EQ(view.title, S("待機中"));
  EXPECT_FALSE(view.locked);
  EXPECT_EQ(run.InterruptRequests, 0);
  // No group block for a group left by an interruption.
  EXPECT_EQ(test::ReadFile(ProgramFile("dedarud.log")).find("fj.test"), std::string::npos);

  // The finished article is not fetched again. (A count of the resumed pass's
  // commands would race with the peer still recording the BODY 4712 that was
  // pipelined on the interrupted connection.)
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(Count(Commands(), "BODY 4711"), 1);
  EXPECT_TRUE(fs::exists(Out("f4712.bin")));
  EXPECT_FALSE(fs::exists(Out("f4711_0.bin")));
}

// A dropped or stalled connection in the middle of an article ends the run
// with a restart request; the restart fetches the same article again.
struct FaultCase {
  const char* name;
  const char* command;
  std::function<PeerSteps(const PeerSteps& normal)> fault;
};

class EngineFaultTest : public EngineTest,
                        public ::testing::WithParamInterface<std::tuple<FaultCase, bool>> {};

TEST_P(EngineFaultTest, RestartsAtTheSameArticle) {
  const auto& [fault, pipelined] = GetParam();
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  engine.Pipelining = pipelined;
  client.IdleTimeout = 500ms;
  bool once = false;
  spool.fault = [&](const Command& c) -> std::optional<PeerSteps> {
    if (once || c.verb != fault.command || c.article != 2) return std::nullopt;
    once = true;
    return fault.fault(spool.NewsSpool::OnCommand(c.line));
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  EXPECT_TRUE(run.RestartPending);
  EXPECT_TRUE(view.locked);  // waiting for the restart
  EXPECT_TRUE(table.IsArticleDone(0, 1));
  EXPECT_FALSE(table.IsArticleDone(0, 2));

  // Not before its wait; then one restart at a time: a second tick queues
  // nothing more.
  EXPECT_FALSE(engine.Tick());
  now += 1s;
  EXPECT_TRUE(engine.Tick());
  EXPECT_FALSE(engine.Tick());
  EXPECT_EQ(run.ElapsedSeconds, 3);
  ASSERT_EQ(engine.Restart(), RunOutcome::kComplete);
  EXPECT_FALSE(run.RestartPending);
  EXPECT_TRUE(test::ReadFile(Out("f2.bin")) == Data(3002, char(2)));
  EXPECT_TRUE(fs::exists(Out("f3.bin")));
  EXPECT_FALSE(fs::exists(Out("f2_0.bin")));  // decoded once
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaultTest,
    ::testing::Combine(::testing::Values(
        FaultCase{"DropDuringHead", "HEAD",
                  [](const PeerSteps&) { return PeerSteps{PeerStep::Close()}; }},
        FaultCase{"DropInsideBody", "BODY",
                  [](const PeerSteps& normal) {
                    return PeerSteps{PeerStep::Send(normal[0].bytes->substr(0, 10)),
                                     PeerStep::Send(normal[1].bytes->substr(0, 100)),
                                     PeerStep::Reset()};
                  }},
        FaultCase{"StallInsideBody", "BODY",
                  [](const PeerSteps& normal) {
                    return PeerSteps{PeerStep::Send(*normal[0].bytes),
                                     PeerStep::Send(normal[1].bytes->substr(0, 100)),
                                     PeerStep::Pause(800ms), PeerStep::Close()};
                  }},
        FaultCase{"RefusedBody", "BODY",
                  [](const PeerSteps&) { return PeerSteps{PeerStep::Line("503 busy")}; }},
        FaultCase{"RefusedHead", "HEAD",
                  [](const PeerSteps&) { return PeerSteps{PeerStep::Line("503 busy")}; }},
        FaultCase{"DropAfterHead", "BODY",
                  [](const PeerSteps&) { return PeerSteps{PeerStep::Close()}; }}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Pipelined" : "OneByOne");
    });

TEST_F(EngineTest, DropWhileSteppingReconnectsWithoutEndingTheGroup) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  engine.Pipelining = false;  // steps with NEXT after every article
  bool once = false;
  spool.fault = [&](const Command& c) -> std::optional<PeerSteps> {
    if (once || c.verb != "NEXT") return std::nullopt;
    once = true;
    return PeerSteps{PeerStep::Close()};
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(EngineTest, SteppingFailuresWithoutTextRestartAfterThreeRetries) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  engine.Pipelining = false;  // steps with NEXT after every article
  spool.fault = [](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "NEXT") return std::nullopt;
    return PeerSteps{PeerStep::Line("503")};
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  EXPECT_EQ(Count(Commands(), "NEXT"), 4);
  EXPECT_EQ(run.CurrentArticle, 1);
  spool.fault = nullptr;
  ASSERT_EQ(engine.Restart(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(EngineTest, GroupTheServerLacksIsPassedOverAndNamedEveryPass) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.gone", "fj.test"});
  for (int pass = 1; pass <= 2; ++pass) {
    ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
    EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(engine.Report().missing_groups(), Lines{"fj.gone"});
    // The account, as the view shows it, names the group.
    EXPECT_NE(std::find(view.memo.begin(), view.memo.end(), S("サーバーにないグループ fj.gone")),
              view.memo.end());
    // One line in the run log per pass.
    const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
    size_t lines = 0;
    for (size_t at = 0; (at = log.find(S("fj.gone はサーバーにありません: 411"), at)) !=
                        std::string::npos;
         ++at)
      ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(pass)) << SjisToUtf8(log);
  }
}

TEST_F(EngineTest, WithoutArecNoReadStateIsWritten) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  settings.SetBool("AREC", false);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_FALSE(fs::exists(ProgramFile("dedarud")));
  EXPECT_TRUE(table.IsArticleDone(0, 3));
}

// Which articles a pass reads, from the group's row and the server's range.
struct SelectionCase {
  const char* name;
  const char* row;
  std::vector<int64_t> heads;
};

class EngineSelectionTest : public EngineTest,
                            public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(EngineSelectionTest, ReadsTheseArticles) {
  AddUuArticles("fj.test", 1000, 1010);
  spool.AddArticle("fj.one", 1500, UuArticle("one", "x", "one.bin"));
  LoadRows({GetParam().row});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), GetParam().heads);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EngineSelectionTest,
    ::testing::Values(
        SelectionCase{"All", "fj.test 0 0 0 0 0 0",
                      {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010}},
        SelectionCase{"DoneListSkipped", "fj.test 0 1000 0 0 0 0 1000 1001 1002 1005",
                      {1003, 1004, 1006, 1007, 1008, 1009, 1010}},
        SelectionCase{"StopAfter", "fj.test 0 0 0 0 1003 0", {1000, 1001, 1002, 1003}},
        // A maximum of N reads N - 1 articles.
        SelectionCase{"Maximum", "fj.test 0 0 0 3 0 0", {1000, 1001}},
        SelectionCase{"StartFrom", "fj.test 0 0 0 0 0 1008", {1008, 1009, 1010}},
        // The only article is the group's newest: read.
        SelectionCase{"OneArticleRange", "fj.one 0 0 0 0 0 0", {1500}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, GroupWithNothingNewGetsNoLogBlock) {
  spool.AddArticle("fj.one", 1500, UuArticle("one", "x", "one.bin"));
  // The mark on the last article, done; the mark past the server's end.
  for (const char* row : {"fj.one 1500 1500 0 0 0 0 1500", "fj.one 1600 1600 0 0 0 0"}) {
    SCOPED_TRACE(row);
    LoadRows({row});
    ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
    EXPECT_EQ(test::ReadFile(ProgramFile("dedarud.log")), "");
    EXPECT_EQ(spool.Heads(), std::vector<int64_t>{});
  }
}

// A group whose one article is its newest: the first pass gets the file,
// the second reads nothing and adds no group block.
TEST_F(EngineTest, OneArticleGroupIsReadOnceOnTheFirstPass) {
  spool.AddArticle("fj.one", 1500, UuArticle("one", Data(2000, 'o'), "one.bin"));
  Subscribe({"fj.one"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_TRUE(test::ReadFile(Out("one.bin")) == Data(2000, 'o'));
  EXPECT_EQ(spool.Heads(), std::vector<int64_t>{1500});
  EXPECT_TRUE(table.IsArticleDone(0, 1500));
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_NE(log.find(S("        読込記事数  1\r\n")), std::string::npos) << SjisToUtf8(log);

  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), std::vector<int64_t>{1500});
  EXPECT_EQ(Count(Commands(), "BODY"), 1);
  EXPECT_EQ(test::ReadFile(ProgramFile("dedarud.log")), log);
  EXPECT_FALSE(fs::exists(Out("one_0.bin")));
}

TEST_F(EngineTest, RawModeFilesPerArticle) {
  const NewsSpool::Article first{{"Subject: raw", "From: a@b"}, {"line one", ".dotted"}};
  const NewsSpool::Article second{{"Subject: raw 2"}, {"x"}};
  spool.AddArticle("fj.test", 123, first);
  spool.AddArticle("fj.test", 124, second);
  Subscribe({"fj.test"});
  settings.SetBool("DECO", false);
  settings.SetBool("OUTS", true);
  settings.SetBool("OMIT", false);
  settings.SetBool("SIZE1", true);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(test::ReadFile(Out("fj.test_123.news")),
            "Subject: raw\r\nFrom: a@b\r\n\r\nline one\r\n.dotted\r\n");
  EXPECT_EQ(test::ReadFile(Out("fj.test_124.news")), "Subject: raw 2\r\n\r\nx\r\n");
  EXPECT_EQ(DetailLines(),
            (Lines{"  fj.test:[123]=[ const ]  Size=[" + std::to_string(Size(first)) + "]",
                   "  fj.test:[124]=[ const ]  Size=[" + std::to_string(Size(second)) + "]"}));
}

TEST_F(EngineTest, RawModeNewsFilesAndSizeFilter) {
  // 5120 bytes pass a 5 KB minimum, 5119 do not.
  auto sized = [](size_t total) {
    const std::string head = "Subject: s";
    // head CR LF, empty line CR LF, one body line CR LF
    return NewsSpool::Article{{head}, {std::string(total - head.size() - 6, 'b')}};
  };
  spool.AddArticle("fj.test", 1, sized(5120));
  spool.AddArticle("fj.test", 2, sized(5119));
  spool.AddArticle("fj.test", 3, sized(700000));
  spool.AddArticle("fj.test", 4, sized(700000));
  spool.AddArticle("fj.test", 5, sized(6000));
  Subscribe({"fj.test"});
  settings.SetBool("DECO", false);
  settings.SetBool("OUTS", false);
  settings.SetBool("SEP", true);
  settings.SetInt("DEPN", 1);
  settings.SetInt("SIZE", 5);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  // 5120 + 700000 + 700000 reach 1 MB: the last article starts dazuz_1.
  EXPECT_EQ(fs::file_size(Out("dazuz_0.news")), 5120u + 700000 + 700000);
  EXPECT_EQ(fs::file_size(Out("dazuz_1.news")), 6000u);
  EXPECT_EQ(fs::file_size(Out("tam.ycy")), 6000u);
  EXPECT_NE(test::ReadFile(ProgramFile("dedarud.log")).find(S("        過小記事数  1\r\n")),
            std::string::npos);
  EXPECT_TRUE(table.IsArticleDone(0, 2));  // dropped, yet done
}

TEST_F(EngineTest, DecodeHandOffSizeFilterKeptArticleAndDetailLines) {
  // 1: small (filtered), 2: 20000 bytes of undecodable lines (kept),
  // 3 and 4: a split set whose second part completes it.
  spool.AddArticle("fj.test", 1, {{"Subject: small"}, {std::string(9000, 'x')}});
  Lines noise;
  for (int i = 0; i < 330; ++i) noise.push_back(std::string(61, 'A' + i % 26));
  const NewsSpool::Article noisy{{"Subject: noise"}, noise};
  spool.AddArticle("fj.test", 2, noisy);
  const std::string data = Data(20000, 'q');
  Lines uu = Uuencode(data, "set.bin");
  const Lines first(uu.begin(), uu.begin() + 200);
  const Lines second(uu.begin() + 200, uu.end());
  const NewsSpool::Article part1{{"Path: peer", "Subject: set.bin [1/2]", "From: a@b"}, first};
  const NewsSpool::Article part2{{"Path: peer", "Subject: set.bin [2/2]", "From: a@b"}, second};
  spool.AddArticle("fj.test", 3, part1);
  spool.AddArticle("fj.test", 4, part2);
  Subscribe({"fj.test"});
  settings.SetBool("DSIZ", true);
  settings.SetInt("DSIZE", 10);
  settings.SetBool("DEL", false);
  settings.SetBool("OMIT", false);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);

  EXPECT_TRUE(test::ReadFile(Out("set.bin")) == data);
  EXPECT_EQ(view.errors, Lines{});
  const std::string kept = test::ReadFile(dir.file("work/fj.test2"));
  EXPECT_EQ(kept.substr(0, 18), "Subject: noise\r\n\r\n");
  // Of the work directory only the kept article is left (and the record of
  // which files the poster brought): the parts and the joined set are gone.
  std::vector<std::string> work = ListFiles(dir.file("work"));
  std::erase_if(work, [](const std::string& n) { return n.starts_with("tamso-posting-"); });
  EXPECT_EQ(work, std::vector<std::string>{"fj.test2"});
  EXPECT_NE(test::ReadFile(ProgramFile("dedarud.log")).find(S("        過小記事数  1\r\n")),
            std::string::npos);

  // One line per article handed to the decoder (not the small one): the
  // completing part's size is its own, not the joined set's.
  EXPECT_EQ(DetailLines(),
            (Lines{"  fj.test:[2]=[]  Size=[" + std::to_string(Size(noisy)) + "]",
                   "  fj.test:[3]=[]  Size=[" + std::to_string(Size(part1)) + "]  Continue...",
                   "  fj.test:[4]=[" + Out("set.bin") + " ]  Size=[" +
                       std::to_string(Size(part2)) + "]  Continue...  BINGO!"}));
}


TEST_F(EngineTest, YencFilesAreWrittenAndABadCrcIsReported) {
  // 1: single part with a wrong crc32; 2 and 3: a set in two parts.
  const std::string one = Data(3000, 'y');
  spool.AddArticle("fj.test", 1,
                   {{"Path: peer", "Subject: one.bin yEnc (1/1)", "From: a@b"},
                    Yenc(one, "=ybegin line=128 size=3000 name=one.bin",
                         "=yend size=3000 crc32=00000000")});
  const std::string whole = Data(5000, 'z');
  const std::string a = whole.substr(0, 2500);
  const std::string b = whole.substr(2500);
  Lines p1 = Yenc(a, "=ybegin part=1 total=2 line=128 size=5000 name=two.bin", "=yend size=2500 part=1");
  p1.insert(p1.begin() + 1, "=ypart begin=1 end=2500");
  Lines p2 = Yenc(b, "=ybegin part=2 total=2 line=128 size=5000 name=two.bin", "=yend size=2500 part=2");
  p2.insert(p2.begin() + 1, "=ypart begin=2501 end=5000");
  spool.AddArticle("fj.test", 2, {{"Path: peer", "Subject: [1/1] - \"two.bin\" yEnc (1/2)", "From: a@b"}, p1});
  spool.AddArticle("fj.test", 3, {{"Path: peer", "Subject: [1/1] - \"two.bin\" yEnc (2/2)", "From: a@b"}, p2});
  Subscribe({"fj.test"});
  settings.SetBool("DSIZ", false);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);

  // A file whose CRC does not match is kept, and said so.
  EXPECT_TRUE(test::ReadFile(Out("one.bin")) == one);
  EXPECT_TRUE(test::ReadFile(Out("two.bin")) == whole);
  EXPECT_EQ(view.errors, Lines{});
  const Lines detail = DetailLines();
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_NE(detail[0].find("CRC mismatch"), std::string::npos) << detail[0];
  EXPECT_EQ(detail[2].find("mismatch"), std::string::npos) << detail[2];
  EXPECT_NE(detail[2].find("BINGO!"), std::string::npos) << detail[2];
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(table.IsArticleDone(0, n)) << n;
}

// A par2 set from another poster that describes a file this posting did
// not bring (the user's own, a ".bashrc" where the output directory is
// $HOME) is never given to par2: the file stays byte for byte, the run log
// says why. Nor does a repair make a hidden file that is not there. The
// sets hold recovery blocks enough to rebuild the file whole.
TEST_F(EngineTest, Par2SetOfAnotherPosterLeavesTheUsersFilesAlone) {
  struct Case {
    std::string name, index;
    bool users;  // the user has a file of that name
  };
  const Case cases[] = {{"victim.jpg", "victim.par2", true},
                        {".bashrc", "bashrc.par2", true},
                        {".profile", "profile.par2", false}};
  fs::create_directories(dir.file("out"));
  int64_t number = 0;
  for (const auto& [name, index, users] : cases) {
    const std::string src = dir.file("src-" + index) + "/";
    fs::create_directories(src);
    test::WriteFile(src + name, Data(20000, 'a'));
    test::Par2Create(src, {"-r100", index, name});
    if (users) test::WriteFile(Out(name), Data(20000, 'u'));
    for (const auto& e : fs::directory_iterator(src)) {
      const std::string file = e.path().filename();
      if (file == name) continue;  // the poster's own copy stays at home
      spool.AddArticle("fj.test", ++number,
                       UuArticle(file, test::ReadFile(e.path()), file));
    }
  }
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  for (const auto& [name, index, users] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(Out(index)));
    if (users)
      EXPECT_TRUE(test::ReadFile(Out(name)) == Data(20000, 'u'));
    else
      EXPECT_FALSE(fs::exists(Out(name)));
    EXPECT_NE(log.find(S("PAR2 検証しません ") + Out(index) + S("（") + name +
                       (users ? S(" はこの投稿のファイルではありません）")
                              : S(" はファイル名として使えません）"))),
              std::string::npos)
        << SjisToUtf8(log);
  }
  EXPECT_EQ(log.find(S("PAR2 修復")), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir.file("out")))
    EXPECT_FALSE(e.path().filename().string().ends_with(".1")) << e.path();
}

// A posting of 7z volumes with its par2 set comes out unpacked, the volumes
// and par2 files gone; a damaged zip without par2 stays packed, and the run
// log and the account say why.
TEST_F(EngineTest, ArchivesArePackedOutAfterPar2) {
  const char* seven = std::system("command -v 7zz >/dev/null 2>&1") == 0 ? "7zz" : "7z";
  const std::string src = dir.file("src") + "/";
  fs::create_directories(src + "pack");
  test::WriteFile(src + "pack/movie.bin", Data(150000, 'm'));
  test::WriteFile(src + "pack/info.txt", "info\n");
  ASSERT_EQ(std::system(("cd '" + src + "pack' && " + seven +
                         " a -mx0 -v50k ../movie.7z movie.bin info.txt >/dev/null 2>&1")
                            .c_str()),
            0);
  Lines volumes;
  for (const auto& e : fs::directory_iterator(src))
    if (e.is_regular_file()) volumes.push_back(e.path().filename());
  std::sort(volumes.begin(), volumes.end());
  ASSERT_GE(volumes.size(), 3u);
  Lines args = {"-r10", "movie.par2"};
  args.insert(args.end(), volumes.begin(), volumes.end());
  test::Par2Create(src, args);
  ASSERT_EQ(std::system(("cd '" + src + "pack' && zip -q -0 ../broken.zip info.txt").c_str()), 0);
  std::string zip = test::ReadFile(src + "broken.zip");
  zip[zip.find("info\n")] = 'X';  // its CRC no longer holds
  test::WriteFile(src + "broken.zip", zip);
  int64_t number = 0;
  for (const auto& e : fs::directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string file = e.path().filename();
    spool.AddArticle("fj.test", ++number, UuArticle(file, test::ReadFile(e.path()), file));
  }
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);

  EXPECT_TRUE(test::ReadFile(Out("movie.bin")) == Data(150000, 'm'));
  EXPECT_EQ(test::ReadFile(Out("info.txt")), "info\n");
  const Lines left = test::Listing(dir.file("out"));
  EXPECT_EQ(left, (Lines{"broken.zip", "info.txt", "movie.bin"}));
  for (const auto& e : fs::directory_iterator(dir.file("work")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tamso-unpack")) << e.path();
  const std::string log = SjisToUtf8(test::ReadFile(ProgramFile("dedarud.log")));
  EXPECT_NE(log.find("展開しました " + Out("movie.7z.001") + "（2 ファイル"), std::string::npos) << log;
  EXPECT_NE(log.find("展開できません " + Out("broken.zip")), std::string::npos) << log;
  const PassReport& report = engine.Report();
  EXPECT_EQ(report.unpacked(), Lines{Out("movie.7z.001")});
  const Lines lines = report.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "展開　 " + Out("movie.bin") + "  （movie.7z.001 から）"),
            lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("展開せず " + Out("broken.zip"));
  }));
}

// A RAR set whose last volume comes a pass later is unpacked in that pass,
// from the volumes both passes brought; a zip the first pass unpacked (its
// file kept, as the setting says) is not unpacked a second time.
TEST_F(EngineTest, ArchiveSetCompletedByALaterPassIsUnpackedThen) {
  settings.SetBool("UNPACKDEL", false);
  const std::string src = dir.file("src") + "/";
  fs::create_directories(src + "pack");
  // The last volume holds the end of movie.bin and note.txt.
  const std::vector<test::Rar5File> members = {{"movie.bin", Data(80000, 'r')}, {"note.txt", "note\n"}};
  const Lines volumes = test::WriteRar5Volumes(src + "set", members, 30000);
  ASSERT_GE(volumes.size(), 3u);
  test::WriteFile(src + "pack/early.txt", "early\n");
  ASSERT_EQ(std::system(("cd '" + src + "pack' && zip -q -0 ../early.zip early.txt").c_str()), 0);
  int64_t number = 0;
  auto post = [&](const std::string& name) {
    spool.AddArticle("fj.test", ++number, UuArticle(name, test::ReadFile(src + name), name));
  };
  post("early.zip");
  for (size_t i = 0; i + 1 < volumes.size(); ++i) post(volumes[i]);
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(test::ReadFile(Out("early.txt")), "early\n");
  EXPECT_FALSE(fs::exists(Out("movie.bin")));
  for (size_t i = 0; i + 1 < volumes.size(); ++i) EXPECT_TRUE(fs::exists(Out(volumes[i]))) << volumes[i];

  post(volumes.back());
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_TRUE(test::ReadFile(Out("movie.bin")) == Data(80000, 'r'));
  EXPECT_EQ(test::ReadFile(Out("note.txt")), "note\n");
  const Lines left = test::Listing(dir.file("out"));
  Lines want = volumes;
  want.insert(want.end(), {"early.txt", "early.zip", "movie.bin", "note.txt"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(engine.Report().unpacked(), Lines{Out(volumes.front())});
}

// The child of the kill drill below: a pass that brings the RAR set the
// parent made, into the parent's directories, killed where $TAMSO_KILL_AT says.
using EngineKillChild = EngineTest;
TEST_F(EngineKillChild, PassThatUnpacks) {
  const char* parent = std::getenv("TAMSO_ENGINE_CHILD");
  if (!parent) GTEST_SKIP() << "run by the kill drill";
  settings.SetText("OUTD", std::string(parent) + "out");
  settings.SetText("WRKD", std::string(parent) + "work");
  int64_t number = 0;
  for (const auto& e : fs::directory_iterator(std::string(parent) + "src")) {
    const std::string name = e.path().filename();
    spool.AddArticle("fj.test", ++number, UuArticle(name, test::ReadFile(e.path()), name));
  }
  Subscribe({"fj.test"});
  engine.Start();
  ADD_FAILURE() << "not killed";
}

// An unpack killed once its members were written is finished by the next
// pass, though that pass reads no article.
TEST_F(EngineTest, UnpackCutByAKillIsFinishedByAPassThatReadsNothing) {
  AddUuArticles("fj.test", 1, 2);
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);

  fs::create_directories(dir.file("src"));
  fs::create_directories(dir.file("child-tmp"));
  const std::vector<test::Rar5File> members = {{"movie.bin", Data(70000, 'k')}, {"note.txt", "note\n"}};
  const Lines volumes = test::WriteRar5Volumes(dir.file("src/set"), members, 30000);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t child = fork();
  if (child == 0) {
    freopen("/dev/null", "w", stdout);
    setenv("TAMSO_KILL_AT", "unpack-staged", 1);
    setenv("TAMSO_ENGINE_CHILD", dir.str().c_str(), 1);
    setenv("TMPDIR", dir.file("child-tmp").c_str(), 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=EngineKillChild.PassThatUnpacks", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const std::string& v : volumes) ASSERT_TRUE(fs::exists(Out(v))) << v;
  ASSERT_FALSE(fs::exists(Out("movie.bin")));
  Lines records;
  for (const auto& e : fs::directory_iterator(dir.file("work")))
    if (e.path().filename().string().starts_with(".tamso-unpack-")) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);

  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(Count(Commands(), "BODY"), 2);
  EXPECT_TRUE(test::ReadFile(Out("movie.bin")) == Data(70000, 'k'));
  EXPECT_EQ(test::ReadFile(Out("note.txt")), "note\n");
  for (const std::string& v : volumes) EXPECT_FALSE(fs::exists(Out(v))) << v;
  EXPECT_FALSE(fs::exists(records[0]));
  EXPECT_EQ(engine.Report().unpacked(), Lines{Out(volumes.front())});
}

// A posting whose files come in two passes, one volume missing, one
// damaged and one under another name: the first pass says how many blocks
// are still needed and changes nothing; the second brings the recovery
// volume, and the set is whole under its own names, the misnamed copy gone.
TEST_F(EngineTest, Par2SetWhosePartsComeInTwoPassesIsMendedOnTheSecond) {
  const std::string src = dir.file("src") + "/";
  fs::create_directories(src);
  std::map<std::string, std::string> vols;
  std::vector<std::string> args = {"-r40", "v.par2"};
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "v.part0" + std::to_string(i) + ".rar";
    vols[name] = Data(30000, static_cast<char>('a' + i));
    test::WriteFile(src + name, vols[name]);
    args.push_back(name);
  }
  test::Par2Create(src, args);
  std::string damaged = vols["v.part02.rar"];
  for (size_t i = 100; i < 400; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  spool.AddArticle("fj.test", 1, UuArticle("v.par2", test::ReadFile(src + "v.par2"), "v.par2"));
  spool.AddArticle("fj.test", 2, UuArticle("v.part01.rar", vols["v.part01.rar"], "v.part01.rar"));
  spool.AddArticle("fj.test", 3, UuArticle("v.part02.rar", damaged, "v.part02.rar"));
  spool.AddArticle("fj.test", 4, UuArticle("x9.bin", vols["v.part03.rar"], "x9.bin"));
  spool.AddArticle("fj.test", 5, UuArticle("v.part05.rar", vols["v.part05.rar"], "v.part05.rar"));
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  const size_t need = log.find(S("PAR2 修復できません ") + Out("v.par2"));
  ASSERT_NE(need, std::string::npos) << SjisToUtf8(log);
  EXPECT_NE(log.find(S(" ブロック必要"), need), std::string::npos) << SjisToUtf8(log);
  EXPECT_FALSE(fs::exists(Out("v.part04.rar")));
  EXPECT_TRUE(test::ReadFile(Out("v.part02.rar")) == damaged);
  EXPECT_TRUE(fs::exists(Out("x9.bin")));

  for (const auto& e : fs::directory_iterator(src)) {
    const std::string file = e.path().filename();
    if (file.starts_with("v.vol"))
      spool.AddArticle("fj.test", 6, UuArticle(file, test::ReadFile(e.path()), file));
  }
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  for (const auto& [name, bytes] : vols) EXPECT_TRUE(test::ReadFile(Out(name)) == bytes) << name;
  EXPECT_FALSE(fs::exists(Out("x9.bin")));
  for (const auto& e : fs::directory_iterator(dir.file("out"))) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(e.is_regular_file() && !name.ends_with(".1") && !name.starts_with(".")) << name;
  }
  log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_NE(log.find(S("PAR2 修復しました ") + Out("v.par2")), std::string::npos) << SjisToUtf8(log);
  ASSERT_EQ(engine.Report().par2().size(), 1u);
  EXPECT_NE(engine.Report().par2()[0].find("名前違いの写しを削除 x9.bin"), std::string::npos)
      << engine.Report().par2()[0];
  ASSERT_EQ(engine.Par2Sets().size(), 1u);
  EXPECT_EQ(engine.Par2Sets()[0].outcome.kind, Par2Outcome::kRepaired);
}

// A volume par2 rebuilt because its own posting was still incomplete: when
// a later pass completes that posting, the second copy does not stay beside
// the rebuilt one (the par2 step finds it a copy of the set's file).
TEST_F(EngineTest, PostingThatCompletesAVolumePar2RebuiltLeavesNoSecondCopy) {
  for (const bool yenc : {false, true}) {
    SCOPED_TRACE(yenc ? "yEnc" : "uuencode");
    fs::remove_all(dir.file("out"));
    const std::string src = dir.file(yenc ? "srcy" : "srcu") + "/";
    fs::create_directories(src);
    std::map<std::string, std::string> vols;
    std::vector<std::string> args = {"-r40", "w.par2"};
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "w.part0" + std::to_string(i) + ".rar";
      vols[name] = Data(20000, static_cast<char>('k' + i + (yenc ? 9 : 0)));
      test::WriteFile(src + name, vols[name]);
      args.push_back(name);
    }
    test::Par2Create(src, args);
    const int64_t base = yenc ? 100 : 0;
    int64_t number = base;
    for (const auto& e : fs::directory_iterator(src)) {
      const std::string file = e.path().filename();
      if (file != "w.part03.rar")
        spool.AddArticle("fj.test", ++number, UuArticle(file, test::ReadFile(e.path()), file));
    }
    // w.part03.rar in two parts, the second a pass later.
    const std::string three = vols["w.part03.rar"];
    Lines part[2];
    if (yenc) {
      for (int k = 0; k < 2; ++k) {
        const std::string n = std::to_string(k + 1);
        part[k] = Yenc(three.substr(k * 10000, 10000),
                       "=ybegin part=" + n + " total=2 line=128 size=20000 name=w.part03.rar",
                       "=yend size=10000 part=" + n);
        part[k].insert(part[k].begin() + 1, "=ypart begin=" + std::to_string(k * 10000 + 1) +
                                                " end=" + std::to_string(k * 10000 + 10000));
      }
    } else {
      const Lines uu = Uuencode(three, "w.part03.rar");
      part[0] = Lines(uu.begin(), uu.begin() + static_cast<ptrdiff_t>(uu.size() / 2));
      part[1] = Lines(uu.begin() + static_cast<ptrdiff_t>(uu.size() / 2), uu.end());
    }
    auto subject = [&](int k) {
      return yenc ? "Subject: [1/1] - \"w.part03.rar\" yEnc (" + std::to_string(k) + "/2)"
                  : "Subject: w.part03.rar [" + std::to_string(k) + "/2]";
    };
    spool.AddArticle("fj.test", ++number, {{"Path: peer", subject(1), "From: poster@example.org"}, part[0]});
    Subscribe({"fj.test"});
    ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
    EXPECT_TRUE(test::ReadFile(Out("w.part03.rar")) == three);

    spool.AddArticle("fj.test", ++number, {{"Path: peer", subject(2), "From: poster@example.org"}, part[1]});
    ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
    EXPECT_EQ(test::Listing(dir.file("out")), test::Listing(src));
    for (const auto& [name, bytes] : vols) EXPECT_TRUE(test::ReadFile(Out(name)) == bytes) << name;
    const std::string log = SjisToUtf8(test::ReadFile(ProgramFile("dedarud.log")));
    EXPECT_NE(log.find("名前違いの写しを削除 w.part03_0.rar"), std::string::npos) << log;
    EXPECT_EQ(log.find("展開できません " + Out("w.part03_0.rar")), std::string::npos) << log;
  }
}

// The parts of a posting in two passes, the second by a new program
// (decoder and engine made anew). Their lines begin with "." and "..", with
// a tab, and end with a blank, as random bytes make them.
TEST_F(EngineTest, YencPartsJoinAcrossAProgramStart) {
  std::string whole(9000, '\0');
  unsigned seed = 15;
  for (char& c : whole) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  int64_t first = 1;
  for (const std::string name : {"two.bin", "動画パート.bin"}) {
    SCOPED_TRACE(name);
    Lines part[2];
    for (int k = 0; k < 2; ++k) {
      const std::string n = std::to_string(k + 1);
      part[k] = Yenc(whole.substr(k * 4500, 4500),
                     "=ybegin part=" + n + " total=2 line=128 size=9000 name=" + name,
                     "=yend size=4500 part=" + n);
      part[k].insert(part[k].begin() + 1, "=ypart begin=" + std::to_string(k * 4500 + 1) +
                                              " end=" + std::to_string(k * 4500 + 4500));
    }
    spool.AddArticle("fj.test", first,
                     {{"Path: peer", "Subject: [1/1] - \"" + name + "\" yEnc (1/2)", "From: a@b"}, part[0]});
    Subscribe({"fj.test"});
    ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
    EXPECT_FALSE(std::filesystem::exists(Out(name)));

    spool.AddArticle("fj.test", first + 1,
                     {{"Path: peer", "Subject: [1/1] - \"" + name + "\" yEnc (2/2)", "From: a@b"}, part[1]});
    TDecode decoder2;
    RunState run2;
    StatusDisplay status2{view, run2};
    ReceiveEngine engine2{client, decoder2, settings, table, lists, run2, status2, EngineFiles::In(dir.str())};
    ASSERT_EQ(engine2.Start(), RunOutcome::kComplete);
    EXPECT_TRUE(test::ReadFile(Out(name)) == whole);
    const std::string log = test::ReadFile(ProgramFile("dedarud_D.log"));
    EXPECT_EQ(log.find("mismatch"), std::string::npos) << log;
    first += 2;
  }
}

// A posting's hidden file removed between passes: the posting is begun
// anew when its next part comes, and the parts it had are fetched again in
// that pass from where the record says they came (the record of an earlier
// version says nothing: the posting then waits).
struct RefetchCase {
  const char* name;
  bool new_program;  // the second pass by a new decoder and engine
  enum Twist {
    kNone,
    kOldRecord,   // the record's source lines removed
    kLost1,       // the server no longer has article 1
    kDrop1,       // the connection drops once when article 1 is asked for again
    kRenumbered1  // article 1 is another article now
  } twist;
  std::vector<int64_t> heads;  // every article fetched, in order
  bool completes;
};

class EngineRefetchTest : public EngineTest, public ::testing::WithParamInterface<RefetchCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRefetchTest,
    ::testing::Values(
        RefetchCase{"same_program", false, RefetchCase::kNone, {1, 2, 3, 1, 2}, true},
        RefetchCase{"new_program", true, RefetchCase::kNone, {1, 2, 3, 1, 2}, true},
        RefetchCase{"old_record", true, RefetchCase::kOldRecord, {1, 2, 3}, false},
        RefetchCase{"server_lost_one", false, RefetchCase::kLost1, {1, 2, 3, 2}, false},
        RefetchCase{"connection_drop", false, RefetchCase::kDrop1, {1, 2, 3, 1, 2}, true},
        RefetchCase{"renumbered", false, RefetchCase::kRenumbered1, {1, 2, 3, 1, 2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(EngineRefetchTest, PostingBegunAnewFetchesItsEarlierPartsAgain) {
  const RefetchCase& c = GetParam();
  const std::string whole = Data(9000, 'q');
  auto add_part = [&](int k, int64_t number) {
    const std::string n = std::to_string(k);
    Lines part = Yenc(whole.substr((k - 1) * 3000, 3000),
                      "=ybegin part=" + n + " total=3 line=128 size=9000 name=three.bin",
                      "=yend size=3000 part=" + n);
    part.insert(part.begin() + 1, "=ypart begin=" + std::to_string((k - 1) * 3000 + 1) +
                                      " end=" + std::to_string(k * 3000));
    spool.AddArticle("fj.test", number,
                     {{"Path: peer", "Subject: three.bin yEnc (" + n + "/3)", "From: a@b",
                       "Message-ID: " + NewsSpool::MessageId("fj.test", number)},
                      part});
  };
  add_part(1, 1);
  add_part(2, 2);
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  std::string hidden, record;
  for (const std::string& name : ListFiles(dir.file("out")))
    if (name.ends_with(".part")) hidden = Out(name);
  for (const std::string& name : ListFiles(dir.file("work")))
    if (name.ends_with(".yset")) record = dir.file("work/" + name);
  ASSERT_FALSE(hidden.empty());
  ASSERT_FALSE(record.empty());
  ASSERT_TRUE(fs::remove(hidden));
  if (c.twist == RefetchCase::kOldRecord) {
    const std::string text = test::ReadFile(record);
    std::string kept;
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
      if (text.compare(at, 2, "S ") != 0) kept += text.substr(at, lf + 1 - at);
    ASSERT_LT(kept.size(), text.size());
    test::WriteFile(record, kept);
  }
  if (c.twist == RefetchCase::kLost1)
    spool.fault = [](const Command& cmd) -> std::optional<PeerSteps> {
      if (cmd.article != 1 || cmd.verb == "NEXT") return std::nullopt;
      return PeerSteps{PeerStep::Line("423 no such article number")};
    };
  const auto dropped = std::make_shared<std::atomic<bool>>(false);
  if (c.twist == RefetchCase::kDrop1)
    spool.fault = [dropped](const Command& cmd) -> std::optional<PeerSteps> {
      if (*dropped || cmd.verb != "STAT" || cmd.article != 1) return std::nullopt;
      *dropped = true;
      return PeerSteps{PeerStep::Close()};
    };
  // A server that gave number 1 to another article: that one is not taken.
  if (c.twist == RefetchCase::kRenumbered1) {
    NewsSpool::Article other = UuArticle("other", Data(3000, 'o'), "other.bin");
    other.head.push_back("Message-ID: <other@peer>");
    spool.AddArticle("fj.test", 1, other);
  }
  add_part(3, 3);

  TDecode decoder2;
  RunState run2;
  StatusDisplay status2{view, run2};
  ReceiveEngine engine2{client, decoder2, settings, table, lists, run2, status2,
                        EngineFiles::In(dir.str())};
  ReceiveEngine& second = c.new_program ? engine2 : engine;
  const RunState& second_run = c.new_program ? run2 : run;
  ASSERT_EQ(second.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), c.heads);
  EXPECT_EQ(fs::exists(Out("three.bin")), c.completes);
  if (c.completes) {
    EXPECT_TRUE(test::ReadFile(Out("three.bin")) == whole);
  }
  // The pass read one new article; the mark and the position are where that left them.
  EXPECT_EQ(second_run.CurrentArticle, 0);
  const std::string saved = test::ReadFile(ProgramFile("dedarud"));
  EXPECT_NE(saved.find("fj.test 3 3 3 "), std::string::npos) << saved;
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_NE(log.rfind(S("読込記事数  1\r\n")), std::string::npos) << log;
  const bool gave_up = c.twist == RefetchCase::kLost1 || c.twist == RefetchCase::kRenumbered1;
  EXPECT_EQ(log.find(S("再取得できません")) != std::string::npos, gave_up) << log;
  EXPECT_EQ(*dropped, c.twist == RefetchCase::kDrop1);
  EXPECT_FALSE(fs::exists(Out("other.bin")));

  // Nothing is asked for again on the next pass, done or not.
  ASSERT_EQ(second.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), c.heads);
}

// Safety costs no flush per article: a pass of 40 files and a posting of 30
// parts makes one flush round per durability point (one of them here, the
// group's end, on a file system whose journal carries the files' data).
TEST_F(EngineTest, APassFlushesPerDurabilityPointNotPerArticle) {
  struct statfs st;
  ASSERT_EQ(::statfs(dir.path().c_str(), &st), 0);
  if (st.f_type != 0xEF53 && st.f_type != 0x58465342)
    GTEST_SKIP() << "one flush per file on this file system";
  AddUuArticles("fj.test", 1, 40);
  std::string whole(30 * 2000, '\0');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 31 + i / 7);
  for (int k = 0; k < 30; ++k) {
    const std::string n = std::to_string(k + 1);
    Lines part = Yenc(whole.substr(k * 2000, 2000),
                      "=ybegin part=" + n + " total=30 line=128 size=60000 name=big.bin",
                      "=yend size=2000 part=" + n);
    part.insert(part.begin() + 1, "=ypart begin=" + std::to_string(k * 2000 + 1) +
                                      " end=" + std::to_string(k * 2000 + 2000));
    spool.AddArticle("fj.test", 41 + k,
                     {{"Path: peer", "Subject: big.bin yEnc (" + n + "/30)", "From: a@b"}, part});
  }
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_TRUE(test::ReadFile(Out("big.bin")) == whole);
  for (int n = 1; n <= 40; ++n) EXPECT_TRUE(fs::exists(Out("f" + std::to_string(n) + ".bin")));
  // A round: the data, the record, the journal, the two directories; the
  // posting's own file takes its name with one more.
  const Door& door = engine.DoorForTests();
  EXPECT_LE(door.flushes(), 8 * door.commits()) << door.commits() << " durability points";
  EXPECT_LE(door.commits(), 4u);
}

TEST_F(EngineTest, ThePassEndsWithAnAccountOfWhatItDid) {
  // 1: too small; 2: yEnc with a wrong CRC (kept); 3: cancelled; 4: part 1
  // of a set of 3, still waiting at the end.
  spool.AddArticle("fj.test", 1, {{"Subject: tiny"}, {"x"}});
  const std::string one = Data(3000, 'y');
  spool.AddArticle("fj.test", 2,
                   {{"Path: peer", "Subject: one.bin yEnc (1/1)", "From: a@b"},
                    Yenc(one, "=ybegin line=128 size=3000 name=one.bin",
                         "=yend size=3000 crc32=00000000")});
  AddUuArticles("fj.test", 3, 3);
  Lines uu = Uuencode(Data(20000, 'q'), "set.bin");
  spool.AddArticle("fj.test", 4,
                   {{"Path: peer", "Subject: set.bin [1/3]", "From: a@b"},
                    Lines(uu.begin(), uu.begin() + 100)});
  spool.fault = [](const Command& c) -> std::optional<PeerSteps> {
    if (c.article != 3 || (c.verb != "HEAD" && c.verb != "BODY")) return std::nullopt;
    return PeerSteps{PeerStep::Line("430 no such article")};
  };
  Subscribe({"fj.test"});
  settings.SetBool("DSIZ", true);
  settings.SetInt("DSIZE", 1);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);

  const PassReport& report = engine.Report();
  EXPECT_EQ(report.passed_over(PassReport::PassedOver::kSmall), 1);
  EXPECT_EQ(report.passed_over(PassReport::PassedOver::kMissing), 1);
  EXPECT_EQ(report.passed_over(PassReport::PassedOver::kRefused), 0);
  EXPECT_EQ(report.written(), Lines{Out("one.bin")});
  // Shown in the activity view once the pass is over.
  const Lines expected{
      S("今回の受信: ファイル 1 件、不一致 1 件、分割待ち 1 件、読み飛ばし 過小 1 拒否 0 欠落 1"),
      S("書込　 ") + Out("one.bin"),
      S("不一致 ") + Out("one.bin") + "  yEnc CRC mismatch (one.bin)",
      S("分割待ち ") + "set.bin  1/3"};
  ASSERT_GE(view.memo.size(), expected.size());
  EXPECT_EQ(Lines(view.memo.end() - static_cast<ptrdiff_t>(expected.size()), view.memo.end()),
            expected);

  // A long list is cut with a count of the rest.
  PassReport many;
  for (int i = 0; i < 13; ++i) many.Written("/o/f" + std::to_string(i));
  const Lines lines = many.Lines(10);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], "書込　 /o/f9");
  EXPECT_EQ(lines[11], "書込　 ほか 3 件");
  // Whole, as tamso-run shows it.
  EXPECT_EQ(many.Lines().size(), 14u);
}

TEST_F(EngineTest, TheAccountSaysWhyFetchedArticlesGaveNoFile) {
  // 1: a text article; 2: a page the save rule keeps back; 3, 4: a yEnc
  // posting in two parts; 5: its first part again (a repost, or a pass that
  // forgot its marks): the posting is written already.
  spool.AddArticle("fj.test", 1, {{"Path: peer", "Subject: hello"}, {"Just words."}});
  spool.AddArticle("fj.test", 2, UuArticle("page", Data(20000, 'h'), "index.html"));
  const std::string whole = Data(5000, 'w');
  Lines part[2];
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i + 1);
    part[i] = Yenc(whole.substr(static_cast<size_t>(i) * 2500, 2500),
                   "=ybegin part=" + n + " total=2 line=128 size=5000 name=two.bin",
                   "=yend size=2500 part=" + n);
    part[i].insert(part[i].begin() + 1, "=ypart begin=" + std::to_string(i * 2500 + 1) +
                                            " end=" + std::to_string(i * 2500 + 2500));
  }
  for (int a = 3; a <= 5; ++a)
    spool.AddArticle("fj.test", a,
                     {{"Path: peer", "Subject: two.bin yEnc (" + std::to_string(a == 4 ? 2 : 1) + "/2)",
                       "From: a@b"},
                      part[a == 4 ? 1 : 0]});
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const PassReport& report = engine.Report();
  EXPECT_EQ(report.written(), Lines{Out("two.bin")});
  EXPECT_EQ(report.not_saved(), Lines{Out("index.html")});
  EXPECT_EQ(report.no_file(PassReport::NoFile::kNoAttachment), 1);
  EXPECT_EQ(report.no_file(PassReport::NoFile::kPostingDone), 1);
  const Lines lines = report.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("ファイルにならなかった記事: 添付なし 1、保存規則で保存せず"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("、書込済みの投稿の部分 1")) << lines[1];
}

// A write that fails keeps the article not done and stops the run with a
// message naming the file; the next run writes it.
struct WriteFailureCase {
  const char* name;
  bool decode;
  const char* file;
};

class EngineWriteFailureTest : public EngineTest,
                               public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(EngineWriteFailureTest, StopsWithTheArticleNotDone) {
  spool.AddArticle("fj.test", 1, UuArticle("small", "tiny", "a1.bin"));
  spool.AddArticle("fj.test", 2, UuArticle("big", Data(20000, 'b'), "a2.bin"));
  spool.AddArticle("fj.test", 3, UuArticle("small", "tiny", "a3.bin"));
  Subscribe({"fj.test"});
  settings.SetBool("DECO", GetParam().decode);
  settings.SetBool("OUTS", true);
  settings.SetBool("OMIT", false);
  settings.SetBool("SIZE1", true);
  {
    test::FileSizeLimit limit(16000);
    ASSERT_EQ(engine.Start(), RunOutcome::kWriteFailed);
  }
  // No box waits during the run: the status bar and the run log have it.
  EXPECT_EQ(view.errors, Lines{});
  const std::string failure = engine.FailureMessage();
  EXPECT_TRUE(failure.starts_with(Out(GetParam().file))) << failure;
  EXPECT_NE(failure.find(S(" に書き込めません")), std::string::npos);
  EXPECT_EQ(view.panel[2], failure);
  EXPECT_NE(test::ReadFile(ProgramFile("dedarud.log")).find(failure), std::string::npos);
  EXPECT_FALSE(view.locked);
  EXPECT_TRUE(table.IsArticleDone(0, 1));
  EXPECT_FALSE(table.IsArticleDone(0, 2));
  EXPECT_FALSE(fs::exists(Out(GetParam().file)));  // no cut file stays
  EXPECT_FALSE(fs::exists(ProgramFile("dedarud")));

  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const std::vector<int64_t> heads = spool.Heads();
  EXPECT_EQ(std::count(heads.begin(), heads.end(), 2), 2);
  EXPECT_TRUE(table.IsArticleDone(0, 3));
  EXPECT_EQ(fs::file_size(Out(GetParam().file)) > 16000, true);
}

// Where the output goes cannot be made (a disk not mounted): nothing is
// fetched into somewhere else, nothing counts as done.
TEST_F(EngineTest, OutputDirectoryThatCannotBeMadeStopsTheRun) {
  AddUuArticles("fj.test", 1, 2);
  Subscribe({"fj.test"});
  test::WriteFile(dir.file("blocker"), "");
  settings.SetText("OUTD", dir.file("blocker") + "/out");
  ASSERT_EQ(engine.Start(), RunOutcome::kWriteFailed);
  EXPECT_TRUE(engine.FailureMessage().starts_with(dir.file("blocker") + "/out"))
      << engine.FailureMessage();
  EXPECT_EQ(Count(Commands(), "BODY"), 0);
  EXPECT_TRUE(table.DoneList(0).empty());
  EXPECT_FALSE(view.locked);
}

// A save between groups that fails stops the run (no box, no going on).
TEST_F(EngineTest, FailedSaveBetweenGroupsStopsTheRun) {
  AddUuArticles("fj.a", 1, 2);
  AddUuArticles("fj.b", 1, 2);
  Subscribe({"fj.a", "fj.b"});
  settings.SetBool("AREC", true);
  lists.keep_file = true;  // every save refuses
  ASSERT_EQ(engine.Start(), RunOutcome::kWriteFailed);
  EXPECT_EQ(view.errors, Lines{});
  EXPECT_NE(engine.FailureMessage().find(ProgramFile("dedarud")), std::string::npos);
  EXPECT_TRUE(table.IsArticleDone(0, 2));
  EXPECT_TRUE(table.DoneList(1).empty());  // fj.b was not begun
  // What was handed off is in the journal all the same.
  GroupTable next_start;
  next_start.LoadGroupTable({"fj.a 0 0 0 0 0 0", "fj.b 0 0 0 0 0 0"});
  EXPECT_EQ(ReplayJournal(ProgramFile("dedarud.jnl"), next_start), 2u);
  EXPECT_EQ(next_start.DoneList(0), (std::vector<int64_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineWriteFailureTest,
                         ::testing::Values(WriteFailureCase{"Raw", false, "fj.test_2.news"},
                                           WriteFailureCase{"Decoded", true, "a2.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, CloseDuringABodyStopsWithoutFinishingIt) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  // The body of 2 is slow in coming: the close comes while the run waits.
  spool.fault = [this](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || c.article != 2) return std::nullopt;
    PeerSteps steps = spool.NewsSpool::OnCommand(c.line);
    steps.insert(steps.begin() + 1, PeerStep::Pause(300ms));
    return steps;
  };
  view.on_events = [this] {
    if (run.CurrentArticle == 2 && view.panel[1] == S("本文受信中") && !engine.CloseRequested())
      engine.RequestClose();
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kClosing);
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(view.closes, 0);  // the window closes itself
  EXPECT_TRUE(table.IsArticleDone(0, 1));
  EXPECT_FALSE(table.IsArticleDone(0, 2));
  EXPECT_FALSE(fs::exists(Out("f2.bin")));
  EXPECT_FALSE(run.RestartPending);
}

TEST_F(EngineTest, ScheduledStopClosesTheWindowAfterTheArticle) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  view.on_events = [this] {
    if (run.CurrentArticle == 2 && run.InterruptRequests == 0) {
      run.ScheduledStop = true;
      engine.Interrupt();
    }
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kClosing);
  EXPECT_EQ(view.closes, 1);
  EXPECT_TRUE(table.IsArticleDone(0, 2));
  EXPECT_FALSE(table.IsArticleDone(0, 3));
}

TEST_F(EngineTest, LoginFailureUnlocksWithoutRestart) {
  Subscribe({"fj.test"});
  settings.SetText("PORT", "1");  // nothing listens there
  ASSERT_EQ(engine.Start(), RunOutcome::kLoginFailed);
  EXPECT_EQ(view.panel[0], "NNTP FALSE");
  EXPECT_EQ(view.panel[1], S("ログイン失敗"));
  EXPECT_EQ(view.title, S("サーバーを確認して"));
  EXPECT_FALSE(view.locked);
  EXPECT_FALSE(run.RestartPending);
  EXPECT_FALSE(engine.Tick());
}

TEST_F(EngineTest, PreconditionsInOrder) {
  // Emptied one after another: each message hides the ones after it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "購読するニュースグループが未指定です。"},
      {"WRKD", "ワークディレクトリが未指定です。"},
      {"OUTD", "出力ディレクトリが未指定です。"},
      {"ADDR", "サーバーのアドレスが未入力です。"},
  };
  for (const auto& [key, message] : cases) {
    if (*key) settings.SetText(key, "");
    view.errors.clear();
    EXPECT_EQ(engine.Start(), RunOutcome::kNotStarted);
    EXPECT_EQ(view.errors, Lines{S(message)});
  }
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_FALSE(view.locked);
}

TEST_F(EngineTest, SubjectShownAsTextInPiecesOf100Bytes) {
  const std::string subject = "=?ISO-2022-JP?B?GyRCJEgkNyRfGyhC?= " + std::string(150, 'x');
  spool.AddArticle("fj.test", 1, {{"Path: p", "Subject: " + subject}, {"body"}});
  spool.AddArticle("fj.test", 2, {{"Path: p", "Subject: <b>two</b>"}, {"body"}});
  Subscribe({"fj.test"});
  Lines first_view;
  view.on_events = [&] {
    if (run.CurrentArticle == 1 && view.panel[1] == S("本文受信中")) first_view = view.article_view;
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const std::string raw = "Subject: " + subject;
  ASSERT_EQ(first_view.size(), 4u);
  EXPECT_EQ(first_view[0], raw.substr(0, 100));
  EXPECT_EQ(first_view[1], raw.substr(100) + "  ");  // the line end, flattened
  EXPECT_EQ(first_view[2].substr(0, 18), "Subject: としみ");
  EXPECT_EQ(view.article_view, (Lines{"Subject: <b>two</b>  ", "Subject: <b>two</b>  "}));
}

TEST_F(EngineTest, SubjectShowsEveryCharacter) {
  // Raw UTF-8 and a UTF-8 encoded word, with characters Shift-JIS lacks.
  spool.AddArticle("fj.test", 1, {{"Path: p", "Subject: 写真 😀"}, {"body"}});
  spool.AddArticle("fj.test", 2, {{"Path: p", "Subject: =?UTF-8?B?csOpc3Vtw6kg8J+YgA==?="}, {"body"}});
  Subscribe({"fj.test"});
  Lines first_view;
  view.on_events = [&] {
    if (run.CurrentArticle == 1 && view.panel[1] == S("本文受信中")) first_view = view.article_view;
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(first_view, (Lines{"Subject: 写真 😀  ", "Subject: 写真 😀  "}));
  EXPECT_EQ(view.article_view,
            (Lines{"Subject: =?UTF-8?B?csOpc3Vtw6kg8J+YgA==?=  ", "Subject: résumé 😀  "}));
}

TEST_F(EngineTest, PreviewShowsDecodedJpegsAndClearsForOthers) {
  // A JPEG start of image, then garbage: not a picture libjpeg accepts.
  spool.AddArticle("fj.test", 1, UuArticle("bad", "\xFF\xD8\xFF\xE0 not really", "bad.jpg"));
  spool.AddArticle("fj.test", 2, UuArticle("gif", "GIF89a...", "pic.gif"));
  spool.AddArticle("fj.test", 3, UuArticle("jpeg", test::MakeJpeg(40, 30), "pic.jpg"));
  Subscribe({"fj.test"});
  engine.TogglePreview();
  EXPECT_TRUE(engine.PreviewEnabled());
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  // Switching on clears the picture; each decoded file then shows or clears.
  EXPECT_EQ(view.pictures, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}, {40, 30}}));
}

// The replies of a pipelined batch reach the client cut at any byte around
// the end of one reply and the start of the next, or several in one read.
class EnginePipelineSplitTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(EnginePipelineSplitTest, RepliesCutAnywhereDecodeAlike) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  auto text = [this](const std::string& command) {
    std::string all;
    for (const PeerStep& step : spool.NewsSpool::OnCommand(command)) all += *step.bytes;
    return all;
  };
  spool.fault = [&](const Command& c) -> std::optional<PeerSteps> {
    if (c.line == "HEAD 2" || c.line == "BODY 2") return PeerSteps{};  // sent already
    if (c.line != "BODY 1") return std::nullopt;
    const std::string body1 = text("BODY 1");
    const std::string merged = body1 + text("HEAD 2") + text("BODY 2");
    const size_t cut = body1.size() + GetParam();
    return PeerSteps{PeerStep::Send(merged.substr(0, cut)), PeerStep::Pause(30ms),
                     PeerStep::Send(merged.substr(cut))};
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(test::ReadFile(Out("f" + std::to_string(n) + ".bin")) == Data(3000 + n, char(n)))
        << n;
}

// Offsets from the end of the first reply: inside ".\r\n", between replies,
// inside the next status line.
INSTANTIATE_TEST_SUITE_P(Cuts, EnginePipelineSplitTest, ::testing::Values(-3, -2, -1, 0, 1, 4, 30));

TEST_F(EngineTest, ArticleMissingInABatchIsPassedOver) {
  for (const int code : {423, 430}) {
    SCOPED_TRACE(code);
    AddUuArticles("fj.test", 1, 3);
    Subscribe({"fj.test"});
    // Cancelled after the group was selected: HEAD and BODY of 2 refused.
    spool.fault = [&](const Command& c) -> std::optional<PeerSteps> {
      if (c.article != 2 || (c.verb != "HEAD" && c.verb != "BODY")) return std::nullopt;
      return PeerSteps{PeerStep::Line(std::to_string(code) + " no such article")};
    };
    run = RunState{};
    table.Clear();
    ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
    EXPECT_TRUE(table.IsArticleDone(0, 1));
    EXPECT_FALSE(table.IsArticleDone(0, 2));
    EXPECT_TRUE(table.IsArticleDone(0, 3));
    EXPECT_FALSE(fs::exists(Out("f2.bin")));
  }
}

TEST_F(EngineTest, ReplyOutOfPlaceRestartsWithoutPipelining) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  bool once = false;
  spool.fault = [&](const Command& c) -> std::optional<PeerSteps> {
    if (once || c.line != "HEAD 2") return std::nullopt;
    once = true;
    return spool.NewsSpool::OnCommand("HEAD 3");  // the answer to another command
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  EXPECT_TRUE(table.IsArticleDone(0, 1));
  EXPECT_FALSE(table.IsArticleDone(0, 2));
  const size_t before = Commands().size();
  ASSERT_EQ(engine.Restart(), RunOutcome::kComplete);
  const Lines all = Commands();
  const Lines after(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(Count(after, "HEAD"), 2);
  EXPECT_EQ(Count(after, "HEAD 2") + Count(after, "HEAD 3"), 0);  // one command at a time
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(test::ReadFile(Out("f" + std::to_string(n) + ".bin")) == Data(3000 + n, char(n)));
}

// --- servers that say no ------------------------------------------------------

// Runs the pass as tamso-run does: each restart once its wait has passed on
// the test's clock. Returns the outcome; `waits` gets the wait of each restart.
RunOutcome Drive(ReceiveEngine& engine, std::chrono::steady_clock::time_point& now,
                 std::vector<int>* waits = nullptr, int limit = 30) {
  RunOutcome outcome = engine.Start();
  for (int restarts = 0; outcome == RunOutcome::kRestartPending && restarts < limit; ++restarts) {
    int seconds = 0;
    while (!engine.Tick() && seconds < 120) {
      now += std::chrono::seconds(1);
      ++seconds;
    }
    if (waits) waits->push_back(seconds);
    outcome = engine.Restart();
  }
  return outcome;
}

// What the server answers, every time, to one command of the first group.
struct RefusalCase {
  const char* name;
  const char* verb;  // the command refused; GROUP: of fj.a
  int64_t article;   // for HEAD and BODY
  std::function<PeerSteps()> reply;
  RunOutcome outcome;
  int attempts;     // times the refused command was sent
  int connections;  // in the whole run
  bool article_stored;
};

class EngineRefusalTest : public EngineTest,
                          public ::testing::WithParamInterface<std::tuple<RefusalCase, bool>> {};

TEST_P(EngineRefusalTest, EndsByItselfWithTheOtherGroupsRead) {
  const auto& [c, pipelined] = GetParam();
  AddUuArticles("fj.a", 1, 3);
  AddUuArticles("fj.b", 11, 13);
  Subscribe({"fj.a", "fj.b"});
  settings.SetBool("DETAIL", true);
  engine.Pipelining = pipelined;
  engine.MaxRestartsInARow = 10;
  client.MaxReplyBytes = 64 * 1024;
  spool.fault = [&](const Command& cmd) -> std::optional<PeerSteps> {
    if (cmd.verb != c.verb) return std::nullopt;
    if (cmd.verb == "GROUP" ? cmd.line != "GROUP fj.a" : cmd.article != c.article)
      return std::nullopt;
    return c.reply();
  };
  ASSERT_EQ(Drive(engine, now), c.outcome);
  const int sent = std::string(c.verb) == "GROUP" ? Count(Commands(), "GROUP fj.a")
                                                  : spool.Asked(c.verb, c.article);
  EXPECT_EQ(sent, c.attempts);
  EXPECT_EQ(peer.Connections(), c.connections);
  EXPECT_EQ(fs::exists(Out("f2.bin")), c.article_stored);
  if (c.outcome == RunOutcome::kComplete) {
    EXPECT_EQ(fs::exists(Out("f3.bin")), std::string(c.verb) != "GROUP");
    EXPECT_TRUE(fs::exists(Out("f13.bin")));
    EXPECT_FALSE(view.locked);
  } else {
    EXPECT_FALSE(fs::exists(Out("f13.bin")));
    EXPECT_EQ(view.panel[1], S("ログイン失敗"));
    EXPECT_NE(view.panel[3].find("48"), std::string::npos) << view.panel[3];
    EXPECT_NE(engine.FailureReason().find("48"), std::string::npos);
    EXPECT_FALSE(run.RestartPending);
  }
}

PeerSteps Reply(const char* line) { return {PeerStep::Line(line)}; }

// The server answers `line` to every VERB of the article.
std::function<std::optional<PeerSteps>(const Command&)> Refusing(std::string verb, int64_t article,
                                                                 std::string line) {
  return [=](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != verb || c.article != article) return std::nullopt;
    return Reply(line.c_str());
  };
}

PeerSteps EndlessBody() {
  std::string bytes = "222 2 <2.fj.a@peer> body\r\n";
  for (int i = 0; i < 2000; ++i) bytes += std::string(100, 'x') + "\r\n";
  // The rest never comes; the connection ends only after the limit is passed.
  return {PeerStep::Send(std::move(bytes)), PeerStep::Close()};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRefusalTest,
    ::testing::Combine(
        ::testing::Values(
            // A takedown: passed over at once, no new connection.
            RefusalCase{"Body430", "BODY", 2, [] { return Reply("430 No such article"); },
                        RunOutcome::kComplete, 1, 1, false},
            RefusalCase{"Head430", "HEAD", 2, [] { return Reply("430 No such article"); },
                        RunOutcome::kComplete, 1, 1, false},
            RefusalCase{"Body423", "BODY", 2, [] { return Reply("423 No article with that number"); },
                        RunOutcome::kComplete, 1, 1, false},
            // Other refusals: three attempts across restarts, then passed over.
            RefusalCase{"Body500", "BODY", 2, [] { return Reply("500 refused here"); },
                        RunOutcome::kComplete, 3, 3, false},
            RefusalCase{"Head502", "HEAD", 2, [] { return Reply("502 not for you"); },
                        RunOutcome::kComplete, 3, 3, false},
            RefusalCase{"Group500", "GROUP", 0, [] { return Reply("500 refused here"); },
                        RunOutcome::kComplete, 3, 3, false},
            RefusalCase{"GroupOverflowingNumbers", "GROUP", 0,
                        [] { return Reply("211 1 -9223372036854775807 9223372036854775807 fj.a"); },
                        RunOutcome::kComplete, 3, 3, false},
            RefusalCase{"GroupFirstPastLast", "GROUP", 0,
                        [] { return Reply("211 1 10 5 fj.a"); }, RunOutcome::kComplete, 3, 3,
                        false},
            // A reply past the size limit: passed over on a new connection.
            RefusalCase{"EndlessBody", "BODY", 2, EndlessBody, RunOutcome::kComplete, 1, 2, false},
            // Login walls: the run ends, never a restart.
            RefusalCase{"Group480", "GROUP", 0, [] { return Reply("480 Authentication required"); },
                        RunOutcome::kLoginFailed, 1, 1, false},
            RefusalCase{"Body481", "BODY", 2, [] { return Reply("481 Authentication failed"); },
                        RunOutcome::kLoginFailed, 1, 1, false},
            RefusalCase{"Head482", "HEAD", 2, [] { return Reply("482 Authentication out of sequence"); },
                        RunOutcome::kLoginFailed, 1, 1, false}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Pipelined" : "OneByOne");
    });

TEST_F(EngineTest, PassedOverArticleIsLoggedWithTheServersLine) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  settings.SetBool("DETAIL", true);
  spool.fault = Refusing("BODY", 2, "430 No such article");
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_TRUE(table.IsArticleDone(0, 2));  // a takedown does not come back
  const Lines detail = DetailLines();
  EXPECT_EQ(std::count_if(detail.begin(), detail.end(),
                          [](const std::string& l) { return l.find("430 No such article") != std::string::npos; }),
            1);
  // The next pass asks nothing.
  const size_t before = Commands().size();
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const Lines all = Commands();
  EXPECT_EQ(Count(Lines(all.begin() + static_cast<long>(before), all.end()), "BODY"), 0);
}

TEST_F(EngineTest, RestartsBackOffAndGiveUpAfterTenWithoutAnArticle) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  engine.MaxRestartsInARow = 10;
  spool.fault = Refusing("BODY", 2, "503 busy");
  std::vector<int> waits;
  ASSERT_EQ(Drive(engine, now, &waits), RunOutcome::kGaveUp);
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
  EXPECT_EQ(peer.Connections(), 11);  // one login a restart
  EXPECT_EQ(engine.FailureReason(), "503 busy");
  EXPECT_FALSE(view.locked);
  EXPECT_NE(test::ReadFile(ProgramFile("dedarud.log")).find("#GIVEUP"), std::string::npos);
}

TEST_F(EngineTest, WaitStartsAgainAtOneSecondAfterAnArticle) {
  AddUuArticles("fj.test", 1, 4);
  Subscribe({"fj.test"});
  engine.Pipelining = false;  // BODY 3 is asked for only once 2 has arrived
  std::map<int64_t, int> refusals = {{2, 2}, {3, 1}};
  spool.fault = [&](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || refusals[c.article] == 0) return std::nullopt;
    --refusals[c.article];
    return Reply("503 busy");
  };
  std::vector<int> waits;
  ASSERT_EQ(Drive(engine, now, &waits), RunOutcome::kComplete);
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 1}));
}

TEST_F(EngineTest, RestartWaitShowsWhyAndWhen) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  spool.fault = Refusing("BODY", 2, "503 busy");
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  ASSERT_EQ(engine.Restart(), RunOutcome::kRestartPending);  // the second wait: 2 s
  EXPECT_FALSE(engine.Tick());
  EXPECT_EQ(view.panel[1], S("再接続待ち"));
  EXPECT_EQ(view.panel[2], "503 busy");
  EXPECT_EQ(view.panel[3], S("再接続まで 2 秒"));
  EXPECT_TRUE(view.locked);
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_NE(log.find(S("2 秒後に再接続: 503 busy")), std::string::npos) << log;

  // The interrupt button ends the waiting run there.
  engine.Interrupt();
  EXPECT_FALSE(engine.RestartPending());
  EXPECT_FALSE(engine.RunActive());
  EXPECT_EQ(view.panel[1], S("再開待ち"));
  now += 5s;
  EXPECT_FALSE(engine.Tick());
  EXPECT_EQ(engine.Restart(), RunOutcome::kNotStarted);
}

TEST_F(EngineTest, ScheduledStopDuringARestartWaitClosesTheWindow) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  spool.fault = Refusing("BODY", 2, "503 busy");
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  engine.RequestScheduledStop();
  EXPECT_EQ(view.closes, 1);
  EXPECT_FALSE(engine.RestartPending());
}

TEST_F(EngineTest, InterruptDuringARestartLoginEndsTheRun) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  spool.fault = Refusing("BODY", 2, "503 busy");
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  view.on_events = [this] {
    if (engine.Running() && engine.InterruptRequests() == 0) engine.Interrupt();
  };
  EXPECT_EQ(engine.Restart(), RunOutcome::kInterrupted);
  EXPECT_FALSE(engine.RestartPending());
  EXPECT_FALSE(view.locked);
}

TEST_F(EngineTest, NextThatDoesNotMoveForwardEndsTheGroup) {
  AddUuArticles("fj.a", 1, 3);
  AddUuArticles("fj.b", 11, 12);
  Subscribe({"fj.a", "fj.b"});
  engine.Pipelining = false;  // steps with NEXT after every article
  spool.fault = [](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "NEXT" || c.article >= 10) return std::nullopt;
    return Reply("223 1 <1.fj.a@peer> backwards");
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  // fj.a: the one that goes backwards; fj.b: after 11, and the end after 12.
  EXPECT_EQ(Count(Commands(), "NEXT"), 3);
  EXPECT_TRUE(fs::exists(Out("f1.bin")));
  EXPECT_FALSE(fs::exists(Out("f2.bin")));
  EXPECT_TRUE(fs::exists(Out("f12.bin")));
  EXPECT_NE(test::ReadFile(ProgramFile("dedarud.log")).find(S("NEXT が先へ進みません")),
            std::string::npos);
}

TEST_F(EngineTest, UnusableGroupNamesAreRefusedBeforeConnecting) {
  for (const std::string& name : {std::string("fj.\x1b[31mred"), std::string("fj.a\0b", 6),
                                  std::string("fj.\tx"), std::string(" fj.a")}) {
    Subscribe({"fj.ok", name});
    ASSERT_EQ(engine.Start(), RunOutcome::kNotStarted);
    ASSERT_FALSE(view.errors.empty());
    EXPECT_EQ(view.errors.back().find('\x1b'), std::string::npos);
  }
  EXPECT_NE(view.errors[0].find("\\x1b[31mred"), std::string::npos) << view.errors[0];
  EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(EngineTest, TlsValuesThatAreNoModeAreRefusedAndKept) {
  AddUuArticles("fj.test", 1, 2);
  Subscribe({"fj.test"});
  for (const char* value : {"yes", "-1", "1x", "3"}) {
    SCOPED_TRACE(value);
    const std::string ini = dir.file("tls.ini");
    test::WriteFile(ini, std::string("[INFO]\r\nTLS=") + value + "\r\n");
    Settings loaded;
    LoadSettings(loaded, ini);
    settings.SetUnreadableTls(loaded.UnreadableTls());
    ASSERT_EQ(engine.Start(), RunOutcome::kNotStarted);
    ASSERT_FALSE(view.errors.empty());
    EXPECT_NE(view.errors.back().find(std::string("TLS=") + value), std::string::npos);
    // Written back as it was, not as 0.
    WriteSettings(loaded, ini);
    EXPECT_NE(test::ReadFile(ini).find(std::string("TLS=") + value), std::string::npos);
  }
  EXPECT_EQ(peer.Connections(), 0);
  settings.SetInt("TLS", 0);  // chosen in the dialog
  EXPECT_EQ(engine.Start(), RunOutcome::kComplete);
}

// --- several connections ------------------------------------------------------

// CONN above 1: the extra connections talk to servers of their own (the
// scripted peer serves one connection at a time), all with the same articles.
class EngineConnectionsTest : public EngineTest {
 protected:
  void Connections(int count) {
    settings.SetInt("CONN", count);
    for (int i = 1; i < count; ++i) {
      extra_spools.push_back(std::make_unique<FaultySpool>());
      extra_peers.push_back(std::make_unique<NntpPeer>());
      extra_peers.back()->SetResponder(extra_spools.back().get());
    }
    engine.ExtraConnection = [this](T_NNTP& c, int index) {
      c.Port = extra_peers[static_cast<size_t>(index)]->port();
    };
    // Every connection at work from the start: these tests are about them.
    engine.ExtraPool = [](FetchPool& pool) { pool.Ramp = false; };
  }
  void TearDown() override {
    for (auto& p : extra_peers) p->SetResponder(nullptr);
  }
  void AddArticles(const std::string& group, const std::vector<int64_t>& numbers) {
    for (FaultySpool* s : Spools())
      for (int64_t n : numbers)
        s->AddArticle(group, n,
                      UuArticle("file " + std::to_string(n), Data(3000 + n % 100, char(n)),
                                "f" + std::to_string(n) + ".bin"));
  }
  std::vector<FaultySpool*> Spools() {
    std::vector<FaultySpool*> all{&spool};
    for (auto& s : extra_spools) all.push_back(s.get());
    return all;
  }
  // BODY commands about `n` on every connection.
  int Bodies(int64_t n) {
    int count = 0;
    for (FaultySpool* s : Spools()) count += s->Asked("BODY", n);
    return count;
  }
  // What the pass left: files, read state and logs, times taken out.
  std::map<std::string, std::string> Results() const {
    static const std::regex time(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.str())) {
      if (!e.is_regular_file()) continue;
      const std::string name = fs::relative(e.path(), dir.str()).string();
      std::string bytes = test::ReadFile(e.path().string());
      if (name.starts_with("dedarud")) bytes = std::regex_replace(bytes, time, "T");
      files[name] = bytes;
    }
    return files;
  }
  void Forget() {
    for (const auto& e : fs::directory_iterator(dir.str())) fs::remove_all(e.path());
    table.Clear();
    run = RunState{};
    Subscribe(lists.subscribed);
  }

  std::vector<std::unique_ptr<FaultySpool>> extra_spools;
  std::vector<std::unique_ptr<NntpPeer>> extra_peers;
};

std::vector<int64_t> Numbers(std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
  std::vector<int64_t> v;
  for (auto [from, to] : ranges)
    for (int64_t n = from; n <= to; ++n) v.push_back(n);
  return v;
}

// Every BODY that server answers comes `pause` late.
void SlowBodies(FaultySpool& spool, std::chrono::milliseconds pause) {
  spool.fault = [&spool, pause](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY") return std::nullopt;
    PeerSteps steps = spool.NewsSpool::OnCommand(c.line);
    steps.insert(steps.begin(), PeerStep::Pause(pause));
    return steps;
  };
}

// A slow connection among fast ones and a gap wider than the batch: the pass
// stores, records and logs exactly what one connection does, each article
// fetched once.
TEST_F(EngineConnectionsTest, ThreeConnectionsLeaveWhatOneLeaves) {
  Connections(3);
  const std::vector<int64_t> numbers = Numbers({{1, 3}, {20, 34}});
  AddArticles("fj.test", numbers);
  AddArticles("fj.more", Numbers({{5, 9}}));
  Subscribe({"fj.test", "fj.more"});
  settings.SetBool("DETAIL", true);
  SlowBodies(*extra_spools[0], 30ms);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const auto many = Results();
  for (int64_t n : numbers) EXPECT_EQ(Bodies(n), 1) << n;
  for (const auto& p : extra_peers) {
    EXPECT_EQ(p->Connections(), 1);
    const Lines c = p->Commands();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[1].substr(0, 6), "GROUP ");  // after MODE READER
    EXPECT_GT(Count(c, "BODY"), 0);
  }

  Forget();
  settings.SetInt("CONN", 1);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  const auto one = Results();
  ASSERT_EQ(many.size(), one.size());
  for (const auto& [name, bytes] : one) {
    ASSERT_TRUE(many.count(name)) << name;
    EXPECT_TRUE(many.at(name) == bytes) << name << "\n" << many.at(name) << "\n" << bytes;
  }
  EXPECT_TRUE(one.count("out/f34.bin") && one.count("dedarud_D.log"));
}

// Extra connections the server will not have: the run goes on without them,
// also with articles already given to them; each is asked once.
struct RefusedCase {
  const char* name;
  std::function<void(NntpPeer&, FaultySpool&)> refuse;
};

class EngineRefusedConnectionTest : public EngineConnectionsTest,
                                    public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(EngineRefusedConnectionTest, MainConnectionDoesTheWorkAlone) {
  Connections(3);
  const std::vector<int64_t> numbers = Numbers({{1, 12}});
  AddArticles("fj.test", numbers);
  Subscribe({"fj.test"});
  for (size_t i = 0; i < extra_peers.size(); ++i) GetParam().refuse(*extra_peers[i], *extra_spools[i]);
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  for (int64_t n : numbers) {
    EXPECT_TRUE(table.IsArticleDone(0, n)) << n;
    EXPECT_TRUE(test::ReadFile(Out("f" + std::to_string(n) + ".bin")) ==
                Data(3000 + n, char(n)))
        << n;
    // The main connection's own articles of the first batch are asked for
    // again with the others' (their replies are read past).
    EXPECT_EQ(spool.Asked("BODY", n), n == 4 || n == 7 ? 2 : 1) << n;
  }
  for (const auto& p : extra_peers) EXPECT_EQ(p->Connections(), 1);
  // Shown, with the server's line; the logs stay as with one connection.
  EXPECT_EQ(std::count_if(view.memo.begin(), view.memo.end(),
                          [](const std::string& m) {
                            return m.starts_with(S("追加の接続を断念しました: ")) &&
                                   m.find("too many") != std::string::npos;
                          }),
            2);
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_EQ(log.find("#RETRY"), std::string::npos) << log;
  EXPECT_EQ(log.find("#LOGIN"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EngineRefusedConnectionTest,
    ::testing::Values(
        RefusedCase{"Greeting502",
                    [](NntpPeer& p, FaultySpool&) { p.Line("502 too many connections").Close(); }},
        RefusedCase{"Greeting400",
                    [](NntpPeer& p, FaultySpool&) { p.Line("400 too many connections").Close(); }},
        RefusedCase{"Group481", [](NntpPeer&, FaultySpool& s) {
                      s.fault = [](const Command& c) -> std::optional<PeerSteps> {
                        if (c.verb != "GROUP") return std::nullopt;
                        return PeerSteps{PeerStep::Line("481 too many connections for this user")};
                      };
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The second connection drops in the middle of a body: its articles are asked
// for again, the run neither restarts nor stores anything twice.
TEST_F(EngineConnectionsTest, DropOnTheSecondConnectionRefetchesOnlyItsArticles) {
  Connections(3);
  const std::vector<int64_t> numbers = Numbers({{1, 16}});
  AddArticles("fj.test", numbers);
  Subscribe({"fj.test"});
  FaultySpool& second = *extra_spools[0];
  bool cut = false;
  second.fault = [&](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || cut) return std::nullopt;
    cut = true;
    PeerSteps normal = second.NewsSpool::OnCommand(c.line);
    return PeerSteps{PeerStep::Send(*normal[0].bytes), PeerStep::Send(normal[1].bytes->substr(0, 200)),
                     PeerStep::Pause(20ms), PeerStep::Close()};
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  ASSERT_TRUE(cut);
  int again = 0;
  for (int64_t n : numbers) {
    EXPECT_TRUE(test::ReadFile(Out("f" + std::to_string(n) + ".bin")) == Data(3000 + n, char(n)))
        << n;
    EXPECT_FALSE(fs::exists(Out("f" + std::to_string(n) + "_0.bin"))) << n;
    again += Bodies(n) - 1;
  }
  EXPECT_GE(again, 1);
  EXPECT_LE(again, 2);  // what that connection owed, no more
  EXPECT_EQ(test::ReadFile(ProgramFile("dedarud.log")).find("#RETRY"), std::string::npos);
}

// Closing while the run waits for an article of another connection: the wait
// ends at once, nothing more is stored.
TEST_F(EngineConnectionsTest, CloseWhileWaitingForAnotherConnectionEndsTheWait) {
  Connections(2);
  AddArticles("fj.test", Numbers({{1, 4}}));
  Subscribe({"fj.test"});
  SlowBodies(*extra_spools[0], 5s);
  view.on_events = [this] {
    if (table.IsArticleDone(0, 1) && !engine.CloseRequested()) engine.RequestClose();
  };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.Start(), RunOutcome::kClosing);
  view.on_events = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(fs::exists(Out("f1.bin")));
  EXPECT_FALSE(table.IsArticleDone(0, 2));
  EXPECT_FALSE(fs::exists(Out("f2.bin")));
}

// An extra connection answers HEAD n with the reply to HEAD n+1 once: the
// header of another article must not be paired with this body. The run
// restarts and every file comes out right.
TEST_F(EngineConnectionsTest, AnExtraConnectionsHeadForAnotherArticleRestartsTheRun) {
  Connections(2);
  const std::vector<int64_t> numbers = Numbers({{1, 8}});
  AddArticles("fj.test", numbers);
  Subscribe({"fj.test"});
  FaultySpool& extra = *extra_spools[0];
  bool once = false;
  extra.fault = [&extra, &once](const Command& c) -> std::optional<PeerSteps> {
    if (once || c.verb != "HEAD") return std::nullopt;
    once = true;
    return extra.NewsSpool::OnCommand("HEAD " + std::to_string(c.article + 1));
  };
  ASSERT_EQ(Drive(engine, now), RunOutcome::kComplete);
  ASSERT_TRUE(once);
  EXPECT_NE(test::ReadFile(ProgramFile("dedarud.log")).find("#RETRY"), std::string::npos);
  for (int64_t n : numbers) {
    EXPECT_TRUE(test::ReadFile(Out("f" + std::to_string(n) + ".bin")) == Data(3000 + n, char(n)))
        << n;
    EXPECT_FALSE(fs::exists(Out("f" + std::to_string(n) + "_0.bin"))) << n;
  }
}

// An extra connection the server accepts but never greets: given up within
// a few seconds of the first article, and the pass goes on without it.
TEST_F(EngineConnectionsTest, AnExtraConnectionNeverGreetedIsGivenUpSoon) {
  Connections(2);
  AddArticles("fj.test", Numbers({{1, 6}}));
  Subscribe({"fj.test"});
  extra_peers[0]->Pause(60s);
  client.GreetingTimeout = 30s;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);  // 15 s and more before
  for (int64_t n = 1; n <= 6; ++n) EXPECT_TRUE(fs::exists(Out("f" + std::to_string(n) + ".bin"))) << n;
  EXPECT_EQ(std::count_if(view.memo.begin(), view.memo.end(),
                          [](const std::string& m) {
                            return m.starts_with(S("追加の接続を断念しました: "));
                          }),
            1);
}

// With the ramp (the program's way): the extra connections come into use as
// they raise the pass's rate. A server that paces each connection gets them
// all, the main one keeping its turn; a short pass stays on the main one.
TEST_F(EngineConnectionsTest, ExtraConnectionsComeIntoUseWhereTheyRaiseTheRate) {
  Connections(3);
  const std::vector<int64_t> numbers = Numbers({{1, 90}});
  AddArticles("fj.test", numbers);
  Subscribe({"fj.test"});
  for (FaultySpool* s : Spools()) SlowBodies(*s, 20ms);
  engine.ExtraPool = [](FetchPool& pool) {
    pool.RampPeriod = 200ms;
    pool.RampBytes = 1;
    pool.RampWorth = 0ms;
    pool.RampShare = 0.25;  // a loaded test machine's timing is rough
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  int extra_bodies = 0;
  for (int64_t n : numbers) {
    EXPECT_TRUE(table.IsArticleDone(0, n)) << n;
    int asked = spool.Asked("BODY", n);
    for (const auto& s : extra_spools) asked += s->Asked("BODY", n);
    EXPECT_EQ(asked, 1) << n;
  }
  for (size_t i = 0; i < extra_peers.size(); ++i) {
    EXPECT_EQ(extra_peers[i]->Connections(), 1) << i;
    int bodies = 0;
    for (int64_t n : numbers) bodies += extra_spools[i]->Asked("BODY", n);
    EXPECT_GT(bodies, 0) << i;
    extra_bodies += bodies;
  }
  EXPECT_LT(extra_bodies, 90);
}

TEST_F(EngineConnectionsTest, AShortPassStaysOnTheMainConnection) {
  Connections(3);
  engine.ExtraPool = nullptr;
  const std::vector<int64_t> numbers = Numbers({{1, 12}});
  AddArticles("fj.test", numbers);
  Subscribe({"fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  for (int64_t n : numbers) EXPECT_TRUE(table.IsArticleDone(0, n)) << n;
  for (const auto& p : extra_peers) EXPECT_EQ(p->Connections(), 0);
}

// A TLS handshake that stalls when the run comes back after a network
// failure is the network's failure too: waited for and tried again, not a
// refused login that ends the run.
TEST_F(EngineTest, AStalledTlsHandshakeOnARestartIsTriedAgain) {
  test::TestAuthority authority;
  test::WriteFile(dir.file("ca.pem"), authority.pem());
  peer.UseTls(authority.Issue());
  settings.SetInt("TLS", 1);
  settings.SetText("TLSCA", dir.file("ca.pem"));
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  bool cut = false;
  spool.fault = [&cut](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || c.article != 2 || cut) return std::nullopt;
    cut = true;
    // The connection drops; the next one waits for its handshake in vain.
    return PeerSteps{PeerStep::Close(), PeerStep::Pause(3s)};
  };
  ASSERT_EQ(Drive(engine, now), RunOutcome::kComplete);
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_EQ(log.find("#LOGIN"), std::string::npos) << log;
  EXPECT_NE(log.find("TLS"), std::string::npos) << log;
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(Out("f" + std::to_string(n) + ".bin"))) << n;
}

// --- backup servers -------------------------------------------------------------

// Articles with their Message-IDs, on the main server and a backup.
class EngineBackupTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    backup_peer.SetResponder(&backup);
    BackupServer& b = settings.Backups()[0];
    b.addr = "127.0.0.1";
    b.port = std::to_string(backup_peer.port());
    engine.BackupConnection = [](FetchPool& pool) { pool.RetryDelay = 10ms; };
    Subscribe({"fj.test"});
    settings.SetBool("DETAIL", true);
  }
  void TearDown() override { backup_peer.SetResponder(nullptr); }

  static NewsSpool::Article Article(int64_t n) {
    NewsSpool::Article a =
        UuArticle("file " + std::to_string(n), Data(3000 + n, char(n)), "f" + std::to_string(n) + ".bin");
    a.head.push_back("Message-ID: " + NewsSpool::MessageId("fj.test", n));
    return a;
  }
  void Post(NewsSpool& server, int64_t n) { server.AddArticle("fj.test", n, Article(n)); }
  std::string BackupName() const { return settings.Backups()[0].Name(); }
  int AskedOfBackup(int64_t n) const {
    return Count(backup_peer.Commands(), "BODY " + NewsSpool::MessageId("fj.test", n));
  }

  FaultySpool backup;
  NntpPeer backup_peer;
};

struct GroupBackupCase {
  const char* name;
  std::function<void(EngineBackupTest&, FaultySpool& main, FaultySpool& backup, Settings&)> setup;
  bool stored;       // f2.bin written
  int asked_of_main; // BODY 2 on the main server
  int asked;         // BODY of article 2 on the backup
  int from_backup;   // articles the account counts for the backup
  PassReport::PassedOver passed_over;  // how article 2 was passed over when not stored
  bool restarted;    // a #RETRY line
};

class EngineBackupCaseTest : public EngineBackupTest,
                             public ::testing::WithParamInterface<GroupBackupCase> {};

TEST_P(EngineBackupCaseTest, ArticleTwoEndsAsTheServersSay) {
  const GroupBackupCase& c = GetParam();
  for (int64_t n = 1; n <= 3; ++n) Post(spool, n);
  c.setup(*this, spool, backup, settings);
  ASSERT_EQ(Drive(engine, now), RunOutcome::kComplete);
  EXPECT_EQ(fs::exists(Out("f2.bin")), c.stored);
  if (c.stored) {
    EXPECT_TRUE(test::ReadFile(Out("f2.bin")) == Data(3002, char(2)));
  }
  for (int64_t n : {1, 3}) EXPECT_TRUE(fs::exists(Out("f" + std::to_string(n) + ".bin"))) << n;
  EXPECT_EQ(spool.Asked("BODY", 2), c.asked_of_main);
  EXPECT_EQ(AskedOfBackup(2), c.asked);
  // Only what the main server lacked is asked of the backup.
  EXPECT_EQ(AskedOfBackup(1) + AskedOfBackup(3), 0);
  const PassReport& report = engine.Report();
  EXPECT_EQ(report.came_from(BackupName()), c.from_backup);
  EXPECT_EQ(report.came_from("127.0.0.1:" + std::to_string(peer.port())), c.stored ? 3 - c.from_backup : 2);
  for (auto kind : {PassReport::PassedOver::kMissing, PassReport::PassedOver::kRefused})
    EXPECT_EQ(report.passed_over(kind), !c.stored && kind == c.passed_over ? 1 : 0);
  // The account names both servers.
  const Lines lines = report.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("取得元: ") && l.find(BackupName()) != std::string::npos;
  })) << lines.front();
  EXPECT_TRUE(table.IsArticleDone(0, 2));
  const std::string log = test::ReadFile(ProgramFile("dedarud.log"));
  EXPECT_EQ(log.find("#RETRY") != std::string::npos, c.restarted) << log;
  EXPECT_EQ(log.find("#LOGIN"), std::string::npos) << log;
}

std::optional<PeerSteps> MissingBody(const Command& c) {
  if (c.verb != "BODY" || c.article != 2) return std::nullopt;
  return PeerSteps{PeerStep::Line("430 No such article")};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineBackupCaseTest,
    ::testing::Values(
        GroupBackupCase{"MissingOnTheMainOnly",
                        [](EngineBackupTest& t, FaultySpool& main, FaultySpool& b, Settings&) {
                          main.fault = MissingBody;
                          t.Post(b, 2);
                        },
                        true, 1, 1, 1, {}, false},
        GroupBackupCase{"MissingOnBoth",
                        [](EngineBackupTest&, FaultySpool& main, FaultySpool&, Settings&) {
                          main.fault = MissingBody;
                        },
                        false, 1, 1, 0, PassReport::PassedOver::kMissing, false},
        GroupBackupCase{"BackupDown",
                        [](EngineBackupTest&, FaultySpool& main, FaultySpool&, Settings& s) {
                          main.fault = MissingBody;
                          s.Backups()[0].port = std::to_string(NntpPeer().port());
                        },
                        false, 1, 0, 0, PassReport::PassedOver::kRefused, false},
        GroupBackupCase{"BackupRefusesTheLogin",
                        [](EngineBackupTest& t, FaultySpool& main, FaultySpool& b, Settings& s) {
                          main.fault = MissingBody;
                          t.Post(b, 2);
                          b.RequireLogin("anna", "secret");
                          s.Backups()[0].user = "anna";
                          s.Backups()[0].pass = "wrong";
                        },
                        false, 1, 0, 0, PassReport::PassedOver::kRefused, false},
        GroupBackupCase{"MainNamesAnotherMessageId",
                        [](EngineBackupTest&, FaultySpool& main, FaultySpool&, Settings&) {
                          // BODY 2 answered with article 3's body under number 2, once.
                          auto once = std::make_shared<bool>(false);
                          main.fault = [&main, once](const Command& c) -> std::optional<PeerSteps> {
                            if (c.verb != "BODY" || c.article != 2 || *once) return std::nullopt;
                            *once = true;
                            PeerSteps steps = main.NewsSpool::OnCommand("BODY 3");
                            steps[0] = PeerStep::Line("222 2 " + NewsSpool::MessageId("fj.test", 3));
                            return steps;
                          };
                        },
                        true, 2, 0, 0, {}, true},
        GroupBackupCase{"MainsCrcFails",
                        [](EngineBackupTest& t, FaultySpool& main, FaultySpool& b, Settings&) {
                          // Article 2 as a yEnc file, damaged on the main server.
                          const std::string data = Data(3002, char(2));
                          char crc[16];
                          std::snprintf(crc, sizeof crc, "%08x", Crc32(0, data));
                          for (const bool good : {false, true}) {
                            NewsSpool::Article a = EngineBackupTest::Article(2);
                            a.body = Yenc(data, "=ybegin line=128 size=3002 name=f2.bin",
                                          "=yend size=3002 crc32=" + std::string(good ? crc : "00000000"));
                            (good ? b : main).AddArticle("fj.test", 2, a);
                          }
                          (void)t;
                        },
                        true, 1, 1, 1, {}, false},
        GroupBackupCase{"MainTricklesOnce",
                        [](EngineBackupTest&, FaultySpool& main, FaultySpool&, Settings&) {
                          auto once = std::make_shared<bool>(false);
                          main.fault = [&main, once](const Command& c) -> std::optional<PeerSteps> {
                            if (c.verb != "BODY" || c.article != 2 || *once) return std::nullopt;
                            *once = true;
                            PeerSteps steps{PeerStep::Line("222 2 " + NewsSpool::MessageId("fj.test", 2))};
                            for (int i = 0; i < 50; ++i) {
                              steps.push_back(PeerStep::Pause(100ms));
                              steps.push_back(PeerStep::Send("x"));
                            }
                            return steps;
                          };
                        },
                        true, 2, 0, 0, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamso
