// tamso-decode, run as the user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "helpers.h"

namespace tamso {
namespace {

struct Result {
  int status;
  std::string output;  // stdout and stderr
};

Result RunCli(const std::string& args) {
  Result r{-1, {}};
  FILE* p = ::popen((std::string(TAMSO_DECODE_BIN) + " " + args + " 2>&1").c_str(), "r");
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

}  // namespace
}  // namespace tamso
