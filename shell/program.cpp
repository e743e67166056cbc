#include "shell/program.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <QMessageBox>

#include "shell/SysCtrls.h"
#include "shell/signals.h"
#include "tamso_config.h"
#include "ui/helpers.h"

namespace tamso {

TamsoProgram::TamsoProgram() {
  Form1 = std::make_unique<TForm1>();
  Form1->CreateSingleInstance();
  Form4 = std::make_unique<TForm4>();
}

bool TamsoProgram::Start(const std::vector<std::string>& args) {
  if (TerminateRequested()) return false;
  Form4->show();
  Form4->Animate1->Start();
  QCoreApplication::processEvents();
  Form1->StartUpLoad();
  Form4->Animate1->Stop();
  Form1->Config.Position(kWaitWindow) = {Form4->x(), Form4->y()};
  Form4->close();
  if (!args.empty() && args[0] == "S") Form1->Button5Click();
  return true;
}

int TamsoProgram::Exec() {
  if (Form1->Closed) return 0;
  Form1->show();
  return QApplication::exec();
}

int RunTamso(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("tamso " TAMSO_VERSION);
    return 0;
  }
  // Before anything else: a second start creates no window and touches no file.
  std::string refusal;
  if (!CheckSingleInstance("Tamso1998", true, &refusal)) {
    if (refusal.empty()) return 0;  // the first one's window comes forward
    // Started from a menu, nobody reads stderr: a box says why.
    QApplication app(argc, argv);
    InstallJapaneseQtTexts();
    QMessageBox::warning(nullptr, QStringLiteral("Tamso"), QString::fromUtf8(refusal.c_str()));
    return 1;
  }
  QApplication app(argc, argv);
  InstallJapaneseQtTexts();
  // The program ends only when the main window closes; the mini window refuses.
  app.setQuitOnLastWindowClosed(false);
  app.setFont(GothicFont(12));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Reriv ｖｅｒ１．０"));
  std::vector<std::string> args(argv + 1, argv + argc);

  TamsoProgram program;
  if (TerminateRequested()) return 0;
  TForm1& form = *program.Form1;
  TSignalCloser on_signal([&form] { form.CloseUnattended(); });
  // A file-size limit fails the write, which the run reports, instead of
  // ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  TActivationServer activation([&form] {
    // Whichever of the two windows is up; none yet during a run from "S".
    QWidget* w = form.isVisible()           ? static_cast<QWidget*>(&form)
                 : form.Form10->isVisible() ? form.Form10.get()
                                            : nullptr;
    if (w && !form.Closed) {
      w->showNormal();
      w->raise();
      w->activateWindow();
    }
  });
  activation.Listen();
  if (!program.Start(args)) return 0;
  return program.Exec();
}

}  // namespace tamso
