// hupa: hangs up every dial-up connection of the machine and ends. No
// arguments; Tamso starts it at a scheduled disconnect and at shutdown.
#include <QApplication>

#include "hupa/hupa_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Tamso 回線切断"));
  hupa::TForm1 form;
  form.show();
  return app.exec();
}
