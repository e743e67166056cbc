#pragma once
// Shared pieces of the decoder tests: articles built from parts, and real
// encoders (sharutils uuencode, Python's email package) run at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/tempdir.h"

namespace tamso::test {

// Lines joined with CR LF after each.
inline std::string Crlf(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (auto l : lines) s.append(l).append("\r\n");
  return s;
}

// LF line ends turned into CR LF.
inline std::string ToCrlf(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Runs a shell command; the test fails when it does not succeed.
inline void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// `data` uuencoded by sharutils under `name`, with LF line ends.
inline std::string SharutilsUuencode(const TempDir& dir, const std::string& data,
                                     const std::string& name) {
  WriteFile(dir.file("uu.in"), data);
  Run("cd '" + dir.path().string() + "' && uuencode uu.in '" + name + "' > uu.out");
  return ReadFile(dir.file("uu.out"));
}

}  // namespace tamso::test
