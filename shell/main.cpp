#include <QApplication>

#include "receive/runlog.h"
#include "shell/main_window.h"
#include "shell/ui_helpers.h"
#include "state/sjis.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The program ends only when the main window closes; the mini window refuses.
  app.setQuitOnLastWindowClosed(false);
  app.setFont(tamso::GothicFont(12));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Reriv ｖｅｒ１．０"));

  tamso::TForm1 form1;
  tamso::WriteRunLog(0, form1.Run, "", form1.RunLogFile);
  const bool table_shown = tamso::LoadSettings(form1.Config, form1.SettingsFile);
  form1.ApplySettings();
  if (table_shown) form1.Form2->show();
  form1.Status.ResetStatus(tamso::Utf8ToSjis("開始待ち"));
  form1.ProgressBar3->setValue(0);
  form1.show();
  return app.exec();
}
