#pragma once
// Connections to one or more servers fetching articles for a reader that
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
//
// Servers in levels: an article asked for by Message-ID that a server does
// not have (423/430), cannot deliver, or delivers damaged (Check) is asked of
// the other servers, the lowest level first; it is missing only when every
// server said so. Connections to a later level log in only once an article
// needs them. Articles asked for by number (with a group) stay with the
// first server.
//
// Ramp (when asked for): the first server's connections come into use one
// at a time, each only while the last one raised the rate. Where the server
// or this machine is what limits the speed, more connections only add
// logins and compete for the processor; where each connection is held back
// on its own (a link far away, a server that paces every connection), each
// one added shows. Measured: the bytes all of them (and the caller's own
// connection, OutsideBytes) receive per second over a period of at least
// RampPeriod and RampBytes; the period of a newly added connection begins
// once it has delivered RampSettle articles (its login and the change-over
// not counted). One that does not add at least RampShare of what each one
// before it brought on average (on a paced link the k-th adds 1/(k-1) to
// the rate) is given no more articles; it is tried again after RampRetry,
// as conditions change over a long download. A try that does not pay costs
// a login and a period at the lower rate, so it is made only when what is
// left would take RampWorth at the current rate: a short download gains
// little, and a long one pays it back many times.
//
// Memory: the replies held (read, being read, or waiting for the reader)
// stay within MaxHeldBytes, or MinHeldReplies replies, whichever allows
// more; a connection waits rather than reads ahead past that. The
// connection that holds the article the reader needs next always reads.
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
  // The caller's head (Add), then the text of every command that had one,
  // each line dot-unstuffed and ended by CR LF.
  std::string data;
  size_t head = 0;  // its size
  // Not empty: the article could not be fetched; the reason.
  std::string failure;
  // The failure: a reply past MaxReplyBytes (asking again gets the same).
  bool too_large = false;
  // The server that answered last (its index in the pool), -1 when none did.
  int server = -1;
  // The reply is the best there was but its check found it damaged (Check).
  bool damaged = false;
  // The text of command `i`.
  std::string_view Text(size_t i) const {
    const size_t from = i == 0 ? head : ends[i - 1];
    return std::string_view(data).substr(from, ends[i] - from);
  }
};

class FetchPool {
  using Clock = std::chrono::steady_clock;

 public:
  // Sets up connection `index` of a server (host, port, TLS, user): called
  // once per connection before its first login.
  using Setup = std::function<void(T_NNTP& client, int index)>;
  struct Server {
    int connections = 1;
    int level = 0;     // lower levels are asked first
    std::string name;  // in the reasons of failures
    Setup setup;
  };
  // One server.
  FetchPool(int connections, Setup setup);
  // Several, the first being the main one.
  explicit FetchPool(std::vector<Server> servers);
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Called between polls; the window processes its events here.
  std::function<void()> Pump;
  // A reply is judged when it is whole and the server had the article: kWrong
  // (another article than the one asked for) drops the connection and asks
  // again, counted as a drop; kDamaged (a CRC that fails) asks the other
  // servers and keeps the reply in case none has better. `reason` says why.
  enum class Verdict { kGood, kWrong, kDamaged };
  std::function<Verdict(const Fetched& f, std::string& reason)> Check;
  // Articles fetched or being fetched ahead of the reader, per connection.
  size_t PerConnection = 2;
  // Connections broken by one article before its server is given up for it.
  int MaxDrops = 3;
  // Failed logins in a row before a connection is given up, and the delay
  // before the first retry (doubling after each).
  int MaxLoginFailures = 4;
  std::chrono::milliseconds RetryDelay{1000};
  // A longer reply is abandoned with its connection and fails its article.
  size_t MaxReplyBytes = size_t{256} << 20;
  // The bound on the replies held across all connections.
  size_t MaxHeldBytes = size_t{64} << 20;
  size_t MinHeldReplies = 4;
  // An extra connection of the first server still not logged in this long
  // after the first article arrived is given up.
  std::chrono::milliseconds GreetingPatience{3000};
  // Connections of the first server brought into use as they prove they help
  // (see above) rather than all at once. Set before the first Add.
  bool Ramp = false;
  // With Ramp: the bytes the caller's own connection to the first server has
  // received so far. That connection counts as the first in use.
  std::function<uint64_t()> OutsideBytes;
  // With Ramp: how many articles are still to come (default: the ones queued
  // and not yet fetched).
  std::function<uint64_t()> ArticlesLeft;
  // The ramp's measures (see above).
  std::chrono::milliseconds RampPeriod{100};
  uint64_t RampBytes = uint64_t{1} << 20;
  double RampShare = 0.5;
  std::chrono::milliseconds RampRetry{30'000};
  std::chrono::milliseconds RampWorth{3'000};
  // Articles a connection just added delivers before its period begins: the
  // caller's own connection may have asked for more ahead, still to be read.
  uint64_t RampSettle = 2;

  // Queues an article: `group` is selected first when not empty; the
  // commands (at most a few, e.g. "HEAD 5" and "BODY 5", or "BODY <id>")
  // are sent together. The reply's data begins with `head` (header lines an
  // NZB run puts before a segment's body: the body is read in after them,
  // not copied there).
  void Add(uint64_t id, std::string group, std::vector<std::string> commands,
           std::string head = {});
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
  // Connections of the first server given articles now: Alive() of that
  // server without Ramp, else the ones the ramp has brought into use (not
  // counting the caller's own).
  int InUse() const;
  // Why connections were given up, one text each, in order.
  const std::vector<std::string>& GivenUp() const { return given_up_; }
  // The servers, as given.
  const std::vector<Server>& Servers() const { return servers_; }
  // Says QUIT on every connection.
  void Close();
  // Reads what arrived and sends what may go, and logs in connections that
  // are due (that waits): for a caller that waits on a connection of its own
  // meanwhile.
  void Service();
  // An article arrived elsewhere (the caller's own connection): from now on
  // an extra connection that never logged in has GreetingPatience left.
  void ArticleArrived();
  // From a handler: the wait in Next() ends with a failure (the program is
  // closing). Cleared by Clear().
  void Cancel() { cancelled_ = true; }
  // Bytes of replies held now, and the most held at once so far.
  size_t HeldBytes() const;
  size_t PeakHeldBytes() const { return peak_held_; }

 private:
  struct Job;
  struct Conn;
  void Step(std::chrono::milliseconds wait);
  void Connect(Conn& c);
  // Logs in the connections whose (re)try is due and that have work.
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

  // Servers and the articles that move between them.
  bool Usable(int server) const;
  // The level the job is asked at next; -1 when no usable server is left.
  int NextLevel(const Job& j) const;
  bool Eligible(const Job& j, const Conn& c) const;
  // The server of `c` is done with the job (missing there, failed, or
  // damaged): queued for the next server, or finished when none is left.
  void PassOn(Job& j, const Conn& c, const std::string& why, bool missing);
  // Queued jobs no usable server can take any more are finished.
  void Settle();
  void Conclude(Job& j);
  // The reading limits.
  void Measure();
  bool MayRead(const Conn& c) const;
  // A connection of the first server that never logged in, past its patience.
  bool PastPatience(const Conn& c) const;
  // A first-server connection the ramp has not brought into use takes no
  // articles and does not log in.
  bool InRamp(const Conn& c) const;
  int FirstServerAlive() const;
  // The ramp's limit on the first server's pool connections now.
  int PoolLimit() const;
  // Counts what arrived and, at the end of a period, moves the ramp.
  void MoveRamp();
  // An article came, from the pool or the caller's own connection.
  void Arrived();
  void GiveUpUngreeted(Conn& c);
  // The text, after the server's name when it has one.
  std::string Named(int server, const std::string& text) const;

  std::vector<Server> servers_;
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
  bool beside_ = false;  // logging in from Service()
  // Per server: a connection logged in once; why the last one was given up.
  std::vector<bool> server_ever_ready_;
  std::vector<std::string> gone_reasons_;
  std::chrono::steady_clock::time_point first_article_{};
  bool article_arrived_ = false;
  // From Measure(): the bytes held, the replies holding them, and the
  // article the reader needs next.
  size_t held_ = 0;
  size_t holding_ = 0;
  size_t peak_held_ = 0;
  uint64_t needed_ = 0;
  // The ramp: connections of the first server allowed in use (the caller's
  // own among them); whether the period measures a newly added one; the
  // period, open once that one has delivered; the rate to beat.
  int limit_ = 1;
  bool probing_ = false;
  bool period_open_ = false;
  Clock::time_point period_start_{};
  uint64_t period_bytes_ = 0;
  uint64_t ramp_bytes_ = 0;  // received by the pool's first-server connections
  double base_rate_ = 0;
  uint64_t articles_ = 0;  // that came, for their average size
  Clock::time_point retry_at_{};
};

}  // namespace tamso
