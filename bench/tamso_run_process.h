#pragma once
// tamso-run as a whole process for the benchmarks: a copy of the program in
// a directory of its own with its settings and one subscribed group, run
// against the in-process news server and watched while it runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tempdir.h"

extern char** environ;

namespace tamso::bench {

// Copies the program into `dir` and writes its settings: the server, output
// and work directories below `dir` and the [INFO] lines `info`, then the
// [DECO] lines `deco`; `group` subscribed from its start; an instance lock of
// its own. Returns the copy's path.
inline std::string PrepareTamsoRun(const test::TempDir& dir, int port, const std::string& group,
                                   const std::string& deco, const std::string& info = "") {
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string program = dir.file("tamso-run");
  std::filesystem::copy_file(TAMSO_RUN_BINARY, program);
  test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nADDR=127.0.0.1\r\nPORT=" + std::to_string(port) +
                                             "\r\nOUTD=" + dir.str() + "out\r\nWRKD=" + dir.str() +
                                             "work\r\n" + info + "[DECO]\r\n" + deco);
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + group + " 0 0 0 0 0 0\r\n#END\r\n");
  return program;
}

struct ProcessRun {
  bool started = false;
  bool ok = false;        // ended by itself with status 0
  int status = -1;        // its exit status when it ended by itself
  double peak_kb = 0;     // the process's own high-water mark
  double seconds = 0;     // wall time from start to end
  rusage usage{};         // of the ended process
};

// Runs `program` with `args` and its messages thrown away. The high-water
// mark is read from /proc every `poll` while it runs: the rusage of a
// spawned child also counts the parent's memory from before the exec. A
// `poll` of 0 only waits for the end: the wall time is then exact rather
// than rounded up to the next look, and no peak is read.
inline ProcessRun RunWatched(const std::string& program, std::chrono::milliseconds poll,
                             std::vector<std::string> args = {}) {
  ProcessRun run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  run.started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!run.started) return run;
  int status = 0;
  const std::string proc = "/proc/" + std::to_string(pid) + "/status";
  if (poll.count() == 0) {
    while (wait4(pid, &status, 0, &run.usage) < 0 && errno == EINTR) {
    }
  }
  while (poll.count() != 0 && wait4(pid, &status, WNOHANG, &run.usage) == 0) {
    std::ifstream in(proc);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) run.peak_kb = std::max(run.peak_kb, std::stod(line.substr(6)));
    std::this_thread::sleep_for(poll);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.ok = run.status == 0;
  return run;
}

}  // namespace tamso::bench
