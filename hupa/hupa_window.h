#pragma once
// hupa's only window, shown after the line went down (when there is a
// display): "回線切断中　．．．" for about a second, then it closes.
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace hupa {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  QLabel* Label1;
  QTimer* Timer1;

  void Timer1Timer();
};

}  // namespace hupa
