#include "door/door.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "door/fsutil.h"
#include "state/durable.h"
#include "common/tempdir.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A journal that checks the order of a durability point as it is written.
struct CheckingJournal : DoorJournal {
  std::vector<std::string> lines;
  bool names_free = true;
  bool Intent(const DoorArticle& a, const DoorRenames& renames,
              const std::vector<std::string>& removals) override {
    // Nothing is renamed or removed before its intent is written.
    for (const auto& [temp, name] : renames) {
      EXPECT_TRUE(fs::exists(temp)) << temp;
      if (names_free) {
        EXPECT_FALSE(fs::exists(name)) << name;
      }
    }
    for (const std::string& r : removals) EXPECT_TRUE(fs::exists(r)) << r;
    lines.push_back("I " + a.group + " " + std::to_string(a.number));
    return true;
  }
  bool Done(const DoorArticle& a) override {
    lines.push_back("D " + a.group + " " + std::to_string(a.number));
    return true;
  }
  bool Sync() override {
    lines.push_back("S");
    return true;
  }
  std::string file;  // the journal's file, when it has one
  std::string File() const override { return file; }
};

class DoorTest : public ::testing::Test {
 protected:
  // A whole file under a temporary name beside `name`, as the decoder leaves it.
  std::string Staged(const std::string& name, const std::string& bytes) {
    const std::string temp = TempPathBeside(dir.file(name));
    Write(temp, bytes);
    door.Stage(temp, dir.file(name));
    return temp;
  }

  test::TempDir dir;
  CheckingJournal journal;
  Door door;
  void SetUp() override { door.SetJournal(&journal); }
};

TEST_F(DoorTest, NamesFilesOnlyAtTheDurabilityPointAfterTheirIntent) {
  Write(dir.file("a_1.sep"), "part");
  const std::string temp = Staged("a.bin", "decoded");
  door.Remove(dir.file("a_1.sep"));
  door.EndArticle({"fj.test", 7, {}});
  Staged("b.bin", "more");
  door.EndArticle({"fj.test", 8, {}});

  EXPECT_FALSE(fs::exists(dir.file("a.bin")));
  EXPECT_TRUE(door.Taken(dir.file("a.bin")));
  EXPECT_EQ(door.Where(dir.file("a.bin")), temp);
  EXPECT_EQ(Read(door.Where(dir.file("a.bin"))), "decoded");

  ASSERT_TRUE(door.Commit()) << door.error();
  EXPECT_EQ(Read(dir.file("a.bin")), "decoded");
  EXPECT_EQ(Read(dir.file("b.bin")), "more");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(dir.file("a_1.sep")));
  EXPECT_FALSE(door.Taken(dir.file("a.bin")));
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"I fj.test 7", "I fj.test 8", "S",
                                                     "D fj.test 7", "D fj.test 8"}));
}

TEST_F(DoorTest, AFileRemovedByItsOwnArticleNeverTakesItsName) {
  const std::string temp = Staged("part.sep", "x");
  door.Remove(dir.file("part.sep"));
  EXPECT_FALSE(fs::exists(temp));
  door.EndArticle({"g", 1, {}});
  ASSERT_TRUE(door.Commit());
  EXPECT_FALSE(fs::exists(dir.file("part.sep")));
  // Nothing to rename or remove: no intent, the article counts with the
  // intents of the others.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"D g 1", "S"}));
}

// A set completed within one stretch: its parts, stored by earlier articles
// of the stretch, never take their names, so a start after a kill has no
// intent of theirs to finish that the set's removal would have undone.
TEST_F(DoorTest, PartsOfASetCompletedInTheSameStretchNeverTakeTheirNames) {
  const std::string p1 = Staged("s_1.sep", "1");
  door.EndArticle({"g", 1, {}});
  Staged("s.bin", "set");
  door.Remove(dir.file("s_1.sep"));
  door.EndArticle({"g", 2, {}});
  EXPECT_FALSE(fs::exists(p1));
  ASSERT_TRUE(door.Commit());
  EXPECT_FALSE(fs::exists(dir.file("s_1.sep")));
  EXPECT_EQ(Read(dir.file("s.bin")), "set");
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"D g 1", "I g 2", "S", "D g 2"}));
}

TEST_F(DoorTest, ADroppedArticleLeavesNothing) {
  door.EndArticle({"g", 1, {}});
  const std::string temp = Staged("a.bin", "x");
  door.DropArticle();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(door.Taken(dir.file("a.bin")));
  ASSERT_TRUE(door.Commit());
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"D g 1", "S"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(DoorTest, ANameSomeoneElseTookMeanwhileIsNeverReplaced) {
  Staged("pic.jpg", "ours");
  door.EndArticle({"g", 1, {}});
  Write(dir.file("pic.jpg"), "the user's");
  journal.names_free = false;
  ASSERT_TRUE(door.Commit()) << door.error();
  EXPECT_EQ(Read(dir.file("pic.jpg")), "the user's");
  EXPECT_EQ(Read(dir.file("pic_0.jpg")), "ours");
}

TEST_F(DoorTest, DataThatCannotReachTheDiskCountsForNothing) {
  const std::string temp = Staged("a.bin", "x");
  door.EndArticle({"g", 1, {}});
  Write(dir.file("old_1.sep"), "part");
  fs::remove(temp);  // gone before its bytes could be synced
  Staged("b.bin", "y");
  door.Remove(dir.file("old_1.sep"));
  door.EndArticle({"g", 2, {}});
  EXPECT_FALSE(door.Commit());
  EXPECT_NE(door.error().find(temp), std::string::npos) << door.error();
  ASSERT_EQ(door.Failed().size(), 2u);
  EXPECT_TRUE(journal.lines.empty());
  // Nothing named, nothing removed, nothing left under a temporary name.
  EXPECT_EQ(Read(dir.file("old_1.sep")), "part");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"old_1.sep"});
  EXPECT_FALSE(door.Taken(dir.file("b.bin")));
}

TEST_F(DoorTest, RecordLinesFollowTheirDataAndWaitUntilThen) {
  Write(dir.file("posting.part"), "");
  Write(dir.file("r.yset"), "header\n");
  door.FlushData(dir.file("posting.part"));
  door.AppendRecord(dir.file("r.yset"), "P 1\n");
  door.AppendRecord(dir.file("r.yset"), "P 2\n");
  door.EndArticle({"g", 1, {}});
  EXPECT_EQ(Read(dir.file("r.yset")), "header\n");
  EXPECT_EQ(door.PendingRecord(dir.file("r.yset")), (std::vector<std::string>{"P 1\n", "P 2\n"}));
  ASSERT_TRUE(door.Commit()) << door.error();
  EXPECT_EQ(Read(dir.file("r.yset")), "header\nP 1\nP 2\n");
  EXPECT_TRUE(door.PendingRecord(dir.file("r.yset")).empty());
}

// Many small files cost one flush per file system at a durability point,
// not one per file.
TEST_F(DoorTest, ManyFilesOneFlushRound) {
  for (int i = 0; i < 200; ++i) {
    Staged("f" + std::to_string(i), std::string(8192, 'x'));
    door.EndArticle({"g", i + 1, {}});
  }
  ASSERT_TRUE(door.Commit()) << door.error();
  struct statfs st;
  ASSERT_EQ(::statfs(dir.path().c_str(), &st), 0);
  if (st.f_type != 0xEF53 && st.f_type != 0x58465342)
    GTEST_SKIP() << "one flush per file on this file system";
  // The data, the journal and the directory.
  EXPECT_LE(door.flushes(), 3u);
  EXPECT_EQ(Read(dir.file("f199")), std::string(8192, 'x'));
  EXPECT_EQ(door.commits(), 1u);

  // With the journal on the same file system its one sync commits the data
  // and the intents; the renames ride on its next sync, after which their
  // done records are written.
  journal.file = dir.file("journal");
  Write(journal.file, "");
  journal.lines.clear();
  const uint64_t before = door.flushes();
  for (int i = 0; i < 3; ++i) {
    Staged("g" + std::to_string(i), "y");
    door.EndArticle({"g", i + 1, {}});
  }
  ASSERT_TRUE(door.Commit()) << door.error();
  EXPECT_EQ(door.flushes(), before + 1);
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"I g 1", "I g 2", "I g 3", "S", "D g 1",
                                                     "D g 2", "D g 3"}));
  EXPECT_EQ(Read(dir.file("g2")), "y");
}

// Both ways of starting held files' write-back: in waves (an idle disk), and
// by the kernel's worker once a wave found the device busy (every wave, here).
class DoorHeldTest : public DoorTest, public ::testing::WithParamInterface<int> {
  void SetUp() override {
    DoorTest::SetUp();
    door.SlowWave(std::chrono::milliseconds(GetParam()));
  }
};

INSTANTIATE_TEST_SUITE_P(Start, DoorHeldTest, ::testing::Values(60000, 0),
                         [](const auto& info) { return info.param ? "InWaves" : "ByTheWorker"; });

// Files handed over open by their writer are written out while more come,
// and the point reopens none of them. Files that go again before the point
// (parts their set took in, an article dropped) are closed and leave
// nothing, also when the one written out last is among them.
TEST_P(DoorHeldTest, FilesHandedOverOpenAreWrittenOutAsTheyCome) {
  auto stage = [&](int i) {
    FileWriter w;
    const std::string name = dir.file("h" + std::to_string(i));
    EXPECT_TRUE(w.Create(name, true));
    EXPECT_TRUE(w.Write("bytes " + std::to_string(i)));
    EXPECT_TRUE(door.Stage(w)) << w.error();
    return name;
  };
  std::vector<std::string> kept;
  for (int i = 0; i < 300; ++i) {
    const std::string name = stage(i);
    if (i % 7 == 3) {
      door.Remove(name);  // taken in by its set in the same stretch
    } else if (i % 11 == 5) {
      door.DropArticle();  // its article failed
      continue;
    } else {
      kept.push_back(name);
    }
    door.EndArticle({"g", i + 1, {}});
  }
  ASSERT_TRUE(door.Commit()) << door.error();
  // The newer half and one more go: the file written out last is gone too.
  door.LimitHeld(128);
  std::vector<std::string> names;
  for (int i = 300; i < 428; ++i) {
    names.push_back(stage(i));
    door.EndArticle({"g", i + 1, {}});
  }
  for (size_t i = 63; i < names.size(); ++i) door.Remove(names[i]);
  kept.insert(kept.end(), names.begin(), names.begin() + 63);
  ASSERT_TRUE(door.Commit()) << door.error();
  for (const std::string& name : kept)
    EXPECT_EQ(Read(name), "bytes " + name.substr(name.rfind('h') + 1)) << name;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().filename().string().rfind(".tamso", 0), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, kept.size());
}

}  // namespace
}  // namespace tamso
