/*
 * A dialog for picking a directory from a tree of the file system, or for jumping to a mounted
 * volume's root through a combo box. Every move in the tree is kept in directory_, which Directory
 * returns. SetDirectory roots the model at "/" on first use and moves the tree to a path. OK
 * writes directory_ into the output or work field named by the value ChooserTarget points to, then
 * accepts; Cancel rejects.
 */
#include "groups/dir_chooser.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QStorageInfo>
#include <QVBoxLayout>

namespace tamso {

TForm5::TForm5(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("ディレクトリの指定"));
  // Only directories are listed, hidden ones too, without "." and "..".
  model_.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);

  DirectoryListBox1 = new QTreeView(this);
  DirectoryListBox1->setModel(&model_);
  // Only the name column stays; size, type and date are hidden.
  for (int c = 1; c < model_.columnCount(); ++c) DirectoryListBox1->hideColumn(c);
  DirectoryListBox1->setHeaderHidden(true);

  DriveComboBox1 = new QComboBox(this);
  // Only valid, ready volumes are offered, since their root path is handed straight to
  // SetDirectory.
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
    if (volume.isValid() && volume.isReady()) DriveComboBox1->addItem(volume.rootPath());

  Button1 = new QPushButton(QStringLiteral("ＯＫ"), this);
  Button2 = new QPushButton(QStringLiteral("キャンセル"), this);
  auto* column = new QVBoxLayout(this);
  column->addWidget(DirectoryListBox1, 1);
  column->addWidget(DriveComboBox1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  column->addLayout(buttons);
  setFixedSize(320, 360);

  connect(DirectoryListBox1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& at) {
            // Following every current-item change keeps directory_ in step with keyboard moves as
            // well as clicks.
            if (at.isValid()) directory_ = model_.filePath(at);
          });
  connect(DriveComboBox1, &QComboBox::activated, this, [this] { DriveComboBox1Change(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
}

QString TForm5::Directory() const { return directory_; }

void TForm5::SetDirectory(const QString& path) {
  // The tree reads the disk only once it is used, not at program start.
  if (model_.rootPath() != QStringLiteral("/")) {
    model_.setRootPath(QStringLiteral("/"));
    DirectoryListBox1->setRootIndex(model_.index(QStringLiteral("/")));
  }
  // The field's directory, else the one the program works in.
  QModelIndex at;
  // The given path is tried first, then the current and home directories; the first existing
  // directory the model can index wins, and if none can, nothing changes.
  for (const QString& dir : {path, QDir::currentPath(), QDir::homePath()}) {
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) continue;
    at = model_.index(QDir(dir).absolutePath());
    if (at.isValid()) break;
  }
  if (!at.isValid()) return;
  directory_ = model_.filePath(at);
  // Opened down to it, so the tree shows where it starts.
  for (QModelIndex up = at.parent(); up.isValid(); up = up.parent()) DirectoryListBox1->expand(up);
  DirectoryListBox1->setCurrentIndex(at);
  DirectoryListBox1->scrollTo(at);
}

void TForm5::DriveComboBox1Change() { SetDirectory(DriveComboBox1->currentText()); }

void TForm5::Button1Click() {
  // A null pointer or any value other than 1 or 2 sets no field, but the dialog still accepts.
  const int target = ChooserTarget ? *ChooserTarget : 0;
  QLineEdit* field = target == 1 ? OutputField : target == 2 ? WorkField : nullptr;
  if (field) field->setText(Directory());
  accept();
}

void TForm5::Button2Click() { reject(); }

}  // namespace tamso
