#pragma once
// tamso-run's set-up options: the server, the login and the subscriptions,
// written to the same tamso.ini and dedarud the window program uses, so that
// tamso-run can be set up without the window.
#include <string>
#include <vector>

#include "state/readstate.h"
#include "state/settings.h"

namespace tamso {

struct SetupRequest {
  std::vector<std::pair<std::string, std::string>> settings;  // key, Shift-JIS value
  bool ask_password = false;
  std::string password_file;
  // Group names in the order given: true subscribes, false unsubscribes.
  std::vector<std::pair<bool, std::string>> subscriptions;
  bool show = false;

  bool Empty() const {
    return settings.empty() && !ask_password && password_file.empty() && subscriptions.empty() &&
           !show;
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
bool ReadPasswordFromTerminal(std::string& password, std::string& error);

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
