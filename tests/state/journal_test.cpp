#include "state/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/readstate.h"
#include "state/sjis.h"

namespace tamso {
namespace {

class JournalTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir.file("dedarud"); }
  std::string Journal() const { return JournalPath(Path()); }

  test::TempDir dir;
  GroupLists lists;
  GroupTable table;
  double last = 0;
};

TEST_F(JournalTest, HandedOffArticlesSurviveAKillAndFoldIntoTheNextSave) {
  test::WriteFile(Path(), "#NOT\r\n#SUB\r\nfj.a 10 1 0 0 0 0 \r\nfj.b 20 1 0 0 0 0 \r\n#END\r\n");
  ASSERT_TRUE(AppendJournal(Journal(), "fj.a", 3));
  ASSERT_TRUE(AppendJournal(Journal(), "fj.b", 7));
  ASSERT_TRUE(AppendJournal(Journal(), "fj.gone", 5));  // unsubscribed since
  ASSERT_TRUE(SyncJournal(Journal()));
  // A kill in the middle of the next record leaves it without its line end.
  test::WriteFile(Journal(), test::ReadFile(Journal()) + "9 fj.a");

  // The next start: the saved file and what was handed off after it.
  ASSERT_TRUE(LoadReadState(Path(), lists, table));
  EXPECT_TRUE(table.IsArticleDone(0, 3));
  EXPECT_TRUE(table.IsArticleDone(1, 7));
  EXPECT_FALSE(table.IsArticleDone(0, 9));

  SaveReadState(Path(), lists, table, last, 0);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
  EXPECT_EQ(test::ReadFile(Path()),
            "#NOT\r\n\r\n#SUB\r\nfj.a 10 1 0 0 0 0 3\r\nfj.b 20 1 0 0 0 0 7\r\n#END\r\n");

  // A save that fails keeps the journal: its records are still needed.
  ASSERT_TRUE(AppendJournal(Journal(), "fj.a", 4));
  ASSERT_TRUE(SyncJournal(Journal()));
  lists.keep_file = true;
  EXPECT_THROW(SaveReadState(Path(), lists, table, last, 0), ReadStateWriteError);
  EXPECT_EQ(test::ReadFile(Journal()), "4 fj.a\r\n");
}

TEST_F(JournalTest, RecordsThatDoNotParseArePassedOver) {
  table.LoadGroupTable({"fj.a 10 1 0 0 0 0"});
  test::WriteFile(Journal(), "x fj.a\r\n-2 fj.a\r\n5\r\n 6 fj.a\r\n8 fj.a\r\n");
  EXPECT_EQ(ReplayJournal(Journal(), table), 1u);
  EXPECT_EQ(table.DoneList(0), std::vector<int64_t>{8});
}

// A record cut by a power cut or a failed write, then a new process appends:
// the new record must not run on from the cut one ("12" + "345 fj.a" would
// mark article 12345).
TEST_F(JournalTest, AppendAfterACutRecordStartsOnItsOwnLine) {
  const struct {
    std::string left;  // what the earlier process left
    std::vector<int64_t> done;
  } cases[] = {
      {"", {345}},
      {"3 fj.a\r\n", {3, 345}},
      {"3 fj.a\r\n12", {3, 345}},
      {"12", {345}},
      {"3 fj.a\r\n1 fj", {3, 345}},
      {std::string("3 fj.a\r\n\0\0\0", 11), {3, 345}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string journal = dir.file("dedarud" + std::to_string(n++) + ".jnl");
    test::WriteFile(journal, c.left);
    ASSERT_TRUE(AppendJournal(journal, "fj.a", 345));
    ASSERT_TRUE(SyncJournal(journal));
    GroupTable t;
    t.LoadGroupTable({"fj.a 10 1 0 0 0 0"});
    ReplayJournal(journal, t);
    EXPECT_EQ(t.DoneList(0), c.done);
  }
}

// A hand-off killed at each of its steps (files written under temporary
// names, the intent record, each rename, each part removal, before the
// article's record), then the next start: every file once under its name,
// the set's parts gone exactly when the article counts as done, and a
// later start that finds new parts under the same names leaves them.
TEST_F(JournalTest, AHandOffCutShortIsFinishedOrUndoneAtTheNextStart) {
  const struct {
    const char* what;
    bool cut = false;       // the intent record cut short
    int renamed = 0;        // files that took their names before the kill
    int removed = 0;        // parts removed before the kill
    bool recorded = false;  // the article's record written too
    bool b_taken = false;   // another file took b.bin's name meanwhile
    bool a_gone = false;    // a.bin removed by the user after the kill
    bool done;
  } cases[] = {
      {.what = "intent cut", .cut = true, .done = false},
      {.what = "intent written", .done = true},
      {.what = "one file named", .renamed = 1, .done = true},
      {.what = "both named", .renamed = 2, .done = true},
      {.what = "one part removed", .renamed = 2, .removed = 1, .done = true},
      {.what = "parts removed", .renamed = 2, .removed = 2, .done = true},
      {.what = "recorded", .renamed = 2, .removed = 2, .recorded = true, .done = true},
      {.what = "name taken", .renamed = 1, .b_taken = true, .done = false},
      {.what = "file removed", .renamed = 2, .a_gone = true, .done = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    std::filesystem::create_directories(d.file("out"));
    std::filesystem::create_directories(d.file("work"));
    const std::string state = d.file("dedarud"), journal = JournalPath(state);
    test::WriteFile(state, "#NOT\r\n#SUB\r\nfj.a 10 1 0 0 0 0 \r\n#END\r\n");
    const std::vector<std::pair<std::string, std::string>> renames = {
        {d.file("out/.tamso-99999999-1.tmp"), d.file("out/a.bin")},
        {d.file("out/.tamso-99999999-2.tmp"), d.file("out/b.bin")}};
    const std::vector<std::string> parts = {d.file("work/s_1.sep"), d.file("work/s_2.sep")};
    test::WriteFile(renames[0].first, "A");
    test::WriteFile(renames[1].first, "B");
    for (const std::string& part : parts) test::WriteFile(part, "part");
    // The records as the killed process wrote them (the writer of this one
    // then opens the journal afresh, as a new process does).
    const std::string scratch = d.file("killed.jnl");
    ASSERT_TRUE(AppendJournal(scratch, "fj.a", 4));
    ASSERT_TRUE(AppendIntent(scratch, "fj.a", 5, renames, parts));
    ASSERT_TRUE(SyncJournal(scratch));
    std::string text = test::ReadFile(scratch);
    if (c.cut) text.resize(text.size() - 20);
    if (c.recorded) text += "5 fj.a\r\n";
    test::WriteFile(journal, text);
    for (int i = 0; i < c.renamed; ++i)
      std::filesystem::rename(renames[static_cast<size_t>(i)].first,
                              renames[static_cast<size_t>(i)].second);
    for (int i = 0; i < c.removed; ++i) std::filesystem::remove(parts[static_cast<size_t>(i)]);
    if (c.b_taken) test::WriteFile(renames[1].second, "theirs");
    if (c.a_gone) std::filesystem::remove(renames[0].second);

    GroupLists l;
    GroupTable t;
    const ReplayPlaces places{{d.file("out"), d.file("work")}, d.file("work"), nullptr, {}};
    ASSERT_TRUE(LoadReadState(state, l, t, places));
    EXPECT_TRUE(t.IsArticleDone(0, 4));
    EXPECT_EQ(t.IsArticleDone(0, 5), c.done);
    if (c.done) {
      EXPECT_EQ(test::ReadFile(renames[0].second), "A");
      EXPECT_EQ(test::ReadFile(renames[1].second), "B");
      for (const std::string& part : parts) EXPECT_FALSE(std::filesystem::exists(part)) << part;
    } else {
      for (const std::string& part : parts) EXPECT_TRUE(std::filesystem::exists(part)) << part;
    }
    if (c.b_taken) {
      EXPECT_EQ(test::ReadFile(renames[1].second), "theirs");
    }
    if (c.cut) {
      for (const auto& [temp, name] : renames) EXPECT_FALSE(std::filesystem::exists(name));
    }
    // What is left under temporary names goes as stale; the article (when
    // not done) is fetched again and written anew.
    RemoveStaleTemps(d.file("out"));
    for (const auto& [temp, name] : renames) EXPECT_FALSE(std::filesystem::exists(temp));

    // Another set's parts under the same names, and another start.
    for (const std::string& part : parts) test::WriteFile(part, "another set");
    GroupTable again;
    ASSERT_TRUE(LoadReadState(state, l, again, places));
    EXPECT_EQ(again.IsArticleDone(0, 5), c.done);
    for (const std::string& part : parts) EXPECT_TRUE(std::filesystem::exists(part)) << part;
  }
}

// An intent record is read back from disk: one that names anything but
// Tamso's own temporary files and split-store parts inside the output and
// work directories touches nothing; the article is given up (fetched again)
// and the run log says why.
TEST_F(JournalTest, IntentNamingForeignPathsTouchesNothing) {
  namespace fs = std::filesystem;
  using Renames = std::vector<std::pair<std::string, std::string>>;
  fs::create_directories(dir.file("out/poster"));
  fs::create_directories(dir.file("work"));
  fs::create_directories(dir.file("home"));
  fs::create_symlink(dir.file("home"), dir.file("out/link"));
  const std::string out = dir.file("out/"), home = dir.file("home/"), work = dir.file("work/");
  const std::string temp = ".tamso-99999999-1.tmp";
  const struct {
    const char* what;
    Renames renames;
    std::vector<std::string> removals;
  } cases[] = {
      {"a file outside renamed in", {{home + "secret", out + "a.bin"}}, {}},
      {"a temporary file outside", {{home + temp, home + "a.bin"}}, {}},
      {"a user's file renamed to a temporary name", {{out + "photo.jpg", out + temp}}, {}},
      {"a hidden name", {{out + temp, out + ".bashrc"}}, {}},
      {"a name of Tamso's own", {{out + temp, out + "dedarud"}}, {}},
      {"a name that climbs out", {{out + temp, out + "../x"}}, {}},
      {"another directory", {{out + temp, out + "poster/a.bin"}}, {}},
      {"through a link", {{out + "link/" + temp, out + "link/a.bin"}}, {}},
      {"a file outside removed", {}, {home + "notes_1.sep"}},
      {"a file that is no part removed", {}, {work + "photo.jpg"}},
      {"a part outside the work directory", {}, {out + "s_1.sep"}},
      {"a kept copy's name, which only an NZB run's journal may remove", {}, {out + "a.bin.incomplete"}},
      {"a part beside a good rename", {{out + temp, out + "a.bin"}}, {home + "notes_1.sep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every file a case names, with contents of its own.
    std::vector<std::string> files;
    for (const auto& [from, to] : c.renames) files.push_back(from);
    for (const std::string& part : c.removals) files.push_back(part);
    for (const std::string& f : files) test::WriteFile(f, f);
    test::WriteFile(Path(), "#NOT\r\n#SUB\r\nfj.a 10 1 0 0 0 0 \r\n#END\r\n");
    fs::remove(Journal());
    const std::string scratch = dir.file("crafted.jnl");
    fs::remove(scratch);
    ASSERT_TRUE(AppendIntent(scratch, "fj.a", 5, c.renames, c.removals));
    ASSERT_TRUE(SyncJournal(scratch));
    test::WriteFile(Journal(), test::ReadFile(scratch));

    std::vector<std::string> log;
    const ReplayPlaces places{{out, work}, work, [&](const std::string& l) { log.push_back(l); }, {}};
    GroupLists l;
    GroupTable t;
    ASSERT_TRUE(LoadReadState(Path(), l, t, places));
    EXPECT_FALSE(t.IsArticleDone(0, 5));
    for (const std::string& f : files) EXPECT_EQ(test::ReadFile(f), f) << f;
    for (const auto& [from, to] : c.renames) EXPECT_FALSE(fs::exists(to)) << to;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(Utf8ToSjis("中断された引き渡しを取り消しました（記事 5 fj.a）: ")))
        << SjisToUtf8(log[0]);
    EXPECT_TRUE(test::ReadFile(Journal()).ends_with("U 5 " + Hex("fj.a") + "\r\n"));
    for (const std::string& f : files) fs::remove(f);
  }
  // Without places (a caller that names none) nothing is allowed either.
  const std::string from = out + temp;
  test::WriteFile(from, "A");
  fs::remove(Journal());
  ASSERT_TRUE(AppendIntent(Journal(), "fj.a", 6, {{from, out + "a.bin"}}, {}));
  GroupTable t;
  t.LoadGroupTable({"fj.a 10 1 0 0 0 0"});
  ReplayJournal(Journal(), t);
  EXPECT_FALSE(t.IsArticleDone(0, 6));
  EXPECT_FALSE(fs::exists(out + "a.bin"));
}

TEST_F(JournalTest, AppendFailureIsReported) {
  EXPECT_FALSE(AppendJournal(dir.file("no/such/dir/dedarud.jnl"), "fj.a", 1));
  EXPECT_TRUE(AppendJournal("", "fj.a", 1));  // no journal kept
}

TEST(DurableTest, CommitNeverReplacesWhenAskedNotTo) {
  test::TempDir dir;
  const std::string target = dir.file("x.bin");
  test::WriteFile(target, "theirs");
  const std::string temp = TempPathBeside(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ours", 4), 4);
  EXPECT_FALSE(CommitTempFile(fd, temp, target, false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::ReadFile(target), "theirs");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(DurableTest, StaleTemporaryFilesOfDeadProcessesGo) {
  test::TempDir dir;
  // A pid that cannot run: above the kernel's maximum.
  const std::string dead = dir.file(".tamso-99999999-1.tmp");
  const std::string ours = TempPathBeside(dir.file("a"));
  const std::string parent = dir.file(".tamso-" + std::to_string(getppid()) + "-3.tmp");
  for (const std::string& name : {dead, ours, parent, dir.file(".tamso-x-1.tmp"),
                                  dir.file("tamso-99999999-1.tmp")})
    test::WriteFile(name, "");
  // A directory a killed par2 repair left, and one of a running process.
  const std::string dead_dir = dir.file(".tamso-99999999-2.tmp");
  const std::string parent_dir = dir.file(".tamso-" + std::to_string(getppid()) + "-4.tmp");
  for (const std::string& d : {dead_dir, parent_dir}) {
    std::filesystem::create_directory(d);
    test::WriteFile(d + "/a.bin", "");
    test::WriteFile(d + "/a.bin.1", "");
  }
  RemoveStaleTemps(dir.str());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(dead_dir));
  for (const std::string& kept : {ours, parent, parent_dir + "/a.bin", dir.file(".tamso-x-1.tmp"),
                                  dir.file("tamso-99999999-1.tmp")})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(IsTempName(std::filesystem::path(ours).filename().string()));
}

}  // namespace
}  // namespace tamso
