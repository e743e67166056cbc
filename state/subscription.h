#pragma once
// What the newsgroup buttons of the main window do to the two group lists and
// the group table, apart from the widgets. Entries are Shift-JIS texts whose
// first blank-separated word is the group name; the unsubscribed rows are
// kept in the order the grid shows them.
#include <string>
#include <string_view>
#include <vector>

#include "state/grouptable.h"
#include "state/readstate.h"

namespace tamso {

// The group name of an entry: the text before its first blank.
std::string_view EntryName(std::string_view entry);

// Sorts entries ascending by their sort key (a-z upper-cased, bytes
// unsigned). A list already in that order is left as it is.
void SortEntries(std::vector<std::string>& entries);

// A full fetch arrived: the server's names, sorted, become the unsubscribed
// list; the subscribed list, its stored lines and the table are emptied.
void TakeServerList(GroupLists& lists, GroupTable& table, std::vector<std::string> names);

// The stored line a newly subscribed entry starts with: its first three
// words and " 0 0 0".
std::string NewSubscribedLine(std::string_view entry);

// The stored group line an entry brings with it (one unsubscribed keeps its
// group's line: name, the six columns, the done articles), or empty for a
// bare group name. An entry that may have been cut for display (48 bytes, an
// older file's form) brings only its stop article and read mark.
std::string StoredLineOf(std::string_view entry);

// What the unsubscribed list shows for an entry: a bare name as it is, one
// that keeps its group's line as the subscribed list shows it.
std::string UnsubscribedListText(std::string_view entry);

// Moves unsubscribed row `row` to the end of the subscribed list and sorts
// the rest; a group that keeps its stored line gets its table row back from
// it. False, and nothing changes, when there is no entry there.
bool SubscribeRow(GroupLists& lists, GroupTable& table, size_t row);

// Moves subscribed entry `index` to the end of the unsubscribed list (not
// sorted) as its group's whole stored line, and drops every stored line of
// its group. False when out of range.
bool UnsubscribeEntry(GroupLists& lists, GroupTable& table, size_t index);

// What the subscribed list shows for an entry (the stored line stays as it
// is): the group name, then how far it is read, the highest of the read mark
// and the done articles of its row, or "未受信" before its first article.
std::string SubscribedListText(const GroupTable& table, std::string_view entry);

// Appends names as new last rows of the unsubscribed list and counts them.
void AppendUnsubscribed(GroupLists& lists, const std::vector<std::string>& names);

}  // namespace tamso
