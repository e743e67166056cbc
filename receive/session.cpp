/*
 * Runs the server exchanges and file work around a receive run: the group-list fetches, each a
 * login, one list command and a logout, and the start and end of a session. StartSession resets
 * the run state, logs the start, and loads the settings before the read state, whose journal
 * replay needs the directories they name. EndSession logs out, settles the read state, writes the
 * settings and closes the run log, in that fixed order.
 */
#include "receive/session.h"

#include "receive/dirs.h"
#include "receive/runlog.h"
#include "state/dates.h"
#include "state/filehelpers.h"
#include "state/journal.h"
#include "state/subscription.h"

namespace tamso {

void ApplyCredentials(T_NNTP& client, const Settings& settings) {
  const bool login = settings.GetBool("USERR");
  // With USERR off both fields are emptied, so a user set by an earlier call does not linger.
  client.User = login ? settings.GetText("USER") : std::string();
  client.Password = login ? settings.GetText("PASS") : std::string();
}

void FetchAllGroups(T_NNTP& client, Settings& settings, GroupLists& lists, GroupTable& table) {
  ApplyCredentials(client, settings);
  client.Login();
  client.ListGroups();
  // The names are moved out; the clear leaves the client's list in a known empty state, since a
  // moved-from vector's contents are unspecified.
  TakeServerList(lists, table, std::move(client.GroupNames));
  client.GroupNames.clear();
  // Stamped only after the list is taken, so a throw from Login, ListGroups or TakeServerList
  // leaves LAST as it was.
  settings.SetDate("LAST", Apply1975Rule(Now()));
  client.Logout();
}

std::vector<std::string> FetchNewGroups(T_NNTP& client, const Settings& settings, double since) {
  ApplyCredentials(client, settings);
  client.Login();
  client.ListNewGroups(since);
  std::vector<std::string> names = std::move(client.GroupNames);
  client.GroupNames.clear();
  client.Logout();
  return names;
}

void SaveReadStateWithLast(std::string_view path, GroupLists& lists, GroupTable& table,
                           Settings& settings, double new_groups_time, SaveProgress* progress) {
  // The local goes through SaveReadState and its value afterwards goes back into LAST; a throw
  // skips the write-back and LAST stays as before.
  double last = settings.GetDate("LAST");
  SaveReadState(path, lists, table, last, new_groups_time, progress);
  settings.SetDate("LAST", last);
}

SessionStart StartSession(const SessionFiles& files, Settings& settings, GroupLists& lists,
                          GroupTable& table, RunState& run, bool with_read_state) {
  // Reset before the start line, so every counter of this session begins at zero.
  run = RunState();
  WriteRunLog(kRunLogStart, run, "", files.run_log);
  SessionStart start;
  // The settings first: they name the directories the journal's replay may touch.
  start.table_shown = LoadSettings(settings, files.settings);
  if (with_read_state) {
    ReplayPlaces journal = JournalReplayPlaces(settings);
    // Replay messages land in this session's run log, after its start line.
    journal.log = [&](const std::string& line) { AppendLine(line, files.run_log); };
    try {
      LoadReadState(files.read_state, lists, table, journal);
    } catch (const ReadStateReadError& e) {
      start.read_state_error = e.what();
    }
  }
  return start;
}

SessionEndResult EndSession(T_NNTP& client, const SessionFiles& files, Settings& settings,
                            GroupLists& lists, GroupTable& table, const RunState& run,
                            const SessionEnd& end) {
  SessionEndResult result;
  try {
    // Any logout failure is swallowed, so the read state and settings are still written.
    client.Logout();
  } catch (...) {
    // The state is saved also when the connection is already gone.
  }
  if (!end.touch_read_state) {
    result.read_state = ReadStateEnd::kUntouched;
  } else if (!end.save) {
    // Saving is off: what this session handed off is not kept either.
    ClearJournal(JournalPath(files.read_state));
    result.read_state = ReadStateEnd::kCleared;
  } else {
    try {
      SaveReadStateWithLast(files.read_state, lists, table, settings, end.new_groups_time,
                            end.progress);
      result.read_state = ReadStateEnd::kSaved;
    } catch (const ReadStateKeptError& e) {
      result.read_state = ReadStateEnd::kKept;
      result.read_state_error = e.what();
    } catch (const ReadStateWriteError& e) {
      result.read_state = ReadStateEnd::kFailed;
      result.read_state_error = e.what();
    }
  }
  // Both callbacks are optional; each runs only when set, the read-state report first, then the
  // window's settings, before they are written.
  if (end.ReadStateDone) end.ReadStateDone(result.read_state, result.read_state_error);
  if (end.CollectSettings) end.CollectSettings();
  try {
    WriteSettings(settings, files.settings);
  } catch (const SettingsWriteError& e) {
    result.settings_error = e.what();
  }
  // Reached whatever the read state and settings did, since their errors are caught into the
  // result.
  WriteTransferSummary(run, files.run_log);
  WriteRunLog(kRunLogClose, run, "", files.run_log);
  return result;
}

}  // namespace tamso
