#pragma once
// The receive run on a terminal or in a log: status changes as lines on
// stderr, and a progress line that rewrites itself when stderr is a terminal.
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "receive/status.h"

namespace tamso {

// Shift-JIS text in the locale's encoding when it can show Japanese, else
// in UTF-8 (setlocale must have run).
std::string LocaleText(const std::string& sjis);
// The same for UTF-8 text (names as they are on disk).
std::string LocaleTextFromUtf8(const std::string& utf8);

class ConsoleView : public StatusSink {
 public:
  explicit ConsoleView(std::FILE* out, bool terminal);
  ~ConsoleView() override;

  // Called with every event pump; the front end hooks its signals and
  // clock here.
  std::function<void()> OnEvents;

  // A line of its own, the progress line cleared first.
  void PrintLine(const std::string& sjis);
  void PrintUtf8Line(const std::string& utf8);
  // A line that rewrites itself in place on a terminal (nothing elsewhere).
  void ShowProgressLine(const std::string& utf8);

  void SetStatusPanel(int index, const std::string& text) override;
  void SetApplicationTitle(const std::string&) override {}
  void SetMiniLabels(const std::string&, const std::string&, const std::string&) override {}
  void ResetProgress() override {}
  void ShowBingo(bool) override {}
  void ProcessEvents() override;
  void ShowError(const std::string& text) override;
  void AddResultLine(const std::string& utf8) override { PrintUtf8Line(utf8); }
  // Every file named: a cron log is searched for them.
  void ShowPassReport(const PassReport& report) override;

 private:
  void ClearProgress();

  std::FILE* out_;
  bool terminal_;
  std::array<std::string, 4> panel_;
  std::array<std::string, 4> printed_;
  bool progress_shown_ = false;
  std::chrono::steady_clock::time_point progress_at_;
};

}  // namespace tamso
