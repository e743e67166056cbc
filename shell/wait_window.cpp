/*
 * Draws the start-up wait dialog: a fixed-size window with a centred label under a TAnimate
 * widget. TAnimate paints a page with ruled lines and a magnifier circling its centre. An 80 ms
 * timer advances the frame through 0 to 23 and repaints, so one lap takes about 1.9 seconds. Start
 * always restarts from frame 0.
 */
#include "shell/wait_window.h"

#include <QPainter>
#include <cmath>

#include "ui/helpers.h"

namespace tamso {

TAnimate::TAnimate(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    frame_ = (frame_ + 1) % 24;
    update();
  });
}

void TAnimate::Start() {
  frame_ = 0;
  timer_->start();
}

void TAnimate::Stop() { timer_->stop(); }

void TAnimate::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF page(width() / 2.0 - 14, 4, 28, height() - 8);
  p.setPen(palette().color(QPalette::WindowText));
  p.setBrush(palette().color(QPalette::Base));
  p.drawRect(page);
  // Four lines at 6-pixel steps below the page top, inset 5 pixels from each side.
  for (int i = 1; i < 5; ++i)
    p.drawLine(QPointF(page.left() + 5, page.top() + i * 6),
               QPointF(page.right() - 5, page.top() + i * 6));
  // 24 frames make one turn. Frame 6 gives a = π/2, putting the lens 6 pixels below the centre;
  // the path is 10 pixels wide each way and 6 high.
  const double a = frame_ * 2 * M_PI / 24;
  const QPointF lens(page.center().x() + 10 * std::cos(a), page.center().y() + 6 * std::sin(a));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(palette().color(QPalette::WindowText), 2));
  p.drawEllipse(lens, 7, 7);
  p.drawLine(lens + QPointF(5, 5), lens + QPointF(11, 11));
}

TForm4::TForm4(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint) {
  setWindowTitle(QStringLiteral("ちょっと待って"));
  setFixedSize(155, 82);
  Animate1 = new TAnimate(this);
  Animate1->setGeometry(40, 4, 75, 44);
  Label1 = new QLabel(QStringLiteral("初期化中．．．"), this);
  Label1->setFont(GothicFont(19, true));
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setGeometry(0, 52, 155, 24);
}

}  // namespace tamso
