#pragma once
// The save-progress window "保存": shown while the read state is written.
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <functional>

#include "state/readstate.h"

namespace tamso {

class TForm3 : public QDialog, public SaveProgress {
  Q_OBJECT

 public:
  // `title` sets the application title (the status display's sink).
  explicit TForm3(std::function<void(const std::string&)> title, QWidget* parent = nullptr);

  QLabel* Label1;
  QProgressBar* ProgressBar1;

  // SaveProgress
  void SetTitle(std::string_view sjis) override;
  void Start(int maximum) override;
  void Step() override;
  void Pump() override;

 private:
  std::function<void(const std::string&)> title_;
};

}  // namespace tamso
