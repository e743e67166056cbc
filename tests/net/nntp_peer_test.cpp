// The news-server mode of the scripted peer, as later tests of the receive
// engine use it: walking a group with the client, and a fault injected at a
// chosen command.
#include "common/nntp_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/nntp.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::NewsSpool;
using test::NntpPeer;
using test::PeerStep;
using test::PeerSteps;
using Lines = std::vector<std::string>;

NewsSpool::Article Article(const std::string& subject, Lines body) {
  return {{"Subject: " + subject, "From: a@b"}, std::move(body)};
}

class NewsSpoolTest : public ::testing::Test {
 protected:
  // Article numbers 3000, 3002 and 3005 leave gaps at 3001, 3003 and 3004, which the walk below
  // uses as a missing number; the ".dot" body line checks that a line beginning with a dot comes
  // back intact.
  void SetUp() override {
    spool.AddArticle("fj.test", 3000, Article("one", {"first", ".dot"}));
    spool.AddArticle("fj.test", 3002, Article("two", {"second"}));
    spool.AddArticle("fj.test", 3005, Article("three", {"third"}));
    spool.AddGroup("fj.empty");
    spool.AddNewGroup("fj.new");
    peer.SetResponder(&spool);
    nntp.Hostname = "127.0.0.1";
    nntp.Port = peer.port();
    nntp.IdleTimeout = 5s;
  }

  // The peer is declared first so that it goes last.
  NewsSpool spool;
  NntpPeer peer;
  T_NNTP nntp;
};

// The spool's GROUP reply gives count 3, first 3000 and last 3005. After 3002, NEXT moves past the
// gaps to 3005 ("third"). A second NEXT past the last article fails with 421. STAT on the gap 3001
// raises. The HEAD and BODY status lines carry the message id that the spool forms from group and
// number.
TEST_F(NewsSpoolTest, ClientWalksAGroup) {
  const GroupRange range = nntp.SelectGroup("fj.test");
  EXPECT_EQ(range.count, 3);
  EXPECT_EQ(range.first, 3000);
  EXPECT_EQ(range.last, 3005);
  nntp.StatArticle(3002);
  nntp.FetchHead();
  EXPECT_EQ(nntp.ArticleLines, (Lines{"221 3002 " + NewsSpool::MessageId("fj.test", 3002),
                                      "Subject: two", "From: a@b"}));
  nntp.FetchNext();
  EXPECT_EQ(nntp.ArticleLines.back(), "third");
  EXPECT_THROW(nntp.FetchNext(), EProtocolError);
  EXPECT_EQ(nntp.ReplyCode, 421);
  EXPECT_THROW(nntp.StatArticle(3001), EProtocolError);
  nntp.StatArticle(3000);
  nntp.FetchBody();
  EXPECT_EQ(nntp.ArticleLines, (Lines{"222 3000 <3000.fj.test@peer>", "first", ".dot"}));
}

// Group names come back sorted. Only the group added with AddNewGroup counts as new for the date
// value given here.
TEST_F(NewsSpoolTest, ListsGroups) {
  nntp.ListGroups();
  EXPECT_EQ(nntp.GroupNames, (Lines{"fj.empty", "fj.new", "fj.test"}));
  nntp.ListNewGroups(45000);
  EXPECT_EQ(nntp.GroupNames, Lines{"fj.new"});
}

// With a login required, a wrong password raises ELoginRefused with 481. With no user, reading is
// refused with 480 as an EProtocolError. Only the right pair opens the group.
TEST_F(NewsSpoolTest, AuthenticationGatesReading) {
  spool.RequireLogin("anna", "secret");
  nntp.User = "anna";
  nntp.Password = "wrong";
  EXPECT_THROW(nntp.Login(), ELoginRefused);
  EXPECT_EQ(nntp.ReplyCode, 481);
  nntp.User.clear();
  EXPECT_THROW(nntp.SelectGroup("fj.test"), EProtocolError);
  EXPECT_EQ(nntp.ReplyCode, 480);
  nntp.User = "anna";
  nntp.Password = "secret";
  nntp.Login();
  EXPECT_EQ(nntp.ReplyCode, 281);
  EXPECT_EQ(nntp.SelectGroup("fj.test").count, 3);
}

// Drops the connection in the middle of the second BODY.
class DroppingSpool : public NewsSpool {
 public:
  // Counts every BODY. The second one gets a status line and the start of a line with no end, and
  // then the connection closes. All other commands go to the spool as usual.
  PeerSteps OnCommand(const std::string& command) override {
    if (command == "BODY" && ++bodies == 2)
      return {PeerStep::Send("222 0 <x>\r\nhal"), PeerStep::Close()};
    return NewsSpool::OnCommand(command);
  }
  int bodies = 0;
};

// The first FetchBody succeeds and the second hits the drop. A count of two connections shows that
// the recovery opened exactly one new connection.
TEST(NewsSpoolFaults, SubclassInjectsADrop) {
  DroppingSpool spool;
  spool.AddArticle("fj.test", 1, Article("a", {"x"}));
  NntpPeer peer;
  peer.SetResponder(&spool);
  T_NNTP nntp;
  nntp.Hostname = "127.0.0.1";
  nntp.Port = peer.port();
  nntp.SelectGroup("fj.test");
  nntp.FetchBody();
  EXPECT_THROW(nntp.FetchBody(), EConnectionLost);
  // Recovery as the engine does it: log in again, select, position, fetch.
  nntp.Login();
  nntp.SelectGroup("fj.test");
  nntp.StatArticle(1);
  nntp.FetchBody();
  EXPECT_EQ(nntp.ArticleLines.back(), "x");
  EXPECT_EQ(peer.Connections(), 2);
}

// The steps run in order: the scripted greeting, the MODE READER reply, then one command (the
// first GROUP) handed to the spool, which answers with its empty group. The second GROUP is
// answered by the script with 411.
TEST(NntpPeerScript, RespondStepHandsOneCommandToTheResponder) {
  NewsSpool spool;
  spool.AddGroup("fj.test");
  NntpPeer peer;
  peer.SetResponder(&spool);
  peer.Line("200 scripted")
      .Reply("MODE READER", "200 ok")
      .Respond()
      .Reply("GROUP fj.test", "411 gone");
  T_NNTP nntp;
  nntp.Hostname = "127.0.0.1";
  nntp.Port = peer.port();
  EXPECT_EQ(nntp.SelectGroup("fj.test").count, 0);
  EXPECT_THROW(nntp.SelectGroup("fj.test"), EProtocolError);
}

}  // namespace
}  // namespace tamso
