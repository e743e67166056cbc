#pragma once
// The waits between restarts of a run: 1, 2, 4 ... 60 seconds while restarts
// follow each other without an article, 1 second again after one arrived.
#include <algorithm>
#include <chrono>

namespace tamso {

class RestartBackoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{60};

  // A restart is needed: counts it and returns its wait.
  std::chrono::seconds Failed() {
    wait_ = in_a_row_ == 0 ? kFirst : std::min(wait_ * 2, kLongest);
    ++in_a_row_;
    return wait_;
  }
  // An article arrived.
  void Succeeded() { in_a_row_ = 0; }
  // Restarts asked for since the last article.
  int InARow() const { return in_a_row_; }

 private:
  int in_a_row_ = 0;
  std::chrono::seconds wait_{0};
};

}  // namespace tamso
