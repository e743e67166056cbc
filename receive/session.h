#pragma once
// What the window and tamso-run both do with the server and the state apart
// from the receive run: the login rule, the group-list fetches with their
// whole login-list-logout exchange, and the read-state save that carries
// LAST. The window adds only its widgets and boxes around them.
#include <string>
#include <string_view>
#include <vector>

#include "net/nntp.h"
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

}  // namespace tamso
