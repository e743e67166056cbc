#pragma once
// The scripted news server with faults placed at chosen commands, for the
// tests of the receive engine and of tamso-run.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/nntp_peer.h"

namespace tamso::test {

// A command as the fault hooks see it: its first word and the article it is
// about (its number, else the server's current article).
struct Command {
  std::string line;
  std::string verb;
  int64_t article = 0;
};

// The fault a test places, replaced by the test's thread while the server's
// thread may be calling it: a replacement waits until no call is running, so
// nothing the old one captured is used after the test let go of it.
class FaultHook {
 public:
  using Function = std::function<std::optional<PeerSteps>(const Command& command)>;
  template <class F>
  FaultHook& operator=(F&& f) {
    std::lock_guard lock(mutex_);
    function_ = std::forward<F>(f);
    return *this;
  }
  std::optional<PeerSteps> operator()(const Command& command) {
    std::lock_guard lock(mutex_);
    if (!function_) return std::nullopt;
    return function_(command);
  }

 private:
  std::mutex mutex_;
  Function function_;
};

// A news server whose replies a test can replace at chosen commands, and
// that records which article each HEAD fetched.
class FaultySpool : public NewsSpool {
 public:
  // Steps to send instead of the normal reply, or nullopt for the normal one.
  FaultHook fault;

  PeerSteps OnCommand(const std::string& line) override {
    Command c{line, line.substr(0, line.find(' ')), current_};
    if ((c.verb == "HEAD" || c.verb == "BODY" || c.verb == "STAT") && c.verb != line &&
        line[c.verb.size() + 1] != '<')
      c.article = std::stoll(line.substr(c.verb.size() + 1));
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(c);
    }
    if (auto steps = fault(c)) return *steps;
    PeerSteps steps = NewsSpool::OnCommand(line);
    if (c.verb == "HEAD" && steps[0].bytes->starts_with("221")) {
      std::lock_guard lock(mutex_);
      heads_.push_back(current_);
    }
    return steps;
  }
  // How often a command with that verb was sent about that article.
  int Asked(const std::string& verb, int64_t article) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Command& c : asked_) n += c.verb == verb && c.article == article;
    return n;
  }
  std::vector<int64_t> Heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> heads_;
  std::vector<Command> asked_;
};

}  // namespace tamso::test
