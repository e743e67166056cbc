#include "state/subscription.h"

#include <algorithm>
#include <cstdlib>

#include "state/filehelpers.h"
#include "state/sjis.h"
#include "state/sortkey.h"

namespace tamso {
namespace {

// The grid keeps at least one row, empty when there is no entry.
void KeepOneRow(std::vector<std::string>& rows) {
  if (rows.empty()) rows.emplace_back();
}

bool IsNumber(std::string_view word) {
  return !word.empty() && word.size() <= 18 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Words 2 to `words` of an entry, split at single blanks, are numbers.
bool NumbersFollowName(std::string_view entry, size_t words) {
  std::string_view rest = entry.substr(std::min(entry.find(' '), entry.size()));
  for (size_t w = 1; w < words; ++w) {
    if (rest.empty() || rest[0] != ' ') return false;
    rest.remove_prefix(1);
    const size_t blank = std::min(rest.find(' '), rest.size());
    if (!IsNumber(rest.substr(0, blank))) return false;
    rest.remove_prefix(blank);
  }
  return true;
}

// Entries shown from a stored line were cut to this many bytes; a longer
// entry is whole.
constexpr size_t kShownBytes = 48;

}  // namespace

std::string StoredLineOf(std::string_view entry) {
  if (EntryName(entry).empty()) return {};
  // A whole stored line: the name and the six numbers of its columns.
  if (entry.size() < kShownBytes - 1 || entry.size() > kShownBytes) {
    if (NumbersFollowName(entry, 7)) return std::string(entry);
  }
  // One that may have been cut where it was shown (older files kept that
  // form): its last words may be cut too, so only the stop article and the
  // read mark count, as they always did.
  if (NumbersFollowName(entry, 3)) return NewSubscribedLine(entry);
  return {};
}

std::string UnsubscribedListText(std::string_view entry) {
  const std::string line = StoredLineOf(entry);
  if (line.empty()) return std::string(entry);
  GroupTable table;
  table.AddRow(line);
  return SubscribedListText(table, entry);
}

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find(' ')); }

void SortEntries(std::vector<std::string>& entries) {
  // After a subscription the rest is still in order: checking costs no memory.
  if (std::is_sorted(entries.begin(), entries.end(),
                     [](const std::string& a, const std::string& b) { return SortKeyLess(a, b); }))
    return;
  const auto order = SortedRowOrder(entries, 0, entries.size() - 1, true);
  std::vector<std::string> sorted;
  sorted.reserve(entries.size());
  for (size_t r : order) sorted.push_back(std::move(entries[r]));
  entries = std::move(sorted);
}

void TakeServerList(GroupLists& lists, GroupTable& table, std::vector<std::string> names) {
  SortEntries(names);
  lists.unsubscribed = std::move(names);
  lists.unsubscribed_count = static_cast<int>(lists.unsubscribed.size());
  KeepOneRow(lists.unsubscribed);
  lists.subscribed.clear();
  lists.subscribed_lines.clear();
  lists.subscribed_count = 0;
  table.LoadGroupTable(lists.subscribed_lines);
}

std::string NewSubscribedLine(std::string_view entry) {
  auto [first, rest] = SplitAtSeparator(entry, " ");
  auto [second, rest2] = SplitAtSeparator(rest, " ");
  auto [third, unused] = SplitAtSeparator(rest2, " ");
  return first + " " + second + " " + third + " 0 0 0";
}

std::string SubscribedListText(const GroupTable& table, std::string_view entry) {
  const std::string& read = "　既読 "_sj;
  const std::string& unread = "　未受信"_sj;
  const std::string_view name = EntryName(entry);
  const int row = table.FindRow(name);
  int64_t mark = 0;
  if (row >= 0) {
    const std::string cell = table.Cell(row, GroupTable::kReadMarkColumn);
    mark = std::max<int64_t>(0, std::strtoll(cell.c_str(), nullptr, 10));
    for (int64_t n : table.DoneList(row)) mark = std::max(mark, n);
  }
  return std::string(name) + (mark > 0 ? read + std::to_string(mark) : unread);
}

bool SubscribeRow(GroupLists& lists, GroupTable& table, size_t row) {
  if (row >= lists.unsubscribed.size() || EntryName(lists.unsubscribed[row]).empty()) return false;
  table.SetTableDirty();
  std::string entry = std::move(lists.unsubscribed[row]);
  const std::string stored = StoredLineOf(entry);
  // A group subscribed again takes back its read mark and done articles
  // (unless its row is still in the table: unsubscribed and subscribed
  // again before anything synced).
  if (!stored.empty() && table.FindRow(EntryName(entry)) < 0) table.AddRow(stored);
  lists.subscribed_lines.push_back(stored.empty() ? NewSubscribedLine(entry) : stored);
  // The list shows the group by its row; the line lives in the table.
  lists.subscribed.push_back(stored.empty() ? std::move(entry) : std::string(EntryName(entry)));
  lists.unsubscribed.erase(lists.unsubscribed.begin() + static_cast<ptrdiff_t>(row));
  KeepOneRow(lists.unsubscribed);
  SortEntries(lists.unsubscribed);
  --lists.unsubscribed_count;
  ++lists.subscribed_count;
  return true;
}

bool UnsubscribeEntry(GroupLists& lists, GroupTable& table, size_t index) {
  if (index >= lists.subscribed.size()) return false;
  table.SetTableDirty();
  std::string entry = std::move(lists.subscribed[index]);
  lists.subscribed.erase(lists.subscribed.begin() + static_cast<ptrdiff_t>(index));
  const std::string name(EntryName(entry));
  // The entry keeps the group's whole stored line: subscribing it again
  // brings back its read mark and done articles, also after a save or a
  // restart (its row leaves the table at the next sync).
  const int row = table.FindRow(name);
  if (row >= 0) {
    entry = table.FormatGroupLine(row);
  } else {
    for (const std::string& line : lists.subscribed_lines)
      if (EntryName(line) == name && !StoredLineOf(line).empty()) entry = line;
  }
  std::erase_if(lists.subscribed_lines,
                [&](const std::string& line) { return EntryName(line) == name; });
  AppendUnsubscribed(lists, {std::move(entry)});
  --lists.subscribed_count;
  return true;
}

void AppendUnsubscribed(GroupLists& lists, const std::vector<std::string>& names) {
  // The placeholder row of an empty list gives way to the first real entry.
  if (lists.unsubscribed.size() == 1 && lists.unsubscribed[0].empty() && !names.empty())
    lists.unsubscribed.clear();
  lists.unsubscribed.insert(lists.unsubscribed.end(), names.begin(), names.end());
  lists.unsubscribed_count += static_cast<int>(names.size());
}

}  // namespace tamso
