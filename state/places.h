#pragma once
// Where Tamso keeps its files. A Tamso that runs from its build tree, or
// whose program directory holds a tamso.ini, keeps everything beside the
// program; an installed one keeps tamso.ini under $XDG_CONFIG_HOME/tamso and
// the read state and logs under $XDG_STATE_HOME/tamso. The window program,
// tamso-run and tamso-decode all decide through FilePlacesOfThisProgram().
#include <string>
#include <string_view>

namespace tamso {

struct FilePlaces {
  std::string settings_dir;  // tamso.ini; ends with '/'
  std::string state_dir;     // dedarud, dedarud.log, dedarud_D.log, the lock; ends with '/'
  bool beside_program = false;

  std::string SettingsFile() const { return settings_dir + "tamso.ini"; }
  std::string ReadStateFile() const { return state_dir + "dedarud"; }
  std::string RunLogFile() const { return state_dir + "dedarud.log"; }
  std::string DetailLogFile() const { return state_dir + "dedarud_D.log"; }
};

// What the decision looks at; empty values count as unset.
struct PlaceInputs {
  std::string program_dir;  // with a trailing '/'
  std::string build_dir;    // the build tree the program was built in
  bool settings_beside_program = false;
  std::string home;
  std::string xdg_config_home;
  std::string xdg_state_home;
};

// The decision alone; creates nothing. Relative XDG values are ignored, as
// the base-directory rules say.
FilePlaces DecideFilePlaces(const PlaceInputs& in);

// The places of the running program, decided once. The per-user directories
// are created (mode 0700) when missing.
const FilePlaces& FilePlacesOfThisProgram();

// A file the program ships: `name` beside the program (in its build tree),
// else `installed`, a path relative to the program directory, where
// `cmake --install` puts it. When neither is there: the first.
std::string ShippedFile(std::string_view name, std::string_view installed);

// Whether a file name (no directory) is of the kind Tamso makes for itself
// in its state, work and output directories: ".tamso-*" (temporary files),
// "*.yset", "*.sep", "tamso-posting-*", "dedarud*", "nzb-*.done", "tamso.ini", "Tamso1998.lock",
// "tam.txt"; ASCII case ignored. A name from an article never takes one of
// these (OutputFileName), and a record read back may name no other.
bool IsOwnFileName(std::string_view name);

// What an NZB run calls the copy it keeps of a file that cannot complete:
// the file's name and this.
inline constexpr std::string_view kKeptSuffix = ".incomplete";
// A name such a copy has: a name a decoded file may have (not hidden, none
// of Tamso's own, no directory) ending with kKeptSuffix.
bool IsKeptCopyName(std::string_view name);

// Creates `dir` and its missing parents with mode 0700. True when it is a
// directory afterwards.
bool MakePrivateDirectories(const std::string& dir);

}  // namespace tamso
