#pragma once
// The scheduled disconnect: when the scheduler asks a run to stop, when it
// hangs up by force, and the start of hupa. Plain C++; the main window's
// CheckBox2Click and Timer1Timer use it.
#include <string>

namespace tamso {

// "The dial-up layer is there" means pppd is installed; hupa lies beside
// the program. Tests point both elsewhere.
struct DisconnectFiles {
  std::string pppd = "/usr/sbin/pppd";
  std::string hupa;  // file-system path
};

// hupa beside the running program, or where an installed Tamso keeps it.
std::string HupaPath();

bool DialUpInstalled(const DisconnectFiles& files);
bool HupaPresent(const DisconnectFiles& files);

struct SchedulerTick {
  bool request_stop = false;  // the set minute: one more interruption, and the stop flag
  bool force = false;         // more than 3 minutes late and still connected: hang up now
};

// One tick at hour:minute of the local day for a set time of
// set_hour:set_minute. Minutes of one day are compared without wrapping at
// midnight, so a set time from 23:56 on never forces.
SchedulerTick ScheduleTick(int set_hour, int set_minute, int hour, int minute, bool connected);

// Starts the program with no arguments, without a shell and without waiting
// for it. False when it could not be started.
bool StartProgram(const std::string& path);

// Starts hupa when the dial-up layer is installed; hupa's own presence is not
// checked. True when it was started.
bool StartHupa(const DisconnectFiles& files);

}  // namespace tamso
