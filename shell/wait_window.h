#pragma once
// The wait window "ちょっと待って" shown while Tamso loads its state, with a
// small searching animation over "初期化中．．．".
#include <QDialog>
#include <QLabel>
#include <QTimer>

namespace tamso {

// A magnifier passing over a page, frames 0 to 23.
class TAnimate : public QWidget {
  Q_OBJECT

 public:
  explicit TAnimate(QWidget* parent = nullptr);
  void Start();
  void Stop();
  bool Active() const { return timer_->isActive(); }
  int Frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer* timer_;
  int frame_ = 0;
};

class TForm4 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm4(QWidget* parent = nullptr);
  TAnimate* Animate1;
  QLabel* Label1;
};

}  // namespace tamso
