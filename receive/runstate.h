#pragma once
// The fields a receive run shares with the status display, the run log, the
// interrupt button and the scheduler. Owned by the main window.
#include <cstdint>
#include <string>

namespace tamso {

struct RunState {
  int32_t CurrentRow = 0;      // row of the group table being worked on
  int64_t CurrentArticle = 0;  // article number in that group; 0 = not positioned
  std::string CurrentGroupName;
  bool RestartPending = false;
  int32_t InterruptRequests = 0;
  bool ScheduledStop = false;
  int64_t RunMaxLeft = 0;
  // Per-group counters for the run log.
  int64_t GroupArticleTotal = 0;
  int64_t GroupReadCount = 0;
  int64_t GroupSmallCount = 0;
  int32_t GroupEndNumber = 0;  // printed in the group-end line; nothing advances it
  // Since program start. 64 bits: an unattended night run passes 2 GB.
  int64_t TotalBytes = 0;
  int64_t ElapsedSeconds = 0;
  // A pass has logged in since program start (the shutdown's transfer line).
  bool PassMade = false;
};

}  // namespace tamso
