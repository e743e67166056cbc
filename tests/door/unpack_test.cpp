/*
 * Tests the unpacking of downloaded archive sets in place. FindArchiveSets groups volume files by
 * name. An Unpacker extracts a set into the output directory, keeping a record in its work
 * directory while it works. It then removes the volumes and any par2 files it is given, unless
 * told to keep them. Archives are built here with the zip and 7z tools when they are installed,
 * with libarchive for hostile names and types, and with RAR 5 and hand-built RAR 4 writers.
 * Failing cases check that the output tree is unchanged and that no record is left. The kill tests
 * run this binary again as a child, kill it at named points and check that Resume finishes the
 * set.
 */
#include "door/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/par2_create.h"
#include "common/rar5_writer.h"
#include "common/tempdir.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates any missing parent directories first, so tests can write to nested paths in one call.
void Spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives deterministic pseudo-random bytes from a linear congruential generator, taking the top 8
// bits of each state; the same n and seed always give the same bytes, so unpacked data is checked
// against a second call.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Asks the shell's command -v, whose exit status is 0 only when the program is found.
bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Prefers 7z, then 7zz; an empty string means neither is there and the caller skips.
std::string SevenZip() { return Have("7z") ? "7z" : Have("7zz") ? "7zz" : ""; }

// Runs the command inside dir with its output discarded and returns system's raw status, so 0
// means success; dir is put in single quotes and must not contain one.
int Sh(const std::string& dir, const std::string& command) {
  return std::system(("cd '" + dir + "' && " + command + " >/dev/null 2>&1").c_str());
}

// Every file under `dir`, as paths relative to it, links included.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Only regular files directly in dir, sorted: subdirectories and their contents are left out.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One entry for WriteArchive; type picks the kind of entry, and hard makes link name a hard link's
// target instead of a symbolic link's.
struct Member {
  Member(std::string n, std::string d = "", mode_t t = AE_IFREG, std::string l = "", bool h = false)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), hard(h) {}
  std::string name;
  std::string data;
  mode_t type;
  std::string link;  // a symbolic link's target, or a hard link's name
  bool hard;
};

// An archive written with libarchive, which writes any name and type it is
// given: the hostile cases.
void WriteArchive(const std::string& path, const std::vector<Member>& members,
                  const char* format = "zip", const char* password = nullptr) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_by_name(a, format), ARCHIVE_OK);
  if (password) {
    // Traditional ZIP encryption is set only when a password is given.
    ASSERT_EQ(archive_write_set_options(a, "zip:encryption=traditional"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_passphrase(a, password), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.hard) archive_entry_set_hardlink(e, m.link.c_str());
    // A character device needs a device number for its entry to be written.
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // Only regular, non-hard-link entries carry a size; the rest are written without data.
    if (m.type == AE_IFREG && !m.hard) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    // ARCHIVE_OK and ARCHIVE_WARN both pass; a failed header fails the test.
    EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Each test gets a fresh temporary tree with out/ for the set and work/ for the Unpacker's
// records.
struct UnpackTest : ::testing::Test {
  TempDir tmp;
  std::string out = tmp.str() + "out/";
  std::string work = tmp.str() + "work/";
  Unpacker unpacker{work};
  UnpackTest() {
    fs::create_directories(out);
    fs::create_directories(work);
    // Zero free-space limits keep the space check from stopping an unpack on a small test disk;
    // NotEnoughRoomLeavesItPacked raises the limit on purpose.
    unpacker.limits.min_free = 0;
    unpacker.limits.min_free_percent = 0;
  }
  // Expects exactly one set among the regular files in out/ and unpacks it, with `also` as extra
  // files to remove; on any other count the EXPECT has already failed and an empty outcome comes
  // back.
  UnpackOutcome UnpackAll(const std::vector<std::string>& also = {}) {
    const std::vector<ArchiveSet> sets = FindArchiveSets(out, Names(out));
    EXPECT_EQ(sets.size(), 1u);
    if (sets.size() != 1) return {};
    return unpacker.Unpack(sets[0], also);
  }
};

TEST(FindArchiveSets, RecognisesVolumeSetsByName) {
  // f lacks its first part and g lacks .002, so neither forms a set; h.par2 and notes.txt are not
  // volumes, and B.R02 joins b despite its case.
  const std::vector<std::string> names = {
      "a.part01.rar", "a.part02.rar", "a.part03.rar",  // new style
      "b.rar",        "b.r00",        "b.r01",         // old style
      "c.7z.001",     "c.7z.002",                      // 7z volumes
      "d.zip",        "e.7z",          "f.part2.rar",  // f lacks its first volume
      "g.7z.001",     "g.7z.003",                      // g has a gap
      "h.par2",       "notes.txt",     "B.R02"};
  std::vector<std::vector<std::string>> got;
  for (const ArchiveSet& s : FindArchiveSets("/d/", names)) got.push_back(s.volumes);
  std::sort(got.begin(), got.end());
  const std::vector<std::vector<std::string>> want = {
      {"a.part01.rar", "a.part02.rar", "a.part03.rar"},
      {"b.rar", "b.r00", "b.r01", "B.R02"},
      {"c.7z.001", "c.7z.002"},
      {"d.zip"},
      {"e.7z"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(UnpackTest, ZipComesOutWholeAndTheArchiveGoes) {
  if (!Have("zip")) GTEST_SKIP() << "zip is not installed";
  Spit(tmp.str() + "src/a.txt", "hello\n");
  Spit(tmp.str() + "src/sub/b.bin", Bytes(300000, 1));
  // zip -r stores a.txt and sub/b.bin with sub/ as a directory entry.
  ASSERT_EQ(Sh(tmp.str() + "src", "zip -q -r '" + out + "set.zip' a.txt sub"), 0);
  const UnpackOutcome o = UnpackAll();
  ASSERT_TRUE(o.ok()) << o.reason;
  EXPECT_EQ(Slurp(out + "a.txt"), "hello\n");
  EXPECT_TRUE(Slurp(out + "sub/b.bin") == Bytes(300000, 1));
  // Only the two regular members are counted as files.
  EXPECT_EQ(o.files.size(), 2u);
  EXPECT_EQ(Tree(out), (std::vector<std::string>{"a.txt", "sub/", "sub/b.bin"}));
  EXPECT_EQ(Names(work), std::vector<std::string>{});  // the record went
}

TEST_F(UnpackTest, SevenZipVolumesWithTheirPar2FilesGo) {
  const std::string seven = SevenZip();
  if (seven.empty()) GTEST_SKIP() << "7zip is not installed";
  Spit(tmp.str() + "src/big.bin", Bytes(700000, 2));
  // -mx0 stores without compression and -v200k cuts volumes of 204800 bytes, so 700000 bytes plus
  // headers make 4 volumes.
  ASSERT_EQ(Sh(tmp.str() + "src", seven + " a -mx0 -v200k '" + out + "big.7z' big.bin"), 0);
  const std::vector<std::string> volumes = Names(out);
  ASSERT_EQ(volumes.size(), 4u);
  // -r20 asks for 20% recovery data over all the volumes.
  std::vector<std::string> args = {"-r20", "big.par2"};
  args.insert(args.end(), volumes.begin(), volumes.end());
  test::Par2Create(out, args);
  const std::vector<std::string> par2 = Par2FilesOf(FindArchiveSets(out, Names(out))[0], Names(out));
  // Every file par2 created belongs to the set.
  EXPECT_EQ(par2.size(), Names(out).size() - volumes.size());
  const UnpackOutcome o = UnpackAll(par2);
  ASSERT_TRUE(o.ok()) << o.reason;
  EXPECT_TRUE(Slurp(out + "big.bin") == Bytes(700000, 2));
  EXPECT_EQ(Names(out), std::vector<std::string>{"big.bin"});
  // Each volume and each par2 file passed in is reported as removed.
  EXPECT_EQ(o.removed.size(), volumes.size() + par2.size());
}

TEST_F(UnpackTest, Rar5VolumesInStoreMode) {
  const std::vector<test::Rar5File> files = {{"movie.bin", Bytes(250000, 3)},
                                             {"docs/readme.txt", "read me\n"}};
  // 100000 bytes a volume; 250000 bytes of movie.bin alone make at least 3.
  const std::vector<std::string> volumes = test::WriteRar5Volumes(out + "movie", files, 100000);
  ASSERT_GE(volumes.size(), 3u);
  const UnpackOutcome o = UnpackAll();
  ASSERT_TRUE(o.ok()) << o.reason;
  EXPECT_TRUE(Slurp(out + "movie.bin") == Bytes(250000, 3));
  EXPECT_EQ(Slurp(out + "docs/readme.txt"), "read me\n");
  EXPECT_EQ(Tree(out), (std::vector<std::string>{"docs/", "docs/readme.txt", "movie.bin"}));
}

// RAR 4 volumes in store mode, at most `room` bytes of file data in each,
// a member longer than that going on in the next volume; written from the
// format's published description.
std::vector<std::string> WriteRar4Volumes(const std::string& base, const std::vector<test::Rar5File>& files,
                                          size_t room) {
  // Appends v little-endian in `bytes` bytes, low byte first.
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  };
  // CRC16 (the low half of the CRC32 of what follows it), type, flags, size, rest.
  auto block = [&](uint8_t type, uint16_t flags, const std::string& rest) {
    std::string h;
    h += static_cast<char>(type);
    le(h, flags, 2);
    // The size counts the 7 bytes of CRC, type, flags and size as well as rest.
    le(h, 7 + rest.size(), 2);
    h += rest;
    std::string out;
    // The CRC covers everything after the CRC field itself.
    le(out, test::rar5::Crc32(h) & 0xffff, 2);
    return out + h;
  };
  // Volume, new numbering, first volume.
  auto start = [&](bool first) {
    return std::string("Rar!\x1a\x07\x00", 7) +
           block(0x73, 0x0001 | 0x0010 | (first ? 0x0100 : 0), std::string(6, '\0'));
  };
  std::vector<std::string> volumes;
  std::string current = start(true);
  // Bytes of file data the current volume can still take.
  size_t left = room;
  for (const test::Rar5File& f : files) {
    size_t at = 0;
    do {
      // A full volume is closed only when more data follows; flag 0x0001 on its end block says
      // another volume comes, while the last volume's end block has 0.
      if (left == 0) {
        volumes.push_back(current + block(0x7B, 0x0001, ""));
        current = start(false);
        left = room;
      }
      // E.g. with room 100000, a 150000-byte member puts 100000 here and the remaining 50000 in
      // the next volume; an empty member still gets one header, because the do-while runs once.
      const size_t n = std::min(left, f.data.size() - at);
      const std::string_view part = std::string_view(f.data).substr(at, n);
      // before and after mark a part continued from the previous volume and into the next, set as
      // flags 0x0001 and 0x0002 below.
      const bool before = at > 0, after = at + n < f.data.size();
      std::string rest;
      le(rest, n, 4);              // packed, in this volume
      le(rest, f.data.size(), 4);  // unpacked
      rest += '\3';                // Unix
      // The whole file's CRC in its last part, the part's before.
      le(rest, after ? test::rar5::Crc32(part) : test::rar5::Crc32(f.data), 4);
      le(rest, (40u << 25) | (1u << 21) | (1u << 16), 4);  // 2020-01-01
      rest += static_cast<char>(29);
      rest += '\x30';  // store
      le(rest, f.name.size(), 2);
      // A regular file with mode 644.
      le(rest, 0100644, 4);
      rest += f.name;
      current += block(0x74, 0x8000 | (before ? 0x0001 : 0) | (after ? 0x0002 : 0), rest);
      current += part;
      at += n;
      left -= n;
    } while (at < f.data.size());
  }
  volumes.push_back(current + block(0x7B, 0, ""));
  std::vector<std::string> names;
  // dir keeps its trailing slash; names are returned relative to it, numbered from part1.
  const std::string dir = base.substr(0, base.rfind('/') + 1);
  for (size_t v = 0; v < volumes.size(); ++v) {
    names.push_back(base.substr(dir.size()) + ".part" + std::to_string(v + 1) + ".rar");
    Spit(dir + names.back(), volumes[v]);
  }
  return names;
}

// A volume that ends where a member ends reads to its end without an
// error even when more volumes follow: its end block says so, and the set
// waits for them with nothing removed.
TEST_F(UnpackTest, RarSetWithoutItsLastVolumeWaitsForIt) {
  // With files, a.bin fills volume 1 exactly and b and c share volume 2, so dropping volume 2
  // leaves volume 1 ending where a member ends.
  const std::vector<test::Rar5File> files = {{"a.bin", Bytes(100000, 11)},
                                             {"b.bin", Bytes(50000, 12)},
                                             {"c.bin", Bytes(40000, 13)}};
  // With split, volume 1 holds 100000 bytes of a, volume 2 its 50000-byte tail and all 50000 of b,
  // and c goes to volume 3.
  const std::vector<test::Rar5File> split = {{"a.bin", Bytes(150000, 11)}, files[1], files[2]};
  // The second volume of `split` ends where the first member's tail and b end.
  struct Case {
    const char* what;
    bool rar4;
    const std::vector<test::Rar5File>& members;
  };
  const std::vector<Case> cases = {
      {"RAR 5, whole members", false, files},
      {"RAR 5, a split member before", false, split},
      {"RAR 4, whole members", true, files},
      {"RAR 4, a split member before", true, split},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    const std::vector<std::string> volumes = c.rar4 ? WriteRar4Volumes(out + "m", c.members, 100000)
                                                    : test::WriteRar5Volumes(out + "m", c.members, 100000);
    ASSERT_GE(volumes.size(), 2u);
    // The last volume is kept in memory so it can be put back for the second pass.
    const std::string last = Slurp(out + volumes.back());
    fs::remove(out + volumes.back());
    const std::vector<std::string> before = Tree(out);
    UnpackOutcome o = UnpackAll();
    EXPECT_EQ(o.kind, UnpackOutcome::kFailed);
    EXPECT_NE(o.reason.find("続きのボリュームがありません"), std::string::npos) << o.reason;
    // The failed pass leaves no member behind and removes no volume.
    EXPECT_EQ(Tree(out), before);
    EXPECT_EQ(Names(work), std::vector<std::string>{});
    // The pass that brings it unpacks the whole set.
    Spit(out + volumes.back(), last);
    o = UnpackAll();
    ASSERT_TRUE(o.ok()) << o.reason;
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    for (const test::Rar5File& f : c.members) EXPECT_TRUE(Slurp(out + f.name) == f.data) << f.name;
  }
}

TEST_F(UnpackTest, KeepsTheVolumesWhenAskedTo) {
  WriteArchive(out + "k.zip", {{"k.txt", "kept"}});
  // With remove_packed false the zip stays beside what came out of it.
  unpacker.remove_packed = false;
  ASSERT_TRUE(UnpackAll().ok());
  EXPECT_EQ(Names(out), (std::vector<std::string>{"k.txt", "k.zip"}));
}

TEST_F(UnpackTest, MemberOverAnExistingFileTakesANumberedName) {
  // The user's file must never be overwritten.
  Spit(out + "same.txt", "the user's");
  WriteArchive(out + "n.zip", {{"same.txt", "from the archive"}});
  const UnpackOutcome o = UnpackAll();
  ASSERT_TRUE(o.ok()) << o.reason;
  EXPECT_EQ(Slurp(out + "same.txt"), "the user's");
  // The member takes _0 before its extension, and the one note names the new name.
  EXPECT_EQ(Slurp(out + "same_0.txt"), "from the archive");
  ASSERT_EQ(o.notes.size(), 1u);
  EXPECT_NE(o.notes[0].find("same_0.txt"), std::string::npos);
}

// Each ends with nothing outside the directory, the volumes kept and the reason told.
TEST_F(UnpackTest, HostileArchivesAreRefused) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    UnpackOutcome::Kind kind;
    const char* reason;
  };
  // outside is a sibling of out/, so any escape shows up in its tree.
  const std::string outside = tmp.str() + "outside";
  // The dot-dot name climbs from sub/ past out/ into tmp and then down into outside; the link case
  // writes a member through a link that points outside.
  const std::vector<Case> cases = {
      {"absolute path", {{"ok.txt", "x"}, {outside + "/abs.txt", "evil"}}, UnpackOutcome::kRefused, "絶対パス"},
      {"dot-dot", {{"ok.txt", "x"}, {"sub/../../outside/up.txt", "evil"}}, UnpackOutcome::kRefused,
       "上のディレクトリ"},
      {"symbolic link out",
       {{"link", "", AE_IFLNK, outside}, {"link/through.txt", "evil"}},
       UnpackOutcome::kRefused, "リンク"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::remove_all(outside);
    fs::create_directories(out);
    fs::create_directories(outside);
    WriteArchive(out + "evil.zip", c.members);
    const UnpackOutcome o = UnpackAll();
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
    // ok.txt comes first in two cases, yet it is not left behind: a refused set leaves only its
    // archive.
    EXPECT_EQ(Tree(out), std::vector<std::string>{"evil.zip"});
    EXPECT_EQ(Tree(outside), std::vector<std::string>{});
    EXPECT_EQ(Names(work), std::vector<std::string>{});
  }
}

TEST_F(UnpackTest, DeviceFilesAreRefused) {
  // A character device member in a 7-Zip archive, after a harmless one.
  WriteArchive(out + "dev.7z", {{"ok.txt", "x"}, {"null", "", AE_IFCHR}}, "7zip");
  const UnpackOutcome o = UnpackAll();
  EXPECT_EQ(o.kind, UnpackOutcome::kRefused) << o.reason;
  EXPECT_EQ(Tree(out), std::vector<std::string>{"dev.7z"});
}

TEST_F(UnpackTest, MemberLargerThanDeclaredStopsTheArchive) {
  if (!Have("zip")) GTEST_SKIP() << "zip is not installed";
  Spit(tmp.str() + "src/first.txt", "first");
  Spit(tmp.str() + "src/bomb.bin", Bytes(5000, 4));
  // -0 stores the members, so their compressed and uncompressed sizes are both 5000.
  ASSERT_EQ(Sh(tmp.str() + "src", "zip -q -0 '" + out + "bomb.zip' first.txt bomb.bin"), 0);
  // Both headers of the second member say 10 bytes; 5000 are stored.
  std::string z = Slurp(out + "bomb.zip");
  const uint32_t ten = 10;
  // Searching from offset 1 skips the first local header at 0; the second search finds the central
  // header of the second member.
  size_t local = z.find("PK\3\4", 1), central = z.find("PK\1\2");
  central = z.find("PK\1\2", central + 1);
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // Offsets 22 and 24 hold the uncompressed size in the local and central headers; the 5000 stored
  // bytes are left as they are.
  std::memcpy(&z[local + 22], &ten, 4);
  std::memcpy(&z[central + 24], &ten, 4);
  Spit(out + "bomb.zip", z);
  const UnpackOutcome o = UnpackAll();
  EXPECT_EQ(o.kind, UnpackOutcome::kFailed);
  // libarchive or the door's own count, whichever sees it first.
  EXPECT_NE(o.reason.find("bomb.bin"), std::string::npos) << o.reason;
  EXPECT_EQ(Tree(out), std::vector<std::string>{"bomb.zip"});  // first.txt went again
}

TEST_F(UnpackTest, NotEnoughRoomLeavesItPacked) {
  WriteArchive(out + "room.zip", {{"a.bin", Bytes(100000, 5)}});
  // 2^62 bytes of required free space is more than any disk has, so the check fails before
  // anything is extracted.
  unpacker.limits.min_free = uint64_t{1} << 62;
  const UnpackOutcome o = UnpackAll();
  EXPECT_EQ(o.kind, UnpackOutcome::kNoRoom);
  EXPECT_NE(o.reason.find("空きが足りません"), std::string::npos);
  EXPECT_EQ(Tree(out), std::vector<std::string>{"room.zip"});
}

TEST_F(UnpackTest, TruncatedVolumeFailsAndKeepsEverything) {
  const std::string seven = SevenZip();
  if (seven.empty()) GTEST_SKIP() << "7zip is not installed";
  Spit(tmp.str() + "src/one.bin", Bytes(150000, 6));
  Spit(tmp.str() + "src/two.bin", Bytes(150000, 7));
  // 300000 bytes in volumes of 102400 make three, the third of which is cut to 50000 bytes.
  ASSERT_EQ(Sh(tmp.str() + "src", seven + " a -mx0 -v100k '" + out + "t.7z' one.bin two.bin"), 0);
  fs::resize_file(out + "t.7z.003", 50000);
  const std::vector<std::string> before = Tree(out);
  const UnpackOutcome o = UnpackAll();
  EXPECT_EQ(o.kind, UnpackOutcome::kFailed);
  EXPECT_FALSE(o.reason.empty());
  // A failed unpack neither adds files nor removes a volume.
  EXPECT_EQ(Tree(out), before);
}

TEST_F(UnpackTest, EncryptedIsLeftPackedUnlessThePasswordOpensIt) {
  WriteArchive(out + "secret.zip", {{"s.txt", "secret text"}}, "zip", "pw");
  // With no password the set is reported encrypted and left packed.
  UnpackOutcome o = UnpackAll();
  EXPECT_EQ(o.kind, UnpackOutcome::kEncrypted);
  EXPECT_NE(o.reason.find("暗号化"), std::string::npos);
  EXPECT_EQ(Tree(out), std::vector<std::string>{"secret.zip"});

  unpacker.password = "wrong";
  o = UnpackAll();
  // A wrong password is also reported as encrypted, not as a failure.
  EXPECT_EQ(o.kind, UnpackOutcome::kEncrypted) << o.reason;
  EXPECT_EQ(Tree(out), std::vector<std::string>{"secret.zip"});

  unpacker.password = "pw";
  o = UnpackAll();
  ASSERT_TRUE(o.ok()) << o.reason;
  EXPECT_EQ(Slurp(out + "s.txt"), "secret text");
}

// --- kills ---------------------------------------------------------------------

// The child of the kill drill: unpacks what the parent set up, and is killed
// at the point $TAMSO_KILL_AT names.
TEST(UnpackKillChild, Unpack) {
  // Runs only when the parent sets this variable; in a normal run the test is skipped.
  const char* dir = std::getenv("TAMSO_UNPACK_CHILD");
  if (!dir) GTEST_SKIP() << "run by the kill drill";
  Unpacker u(std::string(dir) + "work/");
  // Free-space limits are cleared as in the fixture.
  u.limits = {0, 0};
  const std::vector<ArchiveSet> sets = FindArchiveSets(std::string(dir) + "out/", Names(std::string(dir) + "out/"));
  ASSERT_EQ(sets.size(), 1u);
  const UnpackOutcome o = u.Unpack(sets[0]);
  EXPECT_TRUE(o.ok()) << o.reason;
}

TEST_F(UnpackTest, KillDuringTheUnpackIsFinishedNextTime) {
  // No volume of a few bytes: libarchive wants 512 bytes after a volume's start.
  const std::vector<test::Rar5File> files = {{"a.bin", Bytes((3u << 20) + 5000, 8)},
                                             {"b.bin", Bytes((3u << 20) + 7000, 9)},
                                             {"c.txt", "cee"}};
  const std::vector<std::string> volumes = test::WriteRar5Volumes(out + "k", files, 1u << 20);
  // The child runs this same test binary.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Cut in b's bytes, once the renames were promised, and once all was out.
  for (const char* point : {"unpack-data:5", "unpack-staged", "unpack-out"}) {
    SCOPED_TRACE(point);
    // Clears anything an earlier round left in out/ except the volumes.
    for (const std::string& f : Names(out))
      if (std::find(volumes.begin(), volumes.end(), f) == volumes.end()) fs::remove(out + f);
    fs::remove_all(out + "x");
    // The child sends its output to /dev/null, sets the kill point and its directory, and runs
    // only the child test; 127 is its exit code if exec fails.
    const pid_t child = fork();
    if (child == 0) {
      freopen("/dev/null", "w", stdout);
      setenv("TAMSO_KILL_AT", point, 1);
      setenv("TAMSO_UNPACK_CHILD", tmp.str().c_str(), 1);
      execl(self.c_str(), self.c_str(), "--gtest_filter=UnpackKillChild.Unpack", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Death by SIGKILL shows the child reached the kill point instead of finishing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The volumes are all there, and no cut member has a real name.
    for (const std::string& v : volumes) EXPECT_TRUE(fs::exists(out + v)) << v;
    for (const std::string& f : Names(out)) {
      // Any a.bin or b.bin already under its real name must be whole.
      if (f == "a.bin") {
        EXPECT_TRUE(Slurp(out + f) == Bytes((3u << 20) + 5000, 8));
      }
      if (f == "b.bin") {
        EXPECT_TRUE(Slurp(out + f) == Bytes((3u << 20) + 7000, 9));
      }
    }
    // Resume over tmp finds the one record the child left and finishes the set.
    const std::vector<Unpacker::Resumed> resumed = unpacker.Resume(tmp.str());
    ASSERT_EQ(resumed.size(), 1u);
    ASSERT_TRUE(resumed[0].outcome.ok()) << resumed[0].outcome.reason;
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"a.bin", "b.bin", "c.txt"}));
    EXPECT_TRUE(Slurp(out + "b.bin") == Bytes((3u << 20) + 7000, 9));
    EXPECT_EQ(Names(work), std::vector<std::string>{});
    // Set up again for the next point.
    test::WriteRar5Volumes(out + "k", files, 1u << 20);
  }
}

TEST_F(UnpackTest, ResumeLeavesRecordsOfOtherOutputsAlone) {
  WriteArchive(out + "o.zip", {{"o.txt", "o"}});
  const ArchiveSet set = FindArchiveSets(out, Names(out))[0];
  // A hand-written record naming out/ as its directory and o.zip as its volume.
  Spit(unpacker.RecordPath(set), "A " + Hex(out) + "\nV " + Hex("o.zip") + "\nK 1\n");
  // A record is taken up only by a Resume whose directory holds its output directory: tmp holds
  // out/, elsewhere/ does not.
  EXPECT_TRUE(unpacker.Resume(tmp.str() + "elsewhere/").empty());
  EXPECT_TRUE(fs::exists(unpacker.RecordPath(set)));
  const auto resumed = unpacker.Resume(tmp.str());
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0].outcome.ok());
  EXPECT_EQ(Names(out), std::vector<std::string>{"o.txt"});
}

// An unpack says whose it is; a record with an owner (an NZB run, whose
// journal must learn which files go) is finished by that owner only, one
// without by anyone.
TEST_F(UnpackTest, ResumeFinishesARecordOnlyForItsOwner) {
  WriteArchive(out + "o.zip", {{"o.txt", "o"}});
  const ArchiveSet set = FindArchiveSets(out, Names(out))[0];
  std::string record;
  unpacker.owner = "nzb-a.done";
  // Looks at the record while it is there, and keeps the zip.
  unpacker.before_remove = [&](const std::vector<std::string>&) {
    record = Slurp(unpacker.RecordPath(set));
    return false;
  };
  ASSERT_TRUE(unpacker.Unpack(set).ok());
  // The record carries the owner as an O line.
  EXPECT_NE(record.find("\nO " + Hex("nzb-a.done") + "\n"), std::string::npos) << record;
  // Removing o.txt means the resume has to extract again.
  fs::remove(out + "o.txt");

  unpacker.before_remove = nullptr;
  Spit(unpacker.RecordPath(set), "A " + Hex(out) + "\nV " + Hex("o.zip") + "\nO " + Hex("nzb-a.done") + "\nK 1\n");
  // Neither an empty owner nor a different one may finish the record, and it stays.
  for (const char* other : {"", "nzb-b.done"}) {
    unpacker.owner = other;
    EXPECT_TRUE(unpacker.Resume(tmp.str()).empty()) << other;
    EXPECT_TRUE(fs::exists(unpacker.RecordPath(set))) << other;
  }
  unpacker.owner = "nzb-a.done";
  const auto resumed = unpacker.Resume(tmp.str());
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0].outcome.ok()) << resumed[0].outcome.reason;
  EXPECT_EQ(Names(out), std::vector<std::string>{"o.txt"});
  // Finishing the record deletes it.
  EXPECT_FALSE(fs::exists(unpacker.RecordPath(set)));
}

}  // namespace
}  // namespace tamso
