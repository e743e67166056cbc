// The main window's scheduled disconnect: the check box and the minute timer.
#include "shell/main_window.h"

namespace tamso {

void TForm1::CheckBox2Click() {
  Timer1->setInterval(60000);
  Timer1->start();
  if (!CheckBox2->isChecked()) return;
  const QString check = QStringLiteral("\nこのままでは自動切断できません。確認してください。");
  // Where it looked: beside the program in the build tree, libexec/tamso
  // when installed.
  if (!DialUpInstalled(Disconnect))
    Message(QMessageBox::Warning, QStringLiteral("pppd がありません（") +
                                      QString::fromStdString(Disconnect.pppd) +
                                      QStringLiteral("）。") + check);
  if (!HupaPresent(Disconnect))
    Message(QMessageBox::Warning, QStringLiteral("hupa がありません（") +
                                      QString::fromStdString(Disconnect.hupa) +
                                      QStringLiteral("）。") + check);
}

void TForm1::Timer1Timer() {
  if (!CheckBox2->isChecked()) return;
  const QTime now = Clock();
  const SchedulerTick tick = ScheduleTick(SpinEdit1->value(), SpinEdit2->value(), now.hour(),
                                          now.minute(), Nntp.IsConnected());
  if (tick.request_stop) Engine->RequestScheduledStop();
  if (!tick.force) return;
  // The line goes down under a run that has not reached its next check;
  // the scheduler rests until the box is clicked again.
  StartHupa(Disconnect);
  Timer1->stop();
  Message(QMessageBox::Critical,
          QStringLiteral("強制切断しました。") + now.toString(QStringLiteral("HH:mm:ss")));
}

}  // namespace tamso
