#pragma once
// Window tests need one QApplication for the whole test program. It runs on
// the offscreen platform unless the caller chose another.
#include <QApplication>
#include <QtGlobal>

// Fontconfig, under Qt's font database, loses a few bytes that are not ours
// to fix. Weak, so that every test file may include this header.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace tamso::test {

inline QApplication& EnsureQtApp() {
  static int argc = 1;
  static char name[] = "tamso-tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Kept for the life of the process: widgets of static fixtures may outlive main().
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace tamso::test
