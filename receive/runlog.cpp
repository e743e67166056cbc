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
  static const std::string ended = Utf8ToSjis("  終了 ");
  static const std::string total = Utf8ToSjis("        総記事数    ");
  static const std::string small = Utf8ToSjis("        過小記事数  ");
  static const std::string read = Utf8ToSjis("        読込記事数  ");
  std::string stamp(date_time);
  switch (kind) {
    case kRunLogStart:
      return {"#START " + stamp + " ----------------------"};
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
  for (const auto& line : RunLogLines(kind, run, group_name, date_time)) AppendLine(line, path);
}

void WriteRunLog(int kind, const RunState& run, std::string_view group_name,
                 std::string_view path) {
  WriteRunLog(kind, run, group_name, path, DateTimeText(Now()));
}

std::string TransferSummaryLine(int64_t total_bytes, int64_t elapsed_seconds) {
  static const std::string idle = Utf8ToSjis("　受信動作無し");
  if (total_bytes <= 0) return MiniLabel3(idle);
  return MiniLabel3(TransferRateText(total_bytes, std::max<int64_t>(elapsed_seconds, 1)));
}

void WriteTransferSummary(const RunState& run, std::string_view path) {
  AppendLine(TransferSummaryLine(run.TotalBytes, run.ElapsedSeconds), path);
}

}  // namespace tamso
