#include "receive/fetchpool.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace tamso {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSlice{20};
// How long an extra connection may take to log in while others work.
constexpr std::chrono::milliseconds kLoginWait{15'000};
// A login slower than this lets the reader have its article first.
constexpr std::chrono::milliseconds kLoginPatience{2'000};
// Wakes of one connection read at once before the others get their turn.
constexpr int kReadsPerTurn = 4;

// The server will not serve this connection: too many connections, or a
// login that did not take. Trying again would only be refused again.
bool ConnectionRefused(int code) {
  return code == 400 || code == 502 || (code >= 480 && code <= 482);
}

bool HasText(int code) { return code == 220 || code == 221 || code == 222; }

}  // namespace

struct FetchPool::Job {
  enum class State { kQueued, kSent, kDone };
  uint64_t seq = 0;
  std::string group;
  std::vector<std::string> commands;
  State state = State::kQueued;
  int drops = 0;
  Fetched f;
};

struct FetchPool::Conn {
  struct Expect {
    uint64_t seq;
    int command;  // -1: the GROUP sent before the article's commands
  };
  int index = 0;
  T_NNTP client;
  bool gone = false;
  bool ready = false;  // logged in
  std::string group;
  int failures = 0;
  Clock::time_point retry_at{};
  Clock::time_point last_data{};
  std::deque<uint64_t> jobs;
  std::deque<Expect> expects;
  bool in_text = false;
  size_t reply_bytes = 0;  // of the text being read
};

FetchPool::FetchPool(int connections, Setup setup) {
  for (int i = 0; i < std::max(connections, 1); ++i) {
    conns_.push_back(std::make_unique<Conn>());
    Conn& c = *conns_.back();
    c.index = i;
    if (setup) setup(c.client, i);
  }
}

FetchPool::~FetchPool() { Close(); }

int FetchPool::Alive() const {
  return static_cast<int>(std::count_if(conns_.begin(), conns_.end(),
                                        [](const auto& c) { return !c->gone; }));
}

void FetchPool::Add(uint64_t id, std::string group, std::vector<std::string> commands) {
  Job& j = jobs_.emplace_back();
  j.seq = next_seq_++;
  j.group = std::move(group);
  j.commands = std::move(commands);
  j.f.id = id;
}

FetchPool::Job* FetchPool::JobAt(uint64_t seq) {
  if (seq < base_ || seq - base_ >= jobs_.size()) return nullptr;
  return &jobs_[seq - base_];
}

Fetched& FetchPool::Next() {
  if (current_) {
    if (spare_.size() < PerConnection * conns_.size()) spare_.push_back(std::move(current_->f.data));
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

void FetchPool::ConnectDue() {
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (!c.gone && !c.ready && Clock::now() >= c.retry_at) {
      Connect(c);
      if (c.ready) Assign(c);
    }
  }
}

void FetchPool::Step(std::chrono::milliseconds wait) {
  for (auto& cp : conns_)
    if (cp->ready) Assign(*cp);
  ConnectDue();

  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  Clock::time_point wake = Clock::now() + wait;
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (!c.gone && !c.ready) wake = std::min(wake, c.retry_at);
    if (!c.ready || c.expects.empty()) continue;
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
  const auto now = Clock::now();
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.ready && !c.expects.empty() && now - c.last_data > c.client.IdleTimeout)
      Drop(c,
           "TIMEOUT: no data from the server for " +
               std::to_string(c.client.IdleTimeout.count() / 1000) + " seconds",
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
  const auto started = Clock::now();
  c.client.Pump = [this, &c, &let_go, started] {
    ServeOthers(&c);
    if (Pump) Pump();
    if (!let_go && Clock::now() - started > kLoginPatience && !jobs_.empty() &&
        jobs_.front().state == Job::State::kDone) {
      let_go = true;
      c.client.T_TcpIp::Logout();
    }
  };
  try {
    c.client.Login();
    c.ready = true;
    c.group.clear();
    c.last_data = Clock::now();
    ever_connected_ = true;
  } catch (const EProtocolError& e) {
    // A refused greeting: the server has no room for another connection.
    Drop(c, std::to_string(e.ErrorCode) + " " + e.what(), true, e.ErrorCode);
  } catch (const ETcpIpError& e) {
    if (let_go) {
      c.retry_at = Clock::now() + kLoginPatience * 4;
    } else {
      // A server that never answered once is not retried: the run fails as
      // with a single connection.
      Drop(c, e.what(), !ever_connected_);
    }
  }
  c.client.IdleTimeout = saved;
  c.client.Pump = [this, &c] {
    ServeOthers(&c);
    if (Pump) Pump();
  };
}

void FetchPool::Assign(Conn& c) {
  const size_t capacity = PerConnection * conns_.size();
  std::string commands;
  const bool was_idle = c.expects.empty();
  // Only the oldest `capacity` articles are fetched: a window, so that an
  // article given back by a dropped connection always finds a taker.
  for (Job& j : jobs_) {
    if (c.jobs.size() >= PerConnection || j.seq - base_ >= capacity) break;
    if (j.state != Job::State::kQueued) continue;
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
    j.f.data.clear();
    c.jobs.push_back(j.seq);
  }
  if (commands.empty()) return;
  // The silence that counts starts with the first reply owed.
  if (was_idle) c.last_data = Clock::now();
  try {
    c.client.SendPipelined(commands);
  } catch (const ETcpIpError& e) {
    Drop(c, e.what(), false);
  }
}

void FetchPool::Serve(Conn& c) {
  try {
    for (int round = 0; round < kReadsPerTurn && c.ready; ++round) {
      const T_TcpIp::Intake in = c.client.ReceiveNow();
      if (in == T_TcpIp::Intake::kEnded) return Drop(c, "Connection closed by server", false);
      if (in == T_TcpIp::Intake::kNone) break;
      c.last_data = Clock::now();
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
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  for (auto& cp : conns_) {
    if (cp.get() == except || !cp->ready || cp->expects.empty()) continue;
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
  job.state = Job::State::kDone;
  if (!c.jobs.empty() && c.jobs.front() == job.seq) c.jobs.pop_front();
  c.failures = 0;
}

void FetchPool::Drop(Conn& c, const std::string& reason, bool refused, int code) {
  // Unread replies cannot be skipped over: the connection goes without QUIT.
  c.client.T_TcpIp::Logout();
  bool first = true;
  for (uint64_t seq : c.jobs) {
    Job* j = JobAt(seq);
    if (!j || j->state != Job::State::kSent) continue;
    // Only the article being read is to blame; those behind it were waiting.
    const bool blamed = first && !refused;
    first = false;
    if (blamed && ++j->drops >= MaxDrops) {
      j->state = Job::State::kDone;
      j->f.failure = reason;
      continue;
    }
    j->state = Job::State::kQueued;
  }
  c.jobs.clear();
  c.expects.clear();
  c.in_text = false;
  c.ready = false;
  c.group.clear();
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
