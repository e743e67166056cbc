#pragma once
// Files that are either whole under their name or not there: written under a
// temporary name in the same directory, synced, renamed into place, and the
// directory synced after the rename. Paths are the file system's bytes.
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// A fresh temporary name in the directory of `path`:
// "<dir>/.tamso-<pid>-<n>.tmp". Only this process makes names with its pid.
std::string TempPathBeside(std::string_view path);
// True for a file name TempPathBeside makes (the name alone, no directory).
bool IsTempName(std::string_view name);
// Removes what killed processes left in `dir`: temporary names whose process
// no longer runs, a directory under such a name with the files in it. Those
// of running processes (a second program on the same directory) are left
// alone.
void RemoveStaleTemps(std::string_view dir);

// Syncs the directory that holds `path`, so that a rename or an unlink in it
// outlasts a power cut.
bool SyncDirectoryOf(std::string_view path);
// The same for the directory of each of `paths`, each directory once; false
// (errno set) when one of them failed.
bool SyncDirectoriesOf(const std::vector<std::string>& paths);

// Syncs the open temporary file, closes it and renames it to `target`; with
// `replace` false an existing target is never overwritten (EEXIST). The
// directory is synced afterwards unless `sync_dir` is false (the caller then
// syncs it, SyncDirectoryOf). On failure the temporary file is removed and
// errno tells why. When only the directory's sync failed, a file that
// replaced another keeps its place (the old one is gone), a new name is
// removed again. The descriptor is closed either way.
bool CommitTempFile(int fd, const std::string& temp, const std::string& target, bool replace,
                    bool sync_dir = true);

// In builds with the tests, the process kills itself (SIGKILL) the n-th time
// it passes the point that $TAMSO_KILL_AT names ("name" or "name:n"), so
// that a test can stop it between two steps that must not be torn apart.
// Elsewhere nothing.
void KillPoint(const char* name);

// In builds with the tests, true when $TAMSO_FAIL_AT names this point (the
// step then fails as the disk would make it fail). Elsewhere false.
// Points: "dirsync" (every directory sync fails with EIO).
bool FaultPoint(const char* name);

}  // namespace tamso
