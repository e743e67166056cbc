#pragma once
// hupa's only window, shown after the line went down (when there is a
// display): "回線切断中　．．．" for about a second, then it closes; with
// nothing to hang up it says so instead.
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace hupa {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `hung_up`: how many connections were hung up.
  explicit TForm1(int hung_up = 1, QWidget* parent = nullptr);

  QLabel* Label1;
  QTimer* Timer1;

  void Timer1Timer();
};

}  // namespace hupa
