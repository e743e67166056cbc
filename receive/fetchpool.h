#pragma once
// Several connections to one server fetching articles for a reader that
// takes them one at a time, in the order they were asked for. Each
// connection logs in like a single one (TLS, AUTHINFO), then gets the next
// articles nobody fetches yet, their commands pipelined; the replies wait in
// a bounded number of buffers until their turn. Everything runs on the
// caller's thread: one poll over all sockets, the pump called between polls.
//
// A connection the server refuses (400, 502, 480-482) is given up and the
// others go on. A connection that drops gives its unfinished articles back
// to the queue, where another connection (or itself, once reconnected after
// a growing delay) fetches them again. An article that keeps breaking
// connections ends with a failure instead of being tried for ever.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/nntp.h"

namespace tamso {

// One article as the pool hands it over.
struct Fetched {
  uint64_t id = 0;  // the caller's number for it
  // Per command: the reply code, the status line from its fifth character on,
  // and where its text ends in `data`.
  std::vector<int> codes;
  std::vector<std::string> status;
  std::vector<size_t> ends;
  // The text of every command that had one, each line dot-unstuffed and
  // ended by CR LF.
  std::string data;
  // Not empty: the article could not be fetched; the reason.
  std::string failure;
  // The failure: a reply past MaxReplyBytes (asking again gets the same).
  bool too_large = false;
  // The text of command `i`.
  std::string_view Text(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(data).substr(from, ends[i] - from);
  }
};

class FetchPool {
 public:
  // Sets up connection `index` (host, port, TLS, user): called once per
  // connection before its first login.
  using Setup = std::function<void(T_NNTP& client, int index)>;
  FetchPool(int connections, Setup setup);
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Called between polls; the window processes its events here.
  std::function<void()> Pump;
  // Articles fetched or being fetched ahead of the reader, per connection.
  size_t PerConnection = 2;
  // Connections broken by one article before it is given up.
  int MaxDrops = 3;
  // Failed logins in a row before a connection is given up, and the delay
  // before the first retry (doubling after each).
  int MaxLoginFailures = 4;
  std::chrono::milliseconds RetryDelay{1000};
  // A longer reply is abandoned with its connection and fails its article.
  size_t MaxReplyBytes = size_t{256} << 20;

  // Queues an article: `group` is selected first when not empty; the
  // commands (at most a few, e.g. "HEAD 5" and "BODY 5", or "BODY <id>")
  // are sent together.
  void Add(uint64_t id, std::string group, std::vector<std::string> commands);
  // Waits for the oldest queued article and hands it over; it stays valid
  // until the next call. Throws the last failure (EProtocolError for a
  // refusal) when no connection is left.
  Fetched& Next();
  // Nothing queued or unread.
  bool Empty() const { return jobs_.empty(); }
  // Drops every queued article (an interrupted run); connections stay.
  void Clear();
  // Connections not given up.
  int Alive() const;
  // Why connections were given up, one text each, in order.
  const std::vector<std::string>& GivenUp() const { return given_up_; }
  // Says QUIT on every connection.
  void Close();
  // Reads what arrived and sends what may go, and logs in connections that
  // are due (that waits): for a caller that waits on a connection of its own
  // meanwhile.
  void Service();
  // From a handler: the wait in Next() ends with a failure (the program is
  // closing). Cleared by Clear().
  void Cancel() { cancelled_ = true; }

 private:
  struct Job;
  struct Conn;
  void Step(std::chrono::milliseconds wait);
  void Connect(Conn& c);
  // Logs in the connections whose (re)try is due.
  void ConnectDue();
  void Assign(Conn& c);
  // Reads what arrived on a connection.
  void Serve(Conn& c);
  void Finish(Conn& c, Job& job);
  void Line(Conn& c, std::string_view line);
  // `refused`: the server will not have this connection; `code` its reply.
  void Drop(Conn& c, const std::string& reason, bool refused, int code = 0);
  // Reads the other connections while one logs in.
  void ServeOthers(const Conn* except);
  Job* JobAt(uint64_t seq);

  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<Job> jobs_;
  uint64_t base_ = 0;  // sequence number of jobs_.front()
  uint64_t next_seq_ = 0;
  std::unique_ptr<Job> current_;
  std::vector<std::string> spare_;
  std::vector<std::string> given_up_;
  std::string last_failure_;
  int last_code_ = 0;
  bool serving_ = false;
  bool cancelled_ = false;
  bool ever_connected_ = false;
};

}  // namespace tamso
