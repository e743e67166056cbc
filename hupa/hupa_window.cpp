/*
 * Builds the small fixed-size window hupa shows after hanging up: its label reports the result,
 * and a one-second timer closes the window on its first tick.
 */
#include "hupa/hupa_window.h"

namespace hupa {

TForm1::TForm1(int hung_up, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("回線切断"));
  setFixedSize(140, 51);
  move(293, 108);
  QFont font;
  font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"),
                    QStringLiteral("IPAGothic")});
  font.setPixelSize(16);
  // Any count above zero says the line is going down; zero or less says there was nothing to hang
  // up.
  Label1 = new QLabel(hung_up > 0 ? QStringLiteral("回線切断中　．．．")
                                  : QStringLiteral("切断する回線なし"),
                      this);
  Label1->setFont(font);
  Label1->setGeometry(8, 16, 132, 20);
  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
}

void TForm1::Timer1Timer() {
  Timer1->stop();
  close();
}

}  // namespace hupa
