// yEnc postings written straight into their file: parts in any order and
// across program starts, parts refused, a set that never completes, a wrong
// whole-file CRC, a process killed while it writes parts, records planted
// or of earlier versions, a file that has gone, and the sweep of postings
// abandoned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>

#include "decode/manual.h"
#include "door/door.h"
#include "door/fsutil.h"
#include "decode/yenc.h"
#include "door/yencset.h"
#include "common/yenc_encode.h"
#include "helpers.h"

namespace tamso {
namespace {

class YencSetTest : public ::testing::Test {
 protected:
  // Syncing guards against power cuts only, which no test makes.
  void SetUp() override { YencPosting::SetSync(false); }
  void TearDown() override { YencPosting::SetSync(true); }

  // A file of `parts` parts of `part_size` bytes (the last one shorter).
  void Make(uint32_t parts, size_t part_size, size_t last_short = 3) {
    data = test::RandomBytes(parts * part_size - last_short, parts);
    id = YencPostingId{"set.bin", "set.bin", data.size(), parts};
    size = part_size;
  }
  std::unique_ptr<YencPosting> Open() {
    std::string error;
    auto p = YencPosting::Open(work.str(), out.str(), id, error);
    EXPECT_TRUE(p) << error;
    return p;
  }
  YencPosting::Added Add(YencPosting& p, uint32_t n) {
    const uint64_t begin = (n - 1) * size + 1, end = std::min<uint64_t>(n * size, data.size());
    return p.Add(n, begin, end, std::string_view(data).substr(begin - 1, end - begin + 1));
  }
  YencPosting::Finished Finish(YencPosting& p, bool& crc_ok) {
    std::string path;
    return p.Finish([&](std::string_view) { return out.str() + "set.bin"; }, path, crc_ok);
  }
  uint32_t Crc() const {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }

  test::TempDir work, out;
  std::string data;
  YencPostingId id;
  size_t size = 0;
};

// Ten thousand parts, shuffled, the program started anew every thousand
// parts, each start handing one part a second time.
TEST_F(YencSetTest, ManyPartsInAnyOrderAcrossStarts) {
  Make(10000, 20);
  std::vector<uint32_t> order(id.total);
  std::iota(order.begin(), order.end(), 1u);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  auto p = Open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SetFileCrc(Crc()));
  for (size_t i = 0; i < order.size(); ++i) {
    if (i % 1000 == 999) {
      p = Open();
      ASSERT_TRUE(p);
      ASSERT_EQ(p->have(), i);
      EXPECT_EQ(Add(*p, order[i / 2]), YencPosting::Added::kDuplicate);
    }
    ASSERT_EQ(Add(*p, order[i]), YencPosting::Added::kStored) << i;
  }
  ASSERT_TRUE(p->complete());
  bool crc_ok = false;
  EXPECT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  EXPECT_TRUE(crc_ok);
  EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
  EXPECT_EQ(ListFiles(out.str()), std::vector<std::string>{"set.bin"});
  // Done: a part handed again (a pass killed before it noted the article)
  // writes nothing while the file is there, and starts anew once it is gone.
  p = Open();
  EXPECT_EQ(Add(*p, 5), YencPosting::Added::kDuplicate);
  RemoveFile(out.str() + "set.bin");
  p = Open();
  EXPECT_EQ(p->have(), 0u);
  EXPECT_EQ(Add(*p, 5), YencPosting::Added::kStored);
}

TEST_F(YencSetTest, ImpossiblePartsAreRefused) {
  Make(3, 100);
  const std::string_view d(data);
  const struct {
    const char* name;
    uint32_t number;
    uint64_t begin, end;
    std::string_view bytes;
  } cases[] = {
      {"number 0", 0, 1, 100, d.substr(0, 100)},
      {"number past the total", 4, 1, 100, d.substr(0, 100)},
      {"begin 0", 1, 0, 99, d.substr(0, 100)},
      {"end past the size", 3, 201, 301, d.substr(200, 101)},
      {"begin after end", 2, 150, 101, {}},
      {"fewer bytes than begin and end say", 2, 101, 200, d.substr(100, 99)},
      {"more bytes than begin and end say", 2, 101, 200, d.substr(100, 101)},
  };
  auto p = Open();
  ASSERT_TRUE(p);
  for (const auto& c : cases)
    EXPECT_EQ(p->Add(c.number, c.begin, c.end, c.bytes), YencPosting::Added::kRefused) << c.name;
  EXPECT_EQ(p->have(), 0u);
  EXPECT_EQ(std::filesystem::file_size(p->temp_path()), 0u);
}

// The file grows with the parts written: what a part declares does not size
// it, so one short article claiming a huge posting leaves no big file.
TEST_F(YencSetTest, TheFileGrowsWithItsParts) {
  const uint64_t huge = uint64_t{1} << 40;
  const std::string ten(10, 'x');
  id = YencPostingId{"huge.bin", "huge.bin", huge, 2048};
  auto p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Add(1, 1, 10, ten), YencPosting::Added::kRefused);
  EXPECT_EQ(p->Add(2048, huge - 9, huge, ten), YencPosting::Added::kRefused);
  // The last part, 10 bytes at 500 GiB: kept aside, the file stays empty.
  const uint64_t far = uint64_t{500} << 30;
  EXPECT_EQ(p->Add(2048, far, far + 9, ten), YencPosting::Added::kStored);
  EXPECT_EQ(p->aside(), 2048u);
  struct stat st;
  ASSERT_EQ(::stat(p->temp_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_LE(st.st_blocks, 8);
  uint64_t aside_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    if (e.path().extension() == ".aside") aside_bytes += e.file_size();
  EXPECT_EQ(aside_bytes, 10u);

  Make(3, 100);
  p = Open();
  ASSERT_TRUE(p);
  ASSERT_EQ(Add(*p, 1), YencPosting::Added::kStored);
  EXPECT_EQ(std::filesystem::file_size(p->temp_path()), 100u);
}

// A real posting whose last part is short: in any order its parts complete
// it byte for byte, the file never larger than the parts in it reach, and
// nothing is left aside.
TEST_F(YencSetTest, AnyOrderCompletesAndNothingStaysAside) {
  const struct {
    const char* name;
    std::vector<uint32_t> order;
  } cases[] = {
      {"in order", {1, 2, 3, 4, 5}},
      {"reversed", {5, 4, 3, 2, 1}},
      {"last first", {5, 1, 2, 3, 4}},
      {"middle first", {3, 5, 1, 4, 2}},
      {"two connections", {2, 1, 5, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(5, 100, 90);  // the last part 10 bytes
    id.key = c.name;
    auto p = Open();
    ASSERT_TRUE(p);
    std::vector<uint32_t> added;
    for (uint32_t n : c.order) {
      ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored) << n;
      added.push_back(n);
      // The file reaches no further than the parts in it.
      uint64_t reach = 0;
      for (uint32_t k : added)
        if (k != p->aside()) reach = std::max<uint64_t>(reach, std::min<uint64_t>(k * size, data.size()));
      EXPECT_EQ(std::filesystem::file_size(p->temp_path()), reach) << n;
    }
    EXPECT_EQ(p->aside(), 0u);
    bool crc_ok = false;
    std::string path;
    ASSERT_EQ(p->Finish([&](std::string_view) { return out.str() + id.key; }, path, crc_ok),
              YencPosting::Finished::kPlaced);
    EXPECT_EQ(test::ReadFile(out.str() + id.key), data);
  }
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_NE(e.path().extension(), ".aside") << e.path();
}

// One part per posting waits aside: a second one too far ahead is refused
// and says why.
TEST_F(YencSetTest, OnlyOnePartWaitsAside) {
  Make(5, 100, 90);
  auto p = Open();
  ASSERT_TRUE(p);
  ASSERT_EQ(Add(*p, 5), YencPosting::Added::kStored);
  EXPECT_EQ(p->aside(), 5u);
  // Part 4 of 41 bytes (long enough for the posting's size) at 301.
  EXPECT_EQ(p->Add(4, 301, 341, std::string_view(data).substr(300, 41)),
            YencPosting::Added::kRefused);
  EXPECT_NE(p->refusal().find("waits aside"), std::string::npos) << p->refusal();
  EXPECT_EQ(p->have(), 1u);
}

// A part waiting aside survives the end of the process (a fresh posting on
// the same directories, with and without a door): the parts before it move
// it in, the posting completes, its aside file goes. When the aside file
// has gone meanwhile, the part is missing again and comes again.
TEST_F(YencSetTest, APartAsideSurvivesARestart) {
  const struct {
    const char* name;
    bool door;
    bool killed_before_point;  // after it was moved in, before its line is on disk
    bool aside_gone;
  } cases[] = {
      {"synced", false, false, false},
      {"door", true, false, false},
      {"door, killed before the point", true, true, false},
      {"aside file gone", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(5, 100, 90);
    id.key = c.name;
    std::string error;
    auto open = [&](Door& door) {
      return YencPosting::Open(work.str(), out.str(), id, error, c.door ? &door : nullptr);
    };
    {
      Door door;
      auto p = open(door);
      ASSERT_TRUE(p) << error;
      ASSERT_EQ(Add(*p, 5), YencPosting::Added::kStored);
      ASSERT_EQ(p->aside(), 5u);
      ASSERT_TRUE(door.Commit()) << door.error();
    }
    std::vector<std::string> asides;
    for (const auto& e : std::filesystem::directory_iterator(work.path()))
      if (e.path().extension() == ".aside") asides.push_back(e.path());
    ASSERT_EQ(asides.size(), 1u);
    if (c.aside_gone) RemoveFile(asides[0]);
    {
      Door door;
      auto p = open(door);
      ASSERT_TRUE(p) << error;
      EXPECT_EQ(p->have(), 1u);
      EXPECT_EQ(p->aside(), 5u);
      ASSERT_EQ(Add(*p, 2), YencPosting::Added::kStored);
      EXPECT_EQ(p->aside(), 0u);
      EXPECT_EQ(p->TakeNotice().empty(), !c.aside_gone);
      EXPECT_EQ(p->have(), c.aside_gone ? 1u : 2u);
      if (!c.killed_before_point) {
        ASSERT_TRUE(door.Commit()) << door.error();
      }
    }
    Door door;
    auto p = open(door);
    ASSERT_TRUE(p) << error;
    // Its line on disk: the aside file has gone. Else it waits aside still.
    EXPECT_EQ(PathExists(asides[0]), c.killed_before_point);
    EXPECT_EQ(p->aside(), c.killed_before_point ? 5u : 0u);
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u}) {
      const auto added = Add(*p, n);
      const bool had = (n == 2 && !c.killed_before_point) || (n == 5 && !c.aside_gone);
      EXPECT_EQ(added, had ? YencPosting::Added::kDuplicate : YencPosting::Added::kStored) << n;
    }
    bool crc_ok = false;
    std::string path;
    ASSERT_EQ(p->Finish([&](std::string_view) { return out.str() + id.key; }, path, crc_ok),
              YencPosting::Finished::kPlaced);
    ASSERT_TRUE(door.Commit()) << door.error();
    EXPECT_EQ(test::ReadFile(out.str() + id.key), data);
  }
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_NE(e.path().extension(), ".aside") << e.path();
}

// All part numbers there, but part 2 claims bytes 51-200 of 300: the parts
// overlap, and without a whole-file CRC to catch it the file must still not
// be placed as good.
TEST_F(YencSetTest, OverlappingPartsNeverComplete) {
  Make(3, 100, 0);
  auto p = Open();
  ASSERT_TRUE(p);
  const std::string_view d(data);
  ASSERT_EQ(p->Add(1, 1, 100, d.substr(0, 100)), YencPosting::Added::kStored);
  ASSERT_EQ(p->Add(2, 51, 200, d.substr(50, 150)), YencPosting::Added::kStored);
  ASSERT_EQ(p->Add(3, 201, 300, d.substr(200, 100)), YencPosting::Added::kStored);
  ASSERT_TRUE(p->complete());
  bool crc_ok = false;
  EXPECT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kFailed);
  EXPECT_FALSE(PathExists(out.str() + "set.bin"));
}

TEST_F(YencSetTest, MissingPartKeepsTheFileWaiting) {
  Make(4, 100);
  auto p = Open();
  ASSERT_TRUE(p);
  for (uint32_t n : {1u, 2u, 4u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
  bool crc_ok = true;
  EXPECT_FALSE(p->complete());
  EXPECT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kNotYet);
  EXPECT_FALSE(PathExists(out.str() + "set.bin"));
  // The late part completes it, after a start.
  p = Open();
  ASSERT_EQ(Add(*p, 3), YencPosting::Added::kStored);
  EXPECT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
}

// A kill while the finished file takes its name: before the file's rename
// (the done note whole beside the record) and after it (the record not yet
// replaced by the note). The next start places the file once, or knows it
// placed, and leaves no note behind.
TEST_F(YencSetTest, KilledWhileTheFileTakesItsName) {
  Make(3, 100);
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed);
    std::filesystem::remove_all(work.str());
    std::filesystem::remove_all(out.str());
    std::filesystem::create_directories(work.str());
    std::filesystem::create_directories(out.str());
    auto p = Open();
    ASSERT_TRUE(p);
    for (uint32_t n : {1u, 2u, 3u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
    const std::string record = p->record_path(), note = record + ".new", temp = p->temp_path();
    const std::string waiting = test::ReadFile(record);
    bool crc_ok = false;
    ASSERT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
    p.reset();
    // What the kill left.
    test::WriteFile(note, test::ReadFile(record));
    test::WriteFile(record, waiting);
    if (!renamed) std::filesystem::rename(out.str() + "set.bin", temp);
    p = Open();
    ASSERT_TRUE(p);
    EXPECT_FALSE(PathExists(note));
    EXPECT_EQ(Add(*p, 3), YencPosting::Added::kDuplicate);
    EXPECT_EQ(Finish(*p, crc_ok), renamed ? YencPosting::Finished::kSkipped : YencPosting::Finished::kPlaced);
    EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.str()), {}), 1);
  }
}

TEST_F(YencSetTest, WholeCrcIsChecked) {
  for (const bool right : {true, false}) {
    Make(5, 1000);
    if (!right) id.key = "other";
    auto p = Open();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SetFileCrc(right ? Crc() : Crc() ^ 1));
    for (uint32_t n : {5u, 3u, 1u, 2u, 4u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
    bool crc_ok = !right;
    std::string path;
    EXPECT_EQ(p->Finish([&](std::string_view) { return out.str() + (right ? "a" : "b"); }, path,
                        crc_ok),
              YencPosting::Finished::kPlaced);
    EXPECT_EQ(crc_ok, right);
  }
}

// A record line cut by a kill is dropped, and the next one starts on a
// line of its own.
TEST_F(YencSetTest, CutRecordLine) {
  Make(3, 100);
  {
    auto p = Open();
    ASSERT_TRUE(p);
    ASSERT_EQ(Add(*p, 2), YencPosting::Added::kStored);
  }
  const std::string record = YencPosting::RecordPath(work.str(), id);
  const std::string whole = test::ReadFile(record);
  test::WriteFile(record, whole + "P 3 201 29");
  auto p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->have(), 1u);
  EXPECT_EQ(Add(*p, 3), YencPosting::Added::kStored);
  EXPECT_EQ(Add(*p, 1), YencPosting::Added::kStored);
  p = Open();
  EXPECT_EQ(p->have(), 3u);
  bool crc_ok = false;
  EXPECT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
}

// Processes killed at random moments while they add parts: every part a
// process was told is stored is there afterwards, no part is stored twice,
// and the file comes out whole.
TEST_F(YencSetTest, KilledWhileWritingParts) {
  Make(300, 64 * 1024);
  std::mt19937 gen(11);
  uint32_t stored_before = 0;
  for (int round = 0; round < 4; ++round) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipefd[0]);
      std::string error;
      auto p = YencPosting::Open(work.str(), out.str(), id, error);
      if (!p) _exit(2);
      for (uint32_t n = 1; n <= id.total; ++n) {
        if (Add(*p, n) == YencPosting::Added::kStored) {
          if (write(pipefd[1], &n, sizeof n) != sizeof n) _exit(3);
        }
      }
      _exit(0);
    }
    close(pipefd[1]);
    usleep(2000 + gen() % 30000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    uint32_t n = 0;
    std::vector<uint32_t> told;
    while (read(pipefd[0], &n, sizeof n) == sizeof n) told.push_back(n);
    close(pipefd[0]);
    auto p = Open();
    ASSERT_TRUE(p);
    // The parts told stored are recorded, and none was stored twice.
    EXPECT_GE(p->have(), stored_before + told.size());
    for (uint32_t k : told) EXPECT_EQ(Add(*p, k), YencPosting::Added::kDuplicate);
    stored_before = p->have();
  }
  auto p = Open();
  ASSERT_TRUE(p);
  for (uint32_t n = 1; n <= id.total; ++n) {
    const auto r = Add(*p, n);
    EXPECT_TRUE(r == YencPosting::Added::kStored || r == YencPosting::Added::kDuplicate);
  }
  bool crc_ok = false;
  ASSERT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
}

using test::YencRecordLine;

// The header line of an earlier version: the file's path after the fields.
std::string OldHeader(const YencPostingId& id, const std::string& path) {
  return YencRecordLine("Y1 " + Hex(id.key) + " " + Hex(id.name) + " " + std::to_string(id.size) + " " +
                    std::to_string(id.total) + " " + Hex(path));
}

std::string PartLine(uint32_t n, uint64_t begin, uint64_t end, std::string_view bytes) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(Crc32(0, bytes)));
  return YencRecordLine("P " + std::to_string(n) + " " + std::to_string(begin) + " " +
                    std::to_string(end) + " " + crc);
}

// Every file of a directory and its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename()] = test::ReadFile(e.path().string());
  return files;
}

// Where the work and output directories meet, a poster can put a file under
// a record's name. What such a record says never chooses a file: the victim
// elsewhere is neither written, moved nor removed, and the posting works on
// its own file.
TEST_F(YencSetTest, APlantedRecordTouchesNothingOutsideThePosting) {
  Make(3, 100);
  test::TempDir shared, elsewhere;
  const std::string victim = elsewhere.str() + "victim.txt";
  const std::string note_victim = elsewhere.str() + ".bashrc";
  const std::string head = OldHeader(id, victim);
  const std::string_view d(data);
  const struct {
    const char* name;
    std::string record;
    bool notice;  // the log is told the posting began anew
  } cases[] = {
      {"the victim as the posting's file", head, false},
      {"the victim as the file, two parts in it",
       head + PartLine(1, 1, 100, d.substr(0, 100)) + PartLine(2, 101, 200, d.substr(100, 100)),
       true},
      {"done, the victim as the placed file", head + YencRecordLine("D " + Hex(victim)), false},
      {"done, a hidden file as the placed file", head + YencRecordLine("D " + Hex(note_victim)), true},
      {"the record of another posting",
       OldHeader(YencPostingId{"other", "other", 300, 3}, victim), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(shared.path());
    std::filesystem::create_directories(shared.path());
    test::WriteFile(victim, "the victim's own bytes");
    test::WriteFile(note_victim, "the user's settings");
    const auto before = Contents(elsewhere.str());
    test::WriteFile(YencPosting::RecordPath(shared.str(), id), c.record);

    std::string error;
    auto p = YencPosting::Open(shared.str(), shared.str(), id, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->TakeNotice().empty(), !c.notice);
    EXPECT_EQ(p->have(), 0u);
    for (uint32_t n : {1u, 2u, 3u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored) << n;
    bool crc_ok = false;
    std::string path;
    EXPECT_EQ(p->Finish([&](std::string_view) { return shared.str() + "set.bin"; }, path, crc_ok),
              YencPosting::Finished::kPlaced);
    EXPECT_EQ(test::ReadFile(shared.str() + "set.bin"), data);
    EXPECT_EQ(Contents(elsewhere.str()), before);
  }

  // Kept unfinished from a planted record: the victim is not moved in.
  std::filesystem::remove_all(shared.path());
  std::filesystem::create_directories(shared.path());
  test::WriteFile(YencPosting::RecordPath(shared.str(), id),
                  head + PartLine(1, 1, 100, d.substr(0, 100)));
  const auto before = Contents(elsewhere.str());
  const std::string record_name =
      std::filesystem::path(YencPosting::RecordPath(shared.str(), id)).filename();
  std::string error;
  EXPECT_EQ(YencPosting::KeepUnfinished(shared.str(), record_name, shared.str(),
                                        shared.str() + "set.bin.incomplete", error),
            YencPosting::Finished::kSkipped);
  EXPECT_EQ(Contents(elsewhere.str()), before);
  EXPECT_FALSE(PathExists(shared.str() + "set.bin.incomplete"));
  // Nor with a name that is a path.
  EXPECT_EQ(YencPosting::KeepUnfinished(shared.str(), "../" + record_name, shared.str(),
                                        shared.str() + "x", error),
            YencPosting::Finished::kSkipped);
  EXPECT_NE(error.find("not the name"), std::string::npos) << error;
}

// A record of an earlier version (the file's path in its header, the placed
// file's path in its done note) goes on where it stopped.
TEST_F(YencSetTest, RecordsOfAnEarlierVersionAreRead) {
  Make(3, 100);
  const std::string_view d(data);
  const std::string record = YencPosting::RecordPath(work.str(), id);
  std::string temp;
  {
    auto p = Open();
    ASSERT_TRUE(p);
    temp = p->temp_path();
  }
  test::WriteFile(temp, data.substr(0, 200));
  test::WriteFile(record, OldHeader(id, temp) + PartLine(1, 1, 100, d.substr(0, 100)) +
                              PartLine(2, 101, 200, d.substr(100, 100)));
  auto p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TakeNotice(), "");
  EXPECT_EQ(p->have(), 2u);
  ASSERT_EQ(Add(*p, 3), YencPosting::Added::kStored);
  bool crc_ok = false;
  ASSERT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
  // Written now: a header without a path, a done note with a name.
  const std::string note = test::ReadFile(record);
  EXPECT_TRUE(note.starts_with("Y2 ")) << note;
  EXPECT_EQ(note.find(Hex(out.str())), std::string::npos) << note;

  // An earlier version's done note, with the placed file's path.
  test::WriteFile(record, OldHeader(id, temp) + YencRecordLine("D " + Hex(out.str() + "set.bin")));
  p = Open();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->done());
  EXPECT_EQ(Add(*p, 2), YencPosting::Added::kDuplicate);
}

// The posting's file gone (removed by the user, or the output directory is
// another one now): the posting begins anew and says so; the parts come
// again and complete it, never a write failure.
TEST_F(YencSetTest, AFileThatHasGoneBeginsThePostingAnew) {
  Make(3, 100);
  test::TempDir other;
  for (const char* how : {"removed while open", "removed between starts", "another directory"}) {
    SCOPED_TRACE(how);
    std::filesystem::remove_all(work.path());
    std::filesystem::remove_all(out.path());
    std::filesystem::create_directories(work.path());
    std::filesystem::create_directories(out.path());
    std::string dir = out.str();
    auto p = Open();
    ASSERT_TRUE(p);
    ASSERT_EQ(Add(*p, 1), YencPosting::Added::kStored);
    ASSERT_EQ(Add(*p, 2), YencPosting::Added::kStored);
    std::string error;
    if (how[0] == 'a') {
      dir = other.str();
      p = YencPosting::Open(work.str(), dir, id, error);
    } else {
      RemoveFile(p->temp_path());
      if (how[8] == 'b') p = Open();
    }
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(Add(*p, 3), YencPosting::Added::kStored);
    EXPECT_NE(p->TakeNotice(), "");
    EXPECT_EQ(p->have(), 1u);
    for (uint32_t n : {1u, 2u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
    bool crc_ok = false;
    std::string path;
    ASSERT_EQ(p->Finish([&](std::string_view) { return dir + "set.bin"; }, path, crc_ok),
              YencPosting::Finished::kPlaced);
    EXPECT_EQ(test::ReadFile(dir + "set.bin"), data);
    RemoveFile(dir + "set.bin");
  }
}

// Postings abandoned (no new part for two weeks) go with their files; done
// notes go after a week; young postings and files not of the posting's own
// names stay.
TEST_F(YencSetTest, AbandonedPostingsAreSwept) {
  const auto age = [](const std::string& path, int days) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  struct Kept {
    std::string record, temp;
  };
  std::vector<Kept> postings;
  for (const char* key : {"abandoned", "young", "done"}) {
    Make(3, 100);
    id.key = key;
    auto p = Open();
    ASSERT_TRUE(p);
    ASSERT_EQ(Add(*p, 1), YencPosting::Added::kStored);
    if (id.key == "done") {
      for (uint32_t n : {2u, 3u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
      bool crc_ok = false;
      ASSERT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
    }
    postings.push_back({p->record_path(), p->temp_path()});
  }
  age(postings[0].record, 15);
  age(postings[0].temp, 15);
  age(postings[1].record, 13);
  age(postings[1].temp, 13);
  age(postings[2].record, 8);
  const std::vector<std::string> strangers = {
      work.str() + "yenc_notahash.yset", work.str() + "victim.txt",
      out.str() + ".tamso-yenc-0123.part", out.str() + "victim.part", out.str() + "set.bin"};
  for (const std::string& f : strangers) {
    if (!PathExists(f)) test::WriteFile(f, "x");
    age(f, 30);
  }
  YencPosting::RemoveOldDone(work.str(), 7);
  YencPosting::RemoveAbandoned(out.str());
  EXPECT_FALSE(PathExists(postings[0].record));
  EXPECT_FALSE(PathExists(postings[0].temp));
  EXPECT_TRUE(PathExists(postings[1].record));
  EXPECT_TRUE(PathExists(postings[1].temp));
  EXPECT_FALSE(PathExists(postings[2].record));
  for (const std::string& f : strangers) EXPECT_TRUE(PathExists(f)) << f;
}

// A posting waiting for parts is listed with the parts it lacks and can be
// removed: exactly its record and its file go.
TEST_F(YencSetTest, AWaitingPostingIsListedAndRemoved) {
  Make(5, 100);
  auto p = Open();
  ASSERT_TRUE(p);
  for (uint32_t n : {1u, 2u, 4u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
  const std::string record = p->record_path(), temp = p->temp_path();
  p.reset();
  // Beside it: a posting done (not listed), a split part and a file of the user's.
  const YencPostingId waiting_id = id;
  id.key = "done.bin";
  p = Open();
  ASSERT_TRUE(p);
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
  bool crc_ok = false;
  ASSERT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  p.reset();
  test::WriteFile(work.str() + "set_1.sep", "set.bin\r\n1\r\n2\r\n");
  test::WriteFile(out.str() + "mine.txt", "the user's");

  test::TempDir elsewhere;
  const auto list = YencPosting::ListWaiting(work.str(), {elsewhere.str(), out.str()});
  ASSERT_EQ(list.size(), 1u);
  const YencWaiting& w = list[0];
  EXPECT_EQ(w.record, record);
  EXPECT_EQ(w.file, temp);
  EXPECT_EQ(w.id.name, "set.bin");
  EXPECT_EQ(w.id.size, data.size());
  EXPECT_EQ(w.have, 3u);
  EXPECT_EQ(w.missing, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 3}, {5, 5}}));
  EXPECT_EQ(MissingText(w.missing), "3,5");
  EXPECT_LE(std::abs(std::time(nullptr) - w.last_part), 60);
  // Not where it was looked for: listed without its file.
  EXPECT_EQ(YencPosting::ListWaiting(work.str(), {elsewhere.str()}).at(0).file, "");

  auto work_before = Contents(work.str()), out_before = Contents(out.str());
  std::string error;
  ASSERT_TRUE(YencPosting::RemoveWaiting(w, error)) << error;
  work_before.erase(std::filesystem::path(record).filename());
  out_before.erase(std::filesystem::path(temp).filename());
  EXPECT_EQ(Contents(work.str()), work_before);
  EXPECT_EQ(Contents(out.str()), out_before);
  EXPECT_TRUE(YencPosting::ListWaiting(work.str(), {out.str()}).empty());
  // Removed already: said, and nothing else goes.
  EXPECT_FALSE(YencPosting::RemoveWaiting(w, error));
  EXPECT_EQ(Contents(work.str()), work_before);

  // Completed between listing and removal: the placed file and its note stay.
  id = waiting_id;
  p = Open();
  ASSERT_TRUE(p);
  for (uint32_t n : {1u, 2u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
  const YencWaiting listed = YencPosting::ListWaiting(work.str(), {out.str()}).at(0);
  for (uint32_t n : {3u, 4u, 5u}) ASSERT_EQ(Add(*p, n), YencPosting::Added::kStored);
  RemoveFile(out.str() + "set.bin");
  ASSERT_EQ(Finish(*p, crc_ok), YencPosting::Finished::kPlaced);
  EXPECT_FALSE(YencPosting::RemoveWaiting(listed, error));
  EXPECT_NE(error.find("no longer"), std::string::npos) << error;
  EXPECT_TRUE(PathExists(record));
  EXPECT_EQ(test::ReadFile(out.str() + "set.bin"), data);
}

TEST(YencMissingText, RangesAndACut) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    Ranges missing;
    size_t limit;
    std::string text;
  } cases[] = {
      {{}, 8, ""},
      {{{3, 3}, {5, 5}}, 8, "3,5"},
      {{{2, 40}, {52, 52}, {60, 99}}, 8, "2-40,52,60-99"},
      {{{1, 1}, {3, 3}, {5, 5}}, 2, "1,3,..."},
  };
  for (const auto& c : cases) EXPECT_EQ(MissingText(c.missing, c.limit), c.text);
}

// A record planted under a posting's name, naming a path elsewhere (an
// earlier version's header) and a name that is a path, is listed by its
// name only; removing it takes the record and nothing else, not even what
// a link under the posting's file name points at.
TEST_F(YencSetTest, APlantedRecordIsListedByNameAndRemovedAlone) {
  Make(5, 100);
  test::TempDir elsewhere;
  const std::string victim = elsewhere.str() + "victim.txt";
  test::WriteFile(victim, "the victim's own bytes");
  id.name = "../" + victim + "\nsecond line";
  const std::string record = YencPosting::RecordPath(work.str(), id);
  test::WriteFile(record, OldHeader(id, victim) + PartLine(2, 101, 200, std::string_view(data).substr(100, 100)));
  // The posting's file goes by the hash in the record's name.
  const std::string temp = out.str() + ".tamso-yenc-" +
                           std::filesystem::path(record).filename().string().substr(5, 16) + ".part";
  std::filesystem::create_symlink(victim, temp);
  // A copy of the record under another posting's name is not listed at all.
  const std::string copy = work.str() + "yenc_0123456789abcdef.yset";
  std::filesystem::copy_file(record, copy);

  const auto list = YencPosting::ListWaiting(work.str(), {out.str()});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].record, record);
  EXPECT_EQ(list[0].id.name, id.name);
  EXPECT_EQ(list[0].file, "");  // a link is no file of the posting's
  EXPECT_EQ(list[0].have, 1u);
  EXPECT_EQ(ShownName(list[0].id.name), "../" + victim + " second line");

  const auto elsewhere_before = Contents(elsewhere.str());
  std::string error;
  EXPECT_TRUE(YencPosting::RemoveWaiting(list[0], error)) << error;
  EXPECT_FALSE(PathExists(record));
  EXPECT_TRUE(PathExists(copy));
  EXPECT_TRUE(std::filesystem::is_symlink(temp));
  EXPECT_EQ(Contents(elsewhere.str()), elsewhere_before);

  // A listing altered to name another file as the posting's: refused.
  test::WriteFile(record, OldHeader(id, victim));
  YencWaiting forged = YencPosting::ListWaiting(work.str(), {out.str()}).at(0);
  forged.file = victim;
  EXPECT_FALSE(YencPosting::RemoveWaiting(forged, error));
  EXPECT_TRUE(PathExists(record));
  EXPECT_EQ(Contents(elsewhere.str()), elsewhere_before);
}

}  // namespace
}  // namespace tamso
