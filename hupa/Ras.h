#pragma once
// hupa's dial-up layer: the pppd connections of the machine, found from the
// pid files pppd leaves in /run ("ppp0.pid", "ppp-<link>.pid"), and hung up
// with SIGTERM as poff does. Links nothing of Tamso.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hupa {

struct RasConn {
  pid_t pid;
  std::string pid_file;
};

// /run; in test builds $HUPA_PID_DIR when set.
std::string RasPidDirectory();

// The running pppd processes named by "ppp*.pid" files in `dir`, in file-name
// order, each once. A file whose number is no running pppd (stale, reused by
// another program, garbage) is passed over. False when the directory cannot
// be read; `out` is then empty.
bool RasEnumConnections(const std::string& dir, std::vector<RasConn>& out);

// Sends SIGTERM through a pidfd, after checking once more that the pid is
// still a pppd. False when nothing was sent.
bool RasHangUp(const RasConn& conn);

// Enumerates and hangs up every connection, calling `pause` after each
// hang-up. A failed enumeration hangs up nothing. Returns the number of
// connections hung up (told to end).
int HangUpAll(const std::string& dir, const std::function<void()>& pause);

}  // namespace hupa
