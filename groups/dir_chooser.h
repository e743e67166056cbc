#pragma once
// The directory chooser: a directory tree above the list of mounted volumes.
// OK writes the tree's current directory into the field the main window
// named (1 output directory, 2 work directory).
#include <QComboBox>
#include <QDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>

namespace tamso {

class TForm5 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm5(QWidget* parent = nullptr);

  QTreeView* DirectoryListBox1;
  QComboBox* DriveComboBox1;  // mounted volumes
  QPushButton* Button1;       // OK
  QPushButton* Button2;       // Cancel

  // The main window's ChooserTarget and the fields it names.
  const int* ChooserTarget = nullptr;
  QLineEdit* OutputField = nullptr;
  QLineEdit* WorkField = nullptr;

  QString Directory() const;
  void SetDirectory(const QString& path);

  void DriveComboBox1Change();
  void Button1Click();
  void Button2Click();

 private:
  QFileSystemModel model_;
  QString directory_;
};

}  // namespace tamso
