// The group-list fetches and the login rule the window and tamso-run share.
#include "receive/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "state/dates.h"
#include "state/journal.h"
#include "state/sjis.h"

namespace tamso {
namespace {

// Fixture: a local fake NNTP peer serving a news spool with two groups and one new group, and a
// client pointed at it. It also holds lists with one subscribed group "fj.kept" and a stored LAST
// date of 30000.0, so each test can see whether a fetch replaced or kept them.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spool answers for the peer, so the groups added below are what the fetches receive.
    peer.SetResponder(&spool);
    spool.AddGroup("fj.b");
    spool.AddGroup("fj.A");
    spool.AddNewGroup("fj.new");
    client.Hostname = "127.0.0.1";
    client.Port = peer.port();
    // The subscribed name, its line and its count are set together, as a loaded state would have
    // them.
    lists.subscribed = {"fj.kept"};
    lists.subscribed_lines = {"fj.kept 0 5 0 0 0 0"};
    lists.subscribed_count = 1;
    settings.SetDate("LAST", 30000.0);
  }
  // True if any command the peer recorded starts with `prefix`; the order of commands is not
  // checked.
  bool Sent(const std::string& prefix) const {
    for (const std::string& c : peer.Commands())
      if (c.starts_with(prefix)) return true;
    return false;
  }

  test::NewsSpool spool;
  test::NntpPeer peer;
  T_NNTP client;
  Settings settings;
  GroupLists lists;
  GroupTable table;
};

TEST_F(SessionTest, WholeListReplacesTheListsAndLastOnlyOnceItArrived) {
  // A fetch that cannot connect must throw before touching anything, so the lists and LAST checked
  // next are still the fixture's.
  client.Port = 1;  // nothing listens there
  EXPECT_ANY_THROW(FetchAllGroups(client, settings, lists, table));
  EXPECT_EQ(lists.subscribed, std::vector<std::string>{"fj.kept"});
  EXPECT_EQ(settings.GetDate("LAST"), 30000.0);

  client.Port = peer.port();
  const double before = Now();
  FetchAllGroups(client, settings, lists, table);
  // A full list wipes the subscriptions and puts all three spool groups, including the new one, in
  // the unsubscribed list, with "fj.A" sorted first.
  EXPECT_TRUE(lists.subscribed.empty());
  EXPECT_EQ(lists.unsubscribed.size(), 3u);
  EXPECT_EQ(lists.unsubscribed.front().substr(0, 4), "fj.A");
  // Dates are in days, so 1.0/86400 allows one second of clock rounding between Now() and the
  // stored LAST.
  EXPECT_GE(settings.GetDate("LAST"), before - 1.0 / 86400);
  EXPECT_TRUE(Sent("QUIT"));
}

TEST_F(SessionTest, NewGroupsChangeNothingElse) {
  // Only the client and settings go in, so the lists cannot change; entries may carry fields after
  // the name, hence the prefix compare.
  const std::vector<std::string> names = FetchNewGroups(client, settings, 30000.0);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 6), "fj.new");
  EXPECT_EQ(lists.subscribed, std::vector<std::string>{"fj.kept"});
  EXPECT_EQ(settings.GetDate("LAST"), 30000.0);
  EXPECT_TRUE(Sent("NEWGROUPS"));
  EXPECT_TRUE(Sent("QUIT"));
}

// The stored login is used exactly when USERR is on.
TEST_F(SessionTest, LoginOnlyWithUserr) {
  // From here on the spool refuses the group list unless this user and password are given.
  spool.RequireLogin("anna", "secret");
  settings.SetText("USER", "anna");
  settings.SetText("PASS", "secret");
  client.User = "stale";
  // With USERR off the stored login is ignored, and even the stale client.User is cleared, so no
  // AUTHINFO is sent and the refused list makes the fetch throw.
  settings.SetBool("USERR", false);
  EXPECT_ANY_THROW(FetchAllGroups(client, settings, lists, table));
  EXPECT_EQ(client.User, "");
  EXPECT_FALSE(Sent("AUTHINFO"));

  // With USERR on the stored user replaces client.User and the list arrives.
  settings.SetBool("USERR", true);
  FetchAllGroups(client, settings, lists, table);
  EXPECT_EQ(client.User, "anna");  // the server took it: the list arrived
  EXPECT_EQ(lists.unsubscribed.size(), 3u);
}

// The start and the end of a session on its files in a scratch directory.
class SessionFilesTest : public SessionTest {
 protected:
  // A umask of 022 would let new files come out 0644, so the later 0600 checks show that the code
  // sets the modes itself; the destructor puts the old umask back.
  SessionFilesTest() : old_umask(umask(022)) {
    // Aggregate order: settings file, read state, run log.
    files = {dir.file("tamso.ini"), dir.file("dedarud"), dir.file("dedarud.log")};
  }
  ~SessionFilesTest() override { umask(old_umask); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
  std::string Log() const { return test::ReadFile(dir.file("dedarud.log")); }
  // Returns the permission bits only; if stat fails, st stays zeroed and the result is 0.
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  const mode_t old_umask;
  test::TempDir dir;
  SessionFiles files;
  RunState run;
};

// A stored read state in CRLF lines: a #NOT section with one unsubscribed group, a #SUB section
// with one subscribed line, then #END.
constexpr char kStored[] = "#NOT\r\nfj.a\r\n#SUB\r\nfj.test 0 5 9 0 0 0 5 6 \r\n#END\r\n";

TEST_F(SessionFilesTest, StartWritesTheStartLineAndLoadsBothFiles) {
  test::WriteFile(files.read_state, kStored);
  test::WriteFile(files.settings, "[FORM]\r\nSTATE=1\r\n[INFO]\r\nADDR=news.example\r\n");
  // Nonzero so the test can show StartSession resets it.
  run.InterruptRequests = 3;
  const SessionStart start = StartSession(files, settings, lists, table, run);
  EXPECT_TRUE(start.table_shown);
  EXPECT_TRUE(start.read_state_error.empty());
  ASSERT_EQ(lists.subscribed.size(), 1u);
  EXPECT_EQ(table.Cell(0, GroupTable::kNameColumn), "fj.test");
  EXPECT_EQ(settings.GetText("ADDR"), "news.example");
  EXPECT_EQ(run.InterruptRequests, 0);
  EXPECT_EQ(Log().rfind("#START ", 0), 0u) << Log();

  // Without the read state (an NZB download) the lists stay as they are.
  GroupLists untouched;
  // The trailing false skips the read state, so only the settings and log are handled.
  StartSession(files, settings, untouched, table, run, false);
  EXPECT_TRUE(untouched.subscribed.empty());
}

TEST_F(SessionFilesTest, AReadStateThatDoesNotReadIsKeptAndTheSettingsStillLoad) {
  // The path exists but cannot be read as a read state: the error is reported and keep_file is
  // set.
  std::filesystem::create_symlink("/proc/self/mem", files.read_state);
  test::WriteFile(files.settings, "[INFO]\r\nADDR=news.example\r\n");
  const SessionStart start = StartSession(files, settings, lists, table, run);
  EXPECT_FALSE(start.read_state_error.empty());
  EXPECT_TRUE(lists.keep_file);
  EXPECT_EQ(settings.GetText("ADDR"), "news.example");

  // Default SessionEnd; with keep_file set the symlink is left as it is, while the settings are
  // still written.
  const SessionEndResult end = EndSession(client, files, settings, lists, table, run, {});
  EXPECT_EQ(end.read_state, ReadStateEnd::kKept);
  EXPECT_TRUE(std::filesystem::is_symlink(files.read_state));
  EXPECT_TRUE(Exists("tamso.ini"));
}

// Logout, the read state, the caller's hook, the settings, then the log's
// summary and close line; everything Tamso creates is the user's alone.
TEST_F(SessionFilesTest, EndRunsItsStepsInOrderAndCreatesPrivateFiles) {
  test::WriteFile(files.read_state, kStored);
  StartSession(files, settings, lists, table, run);
  client.Login();
  std::vector<std::string> steps;
  SessionEnd end;
  // The hook runs after the logout and the read-state save but before the settings file is
  // written, so tamso.ini must not exist yet.
  end.ReadStateDone = [&](ReadStateEnd state, const std::string&) {
    steps.push_back("read state");
    EXPECT_EQ(state, ReadStateEnd::kSaved);
    EXPECT_TRUE(Sent("QUIT"));
    EXPECT_EQ(test::ReadFile(files.read_state),
              "#NOT\r\nfj.a\r\n#SUB\r\nfj.test 0 6 0 0 0 0 6\r\n#END\r\n");
    EXPECT_FALSE(Exists("tamso.ini"));
  };
  // Runs after the hook; what it sets is what reaches tamso.ini.
  end.CollectSettings = [&] {
    steps.push_back("collect");
    settings.SetText("ADDR", "collected.example");
  };
  const SessionEndResult result = EndSession(client, files, settings, lists, table, run, end);
  EXPECT_EQ(steps, (std::vector<std::string>{"read state", "collect"}));
  EXPECT_TRUE(result.settings_error.empty());
  EXPECT_NE(test::ReadFile(files.settings).find("ADDR=collected.example"), std::string::npos);
  // The byte-total summary is written to the log in Shift-JIS, before the close line.
  const size_t summary = Log().find(Utf8ToSjis("総受信バイト数"));
  EXPECT_NE(summary, std::string::npos);
  EXPECT_LT(summary, Log().find("#END   "));
  // All three files come out 0600 despite the 022 umask.
  for (const std::string& path : {files.settings, files.read_state, files.run_log})
    EXPECT_EQ(ModeOf(path), 0600u) << path;
}

TEST_F(SessionFilesTest, ReadStateEnds) {
  struct Case {
    const char* name;
    bool save;
    bool touch;
    bool unwritable;
    ReadStateEnd end;
    bool journal_left;
  };
  // Each case sets save, touch and unwritable, then gives the expected outcome and whether a
  // non-empty journal stays behind.
  for (const Case& c : {Case{"saved", true, true, false, ReadStateEnd::kSaved, false},
                        Case{"saving off", false, true, false, ReadStateEnd::kCleared, false},
                        Case{"not touched", true, false, false, ReadStateEnd::kUntouched, true},
                        Case{"save fails", true, true, true, ReadStateEnd::kFailed, true}}) {
    SCOPED_TRACE(c.name);
    test::WriteFile(files.read_state, kStored);
    StartSession(files, settings, lists, table, run);
    const std::string journal = JournalPath(files.read_state);
    // One entry is appended and synced so a journal that is kept is non-empty.
    ASSERT_TRUE(AppendJournal(journal, "fj.test", 7));
    ASSERT_TRUE(SyncJournal(journal));
    // A copy, so only this case's paths point into the missing directory; the checks below still
    // read the real files.
    SessionFiles these = files;
    // A read state whose directory is gone cannot be written, not even by root.
    if (c.unwritable) these.read_state = dir.file("gone/dedarud");
    if (c.unwritable) these.settings = dir.file("gone/tamso.ini");
    SessionEnd end;
    end.save = c.save;
    end.touch_read_state = c.touch;
    const SessionEndResult result = EndSession(client, these, settings, lists, table, run, end);
    EXPECT_EQ(result.read_state, c.end);
    EXPECT_EQ(result.read_state_error.empty(), c.end != ReadStateEnd::kFailed);
    EXPECT_EQ(result.settings_error.empty(), !c.unwritable);
    // The journal survives only when the read state was neither saved nor cleared.
    EXPECT_EQ(Exists("dedarud.jnl") && !test::ReadFile(journal).empty(), c.journal_left);
    if (c.journal_left) {
      EXPECT_EQ(ModeOf(journal), 0600u);
    }
    // The stored file changes only on kSaved.
    EXPECT_EQ(test::ReadFile(files.read_state) == kStored, c.end != ReadStateEnd::kSaved);
    // The log is closed whatever became of the files.
    EXPECT_GT(Log().rfind("#END   "), Log().rfind("#START"));
    // Cleared so the next case starts without a journal.
    ClearJournal(journal);
  }
}

}  // namespace
}  // namespace tamso
