#pragma once
// Texts of the progress display (status bar, application title, mini window)
// and the operations that fill it. The window implements StatusSink; the core
// only builds texts and never touches a widget.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "receive/pass_report.h"
#include "receive/runstate.h"
#include "state/sjis.h"

namespace tamso {

// Everything a receive run shows goes through this one view: the window
// implements it over its widgets, tamso-run as console lines, tests record
// it. All texts are Shift-JIS. The status panels, title, mini labels and the
// event pump are required; the rest does nothing unless a view wants it.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void SetStatusPanel(int index, const std::string& text) = 0;  // 0..3
  virtual void SetApplicationTitle(const std::string& text) = 0;
  virtual void SetMiniLabels(const std::string& label1, const std::string& label2,
                             const std::string& label3) = 0;
  // ProgressBar1 and ProgressBar2 back to 0.
  virtual void ResetProgress() = 0;
  // Starts (true) or stops (false) the completion flash.
  virtual void ShowBingo(bool on) = 0;
  // Lets the window handle pending events.
  virtual void ProcessEvents() = 0;

  // The three progress bars: the steps of an article (ProgressBar1), the
  // articles of the group (ProgressBar2), the groups of the run
  // (ProgressBar3). Ranges start at 0; a view clamps what does not fit its
  // widget.
  enum ProgressBar : int { kArticleStepsBar = 1, kGroupArticlesBar = 2, kRunGroupsBar = 3 };
  virtual void SetProgressMax(int /*bar*/, int64_t /*maximum*/) {}
  virtual void SetProgress(int /*bar*/, int64_t /*value*/) {}
  virtual void StepProgress(int /*bar*/, int64_t /*by*/ = 1) {}
  // The activity memo (Memo1).
  virtual void ClearActivity() {}
  virtual void AddActivityLine(const std::string& /*text*/) {}
  // A result worth keeping (a par2 set mended or not, a group the server
  // lacks, an NZB's file): the activity memo, and a line of its own on a
  // console. UTF-8, names as they are on disk; the default shows it in
  // Shift-JIS ("〓" for a character without a form there).
  virtual void AddResultLine(const std::string& utf8) {
    AddActivityLine(Utf8ToSjisMarked(utf8));
  }
  // The article view (RichEdit1). Lines come from articles: plain text in
  // UTF-8 (every character of a subject, also those without a Shift-JIS
  // form), never interpreted as markup.
  virtual void ClearArticleView() {}
  virtual void AddArticleLine(const std::string& /*text*/) {}
  // The picture pane over the unsubscribed-group grid: shown or hidden, and
  // the picture in it (RGB, 3 bytes a pixel, rows top down) or none. The view
  // scales the picture into its area.
  virtual void ShowPicturePane(bool /*on*/) {}
  virtual void ShowPicture(int /*width*/, int /*height*/, const std::string& /*rgb*/) {}
  virtual void ClearPicture() {}
  // The account of a pass at its end: into the activity view unless a view
  // shows it elsewhere. A view with little room cuts its lists short.
  virtual void ShowPassReport(const PassReport& report) {
    for (const std::string& line : report.Lines(kShortList)) AddResultLine(line);
  }
  static constexpr size_t kShortList = 10;
  // A modal error box with an OK button (the window), or a line on stderr.
  virtual void ShowError(const std::string& /*text*/) {}
  // LockControlsForRun: disables (true) or enables (false) the start button,
  // the server and local-disk sections and the group buttons.
  virtual void LockControlsForRun(bool /*running*/) {}
  // The scheduled stop: close the main window, which saves and ends the
  // program. Called after the run has finished its work.
  virtual void CloseMainWindow() {}
};

// A byte count with decimal K and M and one truncated digit: 1001 -> "1.0K",
// 1000000 -> "1000.0K", 1999999 -> "1.9M". Negative counts show as 0.
std::string SizeText(int64_t n);

// "Total=<size> <rate>B/S", or empty before the first counted second.
std::string TransferRateText(int64_t total_bytes, int64_t elapsed_seconds);

// fj.binaries.misc -> f.b.mis
std::string ShortGroupName(std::string_view name);

// Every CR and every LF becomes one blank. No length limit.
std::string FlattenLineBreaks(std::string_view text);

// "<short name> <article>/(<start>-<stop>)"
std::string GroupPositionText(std::string_view group, int64_t article, std::string_view start,
                              std::string_view stop);
// "<short name> <article>"
std::string GroupArticleText(std::string_view group, int64_t article);

// The mini window's labels.
std::string MiniLabel1(std::string_view group);
std::string MiniLabel2(int64_t article, std::string_view start, std::string_view stop);
std::string MiniLabel3(std::string_view transfer);

// Cell (row, column) of the group table: column 0 the name, 1 the stop and
// 2 the start article of the run. Empty when there is no such cell.
using GroupCellReader = std::function<std::string(int32_t row, int32_t col)>;

// The status operations of the main window, over a sink and the run state.
class StatusDisplay {
 public:
  StatusDisplay(StatusSink& sink, const RunState& run, GroupCellReader cells = {});

  void SetCellReader(GroupCellReader cells) { cells_ = std::move(cells); }

  // Each non-empty text replaces its panel or the title; empty leaves it.
  // Then the mini labels are rebuilt and pending events run.
  void ShowStatus(std::string_view panel0, std::string_view panel1, std::string_view panel2,
                  std::string_view panel3, std::string_view title);
  // The same without letting events run, for timer ticks: they come from an
  // event loop already, and a Qt timer does not fire again while its handler
  // is on the stack, so a run started from inside the tick stops its clock.
  void UpdateStatus(std::string_view panel0, std::string_view panel1, std::string_view panel2,
                    std::string_view panel3, std::string_view title);
  void ResetStatus(std::string_view activity);

  std::string GroupPositionText() const;
  std::string GroupArticleText() const;
  std::string TransferRateText() const;
  void ShowBingo(bool on) { sink_.ShowBingo(on); }
  StatusSink& sink() const { return sink_; }

  // The third mini label as last set; the shutdown's transfer line.
  const std::string& Label3() const { return label3_; }

 private:
  std::string Cell(int32_t col) const;

  StatusSink& sink_;
  const RunState& run_;
  GroupCellReader cells_;
  std::string label3_;
};

}  // namespace tamso
