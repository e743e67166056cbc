#pragma once
// The hand-off journal: the articles handed off (decoded or stored, their
// files in place) since the read state was last saved. One record a line,
// "<article number> <group name>" and CR LF. Records gather in memory and
// are written together, with one write, when they are synced (or 64 KiB
// wait).
// Loading the read state replays it; a successful save folds it in and
// removes it.
//
// An article whose files take their names has an intent record ahead of
// that: "I <article> <group> <count> <temporary> <name> ... <part> ...",
// names in hex (Hex). A kill between it and the article's record is
// finished by the replay at the next start: the files still under their
// temporary names take their names, the set's parts go, and the article
// counts as done. An intent record cut short stands for nothing: its
// temporary files are left to RemoveStaleTemps and the article is fetched
// again. Either way no file is made twice and none is lost. An intent that
// cannot be finished (a file neither under its temporary name nor under its
// name, or a name another file took) is given up, "U <article> <group>":
// the article is fetched again.
//
// A kill loses the records not written yet (their articles are fetched
// again, or finished from their intent, which is synced before anything
// is renamed) and nothing that was written: that is in the page cache. The
// records (and the directories of the files they count on) are synced at
// most kJournalSyncEvery apart and at the end of a pass, against power
// cuts; a save of the read state syncs those directories and takes the
// records in.
// A record cut short (a write that failed, a power cut) is ignored by the
// replay and cut off before the next record is appended.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/grouptable.h"

namespace tamso {

// Records are synced at most this far apart (0: each one). A power cut
// costs at most the articles of the last stretch, which are fetched again.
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

// The intent record of an article about to give its files their names
// (temporary name, name) and to remove a completed set's parts. Written,
// not synced: a kill cannot undo a write, and a power cut that takes the
// record with it leaves at worst a file that is fetched again. The caller
// syncs the directories of the names before it removes parts.
bool AppendIntent(std::string_view path, std::string_view group, int64_t article,
                  const std::vector<std::pair<std::string, std::string>>& renames,
                  const std::vector<std::string>& removals);

// The intent record's line (without line end), for other journals that
// name files the same way (an NZB's).
std::string IntentRecord(std::string_view group, int64_t article,
                         const std::vector<std::pair<std::string, std::string>>& renames,
                         const std::vector<std::string>& removals);
// Reads an intent record's line and finishes what it says: true when its
// files are all under their names (the article then counts as done);
// `group` and `article` name it. False for a line that is no intent record.
// Only what CheckIntent allows inside `places` is touched.
bool FinishIntentRecord(std::string_view line, const struct ReplayPlaces& places,
                        std::string& group, int64_t& article, bool& placed);

// Syncs what AppendJournal wrote to `path` and not yet synced, and the
// directories its records count on. True when nothing was pending.
bool SyncJournal(std::string_view path);
// Syncs only those directories: what a save of the read state, which takes
// the records in, needs first.
bool SyncJournalFiles(std::string_view path);

// What the replay of an intent record may touch. A record is read back from
// disk: it may rename only Tamso's temporary files (IsTempName) to names a
// decoded file may have (not hidden, none of Tamso's own, IsOwnFileName) in
// the same directory, inside one of `trees`, and remove only the split
// store's part files ("<prefix>_<number>.sep") inside `work` and the copies
// an NZB run kept of incomplete files (IsKeptCopyName) directly in `kept`.
// Directories count with everything below them; links are followed before
// the check.
struct ReplayPlaces {
  std::vector<std::string> trees;  // the output and work directories
  std::string work;                // the work directory
  // Told (one Shift-JIS line) of every intent refused.
  std::function<void(const std::string&)> log;
  std::string kept;  // an NZB run's output directory, or none
};

// Marks the article of every whole record done in its group's row; records
// of groups without a row are passed over. An intent record without its
// article's record is finished (see above) and that record appended, or
// given up; one asking for anything `places` does not allow is given up
// with nothing touched, and `places.log` told why. Returns the records
// applied.
size_t ReplayJournal(std::string_view path, GroupTable& table, const ReplayPlaces& places = {});

// Removes the journal once the read state holding its records is on disk
// (or, with saving off, at exit); the directories of its files are synced.
void ClearJournal(std::string_view path);

}  // namespace tamso
