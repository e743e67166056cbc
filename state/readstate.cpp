#include "state/readstate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "state/dates.h"
#include "state/filehelpers.h"
#include "state/journal.h"
#include "state/sjis.h"

namespace tamso {

const std::string kSaveProgressCaption = "保存"_sj;
const std::string kSaveProgressText = "グループ情報を保存しています．．．"_sj;
const std::string kSavingTitle = "既読情報保存中"_sj;
const std::string kSavedTitle = "Tamso ver1.0";

namespace {

constexpr size_t kShownBytes = 48;

// Lines end at LF; a CR before it belongs to the line end.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t lf = rest_.find('\n');
    line = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
};

// The subscribed list's text of a stored line: its first 48 bytes, not
// splitting a double-byte character, but at least the whole group name,
// which the list's entries are matched by.
std::string ShownEntry(std::string_view line) {
  size_t cut = 0;
  while (cut < line.size()) {
    size_t next = cut + (IsSjisLeadByte(static_cast<unsigned char>(line[cut])) ? 2 : 1);
    if (next > kShownBytes) break;
    cut = next;
  }
  size_t name = std::min(line.find(' '), line.size());
  return std::string(line.substr(0, std::max(cut, name)));
}

// An entry that would not come back as the same one row of the list: a line
// break inside it, or the text that ends the section.
bool Storable(const std::string& entry) {
  return entry != "#SUB" && entry.find('\n') == std::string::npos;
}

// Nothing stands at the path, as opposed to a file that cannot be read.
bool Missing(std::string_view path) {
  struct stat st;
  return ::stat(FsPath(path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

std::string UnsubscribedLabel(int count) {
  return "購読しない　"_sj + std::to_string(count);
}

std::string SubscribedLabel(int count) {
  return "購読する　　"_sj + std::to_string(count);
}

ReadStateWriteError::ReadStateWriteError(std::string_view path)
    : std::runtime_error(std::string(path) + " に書き込めません"_sj) {}

ReadStateKeptError::ReadStateKeptError(std::string_view path)
    : ReadStateWriteError(std::string(path) + " は読み込めなかったので上書きしません"_sj,
                          true) {}

ReadStateReadError::ReadStateReadError(std::string_view path)
    : std::runtime_error(std::string(path) + " を読み込めません"_sj) {}

std::string ReadStatePath(std::string_view program_dir) {
  return WithTrailingBackslash(program_dir) + "dedarud";
}

bool LoadReadState(std::string_view path, GroupLists& lists, GroupTable& table,
                   const ReplayPlaces& journal) {
  std::string text;
  if (!ReadFileContents(path, text)) {
    // Taken as missing, the next save would replace the state with nothing.
    if (!Missing(path)) {
      lists.keep_file = true;
      throw ReadStateReadError(path);
    }
    lists = GroupLists();
    table.Clear();
    return false;
  }
  ParseReadState(text, lists, table);
  // Articles handed off after the file was written count as done too.
  ReplayJournal(JournalPath(path), table, journal);
  return true;
}

void ParseReadState(std::string_view text, GroupLists& lists, GroupTable& table) {
  lists = GroupLists();
  LineReader reader(text);
  std::string_view line;
  std::vector<std::string>& unsub = lists.unsubscribed;
  unsub.clear();
  bool sub_found = false;
  while (reader.Next(line)) {
    if (line == "#SUB") {
      sub_found = true;
      break;
    }
    // Equal neighbours collapse into one entry.
    if (line == "#NOT" || line.empty() || (!unsub.empty() && line == unsub.back())) continue;
    unsub.emplace_back(line);
  }
  if (sub_found) {
    while (reader.Next(line) && !line.empty() && line != "#END") {
      lists.subscribed_lines.emplace_back(line);
      lists.subscribed.push_back(ShownEntry(line));
    }
  }
  // The counts are those of the entries read, also for a file cut before
  // its #SUB or #END line (counting section lines would give one less).
  lists.unsubscribed_count = static_cast<int>(unsub.size());
  lists.subscribed_count = static_cast<int>(lists.subscribed.size());
  if (unsub.empty()) unsub.emplace_back();

  table.LoadGroupTable(lists.subscribed_lines);
  table.ResetFetchedCounts();
}

void SaveReadState(std::string_view path, GroupLists& lists, GroupTable& table,
                   double& last_groups_date, double new_groups_time, SaveProgress* progress) {
  if (lists.keep_file) throw ReadStateKeptError(path);
  SaveProgress quiet;
  SaveProgress& show = progress ? *progress : quiet;
  table.SyncGroupTable(lists.subscribed);
  show.SetTitle(kSavingTitle);
  show.Start(lists.subscribed_count + 1);
  show.Step();
  show.Pump();

  std::string out = "#NOT\r\n";
  for (const std::string& entry : lists.unsubscribed)
    if (Storable(entry)) out.append(entry).append("\r\n");
  out += "#SUB\r\n";
  for (int r = 0; r < table.RowCount(); ++r) {
    out += table.FormatGroupLine(r);
    out += "\r\n";
    show.Step();
    show.Pump();
  }
  out += "#END\r\n";

  // The files the journal's records count on reach the disk before the
  // state that marks those articles done.
  bool written = SyncJournalFiles(JournalPath(path)) && ReplaceFileContents(path, out, 0600, true);
  show.SetTitle(kSavedTitle);
  if (!written) throw ReadStateWriteError(path);
  ClearJournal(JournalPath(path));

  if (new_groups_time != 0) last_groups_date = new_groups_time;
  last_groups_date = Apply1975Rule(last_groups_date);
}

}  // namespace tamso
