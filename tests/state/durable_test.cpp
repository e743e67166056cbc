// The state files tamso.ini and dedarud when the disk fails after their
// replacing rename, and when the user made them symbolic links.
#include "state/durable.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "state/dates.h"
#include "state/filehelpers.h"
#include "state/password.h"
#include "state/readstate.h"
#include "state/settings.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// Every directory sync fails with EIO while it lives.
struct FailingDirectorySync {
  FailingDirectorySync() { ::setenv("TAMSO_FAIL_AT", "dirsync", 1); }
  ~FailingDirectorySync() { ::unsetenv("TAMSO_FAIL_AT"); }
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(dir.file("machine-id"), "0123456789abcdef0123456789a12345\n");
    SetMachineIdPath(dir.file("machine-id"));
    fs::create_directory(dir.file("state"));
  }
  void TearDown() override { SetMachineIdPath("/etc/machine-id"); }

  // One of the two state files: its name, and a write of new contents that
  // reports whether it succeeded. The contents written hold `mark`.
  struct Kind {
    std::string name;
    std::function<bool(const std::string& path, const std::string& mark)> write;
  };
  static std::vector<Kind> Kinds() {
    return {
        {"tamso.ini",
         [](const std::string& path, const std::string& mark) {
           Settings s;
           LoadSettings(s, path);
           s.SetText("OUTD", mark);
           try {
             WriteSettings(s, path);
             return true;
           } catch (const SettingsWriteError&) {
             return false;
           }
         }},
        {"dedarud",
         [](const std::string& path, const std::string& mark) {
           GroupLists lists;
           GroupTable table;
           LoadReadState(path, lists, table);
           lists.unsubscribed = {mark};
           lists.unsubscribed_count = 1;
           double last = DateFromYmd(2020, 5, 1);
           try {
             SaveReadState(path, lists, table, last, 0);
             return true;
           } catch (const ReadStateWriteError&) {
             return false;
           }
         }},
    };
  }

  std::string State(const std::string& name) const { return dir.file("state/" + name); }

  test::TempDir dir;
};

TEST_F(StateFileTest, FailedDirectorySyncKeepsTheNewFile) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::string path = State(k.name);
    ASSERT_TRUE(k.write(path, "old-contents"));
    {
      FailingDirectorySync failing;
      EXPECT_FALSE(k.write(path, "new-contents"));  // reported, not hidden
    }
    // The rename happened before the sync failed: the old file is gone, the
    // new one must stay (before, neither did).
    ASSERT_TRUE(fs::exists(path));
    EXPECT_NE(test::ReadFile(path).find("new-contents"), std::string::npos);
    EXPECT_EQ(test::ReadFile(path).find("old-contents"), std::string::npos);
    fs::remove(path);
  }
  EXPECT_TRUE(Names(dir.file("state")).empty());  // no temporary file left behind
}

TEST_F(StateFileTest, SymbolicLinkStaysAndItsTargetGetsTheContents) {
  fs::create_directory(dir.file("dotfiles"));
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    // Relative, through a second link: each resolved from its own directory.
    const std::string real = dir.file("dotfiles/" + k.name);
    ASSERT_TRUE(k.write(real, "old-contents"));
    fs::create_symlink("../dotfiles/" + k.name, dir.file("state/middle-" + k.name));
    fs::create_symlink("middle-" + k.name, State(k.name));
    ASSERT_TRUE(k.write(State(k.name), "new-contents"));
    EXPECT_TRUE(fs::is_symlink(State(k.name)));
    EXPECT_TRUE(fs::is_symlink(dir.file("state/middle-" + k.name)));
    EXPECT_EQ(fs::read_symlink(State(k.name)), "middle-" + k.name);
    EXPECT_NE(test::ReadFile(real).find("new-contents"), std::string::npos);
    EXPECT_EQ(test::ReadFile(real).find("old-contents"), std::string::npos);
  }
  EXPECT_EQ(Names(dir.file("dotfiles")), (std::vector<std::string>{"dedarud", "tamso.ini"}));
}

TEST_F(StateFileTest, DanglingLinkGetsItsFileMadeAndALoopIsRefused) {
  fs::create_symlink("../made.ini", State("tamso.ini"));
  ASSERT_TRUE(Kinds()[0].write(State("tamso.ini"), "first"));
  EXPECT_TRUE(fs::is_symlink(State("tamso.ini")));
  EXPECT_NE(test::ReadFile(dir.file("made.ini")).find("first"), std::string::npos);

  fs::create_symlink("dedarud", State("dedarud"));  // points at itself
  EXPECT_FALSE(ReplaceFileContents(State("dedarud"), "x", 0600, true));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(fs::is_symlink(State("dedarud")));
}

// A second save with nothing new (the read state at a pass's end and at
// exit) leaves the file as it is: nothing to flush, so a failing disk
// cannot make it fail either.
TEST(DurableTest, SavingTheSameBytesAgainLeavesTheFileAlone) {
  test::TempDir dir;
  const std::string target = dir.file("dedarud");
  ASSERT_TRUE(ReplaceFileContents(target, "#SUB\r\nfj.a 1 1\r\n", 0600, true));
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  {
    FailingDirectorySync failing;
    EXPECT_TRUE(ReplaceFileContents(target, "#SUB\r\nfj.a 1 1\r\n", 0600, true));
  }
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Other bytes of the same length are written.
  ASSERT_TRUE(ReplaceFileContents(target, "#SUB\r\nfj.a 1 2\r\n", 0600, true));
  EXPECT_EQ(test::ReadFile(target), "#SUB\r\nfj.a 1 2\r\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dedarud"});
}

// A new name, unlike a replaced file, goes again when its directory's sync
// fails: the caller reports the file as not written and writes it anew.
TEST(DurableTest, FailedDirectorySyncRemovesOnlyANewName) {
  test::TempDir dir;
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    const std::string target = dir.file("x.bin");
    fs::remove(target);
    if (replace) test::WriteFile(target, "old");
    const std::string temp = TempPathBeside(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    FailingDirectorySync failing;
    EXPECT_FALSE(CommitTempFile(fd, temp, target, replace));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs::exists(target), replace);
    if (replace) {
      EXPECT_EQ(test::ReadFile(target), "new");
    }
    EXPECT_FALSE(fs::exists(temp));
  }
}

}  // namespace
}  // namespace tamso
