/*
 * Exercises InstanceLock, a per-name lock file kept in a directory, and the two functions that
 * choose that directory. Acquire returns kAcquired, kHeld when another holder has the name (in
 * this process or another), or kFailed when the name or directory can't be used. Release frees the
 * name for the next Acquire. The fixture's TempDir gives each test an empty directory, and d is
 * its path as a string.
 */
#include "state/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/tempdir.h"

extern char** environ;

namespace tamso {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string d = dir.path().string();
};

TEST_F(InstanceLockTest, SecondHolderOfANameIsRefused) {
  InstanceLock first, second, other;
  EXPECT_EQ(first.Acquire("Tamso1998", d), InstanceLock::kAcquired);
  EXPECT_EQ(second.Acquire("Tamso1998", d), InstanceLock::kHeld);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(other.Acquire("Xleay80", d), InstanceLock::kAcquired);
  // Names are case-sensitive.
  EXPECT_EQ(second.Acquire("tamso1998", d), InstanceLock::kAcquired);
  first.Release();
  InstanceLock third;
  EXPECT_EQ(third.Acquire("Tamso1998", d), InstanceLock::kAcquired);
}

TEST_F(InstanceLockTest, NamesThatAreNoPlainFileNameAreNotUsed) {
  // Each of these is empty, a dot name, or holds a slash, so none names a plain file inside d.
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    InstanceLock lock;
    EXPECT_EQ(lock.Acquire(name, d), InstanceLock::kFailed) << name;
  }
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("x", ""), InstanceLock::kFailed);
  EXPECT_EQ(lock.Acquire("x", d + "/missing"), InstanceLock::kFailed);
  // "../x" would have landed in d's parent as x.lock; nothing there shows it was refused before
  // any file was made.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "x.lock"));
}

// The lock belongs to the process: another process finds it held, and it is
// free again as soon as the holder dies, however it dies.
TEST_F(InstanceLockTest, HeldAcrossProcessesAndFreedByACrash) {
  int ready[2];
  // The child reports over this pipe once it holds the lock, so the parent's Acquire below can't
  // run before the child's.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock;
    char ok = lock.Acquire("Tamso1998", d) == InstanceLock::kAcquired ? '1' : '0';
    // _exit, not exit, so the forked copy runs none of the parent's atexit handlers or static
    // destructors.
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, '1');
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("Tamso1998", d), InstanceLock::kHeld);
  // SIGKILL lets the child run no cleanup. waitpid returns only once it has exited, and only then
  // is the name expected to be free.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(lock.Acquire("Tamso1998", d), InstanceLock::kAcquired);
}

TEST_F(InstanceLockTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire("Tamso1998", d), InstanceLock::kAcquired);
  pid_t pid;
  char prog[] = "/bin/sleep", arg[] = "30";
  char* argv[] = {prog, arg, nullptr};
  // sleep outlives the Release below; had it kept the lock, the next Acquire would return kHeld.
  ASSERT_EQ(posix_spawn(&pid, prog, nullptr, nullptr, argv, environ), 0);
  lock.Release();
  InstanceLock again;
  EXPECT_EQ(again.Acquire("Tamso1998", d), InstanceLock::kAcquired);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(InstanceLockTest, RuntimeDirectoryFromTheEnvironment) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // Copied now, since setenv may invalidate the pointer getenv returned.
  const std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
  EXPECT_EQ(LockDirectory(), d);
  // A value that names no directory is passed over for the private one.
  setenv("XDG_RUNTIME_DIR", (d + "/missing").c_str(), 1);
  // rfind from position 0 returns 0 only when the result starts with "/tmp/tamso-".
  EXPECT_EQ(LockDirectory().rfind("/tmp/tamso-", 0), 0u);
  if (saved)
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(InstanceLockTest, PrivateDirectoryIsOursAlone) {
  const std::string mine = d + "/tamso-" + std::to_string(geteuid());
  EXPECT_EQ(PrivateLockDirectory(d), mine);
  struct stat st;
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Made by someone else, open to others, or a link: not used.
  chmod(mine.c_str(), 0777);
  EXPECT_EQ(PrivateLockDirectory(d), "");
  std::filesystem::remove(mine);
  std::filesystem::create_directory(d + "/elsewhere");
  chmod((d + "/elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(d + "/elsewhere", mine);
  EXPECT_EQ(PrivateLockDirectory(d), "");
}

}  // namespace
}  // namespace tamso
