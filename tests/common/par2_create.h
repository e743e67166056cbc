#pragma once
// Tools run in a directory as a poster runs them: par2 create making a
// set's volumes, an archiver making archive volumes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tamso::test {

// A program run in `dir` with `args` (the program first), as a poster runs
// it; it must succeed.
inline void RunIn(const std::string& dir, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
}

// `args` follow "par2 create -q -q -b100 -n1" (recovery percent, index name,
// files).
inline void Par2Create(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"par2", "create", "-q", "-q", "-b100", "-n1"});
  RunIn(dir, std::move(args));
}

}  // namespace tamso::test
