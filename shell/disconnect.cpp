/*
 * Checks whether pppd and hupa are executable regular files, turns a set time and the current
 * minute into one scheduler tick, and spawns hupa without waiting for it. StartHupa gates the
 * spawn on pppd alone, and ScheduleTick compares minutes since midnight.
 */
#include "shell/disconnect.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/places.h"
#include "tamso_config.h"

extern char** environ;

namespace tamso {

namespace {

bool ExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string HupaPath() { return ShippedFile("hupa", TAMSO_LIBEXEC_FROM_BIN "/tamso/hupa"); }

bool DialUpInstalled(const DisconnectFiles& files) { return ExecutableFile(files.pppd); }

bool HupaPresent(const DisconnectFiles& files) { return ExecutableFile(files.hupa); }

SchedulerTick ScheduleTick(int set_hour, int set_minute, int hour, int minute, bool connected) {
  SchedulerTick tick;
  tick.request_stop = hour == set_hour && minute == set_minute;
  // Example: a set time of 22:10 gives 1330 + 3 = 1333. At 22:13 (1333) nothing is forced; at
  // 22:14 (1334) a connected line is hung up.
  tick.force = set_hour * 60 + set_minute + 3 < hour * 60 + minute && connected;
  return tick;
}

bool StartProgram(const std::string& path) {
  if (path.empty()) return false;
  std::string arg0 = path;
  // posix_spawn takes a writable, null-ended argv, so arg0 supplies a mutable copy of the path as
  // the program's only argument.
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid;
  // Never reaped while Tamso runs on: it ends within seconds and Tamso
  // starts it at most once per arming of the scheduler.
  return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0;
}

bool StartHupa(const DisconnectFiles& files) {
  return DialUpInstalled(files) && StartProgram(files.hupa);
}

}  // namespace tamso
