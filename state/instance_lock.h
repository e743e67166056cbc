#pragma once
// One process per name and user: an exclusive flock on a file named after
// the name in the user's runtime directory. Taking the lock is the test and
// the creation in one step, and the kernel drops it when the process ends,
// also after a crash, so a stale file never blocks a later start.
#include <string>
#include <string_view>

namespace tamso {

// $XDG_RUNTIME_DIR when it names a directory, else /tmp/tamso-<uid>, made
// (mode 0700) when missing. A /tmp directory that is not ours alone (owned by
// another user, a link, open to others) is not used: the result is then "".
std::string LockDirectory();
// "<parent>/tamso-<uid>" under the same rule.
std::string PrivateLockDirectory(std::string_view parent);

class InstanceLock {
 public:
  enum Result { kAcquired, kHeld, kFailed };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes "<dir>/<name>.lock". kHeld: another process (or another
  // InstanceLock here) holds it. kFailed: no usable directory or file, or a
  // name that is not a plain file name.
  Result Acquire(std::string_view name, std::string_view dir);
  Result Acquire(std::string_view name) { return Acquire(name, LockDirectory()); }
  void Release();
  // The guard of the settings and read-state files: "<name>.lock" in
  // StateDirectory(), whatever the environment (a cron job has no runtime
  // directory). Whoever gets anything but kAcquired must not touch them.
  Result AcquireForStateFiles(std::string_view name);
  bool Held() const { return fd_ >= 0; }

  // Who holds "<dir>/<name>.lock": the holder writes its program's name and
  // process id into the file once it has the lock. "tamso-run (PID 1234)",
  // or "" when the file says nothing usable.
  static std::string Holder(std::string_view name, std::string_view dir);
  // The holder's program name alone ("tamso", "tamso-run"), or "".
  static std::string HolderProgram(std::string_view name, std::string_view dir);

 private:
  int fd_ = -1;
};

}  // namespace tamso
