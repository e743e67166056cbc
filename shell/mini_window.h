#pragma once
// The mini window: three status lines instead of the main window, and the
// hidden manual decoder panel behind the dot at its right edge.
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include "decode/ui/manual_panel.h"
#include "ui/helpers.h"

namespace tamso {

class TForm10 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm10(QWidget* main_window = nullptr);

  QToolButton* SpeedButton1;  // back to the main window
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;  // the dot that opens the manual decoder
  TManualDecoder* Panel1;  // hidden until Label4 is double-clicked

  MessageBoxFn Message;

  void SetMainWindow(QWidget* main_window) { main_window_ = main_window; }

  void SpeedButton1Click();
  void Label4DblClick();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* main_window_;
};

}  // namespace tamso
