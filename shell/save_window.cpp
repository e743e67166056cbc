/*
 * A fixed-size progress dialog implements SaveProgress. Start sets the bar's range and shows the
 * dialog, each Step advances it by one, Pump lets the event loop repaint, and SetTitle forwards
 * its text to the callback given at construction.
 */
#include "shell/save_window.h"

#include <QCoreApplication>

#include "ui/helpers.h"

namespace tamso {

TForm3::TForm3(std::function<void(const std::string&)> title, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint), title_(std::move(title)) {
  setWindowTitle(Qs(kSaveProgressCaption));
  setFixedSize(260, 70);
  Label1 = new QLabel(Qs(kSaveProgressText), this);
  Label1->setGeometry(12, 8, 236, 20);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setGeometry(12, 36, 236, 18);
  ProgressBar1->setTextVisible(false);
}

void TForm3::SetTitle(std::string_view sjis) {
  if (title_) title_(std::string(sjis));
}

void TForm3::Start(int maximum) {
  ProgressBar1->setRange(0, maximum);
  ProgressBar1->setValue(0);
  show();
}

void TForm3::Step() {
  // Capped at the maximum, so extra steps leave the bar full instead of going past its range.
  if (ProgressBar1->value() < ProgressBar1->maximum())
    ProgressBar1->setValue(ProgressBar1->value() + 1);
}

void TForm3::Pump() { QCoreApplication::processEvents(); }

}  // namespace tamso
