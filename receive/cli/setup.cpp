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
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

bool NumberOk(const std::string& text, int low, int high) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= low && n <= high;
}

// The first line without its line end.
std::string FirstLine(std::string text) {
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

bool ParseSetupOption(int argc, char** argv, int& i, SetupRequest& req, std::string& error) {
  const std::string a = argv[i];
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
  if (a.starts_with("--password") && a != "--password-file") {
    error = "the password is never taken from the command line: use --ask-password or "
            "--password-file FILE";
    return false;
  }
  static const char* const kWithValue[] = {
      "--server", "--port",      "--tls",           "--user",          "--output",
      "--work",   "--subscribe", "--unsubscribe",   "--password-file", "--connections",
      "--tls-ca", "--tls-pin"};
  bool known = false;
  for (const char* o : kWithValue) known = known || a == o;
  if (!known) return false;
  if (i + 1 >= argc) {
    error = a + " needs a value";
    return false;
  }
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
  } else if (a == "--tls") {
    const char* mode = v == "off" ? "0" : v == "tls" ? "1" : v == "starttls" ? "2" : nullptr;
    if (!mode) {
      error = "--tls takes off, tls or starttls";
      return false;
    }
    req.settings.push_back({"TLS", mode});
  } else if (a == "--tls-ca") {
    // A file of trusted authorities; empty: the system's store again.
    std::string file = v;
    if (!file.empty() && !file.starts_with("/")) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) file = WithTrailingBackslash(cwd) + file;
    }
    const auto sjis = SjisPath(file);
    if (!sjis) {
      error = "the file name has no form tamso.ini can hold: " + v;
      return false;
    }
    req.settings.push_back({"TLSCA", *sjis});
  } else if (a == "--tls-pin") {
    // A SHA-256 fingerprint in hex, colons allowed; empty: none.
    size_t digits = 0;
    for (const char c : v) {
      if (c == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) digits = 1000;
      ++digits;
    }
    if (!v.empty() && digits != 64) {
      error = "--tls-pin takes a SHA-256 fingerprint (64 hex digits, colons allowed): " + v;
      return false;
    }
    req.settings.push_back({"TLSPIN", v});
  } else if (a == "--user") {
    if (SjisToUtf8(Utf8ToSjis(v)) != v) {
      error = "the user name has no form tamso.ini can hold: " + v;
      return false;
    }
    req.settings.push_back({"USER", Utf8ToSjis(v)});
    req.settings.push_back({"USERR", v.empty() ? "0" : "1"});
  } else if (a == "--output" || a == "--work") {
    std::string dir = v;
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
  password = Utf8ToSjis(FirstLine(std::move(text)));
  return true;
}

bool ReadPasswordFromTerminal(std::string& password, std::string& error) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "no terminal to read the password from: use --password-file FILE";
    return false;
  }
  termios saved{};
  const bool is_tty = ::tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  constexpr char kPrompt[] = "Password: ";
  (void)!::write(fd, kPrompt, sizeof kPrompt - 1);
  std::string line;
  char c = 0;
  while (line.size() < 1024) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (is_tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  password = Utf8ToSjis(FirstLine(std::move(line)));
  return true;
}

bool ApplySubscriptions(const SetupRequest& req, GroupLists& lists, GroupTable& table,
                        std::string& error) {
  for (const auto& [subscribe, name] : req.subscriptions) {
    size_t index = 0;
    while (index < lists.subscribed.size() && EntryName(lists.subscribed[index]) != name) ++index;
    if (!subscribe) {
      if (!UnsubscribeEntry(lists, table, index)) {
        error = "not subscribed: " + name;
        return false;
      }
      continue;
    }
    if (index < lists.subscribed.size()) continue;
    size_t row = 0;
    while (row < lists.unsubscribed.size() && EntryName(lists.unsubscribed[row]) != name) ++row;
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
      "tls-ca " + (s.GetText("TLSCA").empty() ? std::string("(the system's)") : s.GetText("TLSCA")) +
          " tls-pin " + (s.GetText("TLSPIN").empty() ? std::string("(none)") : s.GetText("TLSPIN"))};
  for (const std::string& e : lists.subscribed) out.push_back("subscribed " + std::string(EntryName(e)));
  return out;
}

std::vector<std::string> SetupChanges(const SetupRequest& req) {
  std::vector<std::string> out;
  for (const auto& [key, value] : req.settings)
    out.push_back("tamso.ini: " + key + "=" +
                  (key == "PASS" ? std::string(value.empty() ? "(none)" : "(set)") : value));
  for (const auto& [subscribe, name] : req.subscriptions)
    out.push_back(std::string(subscribe ? "dedarud: subscribe " : "dedarud: unsubscribe ") + name);
  return out;
}

}  // namespace tamso
