#pragma once
// par2 create run in a directory, as a poster would make a set's volumes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tamso::test {

// `args` follow "par2 create -q -q -b100 -n1" (recovery percent, index name,
// files).
inline void Par2Create(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"par2", "create", "-q", "-q", "-b100", "-n1"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "par2", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace tamso::test
