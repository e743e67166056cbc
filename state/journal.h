#pragma once
// The hand-off journal: the articles handed off (decoded or stored, their
// files in place) since the read state was last saved. One record a line,
// "<article number> <group name>" and CR LF, each appended with one write.
// Loading the read state replays it; a successful save folds it in and
// removes it.
//
// A kill loses nothing that was written: the records are in the page cache,
// so they are not synced one by one. They (and the directories of the files
// they count on) are synced at most kJournalSyncEvery apart and at the end
// of a pass; a save of the read state syncs those directories and takes the
// records in. A power cut costs at most the articles of the last half
// second, fetched again, never a cut file. A record cut short (a write that failed, a power cut) is ignored by
// the replay and cut off before the next record is appended.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/grouptable.h"

namespace tamso {

inline constexpr std::chrono::milliseconds kJournalSyncEvery{500};

// "<read state>.jnl" beside the read-state file.
std::string JournalPath(std::string_view read_state_path);

// Opens the journal, made when missing, ahead of its first record: making a
// file can wait on the disk, and between an article's files and its record
// a kill would have it fetched again.
bool PrepareJournal(std::string_view path);

// Appends one record; the directories of `renamed` (files the record counts
// on) are synced with it, at the next sync. False (errno set) when it cannot
// be written whole, or a sync that fell due failed. An empty path only syncs
// those directories, at once.
bool AppendJournal(std::string_view path, std::string_view group, int64_t article,
                   const std::vector<std::string>& renamed = {});

// Syncs what AppendJournal wrote to `path` and not yet synced, and the
// directories its records count on. True when nothing was pending.
bool SyncJournal(std::string_view path);
// Syncs only those directories: what a save of the read state, which takes
// the records in, needs first.
bool SyncJournalFiles(std::string_view path);

// Marks the article of every whole record done in its group's row; records
// of groups without a row are passed over. Returns the records applied.
size_t ReplayJournal(std::string_view path, GroupTable& table);

// Removes the journal once the read state holding its records is on disk
// (or, with saving off, at exit); the directories of its files are synced.
void ClearJournal(std::string_view path);

}  // namespace tamso
