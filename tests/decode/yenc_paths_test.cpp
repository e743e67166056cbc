// The vector and portable yEnc decoders, each forced in turn, against the
// line-by-line decoding on the fixtures, the fuzz corpus and crafted text
// full of the bytes that matter (escapes, line ends, dots, "=y" lines).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "decode/lines.h"
#include "decode/yenc.h"
#include "common/yenc_encode.h"
#include "helpers.h"

namespace tamso {
namespace {

struct Result {
  std::string out;
  std::vector<size_t> stops;  // where each call left pos
  bool escape = false;
  bool operator==(const Result&) const = default;
};

// The whole text through YencDecodeBody, stepping over the "=y" lines it stops at.
Result ByBody(std::string_view text, size_t budget, bool undouble) {
  Result r;
  std::string out;
  size_t pos = 0, used = 0;
  for (;;) {
    const size_t from = pos;
    YencDecodeBody(text, pos, budget, out, used, r.escape, undouble);
    r.stops.push_back(pos);
    if (pos != from) continue;
    std::string_view line;
    if (!NextLine(text, pos, line)) break;
  }
  r.out.assign(out.data(), used);
  return r;
}

// What the lines decode to one by one, "=y" lines left out.
std::string ByLines(std::string_view text, bool undouble) {
  std::string out;
  size_t pos = 0;
  bool escape = false;
  std::string_view line;
  while (NextLine(text, pos, line)) {
    if (line.starts_with("=y")) continue;
    const size_t used = out.size();
    out.resize(used + line.size() + 16);
    out.resize(used + YencDecodeLine(line, out.data() + used, escape, undouble));
  }
  return out;
}

// The first byte where a and b differ, -1 when they are the same.
long FirstDifference(const std::string& a, const std::string& b) {
  const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (m.first == a.end() && m.second == b.end()) return -1;
  return static_cast<long>(m.first - a.begin());
}


// Text of the bytes that steer the decoder, mostly plain ones so that whole
// blocks pass the vectors between the odd places.
std::string Crafted(size_t n, unsigned seed) {
  static const char kOdd[] = {'=', '=', '\r', '\n', '.', 'y', '\0', '\xff'};
  std::mt19937 gen(seed);
  const unsigned rate = 2 + seed % 40;  // one odd byte in `rate`
  std::string s(n, 'a');
  for (char& c : s) {
    if (gen() % rate == 0) c = kOdd[gen() % sizeof kOdd];
    else c = static_cast<char>('A' + gen() % 26);
  }
  return s;
}

class YencPaths : public ::testing::Test {
 protected:
  void TearDown() override { ForceYencPath(saved_); }

  // Every path gives the line-by-line result, and stops where the portable
  // path stops; for text still dot-stuffed and for text from the client.
  void Check(std::string_view text, const std::string& what) {
    for (size_t budget : {size_t{1} << 40, size_t{200}, size_t{4096}}) {
      for (bool undouble : {true, false}) {
        ForceYencPath(YencPath::kPortable);
        const Result want = ByBody(text, budget, undouble);
        ASSERT_EQ(FirstDifference(want.out, ByLines(text, undouble)), -1) << what;
        for (YencPath path : YencAvailablePaths()) {
          ForceYencPath(path);
          ASSERT_EQ(CurrentYencPath(), path);
          const Result got = ByBody(text, budget, undouble);
          const std::string where = what + " on " + YencPathName(path) + (undouble ? "" : ", unstuffed");
          ASSERT_EQ(FirstDifference(got.out, want.out), -1) << where << ", budget " << budget;
          ASSERT_EQ(got.stops, want.stops) << where;
          ASSERT_EQ(got.escape, want.escape) << where;
        }
      }
    }
  }

  YencPath saved_ = CurrentYencPath();
};

TEST_F(YencPaths, FixturesAndFuzzCorpus) {
  namespace fs = std::filesystem;
  const fs::path data(TAMSO_TEST_DATA);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data / "yenc"))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  for (const auto& e : fs::recursive_directory_iterator(data / ".." / ".." / "fuzz" / "corpus"))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_GE(files.size(), 4u);
  for (const fs::path& f : files) Check(test::ReadFile(f.string()), f.filename().string());
}

TEST_F(YencPaths, EncodedData) {
  const std::string raw = test::RandomBytes(300000, 5);
  for (size_t line : {128u, 61u, 1000u})
    Check(test::YencEncode(raw, line), "lines of " + std::to_string(line));
  // All bytes that need escapes: runs of "=" of every length.
  std::string zeros(5000, '\0');
  zeros += std::string(3000, static_cast<char>(19));  // 19 + 42 is "="
  Check(test::YencEncode(zeros, 128), "escapes only");
}

TEST_F(YencPaths, CraftedText) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    Check(Crafted(64 + seed * 7, seed), "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
  // Places that cross the 64-byte blocks.
  for (size_t at = 58; at < 70; ++at) {
    // Two lines in a row ending with an escaping "=": the third begins escaped.
    for (const char* odd : {"=\r\n", "\r\n..", "\r\n=ypart x\r\n", "\r", "\n\r", "===", "=\r\nx",
                            "=\r\nx=\r\n"}) {
      std::string s = test::YencEncode(test::RandomBytes(400, static_cast<unsigned>(at)), 128);
      s.insert(at, odd);
      Check(s, std::string("insert at ") + std::to_string(at));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(YencCrc32, MatchesZlibAndCombines) {
  const std::string a = test::RandomBytes(100003, 1), b = test::RandomBytes(777, 2);
  auto z = [](const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  EXPECT_EQ(Crc32(0, a), z(a));
  EXPECT_EQ(Crc32(Crc32(0, a), b), z(a + b));
  EXPECT_EQ(Crc32Combine(Crc32(0, a), Crc32(0, b), b.size()), z(a + b));
  EXPECT_EQ(Crc32(0, ""), 0u);
}

}  // namespace
}  // namespace tamso
