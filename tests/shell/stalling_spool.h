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
    PeerSteps steps = NewsSpool::OnCommand(command);
    if (command == "BODY" && current_ == stall_body)
      steps.insert(steps.begin(), PeerStep::Pause(stall));
    return steps;
  }
};

}  // namespace tamso::test
