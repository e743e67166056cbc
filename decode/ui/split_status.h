#pragma once
// The split-status viewer: one line per state file of the split-part store,
// that is per incomplete split posting waiting in a work directory, and one
// per multi-part yEnc posting waiting for parts there; sorted, with a pop-up
// menu to re-sort, to move state files to the trash and to remove waiting
// yEnc postings. The group buttons reuse the window to show newly created
// newsgroups.
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "door/yencset.h"
#include "ui/helpers.h"

namespace tamso {

// One state file as the viewer lists it.
struct SepFileInfo {
  std::string file;  // full path
  std::string path;  // the same with CR and LF replaced by blanks, for the line
  std::string key, number, total;
  std::string time;  // last write, "yyyy/MM/dd HH:mm:ss"
};

// The state files ("*.sep", not directories) of one directory.
std::vector<SepFileInfo> ListSepFiles(std::string_view dir);

enum class SepLayout { kKeyOrder, kDateOrder, kDecoderListing };

// A list line, and the text after the line's own "::" (the key, taken from
// an article, may hold "::" too).
std::string SepLine(const SepFileInfo& f, SepLayout layout);
std::string SepLineTail(const SepFileInfo& f, SepLayout layout);

// The line of a yEnc posting waiting for parts (key or date order), as of `now`.
std::string YencLine(const YencWaiting& w, SepLayout layout, time_t now);

class TForm11 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm11(QWidget* parent = nullptr);

  QListWidget* ListBox1;
  QLabel* Label1;
  QLabel* Label2;
  QPushButton* Button1;
  QMenu* PopupMenu1;
  QAction* Delete1;
  QAction* N1;
  QAction* N2;

  // The layout the state-file lines have; kept until the next listing.
  SepLayout Layout = SepLayout::kKeyOrder;
  // Whether a right click opens PopupMenu1 (the state-file use).
  bool PopupEnabled = true;

  // The main window's work directory, read at each sort command.
  std::function<std::string()> WorkDir;
  // The main window's output directory, where waiting yEnc postings' files are.
  std::function<std::string()> OutDir;
  // Where a double-clicked line's path goes: the manual decoder's Edit2.
  std::function<void(const std::string&)> PutDecoderPath;
  // Asks before a file goes to the trash; true moves it.
  ConfirmFn Confirm;
  MessageBoxFn Message;

  void ClearList();
  // Adds Shift-JIS lines at their sorted places.
  void AddLines(const std::vector<std::string>& lines);
  // Adds one line per state file of `dir` in `layout`.
  void AddSepFiles(std::string_view dir, SepLayout layout);
  // Adds one line per yEnc posting waiting in `work_dir`, its file looked
  // for in `out_dirs`.
  void AddYencPostings(std::string_view work_dir, const std::vector<std::string>& out_dirs,
                       SepLayout layout);
  // The lines in list order, as Shift-JIS.
  std::vector<std::string> Lines() const;
  // Empties the list and lists WorkDir() again in `layout`.
  void ListWorkDir(SepLayout layout);

  void Button1Click();
  void ListBox1DblClick();
  void N1Click();
  void N2Click();
  void Delete1Click();

  void done(int result) override;  // FormClose: both labels emptied

 private:
  QListWidgetItem* AddItem(const std::string& line, const std::string& path,
                          const std::string& tail);
  void RemovePosting(const YencWaiting& w);

  std::vector<YencWaiting> postings_;  // of the yEnc lines, by their index role
};

}  // namespace tamso
