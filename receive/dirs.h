#pragma once
// The output and work directory settings on this platform.
#include <optional>
#include <string>
#include <string_view>

#include "state/journal.h"
#include "state/settings.h"

namespace tamso {

// The user's download directory as the file system names it:
// XDG_DOWNLOAD_DIR from the user's user-dirs.dirs, else $HOME/Downloads.
std::string DownloadDirectory();

// The designed directory values name a Windows drive ("c:\tmp",
// "c:\tmp\work"); here they would make a directory literally called so.
bool IsWindowsDirectoryValue(std::string_view value);

// OUTD and WRKD holding such a value become the download directory +
// "/tamso" and + "/tamso/work". True when a value changed.
bool ReplaceWindowsDirectories(Settings& settings);

// What the replay of the hand-off journal may touch: the output and work
// directories the settings name (a Windows value replaced as above), as the
// file system names them.
ReplayPlaces JournalReplayPlaces(const Settings& settings);

// The path (file-system bytes) as the Shift-JIS text tamso.ini stores, or
// nullopt when a character of it has no Shift-JIS form.
std::optional<std::string> SjisPath(std::string_view fs_path);

}  // namespace tamso
