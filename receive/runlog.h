#pragma once
// The run log dedarud.log in the state directory: start and end of the program,
// one block per finished group, the transfer summary at shutdown. Appended
// line by line; a line that cannot be written is lost silently.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receive/runstate.h"

namespace tamso {

// dedarud.log in the program's state directory (state/places.h).
std::string RunLogPath();

// "yyyy/MM/dd HH:mm:ss" of a date-time value (days since 1899-12-30).
std::string DateTimeText(double date_time);

// The kinds of entry: the program's start, the end of a group (the group's
// name from the group table), the program's close.
enum RunLogKind : int { kRunLogStart = 0, kRunLogGroupEnd = 1, kRunLogClose = 2 };

// The lines of one entry; a kind that is none of the above gives none.
std::vector<std::string> RunLogLines(int kind, const RunState& run, std::string_view group_name,
                                     std::string_view date_time);

// Appends the entry's lines to `path` (RunLogPath() in the program),
// stamped now or with `date_time`.
void WriteRunLog(int kind, const RunState& run, std::string_view group_name,
                 std::string_view path);
void WriteRunLog(int kind, const RunState& run, std::string_view group_name,
                 std::string_view path, std::string_view date_time);

// The shutdown's summary, the mini window's third label's layout. "No
// transfer" only when no pass was made: a pass shorter than a counted second
// is taken as one second for the rate, and one that received nothing says
// "Total=0 0B/S".
std::string TransferSummaryLine(int64_t total_bytes, int64_t elapsed_seconds,
                                bool pass_made = false);
void WriteTransferSummary(const RunState& run, std::string_view path);

}  // namespace tamso
