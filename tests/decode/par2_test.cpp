// Verifying and mending par2 sets with Debian's par2 program.
#include "decode/par2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/par2_create.h"
#include "common/tempdir.h"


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
    return CompletedPar2Sets(dir.str(), written);
  }
  test::TempDir dir;
  std::string a, b;
  Par2Runner runner;
};

TEST_F(Par2SetTest, DamagedFileIsRepairedAndNoCopyIsLeft) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  Damage("a.bin", 1000, 300);
  const auto sets = Sets({"a.bin"});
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
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("a.bin.")) << e.path();

  // Whole now: verified, nothing changes.
  const Par2Outcome again = runner.VerifyAndRepair(sets[0]);
  EXPECT_EQ(again.kind, Par2Outcome::kVerified) << again.reason;
  EXPECT_EQ(again.data_blocks_found, again.data_blocks_total);
}

TEST_F(Par2SetTest, TooFewRecoveryBlocksLeaveTheFilesAsTheyWere) {
  Par2Create(dir.str(), "1", {"a.bin", "b.bin"});
  Damage("a.bin", 0, 30000);
  const std::string damaged = test::ReadFile(dir.file("a.bin"));
  const auto sets = Sets({"b.bin"});
  ASSERT_EQ(sets.size(), 1u);
  const Par2Outcome r = runner.VerifyAndRepair(sets[0]);
  EXPECT_EQ(r.kind, Par2Outcome::kNotRepairable);
  EXPECT_GT(r.blocks_missing, 0);
  EXPECT_TRUE(test::ReadFile(dir.file("a.bin")) == damaged);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u + 2u);  // the two files, the index and one volume
}

TEST_F(Par2SetTest, OnlyCompleteSetsThisGroupTouchedAreTaken) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  EXPECT_TRUE(Sets({"other.bin"}).empty());
  fs::remove(dir.file("b.bin"));
  EXPECT_TRUE(Sets({"a.bin"}).empty());  // b.bin still to come
}

TEST_F(Par2SetTest, NameThatLeavesTheDirectoryIsNeverGivenToPar2) {
  test::WriteFile(dir.file("evil.par2"), FileDescPacket("a.bin") + FileDescPacket("../a.bin"));
  EXPECT_TRUE(Sets({"a.bin", "evil.par2"}).empty());
}

TEST_F(Par2SetTest, MissingProgramFailsWithItsReason) {
  Par2Create(dir.str(), "10", {"a.bin", "b.bin"});
  runner.program = dir.file("no-such-par2");
  EXPECT_FALSE(runner.Installed());
  const Par2Outcome r = runner.VerifyAndRepair(Sets({"a.bin"}).at(0));
  EXPECT_EQ(r.kind, Par2Outcome::kFailed);
  EXPECT_FALSE(r.reason.empty());
  EXPECT_TRUE(Par2Runner().Installed());
}

}  // namespace
}  // namespace tamso
