/*
 * Builds the run log's entries as lines and appends them to a file, and forms the shutdown's
 * transfer line from the run state's byte and second counts. RunLogLines makes the text of one
 * kind of entry, and WriteRunLog stamps it, with the current time unless a stamp is passed in,
 * then appends its lines one by one.
 */
#include "receive/runlog.h"

#include <algorithm>

#include "receive/status.h"
#include "state/dates.h"
#include "state/filehelpers.h"
#include "state/places.h"
#include "state/sjis.h"

namespace tamso {

std::string RunLogPath() { return FilePlacesOfThisProgram().RunLogFile(); }

std::string DateTimeText(double date_time) {
  return FormatShortDate(date_time) + " " + FormatLongTime(date_time);
}

std::vector<std::string> RunLogLines(int kind, const RunState& run, std::string_view group_name,
                                     std::string_view date_time) {
  const std::string& ended = "  終了 "_sj;
  const std::string& total = "        総記事数    "_sj;
  const std::string& small = "        過小記事数  "_sj;
  const std::string& read = "        読込記事数  "_sj;
  std::string stamp(date_time);
  switch (kind) {
    case kRunLogStart:
      return {"#START " + stamp + " ----------------------"};
    // Four lines: a heading with the group's name, GroupEndNumber in brackets and the stamp, then
    // the group's total, small and read counts.
    case kRunLogGroupEnd:
      return {"    " + std::string(group_name) + "(" + std::to_string(run.GroupEndNumber) + ")" +
                  ended + stamp,
              total + std::to_string(run.GroupArticleTotal),
              small + std::to_string(run.GroupSmallCount),
              read + std::to_string(run.GroupReadCount)};
    case kRunLogClose:
      return {"#END   " + stamp};
    default:
      return {};
  }
}

void WriteRunLog(int kind, const RunState& run, std::string_view group_name,
                 std::string_view path, std::string_view date_time) {
  // An unknown kind yields no lines, so nothing is appended.
  for (const auto& line : RunLogLines(kind, run, group_name, date_time)) AppendLine(line, path);
}

void WriteRunLog(int kind, const RunState& run, std::string_view group_name,
                 std::string_view path) {
  WriteRunLog(kind, run, group_name, path, DateTimeText(Now()));
}

std::string TransferSummaryLine(int64_t total_bytes, int64_t elapsed_seconds, bool pass_made) {
  const std::string& idle = "　受信動作無し"_sj;
  // The idle text needs all three to say nothing happened; a pass made with 0 bytes in 0 seconds
  // goes on to the rate and shows "Total=0 0B/S".
  if (!pass_made && total_bytes <= 0 && elapsed_seconds <= 0) return MiniLabel3(idle);
  // Clamping to one second keeps TransferRateText from returning empty: 5000 bytes in 0 seconds
  // gives "Total=5.0K 5.0KB/S".
  return MiniLabel3(TransferRateText(total_bytes, std::max<int64_t>(elapsed_seconds, 1)));
}

void WriteTransferSummary(const RunState& run, std::string_view path) {
  AppendLine(TransferSummaryLine(run.TotalBytes, run.ElapsedSeconds, run.PassMade), path);
}

}  // namespace tamso
