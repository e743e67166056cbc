// Verifying and mending par2 sets with Debian's par2 program.
#include "door/par2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/par2_create.h"
#include "common/tempdir.h"
#include "door/door.h"
#include "state/filehelpers.h"


namespace tamso {
namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// A set "set.par2" over `files` with `percent` recovery.
void Par2Create(const std::string& dir, const std::string& percent, std::vector<std::string> files) {
  files.insert(files.begin(), {"-r" + percent, "set.par2"});
  test::Par2Create(dir, files);
}

// A file-description packet as par2 writes it (hashes left zero).
std::string FileDescPacket(const std::string& name) {
  std::string body(56, '\0');
  body += name;
  while (body.size() % 4) body += '\0';
  const uint64_t length = 64 + body.size();
  std::string p("PAR2\0PKT", 8);
  for (int i = 0; i < 8; ++i) p += static_cast<char>((length >> (8 * i)) & 0xff);
  p += std::string(32, '\0');
  p += std::string("PAR 2.0\0FileDesc", 16);
  return p + body;
}

TEST(Par2Names, SetNamesOfIndexAndVolumes) {
  const std::pair<const char*, const char*> cases[] = {
      {"movie.par2", "movie"},
      {"movie.vol000+01.par2", "movie"},
      {"movie.vol03-07.PAR2", "movie"},
      {"movie.volume.par2", "movie.volume"},
      {"a.vol1+x.par2", "a.vol1+x"},
      {"movie.bin", ""},
  };
  for (const auto& [file, set] : cases) EXPECT_EQ(Par2SetName(file), set) << file;
}

TEST(Par2Names, OnlyPlainNamesAreSafe) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "-r", "a\nb"})
    EXPECT_FALSE(SafePar2Name(bad)) << bad;
  for (const char* good : {"a.bin", "..a", "日本.zip", "a b.rar"}) EXPECT_TRUE(SafePar2Name(good)) << good;
}

TEST(Par2Names, DescriptionsAreFoundBetweenForeignBytes) {
  const std::string bytes = "junk" + FileDescPacket("a.bin") + "PAR2\0PKTbroken" +
                            FileDescPacket("b.bin") + FileDescPacket("a.bin");
  EXPECT_EQ(Par2FileNames(bytes), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_TRUE(Par2FileNames(std::string("PAR2\0PKT\xff\xff", 10)).empty());
}

class Par2SetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = Bytes(60000, 1);
    b = Bytes(20000, 2);
    test::WriteFile(dir.file("a.bin"), a);
    test::WriteFile(dir.file("b.bin"), b);
  }
  void Damage(const std::string& name, size_t at, size_t n) {
    std::string bytes = test::ReadFile(dir.file(name));
    for (size_t i = at; i < at + n; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    test::WriteFile(dir.file(name), bytes);
  }
  std::vector<Par2Set> Sets(std::vector<std::string> written) {
    refused.clear();
    return Par2SetsOf(dir.str(), written, &refused);
  }
  // Every file in the directory, as if this pass had written them all.
  std::vector<std::string> All() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir dir;
  std::string a, b;
  Par2Runner runner;
  std::vector<Par2Refusal> refused;
};

TEST_F(Par2SetTest, DamagedFileIsRepairedAndNoCopyIsLeft) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  Damage("a.bin", 1000, 300);
  const std::vector<std::string> before = All();
  const auto sets = Sets(All());
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].index, "set.par2");
  auto names = sets[0].files;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin"}));
  const Par2Outcome r = runner.VerifyAndRepair(sets[0]);
  EXPECT_EQ(r.kind, Par2Outcome::kRepaired) << r.reason;
  EXPECT_GT(r.data_blocks_total, r.data_blocks_found);
  EXPECT_GT(r.recovery_blocks, 0);
  EXPECT_TRUE(test::ReadFile(dir.file("a.bin")) == a);
  EXPECT_TRUE(test::ReadFile(dir.file("b.bin")) == b);
  EXPECT_EQ(All(), before);  // no "a.bin.1", no directory of the repair

  // Whole now: verified, nothing changes.
  const Par2Outcome again = runner.VerifyAndRepair(sets[0]);
  EXPECT_EQ(again.kind, Par2Outcome::kVerified) << again.reason;
  EXPECT_EQ(again.data_blocks_found, again.data_blocks_total);
}

// A repair that fails, or hangs and is ended, after par2 moved the damaged
// file aside and began a new one: the damaged file stays under its name as
// it was, and nothing of the attempt is left.
TEST_F(Par2SetTest, RepairThatFailsOrIsCutShortLeavesTheDamagedFile) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  Damage("a.bin", 1000, 300);
  const std::string damaged = test::ReadFile(dir.file("a.bin"));
  const std::vector<std::string> before = All();
  const auto sets = Sets(All());
  ASSERT_EQ(sets.size(), 1u);
  test::TempDir bin;
  for (const char* end : {"exit 1", "exec sleep 30"}) {
    SCOPED_TRACE(end);
    // par2 as it goes about a repair: the original renamed, a new file begun.
    test::WriteFile(bin.file("par2"), std::string("#!/bin/sh\n"
                                                  "[ \"$1\" = verify ] && exit 1\n"
                                                  "mv a.bin a.bin.1 && printf cut > a.bin\n") +
                                          end + "\n");
    fs::permissions(bin.file("par2"), fs::perms::owner_all);
    runner.program = bin.file("par2");
    runner.timeout = std::chrono::seconds(1);
    const Par2Outcome r = runner.VerifyAndRepair(sets[0]);
    EXPECT_EQ(r.kind, Par2Outcome::kFailed);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_TRUE(test::ReadFile(dir.file("a.bin")) == damaged);
    EXPECT_EQ(All(), before);
  }
}

TEST_F(Par2SetTest, TooFewRecoveryBlocksLeaveTheFilesAsTheyWere) {
  Par2Create(dir.str(), "1", {"a.bin", "b.bin"});
  Damage("a.bin", 0, 30000);
  const std::string damaged = test::ReadFile(dir.file("a.bin"));
  const auto sets = Sets(All());
  ASSERT_EQ(sets.size(), 1u);
  const Par2Outcome r = runner.VerifyAndRepair(sets[0]);
  EXPECT_EQ(r.kind, Par2Outcome::kNotRepairable);
  EXPECT_GT(r.blocks_missing, 0);
  EXPECT_TRUE(test::ReadFile(dir.file("a.bin")) == damaged);
  EXPECT_EQ(All().size(), 2u + 2u);  // the two files, the index and one volume
}

TEST_F(Par2SetTest, SetsComeFromThePostingsOwnFilesWhateverIsMissing) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  EXPECT_TRUE(Sets({"other.bin"}).empty());
  EXPECT_TRUE(Sets({"a.bin", "b.bin"}).empty());  // its par2 files are not the posting's
  EXPECT_TRUE(refused.empty());
  fs::remove(dir.file("b.bin"));
  fs::rename(dir.file("a.bin"), dir.file("x.dat"));
  const auto sets = Sets(All());  // both to be rebuilt or found
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].extra, (std::vector<std::string>{"x.dat"}));
  EXPECT_TRUE(refused.empty());
}

// A name the repair would make must be one a decoded file could have: no
// hidden file, none of Tamso's own, even where nobody has it yet.
TEST_F(Par2SetTest, MissingNameARepairMayNotMakeIsRefused) {
  for (const char* name : {".bashrc", "tam.txt", "x.sep"}) {
    SCOPED_TRACE(name);
    test::WriteFile(dir.file("evil.par2"), FileDescPacket("a.bin") + FileDescPacket(name));
    EXPECT_TRUE(Sets({"a.bin", "evil.par2"}).empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].name, name);
    EXPECT_FALSE(refused[0].foreign);
    EXPECT_FALSE(fs::exists(dir.file(name)));
  }
}

// Only the sets that the files just written may change are taken again.
TEST_F(Par2SetTest, FreshFilesChooseTheSetsTriedAgain) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  test::WriteFile(dir.file("c.bin"), "c");
  test::WriteFile(dir.file("other.par2"), FileDescPacket("c.bin"));
  const std::vector<std::string> posting = All();
  auto tried = [&](std::vector<std::string> fresh) {
    std::vector<std::string> index;
    for (const Par2Set& s : Par2SetsOf(dir.str(), posting, nullptr, &fresh)) index.push_back(s.index);
    return index;
  };
  EXPECT_EQ(tried({"b.bin"}), (std::vector<std::string>{"set.par2"}));
  EXPECT_EQ(tried({"other.par2"}), (std::vector<std::string>{"other.par2"}));
  EXPECT_TRUE(tried({}).empty());
  test::WriteFile(dir.file("renamed.dat"), "?");
  const std::vector<std::string> more = All();
  std::vector<std::string> fresh = {"renamed.dat"};  // no set knows it: every set
  EXPECT_EQ(Par2SetsOf(dir.str(), more, nullptr, &fresh).size(), 2u);
}

// The posting as it arrived, every file of it par2's input: what is missing
// is rebuilt, damaged files repaired, misnamed ones recognised and named
// (the misnamed copy goes once the set is whole), a misnamed recovery
// volume counted; with too few blocks nothing changes and par2 says how
// many more it needs.
TEST_F(Par2SetTest, PostingIsMendedWithEveryFileItBrought) {
  struct Case {
    const char* what;
    std::function<void()> arrive;
    Par2Outcome::Kind kind;
    std::vector<std::string> placed, removed;
  };
  const std::string c = Bytes(40000, 3);
  const std::vector<Case> cases = {
      {"missing", [this] { fs::remove(dir.file("b.bin")); }, Par2Outcome::kRepaired,
       {"b.bin"}, {}},
      {"damaged", [this] { Damage("a.bin", 1000, 300); }, Par2Outcome::kRepaired,
       {"a.bin"}, {}},
      {"renamed", [this] { fs::rename(dir.file("c.bin"), dir.file("zz.bin")); },
       Par2Outcome::kRepaired, {"c.bin"}, {"zz.bin"}},
      {"recovery volume renamed",
       [this] {
         fs::remove(dir.file("b.bin"));
         for (const std::string& n : All())
           if (n.starts_with("set.vol")) fs::rename(dir.file(n), dir.file("rec.dat"));
       },
       Par2Outcome::kRepaired, {"b.bin"}, {}},
      {"all at once",
       [this] {
         fs::remove(dir.file("b.bin"));
         Damage("a.bin", 0, 2000);
         fs::rename(dir.file("c.bin"), dir.file("zz.bin"));
       },
       Par2Outcome::kRepaired, {"a.bin", "b.bin", "c.bin"}, {"zz.bin"}},
      {"too few blocks", [this] { fs::remove(dir.file("a.bin")); },
       Par2Outcome::kNotRepairable, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    test::WriteFile(dir.file("c.bin"), c);
    Par2Create(dir.str(), "30", {"a.bin", "b.bin", "c.bin"});
    k.arrive();
    const std::vector<std::string> before = All();
    const auto sets = Sets(before);
    ASSERT_EQ(sets.size(), 1u);
    const Par2Outcome r = runner.VerifyAndRepair(sets[0]);
    EXPECT_EQ(r.kind, k.kind) << r.reason;
    std::vector<std::string> placed = r.placed;
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, k.placed);
    EXPECT_EQ(r.removed, k.removed);
    if (k.kind == Par2Outcome::kRepaired) {
      EXPECT_TRUE(test::ReadFile(dir.file("a.bin")) == a);
      EXPECT_TRUE(test::ReadFile(dir.file("b.bin")) == b);
      EXPECT_TRUE(test::ReadFile(dir.file("c.bin")) == c);
      for (const std::string& n : All()) EXPECT_FALSE(n.ends_with(".1") || n.starts_with(".")) << n;
    } else {
      EXPECT_EQ(All(), before);
      EXPECT_GT(r.blocks_missing, 0);
      const std::string text = Par2OutcomeText({sets[0], r});
      EXPECT_NE(text.find("あと " + std::to_string(r.blocks_missing) + " ブロック必要"),
                std::string::npos)
          << text;
    }
  }
}

// A rebuilt file never takes a name that another file took meanwhile.
TEST_F(Par2SetTest, RebuiltFileNeverReplacesAFileThatCameMeanwhile) {
  Par2Create(dir.str(), "30", {"a.bin", "b.bin"});
  fs::remove(dir.file("b.bin"));
  const auto sets = Sets(All());
  ASSERT_EQ(sets.size(), 1u);
  test::TempDir bin;
  // par2 as it rebuilds, while someone puts a b.bin in the directory.
  test::WriteFile(bin.file("par2"), "#!/bin/sh\n[ \"$1\" = verify ] && exit 1\n"
                                    "printf rebuilt > b.bin\nprintf user > " +
                                        dir.file("b.bin") + "\n");
  fs::permissions(bin.file("par2"), fs::perms::owner_all);
  runner.program = bin.file("par2");
  const Par2Outcome r = runner.VerifyAndRepair(sets[0]);
  EXPECT_EQ(r.kind, Par2Outcome::kFailed);
  EXPECT_EQ(test::ReadFile(dir.file("b.bin")), "user");
}

TEST(Par2Ledger, NamesOfAPostingComeBackAndNeverAPath) {
  test::TempDir work;
  const std::string record = Par2Ledger::RecordPath(work.str(), "/out/");
  EXPECT_NE(record, Par2Ledger::RecordPath(work.str(), "/out2/"));
  const uint64_t mine = Par2Ledger::PostingKey(" poster <p@x> "), other = Par2Ledger::PostingKey("q");
  EXPECT_EQ(mine, Par2Ledger::PostingKey("poster <p@x>"));
  {
    Door door;
    std::string error;
    for (const char* n : {"a.rar", "b.par2", "a.rar"}) ASSERT_TRUE(Par2Ledger::Note(door, record, mine, n, error));
    ASSERT_TRUE(Par2Ledger::Note(door, record, other, "c.rar", error));
    ASSERT_TRUE(door.Commit()) << door.error();
  }
  EXPECT_EQ(Par2Ledger::Files(record, mine), (std::vector<std::string>{"a.rar", "b.par2"}));
  EXPECT_EQ(Par2Ledger::Files(record, other), (std::vector<std::string>{"c.rar"}));
  // Lines put there by someone else: paths, garbage, a cut last line.
  const std::string key = test::ReadFile(record).substr(0, 17);
  std::string bad;
  for (const char* n : {"../x", "/etc/passwd", "d/e"}) bad += key + Hex(n) + "\n";
  bad += key + "zz\n" + key + Hex("cut.rar");
  std::ofstream(record, std::ios::app) << bad;
  EXPECT_EQ(Par2Ledger::Files(record, mine), (std::vector<std::string>{"a.rar", "b.par2"}));
  EXPECT_TRUE(Par2Ledger::Files(work.file("none"), mine).empty());
}

// A long record keeps the newest lines of the files still there.
TEST(Par2Ledger, LongRecordIsCutBackToFilesStillThere) {
  test::TempDir work, out;
  const std::string record = Par2Ledger::RecordPath(work.str(), out.str());
  const uint64_t posting = Par2Ledger::PostingKey("p");
  {
    Door door;
    std::string error;
    for (int i = 0; i < 40; ++i) {
      const std::string name = "f" + std::to_string(i) + ".rar";
      if (i % 2 == 0) test::WriteFile(out.file(name), "x");  // the odd ones have gone
      ASSERT_TRUE(Par2Ledger::Note(door, record, posting, name, error));
    }
    ASSERT_TRUE(door.Commit()) << door.error();
  }
  const size_t line = test::ReadFile(record).find('\n') + 1;
  ASSERT_TRUE(Par2Ledger::Prune(record, out.str(), 100 * line));  // short enough: as it is
  EXPECT_EQ(Par2Ledger::Files(record, posting).size(), 40u);
  ASSERT_TRUE(Par2Ledger::Prune(record, out.str(), 10 * line));
  EXPECT_EQ(Par2Ledger::Files(record, posting),
            (std::vector<std::string>{"f32.rar", "f34.rar", "f36.rar", "f38.rar"}));
}

// What another poster's set describes may be anybody's file: the user's
// own, another posting's, an earlier pass's. par2 never gets such a set.
TEST_F(Par2SetTest, SetNamingAFileThisPassDidNotWriteIsRefused) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  const auto written = [&] {
    std::vector<std::string> w = All();
    std::erase(w, "b.bin");  // there, but not this pass's
    return w;
  }();
  EXPECT_TRUE(Sets(written).empty());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].index, "set.par2");
  EXPECT_EQ(refused[0].name, "b.bin");
  EXPECT_TRUE(refused[0].foreign);
}

// A name that climbs out of the directory is refused for what it is, even
// where the file it names exists and (as if) this pass wrote it.
TEST_F(Par2SetTest, NameThatLeavesTheDirectoryIsNeverGivenToPar2) {
  test::TempDir parent;
  test::TempDir inner(parent.path());
  test::WriteFile(parent.file("a.bin"), "above");
  test::WriteFile(inner.file("a.bin"), "here");
  test::WriteFile(inner.file("evil.par2"), FileDescPacket("a.bin") + FileDescPacket("../a.bin"));
  EXPECT_TRUE(Par2SetsOf(inner.str(), {"a.bin", "evil.par2", "../a.bin"}, &refused).empty());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].name, "../a.bin");
  EXPECT_FALSE(refused[0].foreign);
}

TEST_F(Par2SetTest, MissingProgramFailsWithItsReason) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  runner.program = dir.file("no-such-par2");
  EXPECT_FALSE(runner.Installed());
  const Par2Outcome r = runner.VerifyAndRepair(Sets(All()).at(0));
  EXPECT_EQ(r.kind, Par2Outcome::kFailed);
  EXPECT_FALSE(r.reason.empty());
  EXPECT_TRUE(Par2Runner().Installed());
}

}  // namespace
}  // namespace tamso
