#pragma once
// tamso-run's set-up options: the server, the login and the subscriptions,
// written to the same tamso.ini and dedarud the window program uses, so that
// tamso-run can be set up without the window.
#include <optional>
#include <string>
#include <vector>

#include "state/readstate.h"
#include "state/settings.h"

namespace tamso {

// One backup server named by --backup-server (or --remove-backup) and the
// --backup-* options after it.
struct BackupRequest {
  std::string host;
  std::string port;  // empty: not given
  bool remove = false;
  std::optional<int> tls;
  std::optional<std::string> tls_ca, tls_pin, user;
  bool no_login = false;
  bool ask_password = false;
  std::string password_file;
  std::string password;  // read before the lock is taken
  std::optional<int> connections, level;
};

struct SetupRequest {
  std::vector<std::pair<std::string, std::string>> settings;  // key, Shift-JIS value
  bool ask_password = false;
  std::string password_file;
  // Group names in the order given: true subscribes, false unsubscribes.
  std::vector<std::pair<bool, std::string>> subscriptions;
  bool show = false;
  std::vector<BackupRequest> backups;

  bool Empty() const {
    return settings.empty() && !ask_password && password_file.empty() && subscriptions.empty() &&
           !show && backups.empty();
  }
  bool ChangesReadState() const { return !subscriptions.empty(); }
};

// Takes the set-up option at argv[i] (moving i past its value). Returns
// false with `error` set for a bad value; an argument that is no set-up
// option gives false with `error` empty.
bool ParseSetupOption(int argc, char** argv, int& i, SetupRequest& req, std::string& error);

// The password: the first line of the file, or typed on the terminal without
// echo. False with `error` set when it cannot be had.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);
bool ReadPasswordFromTerminal(std::string& password, std::string& error,
                              const std::string& prompt = "Password: ");

// The backups' passwords, from their files or the terminal; false with `error`.
bool ReadBackupPasswords(SetupRequest& req, std::string& error);
// Adds, changes or removes the backup servers; false with `error` (no free
// slot, a backup to remove that is not there).
bool ApplyBackups(const SetupRequest& req, Settings& settings, std::string& error);

// Applies the subscriptions; false with `error` naming a group that is not
// subscribed, or a name that is no group name.
bool ApplySubscriptions(const SetupRequest& req, GroupLists& lists, GroupTable& table,
                        std::string& error);

// Lines describing the server settings and the subscriptions (never the password).
std::vector<std::string> SetupSummary(const Settings& settings, const GroupLists& lists);

// What a set-up wrote, a line per setting and subscription (Shift-JIS
// values; the password only as set or not).
std::vector<std::string> SetupChanges(const SetupRequest& req);

}  // namespace tamso
