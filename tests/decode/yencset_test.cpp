// yEnc postings written straight into their file: parts in any order and
// across program starts, parts refused, a set that never completes, a wrong
// whole-file CRC, and a process killed while it writes parts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>

#include "decode/fsutil.h"
#include "decode/yenc.h"
#include "decode/yencset.h"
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
  // Nothing was written past the declared size.
  EXPECT_EQ(std::filesystem::file_size(p->temp_path()), data.size());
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

}  // namespace
}  // namespace tamso
