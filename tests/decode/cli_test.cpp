// tamso-decode, run as the user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

#include "helpers.h"

namespace tamso {
namespace {

struct Result {
  int status;
  std::string output;  // stdout and stderr
};

// `before`: shell commands that run first (a ulimit).
Result RunCli(const std::string& args, const std::string& before = "") {
  Result r{-1, {}};
  FILE* p = ::popen((before + std::string(TAMSO_DECODE_BIN) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(TamsoDecode, BadArguments) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "no article file given"},
      {"-x a", "unknown option -x"},
      {"-o", "option -o needs a directory"},
      {dir.file("missing.txt"), "cannot read " + dir.file("missing.txt") + ": No such file"},
      {dir.path().string(), "is a directory"},
  };
  for (const auto& [args, message] : cases) {
    Result r = RunCli(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.output.find(message), std::string::npos) << args << ": " << r.output;
  }
}

TEST(TamsoDecode, DecodesFilesMadeByOtherTools) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(30000, 21);
  // A whole article and a file split in two, as kept on disk (LF line ends).
  const std::string whole = "Path: x\nFrom: a@b\nSubject: whole.bin\n\n" +
                            test::SharutilsUuencode(dir, data, "whole.bin");
  test::WriteFile(dir.file("whole.txt"), whole);
  const std::string enc = test::SharutilsUuencode(dir, data, "split.bin");
  const size_t cut = enc.find('\n', enc.size() / 2) + 1;
  test::WriteFile(dir.file("p1.txt"), "Path: x\nSubject: split.bin [1/2]\n\n" + enc.substr(0, cut));
  test::WriteFile(dir.file("p2.txt"), "Path: x\nSubject: split.bin [2/2]\n\n" + enc.substr(cut));
  const std::string out = dir.file("out"), work = dir.file("work");

  Result r = RunCli("-o " + out + " -w " + work + " " + dir.file("whole.txt") + " " + dir.file("p2.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "wrote " + out + "/whole.bin\nwaiting split.bin [2/2] " + work + "/split_1.sep\n");
  EXPECT_EQ(test::ReadFile(out + "/whole.bin"), data);

  r = RunCli("-o " + out + " -w " + work + " " + dir.file("p1.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "wrote " + out + "/split.bin\n");
  EXPECT_EQ(test::ReadFile(out + "/split.bin"), data);
}

TEST(TamsoDecode, ExitCodesAndMessages) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(400000, 22);  // more than one output chunk
  test::WriteFile(dir.file("big.txt"), "Subject: big.bin\n\n" +
                                           test::SharutilsUuencode(dir, data, "big.bin"));
  test::WriteFile(dir.file("text.txt"), "Subject: hello\n\nJust words.\n");
  const std::string enc = test::SharutilsUuencode(dir, data, "cut.bin");
  test::WriteFile(dir.file("cut.txt"), "Subject: cut.bin\n\n" + enc.substr(0, enc.size() / 2));
  const std::string out = dir.file("out");

  Result r = RunCli("-o " + out + " " + dir.file("big.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(out + "/big.bin"), data);
  // An article without an attachment, and a cut uuencoded block, yield nothing.
  for (const char* f : {"text.txt", "cut.txt"}) {
    r = RunCli("-o " + out + " " + dir.file(f));
    EXPECT_EQ(r.status, 1) << f;
    EXPECT_EQ(r.output, "nothing decoded from " + dir.file(f) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(out + "/cut.bin"));

  // A write that fails part-way (a file-size limit) names the file and the
  // reason, leaves no partial file and exits 1.
  r = RunCli("-o " + dir.file("limited") + " " + dir.file("big.txt"), "ulimit -f 100; ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot write " + dir.file("limited") + "/big.bin: File too large"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("limited") + "/big.bin"));

  r = RunCli("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output.starts_with("tamso-decode ")) << r.output;
}

TEST(TamsoDecode, PartThatCannotBeStoredFails) {
  test::TempDir dir;
  const std::string enc = test::SharutilsUuencode(dir, test::RandomBytes(300000, 23), "s.bin");
  test::WriteFile(dir.file("p1.txt"), "Path: x\nSubject: s.bin [1/2]\n\n" + enc.substr(0, enc.size() / 2));
  Result r = RunCli("-o " + dir.file("out") + " " + dir.file("p1.txt"), "ulimit -f 100; ");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot write " + dir.file("out") + "/s.bin_1.sep: File too large"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("waiting"), std::string::npos) << r.output;
}

TEST(TamsoDecode, PathsAreFileSystemBytes) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(5000, 24);
  // "café" has no Shift-JIS form: names must not pass through it.
  const std::string in = dir.file("caf\xC3\xA9.art"), out = dir.file("ausgabe_\xC3\xA9");
  test::WriteFile(in, "Subject: x\n\n" + test::SharutilsUuencode(dir, data, "x.bin"));
  Result r = RunCli("-o '" + out + "' '" + in + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(out + "/x.bin"), data);

  // One article from standard input.
  r = RunCli("-o '" + dir.file("stdin") + "' - < '" + in + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(test::ReadFile(dir.file("stdin") + "/x.bin"), data);
}

}  // namespace
}  // namespace tamso
