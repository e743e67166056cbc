/*
 * Shared by the INN suite's tests. SetUp runs first and builds the program copy and its settings.
 * Tests then Post articles and call AwaitArticles before RunProgram, since the server may number
 * new articles only after a delay. After a run, Out and DetailLog read what the program wrote into
 * the same temporary directory. Message IDs combine a per-test token with the running post count,
 * so repeated runs never collide on the shared server.
 */
#pragma once
// The INN suite's fixture: a copy of tamso-run in a directory of its own with
// its settings, and a client that posts the test's articles to
// tamso.test.engine.*.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/tempdir.h"
#include "net/nntp.h"
#include "receive/uuencode.h"

namespace tamso {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Deterministic pseudo-random bytes from a linear congruential step, so the same seed always gives
// the same content. Each byte is bits 16 to 23 of the new state. For seed 1 the state becomes
// 1103527590, shifted gives 16838, and the byte is 198.
inline std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Packs each three input bytes into 24 bits and emits four 6-bit alphabet indexes. A short last
// group is padded with '=': 4 bytes give 8 characters ending in "==".
inline Lines Base64(const std::string& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string all;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    all += a[v >> 18];
    all += a[(v >> 12) & 63];
    all += i + 1 < data.size() ? a[(v >> 6) & 63] : '=';
    all += i + 2 < data.size() ? a[v & 63] : '=';
  }
  Lines lines;
  // Output lines are at most 76 characters; empty input gives no lines.
  for (size_t i = 0; i < all.size(); i += 76) lines.push_back(all.substr(i, 76));
  return lines;
}

class EngineInnTest : public ::testing::Test {
 protected:
  static constexpr const char* kA = "tamso.test.engine.a";
  static constexpr const char* kB = "tamso.test.engine.b";
  static constexpr const char* kC = "tamso.test.engine.c";

  void SetUp() override {
    // The process id and clock make message IDs unique across concurrent and repeated test runs.
    token = std::to_string(getpid()) + "." +
            std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    poster.Hostname = "127.0.0.1";
    poster.Port = 119;
    program = dir.file("tamso-run");
    fs::copy_file(TAMSO_RUN_BINARY, program);
    test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nADDR=127.0.0.1\r\nPORT=119\r\nOUTD=" +
                                               dir.str() + "out\r\nWRKD=" + dir.str() +
                                               "work\r\n[DECO]\r\nDEL=0\r\n");
  }

  int64_t Last(const std::string& group) { return poster.SelectGroup(group).last; }

  void Post(const std::string& group, const std::string& subject, Lines head, const Lines& body) {
    // The counter is incremented first, so the first article is number 1.
    const std::string id = "<engine-" + std::to_string(++posted) + "." + token + "@tamso.test>";
    poster.SendLine("POST");
    poster.ReadReply();
    ASSERT_EQ(poster.ReplyCode, 340);
    Lines lines{"From: Tamso Test <test@tamso.test>", "Newsgroups: " + group,
                "Subject: " + subject, "Message-ID: " + id};
    lines.insert(lines.end(), head.begin(), head.end());
    lines.emplace_back();
    lines.insert(lines.end(), body.begin(), body.end());
    std::string text;
    // Dot-stuffing: a body line starting with '.' is sent with an extra dot, so it is not read as
    // the terminator.
    for (const std::string& l : lines) text += (l.starts_with(".") ? "." : "") + l + "\r\n";
    text += ".\r\n";
    poster.SendText(text);
    poster.ReadReply();
    ASSERT_EQ(poster.ReplyCode, 240) << poster.ReplyText;
  }

  // Waits until the group's newest article is at least `last`.
  void AwaitArticles(const std::string& group, int64_t last) {
    // Polls at most 100 times, 100 ms apart, about ten seconds in all.
    for (int i = 0; i < 100 && Last(group) < last; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(Last(group), last);
  }

  // Starts the program (with one option and its argument, if given); its
  // messages go to the file "stderr".
  pid_t StartProgram(const char* option = nullptr, const std::string& argument = "") {
    // The child inherits this variable from the parent.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // a raise socket of its own
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string err = dir.file("stderr");
      // Exit codes 99 (redirect failed) and 98 (exec failed) tell a launch failure apart from the
      // program's own exit codes.
      if (!freopen(err.c_str(), "a", stderr)) _exit(99);
      // With no option, the null pointer ends the argument list right after the program name.
      execl(program.c_str(), program.c_str(), option, option ? argument.c_str() : nullptr,
            static_cast<char*>(nullptr));
      _exit(98);
    }
    return pid;
  }
  int RunProgram(const char* option = nullptr, const std::string& argument = "") {
    const pid_t pid = StartProgram(option, argument);
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed by a signal yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Out(const std::string& name) const { return dir.file("out/" + name); }
  Lines DetailLog() const {
    Lines lines;
    const std::string text = test::ReadFile(dir.file("dedarud_D.log"));
    // Splits on CRLF; any text after the last CRLF is dropped.
    for (size_t from = 0, at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
      lines.push_back(text.substr(from, at - from));
    return lines;
  }

  test::TempDir dir;
  std::string program;
  std::string token;
  int posted = 0;
  T_NNTP poster;
};

}  // namespace tamso
