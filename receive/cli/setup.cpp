/*
 * Turns tamso-run's set-up command-line options into a SetupRequest, then applies its backup
 * servers and subscriptions to the loaded Settings and GroupLists and describes the result.
 * ParseSetupOption is called once per argument; it checks each value and converts text to the
 * Shift-JIS form the settings hold. Passwords never come from argv: ReadPasswordFile,
 * ReadPasswordFromTerminal and ReadBackupPasswords fill them in after parsing. ApplyBackups and
 * ApplySubscriptions then edit the loaded state, and SetupSummary and SetupChanges build the lines
 * shown to the user.
 */
#include "receive/cli/setup.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "receive/dirs.h"
#include "state/filehelpers.h"
#include "state/sjis.h"
#include "state/subscription.h"

namespace tamso {

namespace {

// Printable ASCII without blanks: what a newsgroup name can be.
bool GroupNameOk(const std::string& name) {
  // Anything from 1 to 200 bytes is accepted, and every byte must lie between '!' and '~'. A
  // space, a control byte or any UTF-8 byte (0x80 and up) rejects the name.
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The whole text must be a decimal integer within [low, high]. from_chars accepts no leading
// blanks or '+', so "+5", " 5" and "5x" all fail, and a value too large for int fails with
// result_out_of_range.
bool NumberOk(const std::string& text, int low, int high) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= low && n <= high;
}

// The first line without its line end.
std::string FirstLine(std::string text) {
  // Cuts at the first CR or LF, so "secret\r\nnext" gives "secret". Text with no line end is
  // returned whole.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// A file of trusted authorities, made absolute, in the settings' Shift-JIS;
// empty: the system's store again.
bool CaFileValue(const std::string& v, std::string& out, std::string& error) {
  std::string file = v;
  // An empty value skips the working-directory join, so it reaches SjisPath as empty. If getcwd
  // fails, the relative name is kept unchanged.
  if (!file.empty() && !file.starts_with("/")) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) file = WithTrailingBackslash(cwd) + file;
  }
  // A name with no Shift-JIS form is rejected here, so it is never written to tamso.ini.
  const auto sjis = SjisPath(file);
  if (!sjis) {
    error = "the file name has no form tamso.ini can hold: " + v;
    return false;
  }
  out = *sjis;
  return true;
}

// A SHA-256 fingerprint in hex, colons allowed; empty: none.
bool PinValue(const std::string& option, const std::string& v, std::string& error) {
  // Colons are skipped, so "ab:cd:…" and "abcd…" count the same way.
  size_t digits = 0;
  for (const char c : v) {
    if (c == ':') continue;
    // Any non-hex character pushes the count past 1000, so it can never reach 64 and the value is
    // rejected.
    if (!std::isxdigit(static_cast<unsigned char>(c))) digits = 1000;
    ++digits;
  }
  // An empty value passes, which clears the pin.
  if (v.empty() || digits == 64) return true;
  error = option + " takes a SHA-256 fingerprint (64 hex digits, colons allowed): " + v;
  return false;
}

bool ParseTls(const std::string& v, int& mode) {
  // The mode numbers are what TLS= and the backup tls field store; SetupSummary and SetupChanges
  // index their name tables with them.
  if (v == "off") mode = 0;
  else if (v == "tls") mode = 1;
  else if (v == "starttls") mode = 2;
  else return false;
  return true;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT; a bare IPv6 address has no port.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  port.clear();
  // "[::1]:563" gives host "::1" and port "563". Any character after ']' other than ':' is
  // refused.
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // Only a single colon counts as a port separator: "news.example:119" splits, while "fe80::1"
    // falls through to the bare-host branch below.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    host = text;
  }
  // A host with blanks or line ends is refused, because it would break the written setting.
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return false;
  // No port is fine; ApplyBackups then keeps or picks one.
  return port.empty() || NumberOk(port, 1, 65535);
}

// The options about the backup named last (moving i past a value); false
// with `error` empty when argv[i] is none of them.
bool ParseBackupOption(int argc, char** argv, int& i, SetupRequest& req, std::string& error) {
  // The two flag options without a value are checked separately below.
  static const char* const kWithValue[] = {
      "--backup-server",        "--remove-backup",      "--backup-tls",
      "--backup-tls-ca",        "--backup-tls-pin",     "--backup-user",
      "--backup-password-file", "--backup-connections", "--backup-level"};
  const std::string a = argv[i];
  bool with_value = false;
  for (const char* o : kWithValue) with_value = with_value || a == o;
  // Returning false with `error` untouched tells ParseSetupOption to try its own options.
  if (!with_value && a != "--backup-no-login" && a != "--backup-ask-password") return false;
  std::string value;
  if (with_value) {
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return false;
    }
    // i is moved past the value here, so the caller's loop does not read the value again as an
    // option.
    value = argv[++i];
  }
  const std::string& v = value;
  if (a == "--backup-server" || a == "--remove-backup") {
    BackupRequest b;
    if (!SplitHostPort(v, b.host, b.port)) {
      error = "bad backup server: " + v;
      return false;
    }
    b.remove = a == "--remove-backup";
    req.backups.push_back(std::move(b));
    return true;
  }
  // Every --backup-* option changes the last named backup; after --remove-backup there is nothing
  // to change, so it is refused.
  if (req.backups.empty() || req.backups.back().remove) {
    error = a + " belongs after --backup-server HOST";
    return false;
  }
  BackupRequest& b = req.backups.back();
  if (a == "--backup-no-login") {
    b.no_login = true;
  } else if (a == "--backup-ask-password") {
    b.ask_password = true;
  } else if (a == "--backup-tls") {
    int mode = 0;
    if (!ParseTls(v, mode)) {
      error = "--backup-tls takes off, tls or starttls";
      return false;
    }
    b.tls = mode;
  } else if (a == "--backup-tls-ca") {
    std::string file;
    if (!CaFileValue(v, file, error)) return false;
    b.tls_ca = file;
  } else if (a == "--backup-tls-pin") {
    if (!PinValue(a, v, error)) return false;
    b.tls_pin = v;
  } else if (a == "--backup-user") {
    b.user = Utf8ToSjis(v);
  } else if (a == "--backup-password-file") {
    b.password_file = v;
  } else if (a == "--backup-connections") {
    if (!NumberOk(v, 1, kMaxConnections)) {
      error = "--backup-connections takes 1 to 16";
      return false;
    }
    // stoi cannot throw here, because NumberOk has already checked the text.
    b.connections = std::stoi(v);
  } else {
    if (!NumberOk(v, 0, kMaxBackupLevel)) {
      error = "--backup-level takes 0 to 9";
      return false;
    }
    b.level = std::stoi(v);
  }
  return true;
}

}  // namespace

bool ParseSetupOption(int argc, char** argv, int& i, SetupRequest& req, std::string& error) {
  const std::string a = argv[i];
  // Cleared first, so a false return with `error` empty always means "not a set-up option".
  error.clear();
  if (a == "--show") {
    req.show = true;
    return true;
  }
  if (a == "--ask-password") {
    req.ask_password = true;
    return true;
  }
  if (a == "--no-login") {
    req.settings.push_back({"USERR", "0"});
    req.settings.push_back({"USER", ""});
    req.settings.push_back({"PASS", ""});
    return true;
  }
  // Checked before the backup options so that a mistyped --backup-password=… is refused outright
  // and not passed on as unknown; --backup-password-file itself goes on to ParseBackupOption.
  if (a.starts_with("--backup-password") && a != "--backup-password-file") {
    error = "the password is never taken from the command line: use --backup-ask-password or "
            "--backup-password-file FILE";
    return false;
  }
  // A backup option either succeeds, or fails with `error` set; the next line tells the two
  // failures apart.
  if (ParseBackupOption(argc, argv, i, req, error)) return true;
  if (!error.empty()) return false;
  // Also catches forms such as --password=xyz, which would otherwise be reported as unknown.
  if (a.starts_with("--password") && a != "--password-file") {
    error = "the password is never taken from the command line: use --ask-password or "
            "--password-file FILE";
    return false;
  }
  static const char* const kWithValue[] = {
      "--server", "--port",      "--tls",           "--user",          "--output",
      "--work",   "--subscribe", "--unsubscribe",   "--password-file", "--connections",
      "--tls-ca", "--tls-pin",   "--unpack",        "--unpack-delete"};
  bool known = false;
  for (const char* o : kWithValue) known = known || a == o;
  // Unknown options return false with `error` empty, so the caller can treat them as its own
  // arguments.
  if (!known) return false;
  if (i + 1 >= argc) {
    error = a + " needs a value";
    return false;
  }
  // The value is taken by moving i, as in ParseBackupOption.
  const std::string v = argv[++i];
  if (a == "--server") {
    if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) {
      error = "bad server name: " + v;
      return false;
    }
    req.settings.push_back({"ADDR", v});
  } else if (a == "--port") {
    if (!NumberOk(v, 1, 65535)) {
      error = "bad port: " + v;
      return false;
    }
    req.settings.push_back({"PORT", v});
  } else if (a == "--connections") {
    if (!NumberOk(v, 1, 16)) {
      error = "--connections takes 1 to 16";
      return false;
    }
    req.settings.push_back({"CONN", v});
  } else if (a == "--unpack" || a == "--unpack-delete") {
    if (v != "on" && v != "off") {
      error = a + " takes on or off";
      return false;
    }
    // "on" and "off" become "1" and "0", the boolean form read back by GetBool in SetupSummary.
    req.settings.push_back({a == "--unpack" ? "UNPACK" : "UNPACKDEL", v == "on" ? "1" : "0"});
  } else if (a == "--tls") {
    int mode = 0;
    if (!ParseTls(v, mode)) {
      error = "--tls takes off, tls or starttls";
      return false;
    }
    req.settings.push_back({"TLS", std::to_string(mode)});
  } else if (a == "--tls-ca") {
    std::string file;
    if (!CaFileValue(v, file, error)) return false;
    req.settings.push_back({"TLSCA", file});
  } else if (a == "--tls-pin") {
    if (!PinValue(a, v, error)) return false;
    req.settings.push_back({"TLSPIN", v});
  } else if (a == "--user") {
    // The name must survive a round trip through Shift-JIS unchanged; a character with no
    // Shift-JIS form would come back different, and the name is refused.
    if (SjisToUtf8(Utf8ToSjis(v)) != v) {
      error = "the user name has no form tamso.ini can hold: " + v;
      return false;
    }
    req.settings.push_back({"USER", Utf8ToSjis(v)});
    // An empty --user turns the login off (USERR 0), the same as --no-login but without clearing
    // PASS.
    req.settings.push_back({"USERR", v.empty() ? "0" : "1"});
  } else if (a == "--output" || a == "--work") {
    std::string dir = v;
    // Relative directories are anchored to the current directory, because the stored path is read
    // later by a process that may run elsewhere.
    if (!dir.starts_with("/")) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) dir = WithTrailingBackslash(cwd) + dir;
    }
    const auto sjis = SjisPath(dir);
    if (!sjis) {
      error = "the directory name has no form tamso.ini can hold: " + v;
      return false;
    }
    req.settings.push_back({a == "--output" ? "OUTD" : "WRKD", *sjis});
  } else if (a == "--subscribe" || a == "--unsubscribe") {
    if (!GroupNameOk(v)) {
      error = "bad group name: " + v;
      return false;
    }
    req.subscriptions.push_back({a == "--subscribe", v});
  } else {
    // The only option left in kWithValue is --password-file; the file is read later, not while
    // parsing.
    req.password_file = v;
  }
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  std::string text;
  if (!ReadFileContents(path, text)) {
    error = "cannot read the password file " + path;
    return false;
  }
  // Only the first line is used, so a trailing newline in the file is never part of the password.
  password = Utf8ToSjis(FirstLine(std::move(text)));
  return true;
}

bool ReadPasswordFromTerminal(std::string& password, std::string& error,
                              const std::string& prompt) {
  // The password is read from /dev/tty and not from stdin, so it can be typed even when stdin is
  // redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "no terminal to read the password from: use --password-file FILE";
    return false;
  }
  termios saved{};
  // When the descriptor is no terminal, tcgetattr fails and the line is read with echo left as it
  // is.
  const bool is_tty = ::tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    // Echo is off so the password stays hidden, while ECHONL still echoes the final Enter and the
    // next output starts on a new line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  // At most 1024 bytes are read, one at a time, up to the newline. End of input or a read error
  // ends the line early without failing.
  while (line.size() < 1024) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal interrupting read retries it; the byte is not lost.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  // The saved modes are restored before close, so the terminal never stays without echo.
  if (is_tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // FirstLine removes a trailing CR from terminals that send CRLF.
  password = Utf8ToSjis(FirstLine(std::move(line)));
  return true;
}

bool ReadBackupPasswords(SetupRequest& req, std::string& error) {
  for (BackupRequest& b : req.backups) {
    // When both a file and --backup-ask-password are given, the file is read first and the typed
    // password then replaces it.
    if (!b.password_file.empty() && !ReadPasswordFile(b.password_file, b.password, error))
      return false;
    if (b.ask_password &&
        !ReadPasswordFromTerminal(b.password, error, "Password for " + b.host + ": "))
      return false;
  }
  return true;
}

bool ApplyBackups(const SetupRequest& req, Settings& settings, std::string& error) {
  // The requests are applied in order, so removing a host and adding one again can reuse the freed
  // slot.
  auto& slots = settings.Backups();
  for (const BackupRequest& r : req.backups) {
    // The backup of that host (and port, when given), else a free slot.
    BackupServer* b = nullptr;
    // Hosts compare without case. A request with no port matches that host on any port, the first
    // match in slot order.
    for (BackupServer& s : slots)
      if (s.Used() && SameTextNoCase(s.addr, r.host) && (r.port.empty() || s.port == r.port)) {
        b = &s;
        break;
      }
    // Removing resets the slot to a default BackupServer, which then counts as unused.
    if (r.remove) {
      if (!b) {
        error = "no such backup server: " + r.host;
        return false;
      }
      *b = BackupServer{};
      continue;
    }
    // A host not yet present takes the first unused slot. Its port defaults from the requested TLS
    // mode: mode 1 gives 563, no mode or any other mode gives 119.
    if (!b) {
      for (BackupServer& s : slots)
        if (!s.Used()) {
          b = &s;
          break;
        }
      if (!b) {
        error = "at most " + std::to_string(kBackupServers) + " backup servers";
        return false;
      }
      *b = BackupServer{};
      b->addr = r.host;
      // TLS from the first byte usually listens on 563.
      b->port = r.tls == 1 ? "563" : "119";
    }
    // An explicit port always overrides, both for a new slot and for an existing one.
    if (!r.port.empty()) b->port = r.port;
    if (r.tls) {
      b->tls = *r.tls;
      // A newly chosen mode replaces the unreadable TLS text, so the summary stops showing
      // "TLS=…?".
      b->unreadable_tls.clear();
    }
    if (r.tls_ca) b->tls_ca = *r.tls_ca;
    if (r.tls_pin) b->tls_pin = *r.tls_pin;
    // Cleared before the user is set, so --backup-no-login followed by --backup-user sets that
    // user with no password.
    if (r.no_login) {
      b->user.clear();
      b->pass.clear();
    }
    if (r.user) b->user = *r.user;
    // The password is replaced only when one was asked for or read from a file; an empty result
    // clears it.
    if (r.ask_password || !r.password_file.empty()) b->pass = r.password;
    if (r.connections) b->conn = *r.connections;
    if (r.level) b->level = *r.level;
  }
  return true;
}

bool ApplySubscriptions(const SetupRequest& req, GroupLists& lists, GroupTable& table,
                        std::string& error) {
  for (const auto& [subscribe, name] : req.subscriptions) {
    // index ends equal to subscribed.size() when the group is not subscribed.
    size_t index = 0;
    while (index < lists.subscribed.size() && EntryName(lists.subscribed[index]) != name) ++index;
    if (!subscribe) {
      // UnsubscribeEntry decides whether that index names an entry; its refusal becomes the "not
      // subscribed" error.
      if (!UnsubscribeEntry(lists, table, index)) {
        error = "not subscribed: " + name;
        return false;
      }
      continue;
    }
    // Subscribing a group that is already subscribed is a no-op, so repeating --subscribe is
    // harmless.
    if (index < lists.subscribed.size()) continue;
    size_t row = 0;
    while (row < lists.unsubscribed.size() && EntryName(lists.unsubscribed[row]) != name) ++row;
    // A group unknown to both lists is first appended to the unsubscribed list and then subscribed
    // from its new last row.
    if (row == lists.unsubscribed.size()) {
      AppendUnsubscribed(lists, {name});
      row = lists.unsubscribed.size() - 1;
    }
    SubscribeRow(lists, table, row);
  }
  return true;
}

std::vector<std::string> SetupSummary(const Settings& s, const GroupLists& lists) {
  static const char* const kTls[] = {"off", "tls", "starttls"};
  // A stored TLS value outside 0 to 2 is printed as "?" and never used as an index into kTls.
  const int tls = s.GetInt("TLS");
  std::vector<std::string> out = {
      "server " + s.GetText("ADDR") + " port " + s.GetText("PORT") + " tls " +
          (tls >= 0 && tls <= 2 ? kTls[tls] : "?") + " connections " +
          std::to_string(s.GetInt("CONN")),
      std::string("login ") +
          (s.GetBool("USERR") ? s.GetText("USER") + (s.GetText("PASS").empty()
                                                          ? " (no password)"
                                                          : " (password set)")
                              : "off"),
      "output " + s.GetText("OUTD") + " work " + s.GetText("WRKD"),
      std::string("par2 ") + (s.GetBool("PAR2") ? "on" : "off") + " unpack " +
          (s.GetBool("UNPACK") ? "on" : "off") + " unpack-delete " +
          (s.GetBool("UNPACKDEL") ? "on" : "off"),
      "tls-ca " + (s.GetText("TLSCA").empty() ? std::string("(the system's)") : s.GetText("TLSCA")) +
          " tls-pin " + (s.GetText("TLSPIN").empty() ? std::string("(none)") : s.GetText("TLSPIN"))};
  for (const BackupServer& b : s.Backups()) {
    if (!b.Used()) continue;
    // A TLS value that could not be read is shown as its raw text with "?".
    const std::string tls_text =
        !b.unreadable_tls.empty() ? "TLS=" + b.unreadable_tls + "?" : kTls[b.tls];
    out.push_back("backup " + b.addr + " port " + b.port + " tls " + tls_text + " connections " +
                  std::to_string(b.conn) + " level " + std::to_string(b.level) + " login " +
                  (b.user.empty() ? std::string("off")
                                  : b.user + (b.pass.empty() ? " (no password)" : " (password set)")));
  }
  // Only the subscribed groups are listed, in their list order.
  for (const std::string& e : lists.subscribed) out.push_back("subscribed " + std::string(EntryName(e)));
  return out;
}

std::vector<std::string> SetupChanges(const SetupRequest& req) {
  std::vector<std::string> out;
  // PASS is shown only as set or not set; every other value is printed as stored, in Shift-JIS.
  for (const auto& [key, value] : req.settings)
    out.push_back("tamso.ini: " + key + "=" +
                  (key == "PASS" ? std::string(value.empty() ? "(none)" : "(set)") : value));
  for (const auto& [subscribe, name] : req.subscriptions)
    out.push_back(std::string(subscribe ? "dedarud: subscribe " : "dedarud: unsubscribe ") + name);
  static const char* const kTls[] = {"off", "tls", "starttls"};
  for (const BackupRequest& b : req.backups) {
    // The port appears only when one was given on the command line, not the default ApplyBackups
    // picks.
    std::string line = "tamso.ini: backup " + b.host + (b.port.empty() ? "" : " port " + b.port);
    if (b.remove) {
      out.push_back(line + " removed");
      continue;
    }
    // The index is within kTls, because tls is set only by ParseTls, which gives 0 to 2.
    if (b.tls) line += std::string(" tls ") + kTls[*b.tls];
    if (b.tls_ca) line += " tls-ca " + *b.tls_ca;
    if (b.tls_pin) line += " tls-pin " + *b.tls_pin;
    if (b.no_login) line += " login off";
    if (b.user) line += " login " + *b.user;
    // Like PASS above, the backup password is reported only as set or not set.
    if (b.ask_password || !b.password_file.empty())
      line += b.password.empty() ? " password (none)" : " password (set)";
    if (b.connections) line += " connections " + std::to_string(*b.connections);
    if (b.level) line += " level " + std::to_string(*b.level);
    out.push_back(line);
  }
  return out;
}

}  // namespace tamso
