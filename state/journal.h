#pragma once
// The hand-off journal: the articles handed off (decoded or stored, their
// files in place) since the read state was last saved. One record a line,
// "<article number> <group name>" and CR LF, appended and synced one at a
// time. Loading the read state replays it; a successful save folds it in
// and removes it. A record cut by a kill (no line end) is ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/grouptable.h"

namespace tamso {

// "<read state>.jnl" beside the read-state file.
std::string JournalPath(std::string_view read_state_path);

// Appends one record and syncs it; the directories of `renamed` (files the
// record counts on) are synced between the write and the record's sync.
// False (errno set) when it cannot be written whole; an empty path does
// nothing but those syncs.
bool AppendJournal(std::string_view path, std::string_view group, int64_t article,
                   const std::vector<std::string>& renamed = {});

// Marks the article of every whole record done in its group's row; records
// of groups without a row are passed over. Returns the records applied.
size_t ReplayJournal(std::string_view path, GroupTable& table);

// Removes the journal once the read state holding its records is on disk.
void ClearJournal(std::string_view path);

}  // namespace tamso
