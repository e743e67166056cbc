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
  const QStringList chosen = QFileDialog::getOpenFileNames(
      this, QStringLiteral("NZB読込"), QString(), QStringLiteral("NZB (*.nzb);;* (*)"));
  std::vector<std::string> paths;
  for (const QString& f : chosen) paths.push_back(QFile::encodeName(f).toStdString());
  if (!paths.empty()) FetchNzbFiles(paths);
}

bool TForm1::FetchNzbFiles(const std::vector<std::string>& paths) {
  CollectSettings();
  const std::string& run_log = RunLogFile;
  auto say = [&](const std::string& sjis) {
    AddActivityLine(sjis);
    AppendLine(sjis, run_log);
  };
  LockControlsForRun(true);
  N9->setEnabled(false);
  NzbActive = true;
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
    // The mini window as in a group pass: the file, and its segments done.
    SetMiniLabels(MiniLabel1(Utf8ToSjis(doc.files[file].name)),
                  MiniLabel2(static_cast<int64_t>(done), "1", std::to_string(total)),
                  Status.Label3());
  };
  for (const std::string& path : paths) {
    std::string failure;
    const NzbOutcome outcome = FetchNzbFile(path, Config, Decoder, fetch, failure);
    if (outcome == NzbOutcome::kUnreadable || outcome == NzbOutcome::kLoginFailed ||
        outcome == NzbOutcome::kWriteFailed) {
      Message(QMessageBox::Critical, Qs(failure));
      all_ran = false;
    }
    if (outcome == NzbOutcome::kInterrupted || Closed) {
      all_ran = false;
      break;
    }
  }
  NzbActive = false;
  if (!Closed) {
    LockControlsForRun(false);
    N9->setEnabled(true);
  }
  return all_ran;
}

}  // namespace tamso
