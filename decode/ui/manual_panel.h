#pragma once
// The manual decoder, hidden in the mini window: decodes an article saved in
// a file, joins and decodes the set of one state file, lists the state files
// of a directory and converts encoded-word header text.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/helpers.h"

namespace tamso {

class TDecode;
class TForm11;

class TManualDecoder : public QWidget {
  Q_OBJECT

 public:
  explicit TManualDecoder(QWidget* parent = nullptr);
  ~TManualDecoder() override;

  QLineEdit* Edit1;  // file holding one article
  QPushButton* Button1;
  QPushButton* Button2;
  QPlainTextEdit* Memo1;
  QPlainTextEdit* Memo2;
  QPushButton* Button3;
  QPlainTextEdit* Memo3;
  QLineEdit* Edit2;  // one state file
  QPushButton* Button4;
  QPushButton* Button6;
  QPushButton* Button5;
  QLabel* Label5;

  // A decoder of its own: the panel stays usable during a receive run, whose
  // decoder may be in the middle of an article while events are pumped.
  std::unique_ptr<TDecode> Decoder;
  // What the panel works with, set by the main window.
  TForm11* Form11 = nullptr;
  std::function<std::string()> OutputDir;  // OUTD
  std::function<std::string()> WorkDir;    // WRKD
  std::function<int64_t()> ArticleNumber;  // the run's current article
  // OpenDialog1: the chosen file, or an empty text when cancelled.
  std::function<QString()> OpenDialog1;
  MessageBoxFn Message;

  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Edit2Change();

 private:
  std::string Dir(const std::function<std::string()>& f) const { return f ? f() : std::string(); }
};

}  // namespace tamso
