#pragma once
// What the window and tamso-run both do with the server and the state apart
// from the receive run: the login rule, the group-list fetches with their
// whole login-list-logout exchange, the read-state save that carries LAST,
// and the start and the end of a session with its files. The window adds
// only its widgets and boxes around them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/nntp.h"
#include "receive/runstate.h"
#include "state/grouptable.h"
#include "state/readstate.h"
#include "state/settings.h"

namespace tamso {

// With USERR the stored user and password go to the client, without it none.
void ApplyCredentials(T_NNTP& client, const Settings& settings);

// The server's whole list (the client's address and port set): login, LIST,
// logout. Only once the list is here do the lists and the read marks give way
// to it, and LAST takes the time of the fetch; a failure throws the client's
// exception with nothing changed.
void FetchAllGroups(T_NNTP& client, Settings& settings, GroupLists& lists, GroupTable& table);

// The groups created since `since` (a date-time value): login, NEWGROUPS,
// logout. Nothing else changes; a failure throws the client's exception.
std::vector<std::string> FetchNewGroups(T_NNTP& client, const Settings& settings, double since);

// SaveReadState, its date going back into LAST. Throws as SaveReadState.
void SaveReadStateWithLast(std::string_view path, GroupLists& lists, GroupTable& table,
                           Settings& settings, double new_groups_time,
                           SaveProgress* progress = nullptr);

// The files of a session; the journal lies beside the read state.
struct SessionFiles {
  std::string settings;    // tamso.ini
  std::string read_state;  // dedarud
  std::string run_log;     // dedarud.log
};

struct SessionStart {
  bool table_shown = false;  // the group table was open when the settings were written
  // Not empty: the read state did not read (lists.keep_file is set, so no
  // save of this process replaces the file); why, in Shift-JIS.
  std::string read_state_error;
};

// Start-up: a fresh run state, the run log's start line, the read state
// (unless `with_read_state` is false) and the settings.
SessionStart StartSession(const SessionFiles& files, Settings& settings, GroupLists& lists,
                          GroupTable& table, RunState& run, bool with_read_state = true);

enum class ReadStateEnd {
  kSaved,
  kCleared,    // saving is off: the journal is cleared, the file stays
  kKept,       // the file did not read at start-up and stays as it is
  kFailed,     // the save failed: the file on disk is behind
  kUntouched,  // the caller said so
};

struct SessionEnd {
  bool save = true;  // SAVE
  // False: neither saved nor cleared (tamso-run when its pass never began).
  bool touch_read_state = true;
  double new_groups_time = 0;
  SaveProgress* progress = nullptr;
  // After the read state, before the settings are written.
  std::function<void(ReadStateEnd, const std::string& reason)> ReadStateDone;
  // Just before the settings are written: the window puts its state into them.
  std::function<void()> CollectSettings;
};

struct SessionEndResult {
  ReadStateEnd read_state = ReadStateEnd::kUntouched;
  std::string read_state_error;  // Shift-JIS, with kKept and kFailed
  std::string settings_error;    // Shift-JIS; empty when they were written
};

// The end of a session, in this order: logout, the read state saved with
// LAST (or, with saving off, the journal cleared), the settings written, the
// transfer summary and the run log's close line.
SessionEndResult EndSession(T_NNTP& client, const SessionFiles& files, Settings& settings,
                            GroupLists& lists, GroupTable& table, const RunState& run,
                            const SessionEnd& end);

}  // namespace tamso
