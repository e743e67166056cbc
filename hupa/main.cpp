// hupa: hangs up every dial-up connection of the machine and ends. No
// arguments; Tamso starts it at a scheduled disconnect and at shutdown.
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hupa/Ras.h"
#include "hupa/hupa_window.h"

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Without a display the platform plugin would abort the program; it is
// started at logout and after the session has gone, so that is no error.
bool DisplayThere() {
  return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  // The line goes down first, whatever happens to the window; each hang-up
  // gets time to finish before the next one and before the program ends.
  const int hung_up = hupa::HangUpAll(
      hupa::RasPidDirectory(), [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  // Said either way: "disconnecting" with nothing to hang up misleads.
  if (hung_up > 0) std::fprintf(stderr, "hupa: 回線を %d 本切断しました\n", hung_up);
  else std::fputs("hupa: 切断する回線はありません\n", stderr);
  if (!DisplayThere()) return 0;
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Tamso 回線切断"));
  hupa::TForm1 form(hung_up);
  form.show();
  return app.exec();
}
