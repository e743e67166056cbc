#include "receive/session.h"

#include "state/dates.h"
#include "state/subscription.h"

namespace tamso {

void ApplyCredentials(T_NNTP& client, const Settings& settings) {
  const bool login = settings.GetBool("USERR");
  client.User = login ? settings.GetText("USER") : std::string();
  client.Password = login ? settings.GetText("PASS") : std::string();
}

void FetchAllGroups(T_NNTP& client, Settings& settings, GroupLists& lists, GroupTable& table) {
  ApplyCredentials(client, settings);
  client.Login();
  client.ListGroups();
  TakeServerList(lists, table, std::move(client.GroupNames));
  client.GroupNames.clear();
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
  double last = settings.GetDate("LAST");
  SaveReadState(path, lists, table, last, new_groups_time, progress);
  settings.SetDate("LAST", last);
}

}  // namespace tamso
