#include "hupa/Ras.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace hupa {

namespace {

// The number on the first line; 0 when the line is not a plain number of a
// process that may be signalled (0, -1 and 1 would reach whole groups or init).
pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty() || line.size() > 9 ||
      !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  long n = std::strtol(line.c_str(), nullptr, 10);
  return n > 1 ? static_cast<pid_t>(n) : 0;
}

// A pid file outlives a crashed pppd, and its number may since have gone to
// another program: signal only a process that is a pppd now.
bool IsPppd(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  return std::getline(in, comm) && comm == "pppd";
}

}  // namespace

std::string RasPidDirectory() {
#ifdef HUPA_TEST_PID_DIR
  // Test builds only: an installed hupa never takes pid files from elsewhere.
  const char* dir = std::getenv("HUPA_PID_DIR");
  if (dir && *dir) return dir;
#endif
  return "/run";
}

bool RasEnumConnections(const std::string& dir, std::vector<RasConn>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 7 && name.starts_with("ppp") && name.ends_with(".pid"))
      names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    pid_t pid = ReadPid(path);
    if (pid == 0 || !IsPppd(pid)) continue;
    // ppp0.pid and ppp-<link>.pid name the same pppd.
    if (std::any_of(out.begin(), out.end(), [pid](const RasConn& c) { return c.pid == pid; }))
      continue;
    out.push_back({pid, path});
  }
  return true;
}

bool RasHangUp(const RasConn& conn) {
  if (conn.pid <= 1) return false;
  // The descriptor holds on to the process: checked after it is opened, the
  // signal reaches that pppd and never a later process given the same pid.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, conn.pid, 0));
  if (fd < 0) return false;
  const bool sent =
      IsPppd(conn.pid) && ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

int HangUpAll(const std::string& dir, const std::function<void()>& pause) {
  std::vector<RasConn> conns;
  if (!RasEnumConnections(dir, conns)) return 0;
  int hung_up = 0;
  for (const RasConn& conn : conns) {
    hung_up += RasHangUp(conn);  // a failure does not stop the next one
    if (pause) pause();
  }
  return hung_up;
}

}  // namespace hupa
