/*
 * A small tool window stands in for the main window. It shows a back button, three plain-text
 * status labels stacked 15 pixels apart, and a dot label at the right edge. The dot's double-click
 * is caught through the event filter and enlarges the window to reveal a decoder panel placed
 * below the visible 48-pixel strip. The back button shows the main window, if one is set, and
 * hides this one. A close request is always refused with a message.
 */
#include "shell/mini_window.h"

#include <QCloseEvent>
#include <QStyle>

namespace tamso {

TForm10::TForm10(QWidget* main_window)
    : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Message(DefaultMessageBox(this)),
      main_window_(main_window) {
  setWindowTitle(QStringLiteral("Tamso 簡易窓"));
  setFont(GothicFont(12));
  setFixedSize(374, 48);

  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setGeometry(2, 2, 26, 44);
  SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
  SpeedButton1->setAutoRaise(true);
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });

  Label1 = new QLabel(QStringLiteral("News Group"), this);
  Label2 = new QLabel(QStringLiteral("記事番号"), this);
  Label3 = new QLabel(QStringLiteral("総受信バイト数　"), this);
  int y = 2;
  for (QLabel* l : {Label1, Label2, Label3}) {
    l->setTextFormat(Qt::PlainText);  // group names come from the server
    l->setGeometry(32, y, 326, 15);
    y += 15;
  }

  Label4 = new QLabel(QStringLiteral("．"), this);
  Label4->setGeometry(360, 16, 12, 15);
  Label4->installEventFilter(this);

  Panel1 = new TManualDecoder(this);
  // Placed at y 48, just below the fixed 48-pixel height, so it stays out of view until
  // Label4DblClick grows the window to 403 (48 + 355).
  Panel1->setGeometry(0, 48, 382, 355);
  Panel1->hide();
}

void TForm10::SpeedButton1Click() {
  if (main_window_) main_window_->show();
  hide();
}

void TForm10::Label4DblClick() {
  setFixedSize(382, 403);
  Panel1->show();
}

void TForm10::closeEvent(QCloseEvent* event) {
  // The program ends only from the main window.
  event->ignore();
  Message(QMessageBox::Information, QStringLiteral("戻って本体で終了してね"));
}

bool TForm10::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label4 && event->type() == QEvent::MouseButtonDblClick) {
    Label4DblClick();
    // Returning true consumes the double-click; other events, and events for other watched
    // objects, go on to the base filter.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tamso
