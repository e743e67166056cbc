#pragma once
// The read-state file dedarud: the two group lists of the main window and,
// for every subscribed group, its row of the group table.
//
//   #NOT
//   <one line per row of the unsubscribed list>
//   #SUB
//   <one line per group-table row, GroupTable::FormatGroupLine>
//   #END
//
// Shift-JIS text, every line ended by CR LF.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state/grouptable.h"
#include "state/journal.h"

namespace tamso {

// The group lists as the main window shows them. The windows fill their
// controls from here and write the user's changes back.
struct GroupLists {
  // Rows of the unsubscribed grid; the grid keeps at least one row.
  std::vector<std::string> unsubscribed{std::string()};
  // Entries of the subscribed list; the first word of each is the group name.
  std::vector<std::string> subscribed;
  // The stored lines of the subscribed groups, from which the group table is
  // built (SubscribedLines).
  std::vector<std::string> subscribed_lines;
  int unsubscribed_count = 0;
  int subscribed_count = 0;
  // Set when the file was there but did not read: a save would replace the
  // user's whole state with what little this process holds, so every save
  // refuses (ReadStateKeptError) for the rest of the process.
  bool keep_file = false;
};

// Texts of the two count labels: "購読しない　" / "購読する　　" and the count.
std::string UnsubscribedLabel(int count);
std::string SubscribedLabel(int count);

// Texts of the save-progress window and the application title during a save.
extern const std::string kSaveProgressCaption;  // "保存"
extern const std::string kSaveProgressText;  // "グループ情報を保存しています．．．"
extern const std::string kSavingTitle;  // "既読情報保存中"
extern const std::string kSavedTitle;  // "Tamso ver1.0"

// What a save shows while it works; the main window implements it over the
// save-progress window and the application title. Does nothing by default.
class SaveProgress {
 public:
  virtual ~SaveProgress() = default;
  virtual void SetTitle(std::string_view /*sjis*/) {}
  // Shows the window with the bar at 0 of `maximum`.
  virtual void Start(int /*maximum*/) {}
  virtual void Step() {}
  // Lets pending window events run.
  virtual void Pump() {}
};

// Thrown when the read-state file cannot be written; what() is the Shift-JIS
// text "<path> に書き込めません". The previous file then stays whole (or,
// when only the directory's sync failed, the new one).
class ReadStateWriteError : public std::runtime_error {
 public:
  explicit ReadStateWriteError(std::string_view path);

 protected:
  ReadStateWriteError(std::string message, bool) : std::runtime_error(std::move(message)) {}
};

// Thrown by a save while GroupLists::keep_file is set; nothing is written.
// what() is the Shift-JIS text "<path> は読み込めなかったので上書きしません".
class ReadStateKeptError : public ReadStateWriteError {
 public:
  explicit ReadStateKeptError(std::string_view path);
};

// Thrown when the read-state file is there but cannot be read; what() is the
// Shift-JIS text "<path> を読み込めません". The lists and the table are then
// left as they were, apart from GroupLists::keep_file, which is set.
class ReadStateReadError : public std::runtime_error {
 public:
  explicit ReadStateReadError(std::string_view path);
};

// dedarud in the program directory.
std::string ReadStatePath(std::string_view program_dir);

// Fills the lists and the group table from the file, marks the articles of
// its hand-off journal (JournalPath) done, and sets column 3 of every row to
// 0. Without a file the lists and the table are empty and the result is
// false; a file that does not read throws ReadStateReadError. The subscribed
// list shows each line cut to 48 bytes, but never inside its group name.
// `journal`: what the journal's replay may touch (ReplayJournal).
bool LoadReadState(std::string_view path, GroupLists& lists, GroupTable& table,
                   const ReplayPlaces& journal = {});
// The same from the file's text.
void ParseReadState(std::string_view text, GroupLists& lists, GroupTable& table);

// Brings the table in step with the subscriptions and writes the whole file
// (a synced temporary file renamed over the old one, or over the file a
// symbolic link at `path` names, the link kept); then the hand-off
// journal, whose records the table holds, is removed. With lists.keep_file set it
// throws ReadStateKeptError before it changes anything. Then, when a new-groups fetch
// has been made (new_groups_time not 0), last_groups_date takes its time;
// either way it gets the 1975 rule. Throws ReadStateWriteError.
void SaveReadState(std::string_view path, GroupLists& lists, GroupTable& table,
                   double& last_groups_date, double new_groups_time,
                   SaveProgress* progress = nullptr);

}  // namespace tamso
