#include "state/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

#include "state/dates.h"
#include "state/filehelpers.h"
#include "state/ini.h"
#include "state/password.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using T = SettingType;

const std::vector<SettingKey>& Keys() {
  static const std::vector<SettingKey> keys = {
      {"FORM", "STATE", T::kBool, "0", "0"},
      {"INFO", "ADDR", T::kText, "", ""},  // no server until the user names one
      {"INFO", "PORT", T::kText, "119", "119"},
      {"INFO", "SAVE", T::kBool, "1", "1"},
      {"INFO", "OUTD", T::kText, "c:\\tmp", "c:\\tmp"},
      {"INFO", "WRKD", T::kText, "c:\\tmp", "c:\\tmp\\work"},
      {"INFO", "AUTO", T::kBool, "0", "0"},
      {"INFO", "HOUR", T::kInt, "7", "7", true, 0, 23},
      {"INFO", "MINS", T::kInt, "55", "55", true, 0, 59},
      {"INFO", "LAST", T::kDate, "", "0"},
      // News server over TLS: 0 plain, 1 TLS from the first byte, 2 STARTTLS;
      // a CA file (PEM, empty: the system's store); a trusted certificate's
      // SHA-256 fingerprint (hex).
      {"INFO", "TLS", T::kInt, "0", "0", true, 0, 2},
      {"INFO", "TLSCA", T::kText, "", ""},
      {"INFO", "TLSPIN", T::kText, "", ""},
      // Connections to the news server at once; providers limit them.
      {"INFO", "CONN", T::kInt, "1", "1", true, 1, 16},
      {"DECO", "FROM", T::kBool, "0", "0"},
      {"DECO", "OMIT", T::kBool, "1", "1"},
      {"DECO", "FROMW", T::kBool, "0", "0"},
      {"DECO", "DIR", T::kBool, "1", "1"},
      {"DECO", "WORK", T::kBool, "1", "1"},
      {"DECO", "AREC", T::kBool, "1", "1"},
      {"DECO", "DSIZ", T::kBool, "0", "1"},
      {"DECO", "DSIZE", T::kInt, "10", "5", true, 1, 1000},
      {"DECO", "DECO", T::kBool, "1", "1"},
      {"DECO", "DEL", T::kBool, "1", "1"},
      {"DECO", "OUTS", T::kBool, "1", "0"},
      {"DECO", "SEP", T::kBool, "0", "1"},
      {"DECO", "DEPN", T::kInt, "10", "5", true, 1, 500},
      {"DECO", "SIZE1", T::kBool, "0", "0"},
      {"DECO", "SIZE2", T::kBool, "0", "0"},
      {"DECO", "SIZE", T::kInt, "0", "5", true, 1, 500},
      {"DECO", "USERR", T::kBool, "0", "0"},
      // Designed empty: the controls' own names would be sent as a login.
      {"DECO", "USER", T::kText, "", ""},
      {"DECO", "PASS", T::kText, "", ""},
      // Verify and repair par2 sets with the par2 program.
      {"DECO", "PAR2", T::kBool, "1", "1"},
      // Unpack the archive sets a posting brings, and then remove their
      // volumes and par2 files.
      {"DECO", "UNPACK", T::kBool, "1", "1"},
      {"DECO", "UNPACKDEL", T::kBool, "1", "1"},
      {"LOG", "DETAIL", T::kBool, "1", "1"},
  };
  return keys;
}

// The order in which loading reads the keys after the positions; it differs
// from the written order in the DECO section, and handlers see it.
constexpr std::string_view kLoadOrder[] = {
    "STATE", "ADDR", "PORT",  "SAVE",  "OUTD", "WRKD",  "AUTO", "HOUR", "MINS", "LAST",
    "FROM",  "OMIT", "FROMW", "DIR",   "WORK", "AREC",  "DSIZ", "DSIZE", "USERR", "USER",
    "PASS",  "DECO", "DEL",   "OUTS",  "SEP",  "DEPN",  "SIZE1", "SIZE2", "SIZE", "DETAIL",
    "TLS",   "TLSCA", "TLSPIN", "PAR2", "CONN", "UNPACK", "UNPACKDEL",
};

int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int Clamp(const SettingKey& k, int v) {
  if (!k.ranged) return v;
  return v < k.min ? k.min : v > k.max ? k.max : v;
}

std::string WindowKey(int window, char axis) {
  return "F" + std::to_string(window) + axis;
}

// Nothing stands at the path, as opposed to a file that cannot be read.
bool Missing(std::string_view path) {
  struct stat st;
  return ::stat(FsPath(path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string BackupSection(size_t index) { return "BACKUP" + std::to_string(index + 1); }

int ClampInt(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

void LoadBackups(Settings& s, const IniFile& ini) {
  for (size_t i = 0; i < s.Backups().size(); ++i) {
    const std::string section = BackupSection(i);
    BackupServer b;
    b.addr = ini.ReadString(section, "ADDR", "");
    b.port = ini.ReadString(section, "PORT", "119");
    const auto tls = ini.Read(section, "TLS");
    b.tls = ClampInt(ini.ReadInteger(section, "TLS", 0), 0, 2);
    // As for the main server: "yes" must not quietly become a plain connection.
    if (tls && *tls != "0" && *tls != "1" && *tls != "2") b.unreadable_tls = *tls;
    b.tls_ca = ini.ReadString(section, "TLSCA", "");
    b.tls_pin = ini.ReadString(section, "TLSPIN", "");
    b.user = ini.ReadString(section, "USER", "");
    b.pass = UnscramblePassword(ini.ReadString(section, "PASS", ""));
    b.conn = ClampInt(ini.ReadInteger(section, "CONN", 1), 1, kMaxConnections);
    b.level = ClampInt(ini.ReadInteger(section, "LEVEL", 0), 0, kMaxBackupLevel);
    s.Backups()[i] = std::move(b);
  }
}

void WriteBackups(const Settings& s, IniFile& ini) {
  for (size_t i = 0; i < s.Backups().size(); ++i) {
    const std::string section = BackupSection(i);
    const BackupServer& b = s.Backups()[i];
    // An unused slot gets no section; one the file has is emptied.
    if (!b.Used()) {
      if (ini.Read(section, "ADDR")) ini.Write(section, "ADDR", "");
      continue;
    }
    ini.Write(section, "ADDR", b.addr);
    ini.Write(section, "PORT", b.port);
    if (!b.unreadable_tls.empty())
      ini.Write(section, "TLS", b.unreadable_tls);
    else
      ini.WriteInteger(section, "TLS", b.tls);
    ini.Write(section, "TLSCA", b.tls_ca);
    ini.Write(section, "TLSPIN", b.tls_pin);
    ini.Write(section, "USER", b.user);
    // Never a cut password: the stored one stays (the dialog said so).
    if (PasswordStorable(b.pass)) ini.Write(section, "PASS", ScramblePassword(b.pass));
    ini.WriteInteger(section, "CONN", b.conn);
    ini.WriteInteger(section, "LEVEL", b.level);
  }
}

}  // namespace

std::string BackupServer::Name() const { return port == "119" || port.empty() ? addr : addr + ":" + port; }

const std::vector<SettingKey>& SettingKeys() { return Keys(); }

const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& k : Keys())
    if (SameTextNoCase(k.name, name)) return &k;
  return nullptr;
}

Settings::Settings() {
  for (const SettingKey& k : Keys()) {
    switch (k.type) {
      case T::kBool: values_.emplace_back(k.designed == "1"); break;
      case T::kInt: values_.emplace_back(Clamp(k, ToInt(k.designed))); break;
      case T::kText: values_.emplace_back(std::string(k.designed)); break;
      case T::kDate: values_.emplace_back(static_cast<double>(ToInt(k.designed))); break;
    }
  }
}

size_t Settings::IndexOf(std::string_view key, SettingType type) const {
  const SettingKey* k = FindSettingKey(key);
  if (!k) throw std::invalid_argument("unknown setting " + std::string(key));
  if (k->type != type) throw std::logic_error("setting " + std::string(key) + " has another type");
  return static_cast<size_t>(k - Keys().data());
}

SettingType Settings::TypeOf(std::string_view key) const {
  const SettingKey* k = FindSettingKey(key);
  if (!k) throw std::invalid_argument("unknown setting " + std::string(key));
  return k->type;
}

bool Settings::GetBool(std::string_view key) const {
  return std::get<bool>(values_[IndexOf(key, T::kBool)]);
}
int Settings::GetInt(std::string_view key) const {
  return std::get<int>(values_[IndexOf(key, T::kInt)]);
}
const std::string& Settings::GetText(std::string_view key) const {
  return std::get<std::string>(values_[IndexOf(key, T::kText)]);
}
double Settings::GetDate(std::string_view key) const {
  return std::get<double>(values_[IndexOf(key, T::kDate)]);
}

void Settings::Changed(size_t index) {
  if (on_change_) on_change_(Keys()[index]);
}

void Settings::SetBool(std::string_view key, bool value) {
  size_t i = IndexOf(key, T::kBool);
  if (std::get<bool>(values_[i]) == value) return;
  values_[i] = value;
  Changed(i);
  // SIZE1 and SIZE2 are two buttons of one radio group.
  if (value && (SameTextNoCase(key, "SIZE1") || SameTextNoCase(key, "SIZE2")))
    SetBool(SameTextNoCase(key, "SIZE1") ? "SIZE2" : "SIZE1", false);
}

void Settings::SetInt(std::string_view key, int value) {
  size_t i = IndexOf(key, T::kInt);
  if (SameTextNoCase(key, "TLS")) unreadable_tls_.clear();
  value = Clamp(Keys()[i], value);
  if (std::get<int>(values_[i]) == value) return;
  values_[i] = value;
  Changed(i);
}

void Settings::SetText(std::string_view key, std::string value) {
  size_t i = IndexOf(key, T::kText);
  if (std::get<std::string>(values_[i]) == value) return;
  values_[i] = std::move(value);
  Changed(i);
}

void Settings::SetDate(std::string_view key, double value) {
  size_t i = IndexOf(key, T::kDate);
  if (std::get<double>(values_[i]) == value) return;
  values_[i] = value;
  Changed(i);
}

WindowPosition& Settings::Position(int window) {
  if (window < 1 || window > kWindowCount) throw std::out_of_range("window number");
  return positions_[static_cast<size_t>(window)];
}

const WindowPosition& Settings::Position(int window) const {
  if (window < 1 || window > kWindowCount) throw std::out_of_range("window number");
  return positions_[static_cast<size_t>(window)];
}

SettingsWriteError::SettingsWriteError(std::string_view path)
    : std::runtime_error(std::string(path) + " に書き込めません"_sj),
      path_(path) {}

std::string SettingsPath(std::string_view program_dir) {
  return WithTrailingBackslash(program_dir) + "tamso.ini";
}

bool LoadSettings(Settings& s, std::string_view path) {
  IniFile ini;
  // A file that is there but does not read gives the key defaults.
  if (!ini.Load(path) && Missing(path)) {
    for (int w = 1; w <= kWindowCount; ++w) s.Position(w) = {};
    return false;
  }

  // GX holds the main window's top edge and GY its left edge, the reverse of
  // the other windows; stored files rely on it.
  WindowPosition& main = s.Position(kMainWindow);
  main.top = ini.ReadInteger("FORM", "GX", main.top);
  main.left = ini.ReadInteger("FORM", "GY", main.left);
  for (int w = 2; w <= kWindowCount; ++w) {
    if (w == kWaitWindow) continue;  // keeps its designed place
    WindowPosition& p = s.Position(w);
    p.left = ini.ReadInteger("FORM", WindowKey(w, 'X'), main.left);
    p.top = ini.ReadInteger("FORM", WindowKey(w, 'Y'), main.top);
  }

  for (std::string_view name : kLoadOrder) {
    const SettingKey& k = *FindSettingKey(name);
    switch (k.type) {
      case T::kBool:
        s.SetBool(k.name, ini.ReadBool(k.section, k.name, k.key_default == "1"));
        break;
      case T::kInt:
        s.SetInt(k.name, ini.ReadInteger(k.section, k.name, ToInt(k.key_default)));
        if (k.name == "TLS") {
          // "yes" or "-1" must not quietly become a plain connection.
          const auto text = ini.Read(k.section, k.name);
          if (text && *text != "0" && *text != "1" && *text != "2") s.SetUnreadableTls(*text);
        }
        break;
      case T::kText: {
        std::string v = ini.ReadString(k.section, k.name, k.key_default);
        s.SetText(k.name, k.name == "PASS" ? UnscramblePassword(v) : std::move(v));
        break;
      }
      case T::kDate: {
        // A date that does not read (another format, a hand edit) is today.
        auto text = ini.Read(k.section, k.name);
        auto date = text ? ParseShortDate(*text) : std::nullopt;
        s.SetDate(k.name, Apply1975Rule(date ? *date : Today()));
        break;
      }
    }
  }
  LoadBackups(s, ini);
  return s.GetBool("STATE");
}

void WriteSettings(Settings& s, std::string_view path) {
  IniFile ini;
  // Replacing a file that could not be read would lose its other lines.
  if (!ini.Load(path) && !Missing(path)) throw SettingsWriteError(path);

  const WindowPosition& main = s.Position(kMainWindow);
  ini.WriteInteger("FORM", "GX", main.top);
  ini.WriteInteger("FORM", "GY", main.left);
  for (int w = 2; w <= kWindowCount; ++w) {
    ini.WriteInteger("FORM", WindowKey(w, 'X'), s.Position(w).left);
    ini.WriteInteger("FORM", WindowKey(w, 'Y'), s.Position(w).top);
  }

  for (const SettingKey& k : Keys()) {
    switch (k.type) {
      case T::kBool: ini.WriteBool(k.section, k.name, s.GetBool(k.name)); break;
      case T::kInt:
        if (k.name == "TLS" && !s.UnreadableTls().empty())
          ini.Write(k.section, k.name, s.UnreadableTls());
        else
          ini.WriteInteger(k.section, k.name, s.GetInt(k.name));
        break;
      case T::kText: {
        const std::string& v = s.GetText(k.name);
        if (k.name != "PASS") {
          ini.Write(k.section, k.name, v);
        } else if (PasswordStorable(v)) {
          ini.Write(k.section, k.name, ScramblePassword(v));
        }  // else the stored one stays: never a cut password (the dialog said so)
        break;
      }
      case T::kDate:
        s.SetDate(k.name, Apply1975Rule(s.GetDate(k.name)));
        ini.Write(k.section, k.name, FormatShortDate(s.GetDate(k.name)));
        break;
    }
  }
  WriteBackups(s, ini);
  if (!ini.Save(path)) throw SettingsWriteError(path);
}

}  // namespace tamso
