/*
 * Formats the progress texts: byte sizes, rates, shortened group names and the mini window's
 * labels. StatusDisplay pushes them to a StatusSink, reading the current row's name, read mark and
 * stop article through a cell reader and the article and byte counts from a RunState it only
 * reads. ShowStatus is UpdateStatus followed by an event pump, and label3_ keeps the last transfer
 * label for the shutdown.
 */
#include "receive/status.h"

#include <algorithm>
#include <utility>

#include "state/grouptable.h"
#include "state/sjis.h"

namespace tamso {

using enum GroupTable::Column;

namespace {

// The headings of the mini window's labels, converted once.
const std::string& Label1Heading() {
  const std::string& s = "News Group　　　"_sj;
  return s;
}
const std::string& Label2Heading() {
  const std::string& s = "記事番号　　　　"_sj;
  return s;
}
const std::string& Label3Heading() {
  const std::string& s = "総受信バイト数　"_sj;
  return s;
}

}  // namespace

std::string SizeText(int64_t n) {
  if (n < 0) n = 0;
  // The thresholds are strict: exactly 1000000 stays in the K branch as "1000.0K", and 1000 stays
  // "1000". 1999999 gives 1 and 999999/100000 = 9, "1.9M".
  if (n > 1000000) {
    return std::to_string(n / 1000000) + "." + std::to_string(n % 1000000 / 100000) + "M";
  }
  if (n > 1000) return std::to_string(n / 1000) + "." + std::to_string(n % 1000 / 100) + "K";
  return std::to_string(n);
}

std::string TransferRateText(int64_t total_bytes, int64_t elapsed_seconds) {
  if (elapsed_seconds <= 0) return {};
  // Integer division truncates: 2500 bytes in 2 seconds is 1250, shown as "Total=2.5K 1.2KB/S".
  int64_t rate = total_bytes / elapsed_seconds;
  return "Total=" + SizeText(total_bytes) + " " + SizeText(rate) + "B/S";
}

std::string ShortGroupName(std::string_view name) {
  std::string result;
  std::string tail;
  // The result is the first letter plus each dot with the letter after it; `tail` is overwritten
  // at every dot, so only the last one's next two bytes stay. "fj.binaries.misc" gives "f.b.m" +
  // "is"; a name without dots keeps only its first letter.
  if (!name.empty()) result += name[0];
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    result += '.';
    if (i + 1 < name.size()) result += name[i + 1];
    tail = std::string(name.substr(std::min(i + 2, name.size()), 2));
  }
  return result + tail;
}

std::string FlattenLineBreaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Each byte is replaced on its own, so CR LF becomes two blanks and the length never changes.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string GroupPositionText(std::string_view group, int64_t article, std::string_view start,
                              std::string_view stop) {
  std::string s = ShortGroupName(group);
  s += ' ';
  s += std::to_string(article);
  s += "/(";
  s += start;
  s += '-';
  s += stop;
  s += ')';
  return s;
}

std::string GroupArticleText(std::string_view group, int64_t article) {
  return ShortGroupName(group) + " " + std::to_string(article);
}

std::string MiniLabel1(std::string_view group) { return Label1Heading() + std::string(group); }

std::string MiniLabel2(int64_t article, std::string_view start, std::string_view stop) {
  std::string s = Label2Heading() + std::to_string(article) + "/(";
  s += start;
  s += '-';
  s += stop;
  s += ')';
  return s;
}

std::string MiniLabel3(std::string_view transfer) { return Label3Heading() + std::string(transfer); }

StatusDisplay::StatusDisplay(StatusSink& sink, const RunState& run, GroupCellReader cells)
    : sink_(sink), run_(run), cells_(std::move(cells)), label3_(Label3Heading()) {}

std::string StatusDisplay::Cell(int32_t col) const {
  // Without a reader every cell is empty: the labels show only headings and the position reads
  // "(-)".
  return cells_ ? cells_(run_.CurrentRow, col) : std::string();
}

void StatusDisplay::ShowStatus(std::string_view panel0, std::string_view panel1,
                               std::string_view panel2, std::string_view panel3,
                               std::string_view title) {
  UpdateStatus(panel0, panel1, panel2, panel3, title);
  sink_.ProcessEvents();
}

void StatusDisplay::UpdateStatus(std::string_view panel0, std::string_view panel1,
                                 std::string_view panel2, std::string_view panel3,
                                 std::string_view title) {
  const std::string_view panels[] = {panel0, panel1, panel2, panel3};
  for (int i = 0; i < 4; ++i) {
    // An empty text leaves its panel as it is, which is why ResetStatus blanks panels with " ".
    if (!panels[i].empty()) sink_.SetStatusPanel(i, std::string(panels[i]));
  }
  if (!title.empty()) sink_.SetApplicationTitle(std::string(title));
  // Recomputed from the run state on every update; before the first counted second the rate is
  // empty and the label is just its heading.
  label3_ = MiniLabel3(TransferRateText());
  sink_.SetMiniLabels(
      MiniLabel1(Cell(kNameColumn)),
      MiniLabel2(run_.CurrentArticle, Cell(kReadMarkColumn), Cell(kStopArticleColumn)), label3_);
}

void StatusDisplay::ResetStatus(std::string_view activity) {
  sink_.ResetProgress();
  // Three panels are blanked with " " because empty would leave them unchanged; the activity goes
  // to panel 1 and the title is fixed.
  ShowStatus(" ", activity, " ", " ", "Tamso Ver1.0");
}

std::string StatusDisplay::GroupPositionText() const {
  // Qualified, because the member of the same name hides the free function.
  return tamso::GroupPositionText(Cell(kNameColumn), run_.CurrentArticle, Cell(kReadMarkColumn),
                                  Cell(kStopArticleColumn));
}

std::string StatusDisplay::GroupArticleText() const {
  return tamso::GroupArticleText(Cell(kNameColumn), run_.CurrentArticle);
}

std::string StatusDisplay::TransferRateText() const {
  return tamso::TransferRateText(run_.TotalBytes, run_.ElapsedSeconds);
}

}  // namespace tamso
