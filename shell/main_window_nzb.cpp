// The main window's NZB download: the files an NZB lists, fetched over the
// connections of the settings into the output directory, with their progress
// in the activity view and the progress bars.
#include <QFile>
#include <QFileDialog>

#include "receive/nzbrun.h"
#include "receive/status.h"
#include "shell/main_window.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {

void TForm1::N9Click() {
  if (NzbActive || Engine->RunActive() || Engine->Running()) return;
  if (!DirectoriesStorable()) return;
  const QStringList chosen = QFileDialog::getOpenFileNames(
      this, QStringLiteral("NZB読込"), QString(), QStringLiteral("NZB (*.nzb);;* (*)"));
  std::vector<std::string> paths;
  for (const QString& f : chosen) paths.push_back(QFile::encodeName(f).toStdString());
  if (!paths.empty()) FetchNzbFiles(paths);
}

bool TForm1::FetchNzbFiles(const std::vector<std::string>& paths) {
  // Never into the directory stored before instead of the one shown.
  if (!DirectoriesStorable()) return false;
  CollectSettings();
  const std::string& run_log = RunLogFile;
  auto say = [&](const std::string& utf8) {
    AddResultLine(utf8);
    AppendLine(Utf8ToSjisMarked(utf8), run_log);
  };
  LockControlsForRun(true);
  N9->setEnabled(false);
  NzbActive = true;
  // The status bar and the bars as in a group pass: the NZB files in the
  // groups' bar, the files of one in the articles' bar, the segments of the
  // file in the steps' bar.
  ClearActivity();
  SetProgressMax(kRunGroupsBar, static_cast<int64_t>(paths.size()));
  SetProgress(kRunGroupsBar, 0);
  // Panels and title alone: the mini window keeps the file, not a group.
  auto show = [this](const std::string& panel0, const std::string& activity) {
    SetStatusPanel(0, panel0);
    SetStatusPanel(1, activity);
    SetStatusPanel(2, " ");
    SetStatusPanel(3, " ");
    SetApplicationTitle(activity);
    ProcessEvents();
  };
  show("NNTP Try", "NZB受信中"_sj);
  const int interrupts = Run.InterruptRequests;
  bool all_ran = true;
  NzbFetch fetch;
  fetch.Report = say;
  fetch.Pump = [this] { ProcessEvents(); };
  fetch.Interrupted = [this, interrupts] { return Closed || Run.InterruptRequests > interrupts; };
  fetch.Loaded = [this](const NzbDocument& doc) {
    SetProgressMax(kGroupArticlesBar, static_cast<int64_t>(doc.files.size()));
    SetProgress(kGroupArticlesBar, 0);
  };
  fetch.Progress = [this](const NzbDocument& doc, size_t file, size_t done, size_t total) {
    SetProgressMax(kArticleStepsBar, static_cast<int64_t>(total));
    SetProgress(kArticleStepsBar, static_cast<int64_t>(done));
    SetProgress(kGroupArticlesBar, static_cast<int64_t>(done == total ? file + 1 : file));
    const std::string name = Utf8ToSjis(doc.files[file].name);
    SetStatusPanel(0, "NNTP接続中"_sj);
    SetStatusPanel(1, "NZB受信中"_sj);
    SetStatusPanel(2, std::to_string(file + 1) + "/" + std::to_string(doc.files.size()) + " " +
                          name);
    SetStatusPanel(3, "セグメント "_sj + std::to_string(done) + "/" + std::to_string(total));
    // The mini window as in a group pass: the file, and its segments done.
    SetMiniLabels(MiniLabel1(Utf8ToSjis(doc.files[file].name)),
                  MiniLabel2(static_cast<int64_t>(done), "1", std::to_string(total)),
                  Status.Label3());
  };
  bool incomplete = false;
  for (const std::string& path : paths) {
    std::string failure;
    const NzbOutcome outcome = FetchNzbFile(path, Config, Decoder, fetch, failure);
    StepProgress(kRunGroupsBar, 1);
    incomplete |= outcome == NzbOutcome::kIncomplete;
    if (outcome == NzbOutcome::kUnreadable || outcome == NzbOutcome::kLoginFailed ||
        outcome == NzbOutcome::kWriteFailed) {
      if (!Closed) Message(QMessageBox::Critical, QString::fromUtf8(failure.c_str()));
      all_ran = false;
    }
    if (outcome == NzbOutcome::kInterrupted || Closed) {
      all_ran = false;
      break;
    }
  }
  NzbActive = false;
  if (!Closed) {
    const std::string how = !all_ran     ? "NZB中断"_sj
                            : incomplete ? "NZB不完全"_sj
                                         : "NZB完了"_sj;
    show("NNTP切断済"_sj, how);
    LockControlsForRun(false);
    N9->setEnabled(true);
  }
  return all_ran;
}

}  // namespace tamso
