/*
 * Finds the user's download directory, from the XDG user-dirs file or else $HOME/Downloads, and
 * swaps Windows-style OUTD and WRKD settings values for a Shift-JIS form of a "tamso" directory
 * under it. JournalReplayPlaces applies that swap to a copy of the settings, so journal replay
 * sees the replaced places while the caller's settings stay unchanged.
 */
#include "receive/dirs.h"

#include <cstdlib>
#include <fstream>

#include "state/sjis.h"

namespace tamso {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of XDG_DOWNLOAD_DIR="..." as xdg-user-dir gives it: "$HOME/x"
// or an absolute path; anything else is not taken.
std::string XdgDownloadDir(const std::string& home) {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  std::string result;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key)) continue;
    const size_t end = line.rfind('"');
    // The key ends in a quote, so end equals key.size() for an empty value; that case is skipped
    // along with a line with no closing quote.
    if (end <= key.size()) continue;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    // Each later matching line overrides an earlier one, so the last absolute value wins.
    if (value.starts_with("/")) result = value;
  }
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace

std::string DownloadDirectory() {
  const std::string home = Env("HOME");
  std::string dir = XdgDownloadDir(home);
  if (dir.empty()) dir = home + "/Downloads";
  return dir;
}

bool IsWindowsDirectoryValue(std::string_view value) {
  return SameTextNoCase(value, "c:\\tmp") || SameTextNoCase(value, "c:\\tmp\\work");
}

std::optional<std::string> SjisPath(std::string_view fs_path) {
  std::string sjis = Utf8ToSjis(fs_path);
  // A character with no Shift-JIS form does not survive the round trip, so the path is refused.
  if (SjisToUtf8(sjis) != fs_path) return std::nullopt;
  return sjis;
}

ReplayPlaces JournalReplayPlaces(const Settings& settings) {
  // Works on a copy, so the caller's settings keep their stored values.
  Settings s = settings;
  ReplaceWindowsDirectories(s);
  ReplayPlaces places;
  places.work = SjisToUtf8(s.GetText("WRKD"));
  // The output directory comes first; empty values are left out, so trees holds zero to two
  // entries.
  for (const std::string& dir : {SjisToUtf8(s.GetText("OUTD")), places.work})
    if (!dir.empty()) places.trees.push_back(dir);
  return places;
}

bool ReplaceWindowsDirectories(Settings& settings) {
  const bool out = IsWindowsDirectoryValue(settings.GetText("OUTD"));
  const bool work = IsWindowsDirectoryValue(settings.GetText("WRKD"));
  if (!out && !work) return false;
  auto base = SjisPath(DownloadDirectory() + "/tamso");
  // Falls back to $HOME/Downloads when the XDG directory has no Shift-JIS form.
  if (!base) base = SjisPath(Env("HOME") + "/Downloads/tamso");
  if (!base) return false;  // no form the settings file can hold: leave the values alone
  if (out) settings.SetText("OUTD", *base);
  if (work) settings.SetText("WRKD", *base + "/work");
  return true;
}

}  // namespace tamso
