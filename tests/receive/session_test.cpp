// The group-list fetches and the login rule the window and tamso-run share.
#include "receive/session.h"

#include <gtest/gtest.h>

#include "common/nntp_peer.h"
#include "state/dates.h"

namespace tamso {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.SetResponder(&spool);
    spool.AddGroup("fj.b");
    spool.AddGroup("fj.A");
    spool.AddNewGroup("fj.new");
    client.Hostname = "127.0.0.1";
    client.Port = peer.port();
    lists.subscribed = {"fj.kept"};
    lists.subscribed_lines = {"fj.kept 0 5 0 0 0 0"};
    lists.subscribed_count = 1;
    settings.SetDate("LAST", 30000.0);
  }
  bool Sent(const std::string& prefix) const {
    for (const std::string& c : peer.Commands())
      if (c.starts_with(prefix)) return true;
    return false;
  }

  test::NewsSpool spool;
  test::NntpPeer peer;
  T_NNTP client;
  Settings settings;
  GroupLists lists;
  GroupTable table;
};

TEST_F(SessionTest, WholeListReplacesTheListsAndLastOnlyOnceItArrived) {
  client.Port = 1;  // nothing listens there
  EXPECT_ANY_THROW(FetchAllGroups(client, settings, lists, table));
  EXPECT_EQ(lists.subscribed, std::vector<std::string>{"fj.kept"});
  EXPECT_EQ(settings.GetDate("LAST"), 30000.0);

  client.Port = peer.port();
  const double before = Now();
  FetchAllGroups(client, settings, lists, table);
  EXPECT_TRUE(lists.subscribed.empty());
  EXPECT_EQ(lists.unsubscribed.size(), 3u);
  EXPECT_EQ(lists.unsubscribed.front().substr(0, 4), "fj.A");
  EXPECT_GE(settings.GetDate("LAST"), before - 1.0 / 86400);
  EXPECT_TRUE(Sent("QUIT"));
}

TEST_F(SessionTest, NewGroupsChangeNothingElse) {
  const std::vector<std::string> names = FetchNewGroups(client, settings, 30000.0);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 6), "fj.new");
  EXPECT_EQ(lists.subscribed, std::vector<std::string>{"fj.kept"});
  EXPECT_EQ(settings.GetDate("LAST"), 30000.0);
  EXPECT_TRUE(Sent("NEWGROUPS"));
  EXPECT_TRUE(Sent("QUIT"));
}

// The stored login is used exactly when USERR is on.
TEST_F(SessionTest, LoginOnlyWithUserr) {
  spool.RequireLogin("anna", "secret");
  settings.SetText("USER", "anna");
  settings.SetText("PASS", "secret");
  client.User = "stale";
  settings.SetBool("USERR", false);
  EXPECT_ANY_THROW(FetchAllGroups(client, settings, lists, table));
  EXPECT_EQ(client.User, "");
  EXPECT_FALSE(Sent("AUTHINFO"));

  settings.SetBool("USERR", true);
  FetchAllGroups(client, settings, lists, table);
  EXPECT_EQ(client.User, "anna");  // the server took it: the list arrived
  EXPECT_EQ(lists.unsubscribed.size(), 3u);
}

}  // namespace
}  // namespace tamso
