#include "receive/fetchpool.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "state/sjis.h"

namespace tamso {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSlice{20};
// How long an extra connection may take to log in again while others work.
constexpr std::chrono::milliseconds kLoginWait{15'000};
// A login slower than this lets the reader have its article first.
constexpr std::chrono::milliseconds kLoginPatience{2'000};
// Wakes of one connection read at once before the others get their turn.
constexpr int kReadsPerTurn = 4;
// Reply buffers kept for the next articles are at most this large: the
// memory of a freak reply goes back at once.
constexpr size_t kMaxSpareCapacity = size_t{8} << 20;

// The server will not serve this connection: too many connections, or a
// login that did not take. Trying again would only be refused again.
bool ConnectionRefused(int code) {
  return code == 400 || code == 502 || (code >= 480 && code <= 482);
}

bool HasText(int code) { return code == 220 || code == 221 || code == 222; }
bool Missing(int code) { return code == 423 || code == 430; }

// The word at `n` (0-based) of a blank-separated text.
std::string_view WordAt(std::string_view text, int n) {
  size_t pos = 0;
  for (int i = 0;; ++i) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    if (i == n || start == pos) return text.substr(start, pos - start);
  }
}

// The Message-ID a command asks for ("BODY <id>"), or empty.
std::string_view AskedId(std::string_view command) {
  const std::string_view id = WordAt(command, 1);
  return id.starts_with("<") ? id : std::string_view();
}

}  // namespace

struct FetchPool::Job {
  enum class State { kQueued, kSent, kDone };
  uint64_t seq = 0;
  std::string group;
  std::vector<std::string> commands;
  std::string head;  // what its data begins with
  State state = State::kQueued;
  int drops = 0;  // on the server it is asked of now
  // By Message-ID with more than one server: it may go to the others.
  bool escalates = false;
  uint32_t asked = 0;  // servers done with it, one bit each
  // Why servers could not deliver it, and the last one that lacked it.
  std::string unavailable;
  int missing_code = 0;
  std::string missing_text;
  // A damaged reply, delivered when no server has a better one.
  std::unique_ptr<Fetched> kept;
  Fetched f;
};

struct FetchPool::Conn {
  struct Expect {
    uint64_t seq;
    int command;  // -1: the GROUP sent before the article's commands
  };
  int index = 0;   // among all connections
  int server = 0;  // index in servers_
  T_NNTP client;
  bool gone = false;
  bool ready = false;       // logged in
  bool ever_ready = false;  // logged in once at least
  std::string group;
  int failures = 0;
  Clock::time_point retry_at{};
  // The stall check: bytes received since the window began.
  Clock::time_point window_start{};
  uint64_t window_bytes = 0;
  std::deque<uint64_t> jobs;
  std::deque<Expect> expects;
  bool in_text = false;
  size_t reply_bytes = 0;  // of the text being read
  // Articles finished since the ramp last added a connection.
  uint64_t delivered = 0;
  // When the pool first wanted it logged in.
  Clock::time_point wanted{};
};

FetchPool::FetchPool(int connections, Setup setup)
    : FetchPool(std::vector<Server>{{std::max(connections, 1), 0, "", std::move(setup)}}) {}

FetchPool::FetchPool(std::vector<Server> servers) : servers_(std::move(servers)) {
  // A bit per server in Job::asked.
  if (servers_.empty() || servers_.size() > 32) throw std::logic_error("FetchPool: 1 to 32 servers");
  server_ever_ready_.assign(servers_.size(), false);
  gone_reasons_.resize(servers_.size());
  for (size_t s = 0; s < servers_.size(); ++s) {
    for (int i = 0; i < std::max(servers_[s].connections, 1); ++i) {
      conns_.push_back(std::make_unique<Conn>());
      Conn& c = *conns_.back();
      c.index = static_cast<int>(conns_.size()) - 1;
      c.server = static_cast<int>(s);
      if (servers_[s].setup) servers_[s].setup(c.client, i);
    }
  }
}

FetchPool::~FetchPool() { Close(); }

int FetchPool::Alive() const {
  return static_cast<int>(std::count_if(conns_.begin(), conns_.end(),
                                        [](const auto& c) { return !c->gone; }));
}

int FetchPool::FirstServerAlive() const {
  return static_cast<int>(std::count_if(conns_.begin(), conns_.end(),
                                        [](const auto& c) { return c->server == 0 && !c->gone; }));
}

int FetchPool::InUse() const {
  const int alive = FirstServerAlive();
  return Ramp ? std::clamp(limit_ - (OutsideBytes ? 1 : 0), 0, alive) : alive;
}

void FetchPool::Add(uint64_t id, std::string group, std::vector<std::string> commands,
                    std::string head) {
  Job& j = jobs_.emplace_back();
  j.seq = next_seq_++;
  j.escalates = group.empty() && servers_.size() > 1;
  j.group = std::move(group);
  j.commands = std::move(commands);
  j.head = std::move(head);
  j.f.id = id;
}

FetchPool::Job* FetchPool::JobAt(uint64_t seq) {
  if (seq < base_ || seq - base_ >= jobs_.size()) return nullptr;
  return &jobs_[seq - base_];
}

Fetched& FetchPool::Next() {
  if (current_) {
    std::string& data = current_->f.data;
    if (spare_.size() < PerConnection * conns_.size() && data.capacity() <= kMaxSpareCapacity)
      spare_.push_back(std::move(data));
    current_.reset();
  }
  if (jobs_.empty()) throw std::logic_error("FetchPool::Next with nothing queued");
  for (;;) {
    if (jobs_.front().state == Job::State::kDone) {
      current_ = std::make_unique<Job>(std::move(jobs_.front()));
      jobs_.pop_front();
      ++base_;
      return current_->f;
    }
    if (cancelled_) throw EConnectionLost("cancelled");
    if (Alive() == 0) {
      if (last_code_ != 0) throw EProtocolError(last_code_, "NNTP", last_failure_);
      throw EConnectionLost(last_failure_);
    }
    Step(kSlice);
  }
}

void FetchPool::ArticleArrived() {
  if (OutsideBytes) ++articles_;
  Arrived();
}

void FetchPool::Arrived() {
  if (!article_arrived_) {
    article_arrived_ = true;
    first_article_ = Clock::now();
  }
  MoveRamp();
}

// --- the ramp ----------------------------------------------------------------

int FetchPool::PoolLimit() const {
  // Articles the caller queued always find a taker, even when its own
  // connection is the only one the ramp keeps in use.
  return std::max(limit_ - (OutsideBytes ? 1 : 0), jobs_.empty() ? 0 : 1);
}

bool FetchPool::InRamp(const Conn& c) const {
  if (!Ramp || c.server != 0) return true;
  int rank = 0;
  for (const auto& o : conns_) {
    if (o.get() == &c) break;
    if (o->server == 0 && !o->gone) ++rank;
  }
  return rank < PoolLimit();
}

void FetchPool::MoveRamp() {
  if (!Ramp || !article_arrived_) return;
  const uint64_t total = ramp_bytes_ + (OutsideBytes ? OutsideBytes() : 0);
  const auto now = Clock::now();
  if (!period_open_) {
    // A connection just added is measured once it is at work, its login and
    // the articles asked for before it came not counted.
    if (probing_) {
      const Conn* newest = nullptr;
      int rank = 0;
      const int limit = PoolLimit();
      for (const auto& c : conns_)
        if (c->server == 0 && !c->gone && rank++ < limit) newest = c.get();
      if (newest && newest->delivered < std::max<uint64_t>(RampSettle, 1)) return;
    }
    period_open_ = true;
    period_start_ = now;
    period_bytes_ = total;
    return;
  }
  if (now - period_start_ < RampPeriod || total - period_bytes_ < RampBytes) return;
  const double rate = static_cast<double>(total - period_bytes_) /
                      std::chrono::duration<double>(now - period_start_).count();
  period_open_ = false;
  if (rate <= 0) return;
  uint64_t left = 0;
  if (ArticlesLeft)
    left = ArticlesLeft();
  else
    for (const Job& j : jobs_) left += j.state != Job::State::kDone;
  // At the end of the queue the rate falls whatever the connections: not
  // a verdict on the one added.
  if (probing_ && left < static_cast<uint64_t>(limit_) * PerConnection * 2) return;
  // Before: limit_ - 1 connections, each bringing base_rate_ / (limit_ - 1).
  if (probing_ && rate < base_rate_ * (1 + RampShare / (limit_ - 1))) {
    // The one added last did not pay: it takes no more articles for now.
    --limit_;
    probing_ = false;
    retry_at_ = now + RampRetry;
    return;
  }
  base_rate_ = rate;
  probing_ = false;
  const int most = FirstServerAlive() + (OutsideBytes ? 1 : 0);
  // Worth a try only when what is left would take a while at this rate.
  const double per_article = articles_ == 0 ? 0 : static_cast<double>(total) / articles_;
  const std::chrono::duration<double> time_left(per_article * static_cast<double>(left) / rate);
  if (limit_ < most && now >= retry_at_ && time_left >= RampWorth) {
    ++limit_;
    probing_ = true;
    for (auto& c : conns_) c->delivered = 0;
  }
}

// --- servers and levels ------------------------------------------------------

bool FetchPool::Usable(int server) const {
  return std::any_of(conns_.begin(), conns_.end(),
                     [server](const auto& c) { return c->server == server && !c->gone; });
}

int FetchPool::NextLevel(const Job& j) const {
  int level = -1;
  for (size_t s = 0; s < servers_.size(); ++s) {
    if ((j.asked >> s & 1u) || (!j.escalates && s != 0) || !Usable(static_cast<int>(s))) continue;
    if (level < 0 || servers_[s].level < level) level = servers_[s].level;
  }
  return level;
}

bool FetchPool::Eligible(const Job& j, const Conn& c) const {
  if ((j.asked >> c.server & 1u) || (!j.escalates && c.server != 0)) return false;
  return servers_.size() == 1 || servers_[static_cast<size_t>(c.server)].level == NextLevel(j);
}

void FetchPool::PassOn(Job& j, const Conn& c, const std::string& why, bool missing) {
  j.asked |= 1u << c.server;
  j.drops = 0;
  if (missing) {
    j.missing_code = j.f.codes.empty() ? 430 : j.f.codes.back();
    for (size_t i = 0; i < j.f.codes.size(); ++i)
      if (Missing(j.f.codes[i])) j.missing_code = j.f.codes[i], j.missing_text = j.f.status[i];
  } else {
    if (!j.unavailable.empty()) j.unavailable += "; ";
    j.unavailable += Named(c.server, why);
  }
  j.f.codes.clear();
  j.f.status.clear();
  j.f.ends.clear();
  j.f.data.clear();
  j.state = Job::State::kQueued;
  if (NextLevel(j) < 0) Conclude(j);
}

void FetchPool::Conclude(Job& j) {
  j.state = Job::State::kDone;
  // Servers that could not be asked at all could not say they lack it.
  for (size_t s = 0; s < servers_.size(); ++s) {
    if ((j.asked >> s & 1u) || (!j.escalates && s != 0)) continue;
    if (!j.unavailable.empty()) j.unavailable += "; ";
    j.unavailable +=
        gone_reasons_[s].empty() ? Named(static_cast<int>(s), "given up") : gone_reasons_[s];
  }
  if (j.kept) {
    // The best there was: the damaged reply, for repair tools.
    const uint64_t id = j.f.id;
    j.f = std::move(*j.kept);
    j.f.id = id;
    j.f.damaged = true;
    j.kept.reset();
    return;
  }
  j.f.codes.clear();
  j.f.status.clear();
  j.f.ends.clear();
  j.f.data.clear();
  j.f.head = 0;
  j.f.server = -1;
  if (j.unavailable.empty() && j.missing_code != 0) {
    // Every server said it does not have the article.
    for (size_t i = 0; i < j.commands.size(); ++i) {
      j.f.codes.push_back(j.missing_code);
      j.f.status.push_back(j.missing_text);
      j.f.ends.push_back(0);
    }
    return;
  }
  j.f.failure = j.unavailable;
  if (j.missing_code != 0) j.f.failure += "; elsewhere " + std::to_string(j.missing_code);
  if (j.f.failure.empty()) j.f.failure = last_failure_.empty() ? "no server left" : last_failure_;
}

void FetchPool::Settle() {
  for (Job& j : jobs_) {
    if (j.state != Job::State::kQueued || NextLevel(j) >= 0) continue;
    // Its servers went away meanwhile. A job of the first server alone
    // waits for Next() to raise the failure when no connection is left.
    if (!j.escalates && Alive() == 0) continue;
    Conclude(j);
  }
}

// --- memory ------------------------------------------------------------------

size_t FetchPool::HeldBytes() const {
  size_t held = current_ ? current_->f.data.size() : 0;
  for (const Job& j : jobs_) held += j.f.data.size() + (j.kept ? j.kept->data.size() : 0);
  return held;
}

void FetchPool::Measure() {
  held_ = current_ ? current_->f.data.size() : 0;
  holding_ = held_ > 0;
  needed_ = next_seq_;
  for (const Job& j : jobs_) {
    const size_t bytes = j.f.data.size() + (j.kept ? j.kept->data.size() : 0);
    held_ += bytes;
    holding_ += bytes > 0;
    if (j.state != Job::State::kDone && needed_ == next_seq_) needed_ = j.seq;
  }
  peak_held_ = std::max(peak_held_, held_);
}

bool FetchPool::MayRead(const Conn& c) const {
  if (held_ < MaxHeldBytes || holding_ < MinHeldReplies) return true;
  // The reader's next article comes whatever the others hold.
  return std::find(c.jobs.begin(), c.jobs.end(), needed_) != c.jobs.end();
}

// --- connections -------------------------------------------------------------

bool FetchPool::PastPatience(const Conn& c) const {
  // Counted from the first article, or from when the ramp first wanted it.
  return c.server == 0 && !c.ever_ready && article_arrived_ &&
         Clock::now() - std::max(first_article_, c.wanted) >= GreetingPatience;
}

std::string FetchPool::Named(int server, const std::string& text) const {
  const std::string& name = servers_[static_cast<size_t>(server)].name;
  return name.empty() ? text : name + ": " + text;
}

void FetchPool::GiveUpUngreeted(Conn& c) {
  Drop(c,
       "no login within " +
           std::to_string((GreetingPatience.count() + 999) / 1000) +
           " seconds of the first article",
       true);
}

void FetchPool::ConnectDue() {
  const auto has_work = [this](const Conn& c) {
    const size_t capacity = PerConnection * conns_.size();
    for (const Job& j : jobs_) {
      if (j.seq - base_ >= capacity) break;
      if (j.state == Job::State::kQueued && Eligible(j, c)) return true;
    }
    return false;
  };
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.gone || c.ready || !InRamp(c)) continue;
    if (c.wanted == Clock::time_point{}) c.wanted = Clock::now();
    if (PastPatience(c)) {
      GiveUpUngreeted(c);
      continue;
    }
    // The first server's connections come up at once; a later level's only
    // for an article that needs it.
    if (Clock::now() < c.retry_at || (c.server != 0 && !has_work(c))) continue;
    Connect(c);
    if (c.ready) Assign(c);
  }
}

void FetchPool::Step(std::chrono::milliseconds wait) {
  Settle();
  Measure();
  for (auto& cp : conns_)
    if (cp->ready) Assign(*cp);
  ConnectDue();
  Measure();

  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  Clock::time_point wake = Clock::now() + wait;
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (!c.gone && !c.ready && InRamp(c)) wake = std::min(wake, c.retry_at);
    if (!c.ready || c.expects.empty() || !MayRead(c)) continue;
    if (c.client.ReceivePending()) wake = Clock::now();
    fds.push_back({c.client.Descriptor(), POLLIN, 0});
    polled.push_back(&c);
  }
  if (Pump) Pump();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
  const int timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
  const int n = ::poll(fds.data(), fds.size(), timeout);
  for (size_t i = 0; i < polled.size(); ++i) {
    Conn& c = *polled[i];
    if (!c.ready) continue;
    if ((n > 0 && fds[i].revents != 0) || c.client.ReceivePending()) Serve(c);
  }
  MoveRamp();
  const auto now = Clock::now();
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (!c.ready || c.expects.empty()) continue;
    // Waiting for room is not the server's silence.
    if (!MayRead(c)) {
      c.window_start = now;
      c.window_bytes = 0;
      continue;
    }
    // Too little within IdleTimeout, however many single bytes came.
    if (now - c.window_start > c.client.IdleTimeout)
      Drop(c,
           "TIMEOUT: " + std::string(c.window_bytes == 0 ? "no data" : "next to no data") +
               " from the server for " + std::to_string(c.client.IdleTimeout.count() / 1000) +
               " seconds",
           false);
  }
}

void FetchPool::Connect(Conn& c) {
  // While this one logs in, the others go on. A login that keeps the reader
  // waiting is let go once the reader's article is there (and tried again
  // later, not counted as a failure); with others at work it gets less time.
  const bool others = beside_ || std::any_of(conns_.begin(), conns_.end(), [&c](const auto& o) {
                         return o.get() != &c && o->ready;
                       });
  const auto saved = c.client.IdleTimeout;
  if (others) c.client.IdleTimeout = std::min(saved, kLoginWait);
  bool let_go = false;
  bool ungreeted = false;
  const bool beside = beside_;
  const auto started = Clock::now();
  c.client.Pump = [this, &c, &let_go, &ungreeted, beside, started] {
    ServeOthers(&c);
    if (Pump) Pump();
    if (let_go || ungreeted) return;
    const auto now = Clock::now();
    if (PastPatience(c)) {
      ungreeted = true;
    } else if (beside && !article_arrived_ && now - started > GreetingPatience) {
      // The caller's own connection waits for its first article behind this.
      let_go = true;
    } else if (now - started > kLoginPatience && !jobs_.empty() &&
               jobs_.front().state == Job::State::kDone) {
      let_go = true;
    } else {
      return;
    }
    c.client.T_TcpIp::Logout();
  };
  try {
    c.client.Login();
    c.ready = true;
    c.ever_ready = true;
    c.group.clear();
    c.window_start = Clock::now();
    c.window_bytes = 0;
    server_ever_ready_[static_cast<size_t>(c.server)] = true;
  } catch (const EProtocolError& e) {
    // A refused greeting: the server has no room for another connection.
    Drop(c, std::to_string(e.ErrorCode) + " " + e.what(), true, e.ErrorCode);
  } catch (const ETcpIpError& e) {
    if (ungreeted) {
      GiveUpUngreeted(c);
    } else if (let_go) {
      c.retry_at = Clock::now() + (beside ? GreetingPatience : kLoginPatience * 4);
    } else {
      // A server that cannot be reached at all and never was is not retried:
      // the run fails as with a single connection, and a backup is passed
      // by. A stall or a cut (a TLS handshake too) is tried again later; a
      // refused certificate needs the user.
      const bool lost = dynamic_cast<const EConnectionLost*>(&e) != nullptr;
      Drop(c, e.what(),
           dynamic_cast<const ETlsError*>(&e) ||
               (!lost && !server_ever_ready_[static_cast<size_t>(c.server)]));
    }
  }
  c.client.IdleTimeout = saved;
  c.client.Pump = [this, &c] {
    ServeOthers(&c);
    if (Pump) Pump();
  };
}

void FetchPool::Assign(Conn& c) {
  if (!InRamp(c)) return;
  const size_t capacity = PerConnection * conns_.size();
  std::string commands;
  const bool was_idle = c.expects.empty();
  // Only the oldest `capacity` articles are fetched: a window, so that an
  // article given back by a dropped connection always finds a taker. The
  // article the reader needs next may go one past the usual share.
  for (Job& j : jobs_) {
    if (j.seq - base_ >= capacity) break;
    if (j.state != Job::State::kQueued || !Eligible(j, c)) continue;
    const bool room = c.jobs.size() < PerConnection ||
                      (j.seq == needed_ && c.jobs.size() < PerConnection + 1);
    if (!room) {
      if (needed_ < j.seq) break;
      continue;
    }
    if (!j.group.empty() && j.group != c.group) {
      commands += "GROUP " + j.group + "\r\n";
      c.expects.push_back({j.seq, -1});
      c.group = j.group;
    }
    for (size_t i = 0; i < j.commands.size(); ++i) {
      commands += j.commands[i] + "\r\n";
      c.expects.push_back({j.seq, static_cast<int>(i)});
    }
    j.state = Job::State::kSent;
    j.f.codes.clear();
    j.f.status.clear();
    j.f.ends.clear();
    j.f.failure.clear();
    j.f.too_large = false;
    // A buffer that held an article before: a new string (whose capacity is
    // never 0) would grow to the article's size again, copy after copy.
    if (!spare_.empty() && spare_.back().capacity() > j.f.data.capacity()) {
      j.f.data = std::move(spare_.back());
      spare_.pop_back();
    }
    j.f.data.assign(j.head);
    j.f.head = j.head.size();
    c.jobs.push_back(j.seq);
  }
  if (commands.empty()) return;
  // The silence that counts starts with the first reply owed.
  if (was_idle) {
    c.window_start = Clock::now();
    c.window_bytes = 0;
  }
  try {
    c.client.SendPipelined(commands);
  } catch (const ETcpIpError& e) {
    Drop(c, e.what(), false);
  }
}

void FetchPool::Serve(Conn& c) {
  try {
    for (int round = 0; round < kReadsPerTurn && c.ready && MayRead(c); ++round) {
      const uint64_t before = c.client.BytesReceived();
      const T_TcpIp::Intake in = c.client.ReceiveNow();
      if (in == T_TcpIp::Intake::kEnded) return Drop(c, "Connection closed by server", false);
      if (in == T_TcpIp::Intake::kNone) break;
      c.window_bytes += c.client.BytesReceived() - before;
      if (c.server == 0) ramp_bytes_ += c.client.BytesReceived() - before;
      if (c.window_bytes >= ProgressBytes(c.client.IdleTimeout)) {
        c.window_start = Clock::now();
        c.window_bytes = 0;
      }
      std::string_view line;
      while (c.ready && c.client.TakeLine(line)) Line(c, line);
    }
  } catch (const ETcpIpError& e) {
    Drop(c, e.what(), false);
  }
}

void FetchPool::ServeOthers(const Conn* except) {
  if (serving_) return;
  serving_ = true;
  Measure();
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  for (auto& cp : conns_) {
    if (cp.get() == except || !cp->ready || cp->expects.empty() || !MayRead(*cp)) continue;
    if (cp->client.ReceivePending()) Serve(*cp);
    fds.push_back({cp->client.Descriptor(), POLLIN, 0});
    polled.push_back(cp.get());
  }
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0)
    for (size_t i = 0; i < polled.size(); ++i)
      if (fds[i].revents != 0 && polled[i]->ready) Serve(*polled[i]);
  for (auto& cp : conns_)
    if (cp.get() != except && cp->ready) Assign(*cp);
  serving_ = false;
}

void FetchPool::Line(Conn& c, std::string_view line) {
  const Conn::Expect e = c.expects.front();
  Job* j = JobAt(e.seq);
  if (!j) return Drop(c, "reply without a command", false);
  Fetched& f = j->f;
  const bool last = e.command + 1 == static_cast<int>(j->commands.size());
  if (c.in_text) {
    if (line.size() == 1 && line[0] == '.') {
      c.in_text = false;
      f.ends.push_back(f.data.size());
      c.expects.pop_front();
      if (last) Finish(c, *j);
      return;
    }
    c.reply_bytes += line.size() + 2;
    if (c.reply_bytes > MaxReplyBytes) {
      // The rest would have to be read to reach the next reply: the
      // connection goes, the article fails (asked again, it is as long).
      j->state = Job::State::kDone;
      f.too_large = true;
      f.failure = "reply larger than " + std::to_string(MaxReplyBytes) + " bytes";
      if (!c.jobs.empty() && c.jobs.front() == j->seq) c.jobs.pop_front();
      return Drop(c, f.failure, false);
    }
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    f.data.append(line);
    f.data += "\r\n";
    held_ += line.size() + 2;
    return;
  }
  const int code = ParseReplyCode(line);
  const std::string text = line.size() > 4 ? std::string(line.substr(4)) : std::string();
  if (e.command < 0) {
    if (code == 211) return c.expects.pop_front();
    return Drop(c, "GROUP: " + std::string(line), true, code);
  }
  if (ConnectionRefused(code)) return Drop(c, std::string(line), true, code);
  // Garbage, or a reply that belongs to no command: the rest is out of step.
  if (code == 999 || code < 200) return Drop(c, "unexpected reply: " + std::string(line), false);
  if (HasText(code)) {
    // Where the reply names a Message-ID, it is the one asked for.
    const std::string_view asked = AskedId(j->commands[static_cast<size_t>(e.command)]);
    const std::string_view named = WordAt(text, 1);
    if (!asked.empty() && named.starts_with("<") && !SameTextNoCase(asked, named))
      return Drop(c, "reply for another article: " + std::string(line), false);
  }
  f.codes.push_back(code);
  f.status.push_back(text);
  if (HasText(code)) {
    c.in_text = true;
    c.reply_bytes = 0;
    return;
  }
  f.ends.push_back(f.data.size());
  c.expects.pop_front();
  if (last) Finish(c, *j);
}

void FetchPool::Finish(Conn& c, Job& job) {
  ++c.delivered;
  if (!OutsideBytes) ++articles_;
  Arrived();
  job.f.server = c.server;
  const bool missing = std::any_of(job.f.codes.begin(), job.f.codes.end(), Missing);
  const bool whole = std::all_of(job.f.codes.begin(), job.f.codes.end(),
                                 [](int code) { return code < 400; });
  if (whole && Check) {
    std::string reason;
    switch (Check(job.f, reason)) {
      case Verdict::kGood:
        break;
      case Verdict::kWrong:
        // Still this connection's article: blamed, and asked again.
        return Drop(c, reason, false);
      case Verdict::kDamaged:
        if (!job.escalates) {
          job.f.damaged = true;
          break;
        }
        if (!job.kept) job.kept = std::make_unique<Fetched>(std::move(job.f));
        job.f = Fetched{};
        job.f.id = job.kept->id;
        if (!c.jobs.empty() && c.jobs.front() == job.seq) c.jobs.pop_front();
        c.failures = 0;
        return PassOn(job, c, reason, false);
    }
  }
  if (!c.jobs.empty() && c.jobs.front() == job.seq) c.jobs.pop_front();
  c.failures = 0;
  if (job.escalates && !whole) {
    // Not there, or refused: the other servers are asked.
    std::string why;
    for (size_t i = 0; i < job.f.codes.size(); ++i)
      if (job.f.codes[i] > 399) why = std::to_string(job.f.codes[i]) + " " + job.f.status[i];
    return PassOn(job, c, why, missing);
  }
  job.state = Job::State::kDone;
  job.kept.reset();
}

void FetchPool::Drop(Conn& c, const std::string& why, bool refused, int code) {
  const std::string reason = Named(c.server, why);
  // Unread replies cannot be skipped over: the connection goes without QUIT.
  c.client.T_TcpIp::Logout();
  bool first = true;
  const std::deque<uint64_t> owed = std::exchange(c.jobs, {});
  c.expects.clear();
  c.in_text = false;
  c.ready = false;
  c.group.clear();
  for (uint64_t seq : owed) {
    Job* j = JobAt(seq);
    if (!j || j->state != Job::State::kSent) continue;
    // Only the article being read is to blame; those behind it were waiting.
    const bool blamed = first && !refused;
    first = false;
    j->state = Job::State::kQueued;
    j->f.data.clear();
    if (blamed && ++j->drops >= MaxDrops) {
      if (j->escalates) {
        PassOn(*j, c, why, false);
        continue;
      }
      j->state = Job::State::kDone;
      j->f.failure = reason;
    }
  }
  last_failure_ = reason;
  last_code_ = code;
  if (!refused) {
    if (++c.failures <= MaxLoginFailures) {
      c.retry_at = Clock::now() + RetryDelay * (1 << (c.failures - 1));
      return;
    }
  }
  c.gone = true;
  given_up_.push_back(reason);
  gone_reasons_[static_cast<size_t>(c.server)] = reason;
}

void FetchPool::Clear() {
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.expects.empty()) continue;
    c.client.T_TcpIp::Logout();
    c.jobs.clear();
    c.expects.clear();
    c.in_text = false;
    c.ready = false;
    c.group.clear();
  }
  base_ = next_seq_;
  jobs_.clear();
  cancelled_ = false;
}

void FetchPool::Service() {
  if (serving_) return;
  ServeOthers(nullptr);
  MoveRamp();
  // Logins start as soon as there is work, not when the reader first waits.
  if (jobs_.empty()) return;
  beside_ = true;  // the caller's connection is at work
  ConnectDue();
  beside_ = false;
}

void FetchPool::Close() {
  for (auto& cp : conns_) {
    Conn& c = *cp;
    c.client.Pump = nullptr;
    if (c.ready && c.expects.empty())
      c.client.Logout();
    else
      c.client.T_TcpIp::Logout();
    c.ready = false;
  }
}

}  // namespace tamso
