#pragma once
// The settings of the program and their file tamso.ini.
//
// While the program runs the settings live in a Settings object; windows bind
// their controls to its keys (the key names of the file) and read and write
// typed values through it. LoadSettings fills it from the file at start-up;
// WriteSettings writes it back (the menu's "save settings" and every exit).
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamso {

enum class SettingType { kBool, kInt, kText, kDate };

// One key of the file. Values are given as their stored text: "1"/"0" for
// bools, decimal for ints; dates as day numbers in decimal.
struct SettingKey {
  std::string_view section;
  std::string_view name;
  SettingType type;
  // The value taken when the file exists but lacks the key. For LAST an
  // empty text: today's date.
  std::string_view key_default;
  // The value a control is designed with; it stands when there is no file.
  std::string_view designed;
  // Spin range of int keys; values outside are moved to the nearest bound.
  bool ranged = false;
  int min = 0;
  int max = 0;
};

// Every key of the file apart from the window positions, in written order.
const std::vector<SettingKey>& SettingKeys();
// The key of that name (case-insensitive), or nullptr.
const SettingKey* FindSettingKey(std::string_view name);

// Window numbers of the position keys (F<N>X / F<N>Y; the main window's are
// GX and GY).
enum WindowNumber : int {
  kMainWindow = 1,
  kGroupTableWindow = 2,
  kSaveProgressWindow = 3,
  kWaitWindow = 4,
  kDirectoryChooser = 5,
  kSettingsDialog = 6,
  kGroupRangeDialog = 7,
  kGroupSettingsList = 8,
  kVersionWindow = 9,
  kMiniWindow = 10,
  kSplitStatusViewer = 11,
};
constexpr int kWindowCount = 11;

// A backup news server, asked for an article the main server lacks. Backups
// are asked level by level (level 0 first), after the main server. Kept in
// the sections [BACKUP1] to [BACKUP4] of tamso.ini.
struct BackupServer {
  std::string addr;  // empty: the slot is unused
  std::string port = "119";
  int tls = 0;  // as the main server's TLS: 0 plain, 1 TLS, 2 STARTTLS
  // TLS as the file had it when that text is no mode; see UnreadableTls.
  std::string unreadable_tls;
  std::string tls_ca;
  std::string tls_pin;
  std::string user;  // no login when empty
  std::string pass;  // in clear in the model, scrambled in the file
  int conn = 1;
  int level = 0;
  bool Used() const { return !addr.empty(); }
  // "host" or "host:port" when the port is not 119.
  std::string Name() const;
};
inline constexpr int kBackupServers = 4;
inline constexpr int kMaxBackupLevel = 9;
inline constexpr int kMaxConnections = 16;

struct WindowPosition {
  int left = 0;
  int top = 0;
  bool operator==(const WindowPosition&) const = default;
};

class Settings {
 public:
  // Every key at its designed value, every window at 0, 0.
  Settings();

  // Typed access by key name (case-insensitive). An unknown name throws
  // std::invalid_argument, a name of another type std::logic_error.
  SettingType TypeOf(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int GetInt(std::string_view key) const;
  const std::string& GetText(std::string_view key) const;
  double GetDate(std::string_view key) const;
  void SetBool(std::string_view key, bool value);
  // Clamped to the key's spin range.
  void SetInt(std::string_view key, int value);
  void SetText(std::string_view key, std::string value);
  void SetDate(std::string_view key, double value);

  // Called after a setter changed a value, as the click or change handler
  // of its control would run. SIZE1 and SIZE2 are one radio group with the
  // choice "neither": setting one true clears the other.
  using ChangeHandler = std::function<void(const SettingKey&)>;
  void SetChangeHandler(ChangeHandler handler) { on_change_ = std::move(handler); }

  // TLS as the file had it when that text is no mode (for example "yes"):
  // nothing connects with it, and it is written back as it was until a
  // mode is set. Empty when the file's value read.
  const std::string& UnreadableTls() const { return unreadable_tls_; }
  void SetUnreadableTls(std::string text) { unreadable_tls_ = std::move(text); }

  // Backup servers 0 to kBackupServers - 1 (sections BACKUP1 ...).
  std::array<BackupServer, kBackupServers>& Backups() { return backups_; }
  const std::array<BackupServer, kBackupServers>& Backups() const { return backups_; }

  // Screen position of window 1 to 11 (WindowNumber); others throw.
  WindowPosition& Position(int window);
  const WindowPosition& Position(int window) const;

 private:
  using Value = std::variant<bool, int, std::string, double>;
  size_t IndexOf(std::string_view key, SettingType type) const;
  void Changed(size_t index);

  std::vector<Value> values_;
  std::array<WindowPosition, kWindowCount + 1> positions_{};
  ChangeHandler on_change_;
  std::string unreadable_tls_;
  std::array<BackupServer, kBackupServers> backups_;
};

// Thrown when the settings file cannot be written; what() is the Shift-JIS
// text "<path> に書き込めません".
class SettingsWriteError : public std::runtime_error {
 public:
  explicit SettingsWriteError(std::string_view path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// tamso.ini in the program directory.
std::string SettingsPath(std::string_view program_dir);

// Applies the file to the model. Without a file every window goes to 0, 0,
// nothing else changes and the result is false. Otherwise every key is read
// (a missing or unreadable one takes its key default, and so do all of them
// when the file cannot be read; F4X/F4Y are never read)
// and the result is the value of STATE (group-table window shown). The
// password is unscrambled. LAST gets the 1975 rule. The caller then hands
// USER and PASS to the news client by the login rule (USERR).
bool LoadSettings(Settings& settings, std::string_view path);

// Writes every key, creating the file (readable by its owner only) when it
// is missing; in an existing file every line keeps its place. LAST gets the
// 1975 rule first, in the model too. Throws SettingsWriteError, also for an
// existing file that cannot be read; the file on disk then stays as it was
// (or, when only the directory's sync failed, holds the new contents). A
// tamso.ini that is a symbolic link stays one: the file it names is replaced.
void WriteSettings(Settings& settings, std::string_view path);

}  // namespace tamso
