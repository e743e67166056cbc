/*
 * Decides where Tamso keeps its settings and state, and creates those directories.
 * FilePlacesOfThisProgram gathers the inputs from the program directory, the build tree, the
 * environment and the password database, then passes them to DecideFilePlaces. The result is kept
 * in a function-local static, so it is decided only once per process. The other helpers locate
 * shipped files, create private directories and classify file names as Tamso's own or as kept
 * copies.
 */
#include "state/places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "state/filehelpers.h"
#include "state/fsbasics.h"
#include "tamso_config.h"

namespace tamso {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The separator is appended before the prefix test, so a sibling such as "/a/buildx/" does not
// count as inside "/a/build".
bool InsideDirectory(const std::string& path, std::string dir) {
  if (dir.empty()) return false;
  dir = WithTrailingBackslash(dir);
  return path.starts_with(dir);
}

// An absolute XDG value is used as it stands; an empty or relative one falls back, e.g. home
// "/home/u" with ".config/" gives "/home/u/.config/".
std::string BaseDir(const std::string& xdg_value, const std::string& home, const char* fallback) {
  if (xdg_value.starts_with("/")) return WithTrailingBackslash(xdg_value);
  return WithTrailingBackslash(home) + fallback;
}

// Falls back to the password database only when HOME is unset or empty; the result can still be
// empty.
std::string HomeDirectory() {
  std::string home = Env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home;
}

}  // namespace

FilePlaces DecideFilePlaces(const PlaceInputs& in) {
  const std::string program_dir = WithTrailingBackslash(in.program_dir);
  // Without a home and without an absolute XDG config value, no per-user path can be formed, so
  // the program directory is used.
  if (in.settings_beside_program || InsideDirectory(program_dir, in.build_dir) ||
      (in.home.empty() && !in.xdg_config_home.starts_with("/")))
    return {program_dir, program_dir, true};
  return {BaseDir(in.xdg_config_home, in.home, ".config/") + "tamso/",
          BaseDir(in.xdg_state_home, in.home, ".local/state/") + "tamso/", false};
}

bool MakePrivateDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::string path;
  size_t pos = 0;
  while (pos < dir.size()) {
    // Searching from pos + 1 skips the slash at pos, so "/a/b" yields the prefixes "/a" and then
    // "/a/b".
    size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    // EEXIST is also reported for a plain file, which is why the final IsDirectory check decides
    // the result.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(dir);
}

std::string ShippedFile(std::string_view name, std::string_view installed) {
  const std::string dir = ProgramDirectory();
  const std::string beside = dir + std::string(name);
  const std::string there = dir + std::string(installed);
  struct stat st;
  // The installed path wins only when nothing stands beside the program and the installed file
  // exists.
  if (::stat(beside.c_str(), &st) != 0 && ::stat(there.c_str(), &st) == 0) return there;
  return beside;
}

const FilePlaces& FilePlacesOfThisProgram() {
  static const FilePlaces places = [] {
    PlaceInputs in;
    in.program_dir = ProgramDirectory();
    in.build_dir = TAMSO_BUILD_DIR;
    struct stat st;
    // A tamso.ini beside the program is enough to keep every file there.
    in.settings_beside_program = ::stat((in.program_dir + "tamso.ini").c_str(), &st) == 0;
    in.home = HomeDirectory();
    in.xdg_config_home = Env("XDG_CONFIG_HOME");
    in.xdg_state_home = Env("XDG_STATE_HOME");
    FilePlaces p = DecideFilePlaces(in);
    if (!p.beside_program) {
      // A directory that cannot be made shows later, as the file in it that
      // cannot be written.
      MakePrivateDirectories(p.settings_dir);
      MakePrivateDirectories(p.state_dir);
    }
    return p;
  }();
  return places;
}

std::string StateDirectory() { return FilePlacesOfThisProgram().state_dir; }

bool IsOwnFileName(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
  };
  auto starts = [&](std::string_view p) { return name.size() >= p.size() && same(name.substr(0, p.size()), p); };
  auto ends = [&](std::string_view p) {
    return name.size() >= p.size() && same(name.substr(name.size() - p.size()), p);
  };
  return starts(".tamso-") || starts("tamso-posting-") || ends(".yset") || ends(".sep") || starts("dedarud") ||
         (starts("nzb-") && ends(".done")) || same(name, "tamso.ini") ||
         same(name, "tamso1998.lock") || same(name, "tam.txt");
}

// "x.incomplete" qualifies, while ".incomplete" alone fails the length test.
bool IsKeptCopyName(std::string_view name) {
  return name.size() > kKeptSuffix.size() && name.ends_with(kKeptSuffix) && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !IsOwnFileName(name);
}

}  // namespace tamso
