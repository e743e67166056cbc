/*
 * Tests reading and saving the read-state file: a #NOT section of unsubscribed groups, a #SUB
 * section of subscribed group lines, and #END, written with CRLF line ends. LoadReadState fills
 * GroupLists and the GroupTable of per-group rows and done-article lists. SaveReadState writes
 * them back from the table's rows and updates the last new-groups date. The fixture writes the
 * given bytes to a file named dedarud in a temporary directory before loading, and Save passes 0
 * as the fetch date so last stays as it was. Failures surface as ReadStateReadError,
 * ReadStateKeptError and ReadStateWriteError.
 */
#include "state/readstate.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "state/dates.h"

namespace tamso {
namespace {

using Lines = std::vector<std::string>;

class ReadStateTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir.file("dedarud"); }
  bool Load(const std::string& bytes) {
    test::WriteFile(Path(), bytes);
    return LoadReadState(Path(), lists, table);
  }
  void Save() { SaveReadState(Path(), lists, table, last, 0); }

  test::TempDir dir;
  GroupLists lists;
  GroupTable table;
  // A fixed starting date, so a test can tell whether a save moved it.
  double last = DateFromYmd(2020, 5, 1);
};

TEST_F(ReadStateTest, StoredFileRoundTripsByteForByte) {
  const std::string stored = test::ReadFile(TAMSO_TEST_DATA "/dedarud");
  ASSERT_TRUE(Load(stored));
  EXPECT_EQ(lists.unsubscribed,
            (Lines{"fj.a", "fj.rec.\x93\xfa\x96\x7b 12 10",
                   "alt.binaries.pictures.very.long.group.name.beyond.forty.eight"}));
  EXPECT_EQ(lists.unsubscribed_count, 3);
  EXPECT_EQ(lists.subscribed_count, 3);
  EXPECT_EQ(lists.subscribed_lines.size(), 3u);
  // The list shows 48 bytes of each line, but never less than the name.
  EXPECT_EQ(lists.subscribed,
            (Lines{"fj.test 130 106 0 0 0 0 106 110 112-113", "fj.empty 0 0 0 0 0 0 ",
                   "alt.binaries.multimedia.anime.highspeed.repost.requests"}));
  ASSERT_EQ(table.RowCount(), 3);
  EXPECT_EQ(table.Cell(2, 4), "25");
  EXPECT_TRUE(table.IsArticleDone(2, 755));

  Save();
  // Loading and then saving with no change must reproduce every byte of the stored file.
  EXPECT_EQ(test::ReadFile(Path()), stored);
}

TEST_F(ReadStateTest, SubscribedListShowsWholeCharactersOfTheFirst48Bytes) {
  // 46 bytes, then a double-byte character across the 48th byte.
  const std::string line = "fj.x 0 0 0 0 0 0 " + std::string(29, '1') + "\x93\xfa\x96\x7b";
  Load("#NOT\r\n#SUB\r\n" + line + "\r\n#END\r\n");
  ASSERT_EQ(lists.subscribed.size(), 1u);
  EXPECT_EQ(lists.subscribed[0], line.substr(0, 48));
  EXPECT_EQ(lists.subscribed_lines[0], line);
  // Here a 47th digit pushes the character's lead byte to byte 48, so the list stops at 47 bytes
  // rather than split the character.
  const std::string across = line.substr(0, 46) + "1\x93\xfa";
  Load("#NOT\r\n#SUB\r\n" + across + "\r\n#END\r\n");
  EXPECT_EQ(lists.subscribed[0], across.substr(0, 47));
}

TEST_F(ReadStateTest, FetchedCountsAreNotTakenFromTheFile) {
  Load("#NOT\r\n#SUB\r\nfj.test 120 100 7 0 0 0 100 103-105 110\r\n#END\r\n");
  // The file's fourth field is 7, yet the cell reads 0. The done list expands the range 103-105
  // into single articles.
  EXPECT_EQ(table.Cell(0, 3), "0");
  EXPECT_EQ(table.DoneList(0), (std::vector<int64_t>{100, 103, 104, 105, 110}));
}

TEST_F(ReadStateTest, MissingFileLeavesEmptyListsAndSavesTheEmptyForm) {
  // Filled beforehand, to show that a missing file clears what was there.
  lists.subscribed = {"stale"};
  EXPECT_FALSE(LoadReadState(Path(), lists, table));
  // The unsubscribed list becomes one empty entry, not an empty list, and the save writes it as
  // the empty line after #NOT.
  EXPECT_EQ(lists.unsubscribed, Lines{""});
  EXPECT_TRUE(lists.subscribed.empty());
  EXPECT_EQ(lists.unsubscribed_count, 0);
  EXPECT_EQ(lists.subscribed_count, 0);
  EXPECT_EQ(table.RowCount(), 0);

  Save();
  EXPECT_EQ(test::ReadFile(Path()), "#NOT\r\n\r\n#SUB\r\n#END\r\n");
  ASSERT_TRUE(LoadReadState(Path(), lists, table));
  EXPECT_EQ(lists.unsubscribed, Lines{""});
  EXPECT_TRUE(lists.subscribed.empty());
  EXPECT_EQ(lists.unsubscribed_count, 0);
  EXPECT_EQ(lists.subscribed_count, 0);
}

TEST_F(ReadStateTest, FileThatDoesNotReadIsNotTakenAsMissing) {
  // A first load gives the table one row, so the failed load below can be seen to leave it as it
  // was.
  Load("#NOT\r\n#SUB\r\ng 0 0 0 0 0 0 \r\n#END\r\n");
  std::filesystem::remove(Path());
  // A file whose reads fail with an I/O error, also for root.
  std::filesystem::create_symlink("/proc/self/mem", Path());
  try {
    LoadReadState(Path(), lists, table);
    FAIL() << "no error";
  } catch (const ReadStateReadError& e) {
    EXPECT_EQ(std::string(e.what()),
              Path() + " \x82\xf0\x93\xc7\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1");
  }
  EXPECT_EQ(table.RowCount(), 1);  // nothing emptied that a save would then write
}

TEST_F(ReadStateTest, FileThatDidNotReadIsNeverReplaced) {
  std::filesystem::create_symlink("/proc/self/mem", Path());
  EXPECT_THROW(LoadReadState(Path(), lists, table), ReadStateReadError);
  lists.subscribed = {"fj.test"};
  lists.subscribed_count = 1;
  // Given a group and marked dirty, so a save would have something new to write.
  table.SetTableDirty();
  const double before = last;
  // Every later save of this process refuses, and changes nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      SaveReadState(Path(), lists, table, last, DateFromYmd(2021, 1, 1));
      FAIL() << "saved";
    } catch (const ReadStateKeptError& e) {
      EXPECT_EQ(std::string(e.what()), Path() + " \x82\xcd\x93\xc7\x82\xdd\x8d\x9e\x82\xdf\x82\xc8"
                                                "\x82\xa9\x82\xc1\x82\xbd\x82\xcc\x82\xc5\x8f\xe3"
                                                "\x8f\x91\x82\xab\x82\xb5\x82\xdc\x82\xb9\x82\xf1");
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(table.RowCount(), 0);
  // A fetch date was passed, yet last did not move.
  EXPECT_EQ(last, before);
  // Callers that know only the write error catch it too.
  EXPECT_THROW(SaveReadState(Path(), lists, table, last, 0), ReadStateWriteError);
}

TEST_F(ReadStateTest, SectionCases) {
  struct Case {
    const char* name;
    std::string file;
    Lines unsubscribed, subscribed_lines;
  } cases[] = {
      {"neighbours collapse", "#NOT\r\na\r\na\r\nb\r\na\r\n#SUB\r\n#END\r\n", {"a", "b", "a"}, {}},
      {"no #NOT line", "x\r\ny\r\n#SUB\r\ng 0 0 0 0 0 0 \r\n#END\r\n", {"x", "y"}, {"g 0 0 0 0 0 0 "}},
      {"cut before #SUB", "#NOT\r\nx\r\ny", {"x", "y"}, {}},
      {"cut before #END", "#NOT\r\n#SUB\r\ng 0 0 0 0 0 0 \r\nh 0 0 0 0 0 0 ", {""},
       {"g 0 0 0 0 0 0 ", "h 0 0 0 0 0 0 "}},
      {"empty line ends groups", "#NOT\r\n#SUB\r\ng 1\r\n\r\nh 2\r\n#END\r\n", {""}, {"g 1"}},
      {"LF line ends", "#NOT\nx\n#SUB\ng 1\n#END\n", {"x"}, {"g 1"}},
      {"after #END", "#NOT\r\n#SUB\r\n#END\r\ng 1\r\n", {""}, {}},
  };
  for (const auto& c : cases) {
    Load(c.file);
    EXPECT_EQ(lists.unsubscribed, c.unsubscribed) << c.name;
    EXPECT_EQ(lists.subscribed_lines, c.subscribed_lines) << c.name;
    // Counts follow the entries, also when the file was cut.
    int unsub = lists.unsubscribed == Lines{""} ? 0 : static_cast<int>(c.unsubscribed.size());
    EXPECT_EQ(lists.unsubscribed_count, unsub) << c.name;
    EXPECT_EQ(lists.subscribed_count, static_cast<int>(c.subscribed_lines.size())) << c.name;
  }
}

TEST_F(ReadStateTest, CutFileKeepsEveryGroupAtTheNextSave) {
  // Cut after the last group's done article 5, with no line end and no #END.
  Load("#NOT\r\n#SUB\r\ng 0 0 0 0 0 0 \r\nh 0 0 0 0 0 0 5");
  Save();
  // The save keeps both groups, article 5 included, adds the empty #NOT line and closes with #END.
  EXPECT_EQ(test::ReadFile(Path()), "#NOT\r\n\r\n#SUB\r\ng 0 0 0 0 0 0 \r\nh 0 0 0 0 0 0 5\r\n#END\r\n");
}

TEST_F(ReadStateTest, SaveWritesTheRowsOfTheTable) {
  Load("#NOT\r\n#SUB\r\na 0 0 0 0 0 0 \r\nc 0 0 0 0 0 0 \r\n#END\r\n");
  // A third entry that has no row yet, the table not marked dirty: two lines.
  lists.subscribed.push_back("b");
  lists.subscribed_count = 3;
  Save();
  EXPECT_EQ(test::ReadFile(Path()), "#NOT\r\n\r\n#SUB\r\na 0 0 0 0 0 0 \r\nc 0 0 0 0 0 0 \r\n#END\r\n");

  // Subscribing b and unsubscribing a, then saving, syncs the table first.
  lists.subscribed = {"c 0 0 0 0 0 0 ", "b"};
  lists.unsubscribed = {"a 0 0 0 0 0 0 "};
  // Dirty makes the save follow the new lists, so #SUB holds c and then b, and a moves to #NOT.
  table.SetTableDirty();
  // Article 0 marked done on c's row shows up as the trailing 0 of c's line.
  table.MarkArticleDone(table.FindRow("c"), 0);
  Save();
  EXPECT_EQ(test::ReadFile(Path()),
            "#NOT\r\na 0 0 0 0 0 0 \r\n#SUB\r\nc 0 0 0 0 0 0 0\r\nb 0 0 0 0 0 0 \r\n#END\r\n");
}

TEST_F(ReadStateTest, EntriesThatWouldBreakTheFileAreLeftOut) {
  lists.unsubscribed = {"fj.a", "#SUB", "two\nlines", "fj.b\r", "#END"};
  Save();
  ASSERT_TRUE(LoadReadState(Path(), lists, table));
  // Entries equal to #SUB or holding an LF are dropped; a trailing CR and a #END entry come back
  // as saved.
  EXPECT_EQ(lists.unsubscribed, (Lines{"fj.a", "fj.b\r", "#END"}));
  EXPECT_TRUE(lists.subscribed.empty());
}

TEST_F(ReadStateTest, LastGroupsDateTakesTheNewGroupsFetch) {
  SaveReadState(Path(), lists, table, last, 0);
  // A fetch date of 0 leaves last as it was; a non-zero one replaces it.
  EXPECT_EQ(last, DateFromYmd(2020, 5, 1));
  const double fetched = DateFromYmd(2026, 12, 12) + 0.75;
  SaveReadState(Path(), lists, table, last, fetched);
  EXPECT_EQ(last, fetched);
  last = DateFromYmd(1970, 1, 1);
  SaveReadState(Path(), lists, table, last, 0);
  // A 1970 date is not kept as such: after the save it reads 2069/12/31.
  EXPECT_EQ(FormatShortDate(last), "2069/12/31");
}

TEST_F(ReadStateTest, ProgressAndTitle) {
  struct Recorder : SaveProgress {
    std::vector<std::string> events;
    void SetTitle(std::string_view t) override { events.emplace_back("title " + std::string(t)); }
    void Start(int max) override { events.push_back("start " + std::to_string(max)); }
    void Step() override { events.emplace_back("step"); }
    void Pump() override { events.emplace_back("pump"); }
  } rec;
  Load("#NOT\r\n#SUB\r\na 0 0 0 0 0 0 \r\nb 0 0 0 0 0 0 \r\n#END\r\n");
  SaveReadState(Path(), lists, table, last, 0, &rec);
  // Two group rows give a maximum of 3 and three steps, each followed by a pump. The saving title
  // is set first and the program's title last.
  EXPECT_EQ(rec.events, (Lines{"title " + std::string(kSavingTitle), "start 3", "step", "pump",
                               "step", "pump", "step", "pump", "title Tamso ver1.0"}));
}

TEST_F(ReadStateTest, FailingWriteKeepsTheOldFileWhole) {
  const std::string stored = test::ReadFile(TAMSO_TEST_DATA "/dedarud");
  Load(stored);
  // 2000 more entries make the new file far longer than the 100-byte limit below.
  for (int n = 0; n < 2000; ++n) lists.unsubscribed.push_back("fj.filler." + std::to_string(n));

  // A disk that fills up after 100 bytes of the new file.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(Save(), ReadStateWriteError);
  // EXPECT_THROW does not return early, so the limit is always restored before the files are read.
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(test::ReadFile(Path()), stored);
  // Nothing but the old file: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  // The failed save leaves last at its starting date.
  EXPECT_EQ(last, DateFromYmd(2020, 5, 1));
}

TEST_F(ReadStateTest, WriteErrorNamesThePath) {
  // The parent directory does not exist, so the new file can't be created.
  const std::string missing = dir.file("no/such/dir/dedarud");
  try {
    SaveReadState(missing, lists, table, last, 0);
    FAIL() << "no error";
  } catch (const ReadStateWriteError& e) {
    EXPECT_EQ(std::string(e.what()),
              missing + " \x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1");
  }
}

TEST(ReadStateLabels, CountTexts) {
  // Each label is fixed text followed by the count in decimal.
  EXPECT_EQ(UnsubscribedLabel(2), "\x8d\x77\x93\xc7\x82\xb5\x82\xc8\x82\xa2\x81\x40" "2");
  EXPECT_EQ(SubscribedLabel(0), "\x8d\x77\x93\xc7\x82\xb7\x82\xe9\x81\x40\x81\x40" "0");
  EXPECT_EQ(ReadStatePath("/opt/tamso"), "/opt/tamso/dedarud");
}

}  // namespace
}  // namespace tamso
