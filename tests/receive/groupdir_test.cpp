/*
 * Checks how a newsgroup name becomes a directory name, and how the output root is joined with it.
 * Covers abbreviation on or off, names that would escape the directory or collapse to nothing, and
 * names cut short when too long.
 */
#include "receive/groupdir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/tempdir.h"

namespace tamso {
namespace {

TEST(GroupDirName, Abbreviations) {
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"alt.bin.mac", true, "abmac"},
      {"fj.binaries.misc", true, "fbmis"},
      {"alt.binaries.pictures.misc", true, "abpmis"},
      {"junk", true, "j"},
      {"junk", false, "junk"},
      {"fj.binaries", false, "fj.binaries"},
      {"a.b", true, "ab"},
      {"a.bc", true, "abc"},
      {"a.", true, "a"},
      {"", true, "dazuz_"},
      // Names come from the server: never a path of their own.
      {"..", false, "dazuz_"},
      {".", true, "dazuz_"},
      {"../../etc", false, "....etc"},
      {"a/b.c", false, "ab.c"},
      {"/.x", true, "x"},
  };
  // The group is streamed on failure so a broken case names itself.
  for (const auto& [group, omit, want] : cases) EXPECT_EQ(GroupDirName(group, omit), want) << group;
  // Too long for a directory name: cut, leaving room for "_123.news" after it.
  const std::string name = GroupDirName("alt." + std::string(300, 'x'), false);
  // Cut at 223 characters: the 16-character suffix below brings the file name to 239.
  EXPECT_EQ(name, ("alt." + std::string(300, 'x')).substr(0, 223));
  test::TempDir dir;
  EXPECT_TRUE(std::filesystem::create_directory(dir.file(name)));
  // Creating the directory and this file proves that both the cut name and the name with its
  // suffix are accepted by the filesystem.
  test::WriteFile(dir.file(name) + "/" + name + "_4294967295.news", "x");
}

TEST(GroupDirectory, SharedOrPerGroup) {
  // With the second flag off, the third flag picks the abbreviated name over the full one.
  EXPECT_EQ(GroupDirectory("/out", false, true, "alt.binaries.pictures.misc"), "/out/abpmis");
  // A root that already ends in a slash gets no second one.
  EXPECT_EQ(GroupDirectory("/out/", false, false, "fj.test"), "/out/fj.test");
  // With the second flag on, every group shares the root itself.
  EXPECT_EQ(GroupDirectory("/out", true, true, "fj.test"), "/out");
}

}  // namespace
}  // namespace tamso
