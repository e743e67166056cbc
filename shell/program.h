#pragma once
// The program block: the order in which Tamso comes up, and its end.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "shell/wait_window.h"

namespace tamso {

class TamsoProgram {
 public:
  // Creates the windows in their order; the main window makes its
  // single-instance test (see TerminateRequested()).
  TamsoProgram();

  // The wait window and StartUpLoad (the run log's start line first); then, for the
  // argument "S", a receive run before the main window first shows. False
  // when a guard asked this start to end.
  bool Start(const std::vector<std::string>& args);
  // The event loop with the main window shown, unless the window has closed
  // already (a run from the command line that ended in a scheduled stop).
  int Exec();

  std::unique_ptr<TForm1> Form1;
  std::unique_ptr<TForm4> Form4;
};

// main(): the guard, the application object and the program block.
int RunTamso(int argc, char** argv);

}  // namespace tamso
