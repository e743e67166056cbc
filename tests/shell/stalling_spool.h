#pragma once
#include <chrono>

#include "common/nntp_peer.h"

namespace tamso::test {

// A news server whose answer to one BODY comes late.
class StallingSpool : public NewsSpool {
 public:
  int64_t stall_body = 0;
  std::chrono::milliseconds stall = std::chrono::seconds(10);
  PeerSteps OnCommand(const std::string& command) override {
    // "BODY" asks for the current article, "BODY n" (pipelined) for n.
    const bool body = command == "BODY" || command.starts_with("BODY ");
    const int64_t article = body && command.size() > 5 ? std::stoll(command.substr(5)) : current_;
    PeerSteps steps = NewsSpool::OnCommand(command);
    if (body && article == stall_body)
      steps.insert(steps.begin(), PeerStep::Pause(stall));
    return steps;
  }
};

}  // namespace tamso::test
