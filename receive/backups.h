#pragma once
// Backup servers: where an article the main server lacks is asked for next,
// by its Message-ID, level by level. The group pass asks for one article at
// a time here (BackupFetch); the NZB run puts the backups into its fetch pool.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/nntp.h"
#include "receive/fetchpool.h"
#include "state/settings.h"

namespace tamso {

// The used backup servers of the settings as fetch-pool servers, levels in
// order after the main server's (level 0 of the settings becomes 1). Each
// connection gets its host, port, TLS and login from the settings and the
// timeouts of `like`. Raises ETlsError naming a backup whose TLS value is no
// mode, as ApplyServerSettings does for the main server.
std::vector<FetchPool::Server> BackupPoolServers(const Settings& settings, const T_NNTP& like);

// The Message-ID header of an article's header lines ("<...>"), or empty.
std::string MessageIdOf(std::string_view header);

// One article at a time from the backups, for the group pass. The
// connections log in when the first article is asked for and stay for the
// pass.
class BackupFetch {
 public:
  explicit BackupFetch(std::vector<FetchPool::Server> servers);
  ~BackupFetch();

  // Called while waiting (the caller's events and its other connections).
  std::function<void()> Pump;
  // For tests: the pool's patience and retry delay.
  std::function<void(FetchPool&)> Tune;

  bool Any() const { return !servers_.empty(); }
  struct Result {
    enum Outcome { kGot, kMissing, kFailed } outcome = kFailed;
    std::string body;    // kGot: dot-unstuffed, CR LF lines
    std::string server;  // kGot: the name of the server that had it
    bool damaged = false;  // kGot: the best there was, but its yEnc CRC fails
    std::string reason;  // kMissing, kFailed: the servers' replies
  };
  // The body of `message_id` ("<...>"): waits, pumping.
  Result Body(const std::string& message_id);
  // The connections given up so far, with their reasons, once each.
  std::vector<std::string> NewlyGivenUp();
  void Cancel();
  void Close();

 private:
  std::vector<FetchPool::Server> servers_;
  std::unique_ptr<FetchPool> pool_;
  size_t told_ = 0;
  uint64_t next_id_ = 0;
};

}  // namespace tamso
