// The receive engine against the scripted news server: what a pass fetches,
// stores and records, and how it comes back from faults.
#include "receive/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "receive/make_jpeg.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::NewsSpool;
using test::NntpPeer;
using test::PeerStep;
using test::PeerSteps;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

std::string S(const char* utf8) { return Utf8ToSjis(utf8); }

// `data` uuencoded as body lines.
Lines Uuencode(const std::string& data, const std::string& name) {
  auto c = [](unsigned v) { return static_cast<char>(v ? (v & 63) + 32 : '`'); };
  Lines lines{"begin 644 " + name};
  for (size_t i = 0; i < data.size(); i += 45) {
    const size_t n = std::min<size_t>(45, data.size() - i);
    std::string line(1, c(static_cast<unsigned>(n)));
    for (size_t j = 0; j < n; j += 3) {
      unsigned b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && j + k < n; ++k) b[k] = static_cast<unsigned char>(data[i + j + k]);
      line += c(b[0] >> 2);
      line += c(((b[0] << 4) | (b[1] >> 4)) & 63);
      line += c(((b[1] << 2) | (b[2] >> 6)) & 63);
      line += c(b[2] & 63);
    }
    lines.push_back(line);
  }
  lines.push_back("`");
  lines.push_back("end");
  return lines;
}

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

// A news server whose replies a test can replace at chosen commands, and
// that records which article each HEAD fetched.
class FaultySpool : public NewsSpool {
 public:
  // Steps to send instead of the normal reply, or nullopt for the normal one.
  std::function<std::optional<PeerSteps>(const std::string& command, int64_t current)> fault;

  PeerSteps OnCommand(const std::string& command) override {
    if (fault) {
      if (auto steps = fault(command, current_)) return *steps;
    }
    PeerSteps steps = NewsSpool::OnCommand(command);
    if (command == "HEAD") {
      std::lock_guard lock(mutex_);
      heads_.push_back(current_);
    }
    return steps;
  }
  std::vector<int64_t> Heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  int64_t current() const { return current_; }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> heads_;
};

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

int Count(const Lines& commands, const std::string& command) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), command));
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
  EXPECT_EQ(Count(commands, "NEXT"), 3);  // the last one ends the group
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
  spool.fault = [this](const std::string& command, int64_t current) -> std::optional<PeerSteps> {
    if (command != "BODY" || current != 4711) return std::nullopt;
    PeerSteps steps = spool.NewsSpool::OnCommand(command);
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

  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{4710, 4711, 4712}));
  EXPECT_TRUE(fs::exists(Out("f4712.bin")));
}

// A dropped or stalled connection in the middle of an article ends the run
// with a restart request; the restart fetches the same article again.
struct FaultCase {
  const char* name;
  const char* command;
  std::function<PeerSteps(const PeerSteps& normal)> fault;
};

class EngineFaultTest : public EngineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineFaultTest, RestartsAtTheSameArticle) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  client.IdleTimeout = 500ms;
  bool once = false;
  spool.fault = [&](const std::string& command, int64_t current) -> std::optional<PeerSteps> {
    if (once || command != GetParam().command || current != 2) return std::nullopt;
    once = true;
    return GetParam().fault(spool.NewsSpool::OnCommand(command));
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  EXPECT_TRUE(run.RestartPending);
  EXPECT_TRUE(view.locked);  // waiting for the restart
  EXPECT_TRUE(table.IsArticleDone(0, 1));
  EXPECT_FALSE(table.IsArticleDone(0, 2));

  // One restart at a time: a second tick queues nothing more.
  EXPECT_TRUE(engine.Tick());
  EXPECT_FALSE(engine.Tick());
  EXPECT_EQ(run.ElapsedSeconds, 2);
  ASSERT_EQ(engine.Restart(), RunOutcome::kComplete);
  EXPECT_FALSE(run.RestartPending);
  EXPECT_TRUE(test::ReadFile(Out("f2.bin")) == Data(3002, char(2)));
  EXPECT_TRUE(fs::exists(Out("f3.bin")));
  EXPECT_FALSE(fs::exists(Out("f2_0.bin")));  // decoded once
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaultTest,
    ::testing::Values(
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
                  [](const PeerSteps&) { return PeerSteps{PeerStep::Line("503 busy")}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, DropWhileSteppingReconnectsWithoutEndingTheGroup) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
  bool once = false;
  spool.fault = [&](const std::string& command, int64_t) -> std::optional<PeerSteps> {
    if (once || command != "NEXT") return std::nullopt;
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
  spool.fault = [](const std::string& command, int64_t) -> std::optional<PeerSteps> {
    if (command != "NEXT") return std::nullopt;
    return PeerSteps{PeerStep::Line("503")};
  };
  ASSERT_EQ(engine.Start(), RunOutcome::kRestartPending);
  EXPECT_EQ(Count(Commands(), "NEXT"), 4);
  EXPECT_EQ(run.CurrentArticle, 1);
  spool.fault = nullptr;
  ASSERT_EQ(engine.Restart(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(EngineTest, GroupTheServerLacksIsPassedOver) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.gone", "fj.test"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 3}));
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
        SelectionCase{"OneArticleRange", "fj.one 0 0 0 0 0 0", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, GroupWithNothingNewGetsNoLogBlock) {
  spool.AddArticle("fj.one", 1500, UuArticle("one", "x", "one.bin"));
  LoadRows({"fj.one 0 0 0 0 0 0"});
  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(test::ReadFile(ProgramFile("dedarud.log")), "");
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
  EXPECT_FALSE(fs::exists(dir.file("work/tam.txt")));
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


// Files larger than the limit cannot be written (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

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
    FileSizeLimit limit(16000);
    ASSERT_EQ(engine.Start(), RunOutcome::kWriteFailed);
  }
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(engine.FailureMessage(), view.errors[0]);
  EXPECT_TRUE(view.errors[0].starts_with(Out(GetParam().file))) << view.errors[0];
  EXPECT_NE(view.errors[0].find(S(" に書き込めません")), std::string::npos);
  EXPECT_FALSE(view.locked);
  EXPECT_TRUE(table.IsArticleDone(0, 1));
  EXPECT_FALSE(table.IsArticleDone(0, 2));
  EXPECT_FALSE(fs::exists(Out(GetParam().file)));  // no cut file stays
  EXPECT_FALSE(fs::exists(ProgramFile("dedarud")));

  ASSERT_EQ(engine.Start(), RunOutcome::kComplete);
  EXPECT_EQ(spool.Heads(), (std::vector<int64_t>{1, 2, 2, 3}));
  EXPECT_EQ(fs::file_size(Out(GetParam().file)) > 16000, true);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineWriteFailureTest,
                         ::testing::Values(WriteFailureCase{"Raw", false, "fj.test_2.news"},
                                           WriteFailureCase{"Decoded", true, "a2.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, CloseDuringABodyStopsWithoutFinishingIt) {
  AddUuArticles("fj.test", 1, 3);
  Subscribe({"fj.test"});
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
  EXPECT_EQ(first_view[2].substr(0, 15), "Subject: " + S("としみ"));
  EXPECT_EQ(view.article_view, (Lines{"Subject: <b>two</b>  ", "Subject: <b>two</b>  "}));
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

}  // namespace
}  // namespace tamso
