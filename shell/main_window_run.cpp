// The main window's side of the receive run: the start button, the one-second
// timer with its restart, the picture preview, and the view the engine shows
// its progress through.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>

#include "groups/group_table_window.h"
#include "shell/main_window.h"
#include "state/filehelpers.h"

namespace tamso {

namespace {

int Clamped(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

}  // namespace

void TForm1::BuildPicturePane() {
  Panel5 = new QWidget(GroupBox1);
  Panel5->setGeometry(StrSortGrid1->geometry());
  Panel5->setAutoFillBackground(true);
  Image1 = new QLabel(Panel5);
  Image1->setGeometry(2, 2, StrSortGrid1->width() - 4, StrSortGrid1->height() - 4);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Panel5->hide();
  Label4->installEventFilter(this);
  connect(Button5, &QToolButton::clicked, this, [this] { Button5Click(); });
}

void TForm1::BuildRun(EngineFiles files) {
  Nntp.Pump = [this] { ProcessEvents(); };
  Decoder.SetPump([this] { ProcessEvents(); });
  ReadStateFile = files.read_state;
  Engine = std::make_unique<ReceiveEngine>(Nntp, Decoder, Config, Groups, Lists, Run, Status,
                                           std::move(files));
  // Between groups: with the progress window, and never over a file that
  // did not read at start-up (the user was told then).
  Engine->SaveReadStateHook = [this] {
    struct Hide {
      TForm3* form;
      ~Hide() {
        if (form) form->hide();
      }
    } hide{Form3.get()};
    if (!Lists.keep_file) WriteReadState();
  };
}

RunOutcome TForm1::Button5Click() {
  if (NzbActive || Engine->RunActive() || Engine->Running()) return RunOutcome::kNotStarted;
  if (!DirectoriesStorable()) return RunOutcome::kNotStarted;
  CollectSettings();
  const RunOutcome outcome = Engine->Start();
  RunEnded(outcome);
  return outcome;
}

bool TForm1::DirectoriesStorable() {
  for (QLineEdit* edit : {Edit4, Edit5}) {
    if (!HasSjisForm(edit->text())) {
      Message(QMessageBox::Critical,
              edit->text() + QStringLiteral("\nこのディレクトリ名は設定ファイルに保存できません。"
                                            "別のディレクトリを指定してください。"));
      return false;
    }
  }
  return true;
}

void TForm1::RestartRun() {
  if (Closed) return;
  RunEnded(Engine->Restart());
}

void TForm1::RunEnded(RunOutcome outcome) {
  // A close that came during the run waited for it to let go, also one that
  // came after the run's last check; it wins over the failure's box.
  if ((outcome == RunOutcome::kClosing || Engine->CloseRequested()) && !Closed) close();
  if (Closed) return;
  // What the pass read shows in the list; the chosen group stays chosen.
  const int row = ListBox2->currentRow();
  ShowSubscribedList();
  if (row >= 0 && row < ListBox2->count()) ListBox2->setCurrentRow(row);
  if (auto* table = qobject_cast<TForm2*>(Form2)) table->Refresh();
  if (outcome == RunOutcome::kWriteFailed) ShowError(Engine->FailureMessage());
}

void TForm1::Timer2Timer() {
  // The restart runs outside the tick: a timer does not fire again while its
  // handler is on the stack, and the run's clock is this timer.
  if (Engine->Tick()) QTimer::singleShot(0, this, [this] { RestartRun(); });
}

void TForm1::Label4DblClick() { Engine->TogglePreview(); }

QProgressBar* TForm1::Bar(int bar) const {
  switch (bar) {
    case kArticleStepsBar:
      return ProgressBar1;
    case kGroupArticlesBar:
      return ProgressBar2;
    case kRunGroupsBar:
      return ProgressBar3;
    default: return nullptr;
  }
}

void TForm1::SetProgressMax(int bar, int64_t maximum) {
  if (QProgressBar* b = Bar(bar)) b->setRange(0, Clamped(maximum));
}

void TForm1::SetProgress(int bar, int64_t value) {
  if (QProgressBar* b = Bar(bar)) b->setValue(std::min(Clamped(value), b->maximum()));
}

void TForm1::StepProgress(int bar, int64_t by) {
  if (QProgressBar* b = Bar(bar)) b->setValue(std::min(Clamped(b->value() + by), b->maximum()));
}

void TForm1::ClearActivity() { Memo1->clear(); }

void TForm1::AddActivityLine(const std::string& text) { Memo1->appendPlainText(Qs(text)); }

// Names as they are on disk: the window shows every character.
void TForm1::AddResultLine(const std::string& utf8) {
  Memo1->appendPlainText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

void TForm1::ClearArticleView() { RichEdit1->clear(); }

void TForm1::AddArticleLine(const std::string& text) {
  // Subjects come from articles: inserted as text, so "<b>" stays "<b>".
  QTextCursor cursor(RichEdit1->document());
  cursor.movePosition(QTextCursor::End);
  if (!RichEdit1->document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(QString::fromStdString(text));
}

void TForm1::ShowPicturePane(bool on) {
  if (on) {
    Panel5->setGeometry(StrSortGrid1->geometry());
    Image1->setGeometry(2, 2, StrSortGrid1->width() - 4, StrSortGrid1->height() - 4);
    Panel5->show();
    Panel5->raise();
    Image1->show();
  } else {
    Image1->hide();
    Panel5->hide();
  }
}

void TForm1::ShowPicture(int width, int height, const std::string& rgb) {
  if (width <= 0 || height <= 0 || rgb.size() < static_cast<size_t>(width) * height * 3) {
    ClearPicture();
    return;
  }
  const QImage image(reinterpret_cast<const uchar*>(rgb.data()), width, height, width * 3,
                     QImage::Format_RGB888);
  // As wide as the grid; a tall picture is as high as the grid instead.
  int w = StrSortGrid1->width();
  int h = static_cast<int>(std::lround(static_cast<double>(height) * w / width));
  if (h > ListBox2->height()) {
    h = StrSortGrid1->height();
    w = static_cast<int>(std::lround(static_cast<double>(width) * h / height));
  }
  Image1->setPixmap(QPixmap::fromImage(
      image.scaled(std::max(w, 1), std::max(h, 1), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

void TForm1::ClearPicture() { Image1->clear(); }

void TForm1::ShowError(const std::string& text) { Message(QMessageBox::Critical, Qs(text)); }

void TForm1::LockControlsForRun(bool running) {
  const bool on = !running;
  for (QWidget* w : std::initializer_list<QWidget*>{
           Button5, GroupBox2, GroupBox3, Label1, Label6, Label2, Label3, Edit1, Edit2, Edit4,
           Edit5, Button1, Button2, Button3, Button4, Button6, Button7, Button9})
    w->setEnabled(on);
}

void TForm1::CloseMainWindow() { CloseUnattended(); }

}  // namespace tamso
