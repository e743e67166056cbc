/*
 * Tests the NNTP client T_NNTP against a scripted peer on a loopback port. Each test queues the
 * peer's greeting, the commands it expects and its replies. It then drives login, group selection,
 * article fetches, listings and logout. It checks reply codes, kept lines, exception types and the
 * commands the peer recorded. Steps for several connections are queued up front: after a Close,
 * the next connection continues with the following steps. Any command on an unconnected client
 * logs in first, so most scripts begin with Greeted.
 */
#include "net/nntp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/nntp_peer.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::NntpPeer;
using test::NntpText;
using Lines = std::vector<std::string>;

// Counts exact matches of a line, used to check that no QUIT was recorded.
int Count(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class NntpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nntp.Hostname = "127.0.0.1";
    nntp.Port = peer.port();
    nntp.IdleTimeout = 5s;
  }
  // Greeting and MODE READER of a login without a user.
  NntpPeer& Greeted() { return peer.Line("200 hello").Reply("MODE READER", "200 reader"); }

  NntpPeer peer;
  T_NNTP nntp;
};

// Without a user, Login sends only MODE READER, so no AUTHINFO command ever reaches the peer.
TEST_F(NntpTest, LoginWithoutUserSendsNoAuthinfo) {
  Greeted();
  nntp.Login();
  EXPECT_TRUE(nntp.IsConnected());
  EXPECT_EQ(peer.Commands(), Lines{"MODE READER"});
}

// The peer matches the lower-case AUTHINFO commands literally. ReplyCode ends as the 281 of the
// password step.
TEST_F(NntpTest, LoginSendsModeReaderBeforeAuthinfo) {
  peer.Line("200 hello")
      .Reply("MODE READER", "200 reader")
      .Reply("authinfo user anna", "381 more")
      .Reply("authinfo pass secret", "281 ok");
  nntp.User = "anna";
  nntp.Password = "secret";
  nntp.Login();
  EXPECT_EQ(nntp.ReplyCode, 281);
  EXPECT_EQ(peer.Commands(), (Lines{"MODE READER", "authinfo user anna", "authinfo pass secret"}));
}

// A 500 to MODE READER is not fatal, and the login still goes on to AUTHINFO.
TEST_F(NntpTest, RefusedModeReaderStillAuthenticates) {
  peer.Line("200 hello")
      .Reply("MODE READER", "500 what?")
      .Reply("authinfo user anna", "381 more")
      .Reply("authinfo pass secret", "281 ok");
  nntp.User = "anna";
  nntp.Password = "secret";
  EXPECT_NO_THROW(nntp.Login());
  EXPECT_TRUE(nntp.IsConnected());
  EXPECT_EQ(nntp.ReplyCode, 281);
}

// Each round uses one queued connection, and Logout closes it so that the next Login opens the
// next. ReplyCode keeps the AUTHINFO USER reply, for example 502.
TEST_F(NntpTest, UnknownOrUnavailableAuthinfoStillLogsIn) {
  // A server that does not know AUTHINFO, or offers no authentication: its
  // commands fail on their own when reading is not open.
  for (const char* reply : {"500 what?", "502 Authentication will fail"}) {
    Greeted().Reply("authinfo user anna", reply);
    nntp.User = "anna";
    nntp.Password = "secret";
    EXPECT_NO_THROW(nntp.Login());
    EXPECT_TRUE(nntp.IsConnected());
    EXPECT_EQ(nntp.ReplyCode, std::stoi(reply));
    nntp.Logout();
  }
}

// Refusals that bar the session end the login at once, whatever step they
// answer, and nothing more is sent.
struct RefusalCase {
  const char* name;
  const char* greeting;
  const char* mode_reader;  // nullptr: not reached
  const char* user;
  const char* pass;
  int code;
  Lines commands;
};

class LoginRefusalTest : public NntpTest, public ::testing::WithParamInterface<RefusalCase> {};

// The text after the refusal code becomes the exception's message, so every case replies with
// "refused here". The sleep gives the peer time to record any command that would follow before
// Commands is compared.
TEST_P(LoginRefusalTest, EndsTheLogin) {
  const RefusalCase& c = GetParam();
  peer.Line(c.greeting);
  if (c.mode_reader) peer.Reply("MODE READER", c.mode_reader);
  if (c.user) peer.Reply("authinfo user anna", c.user);
  if (c.pass) peer.Reply("authinfo pass secret", c.pass);
  nntp.User = "anna";
  nntp.Password = "secret";
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ELoginRefused& e) {
    EXPECT_EQ(e.ErrorCode, c.code);
    EXPECT_EQ(std::string(e.what()), "refused here");
  }
  EXPECT_FALSE(nntp.IsConnected());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.Commands(), c.commands);
}

const Lines kBoth = {"MODE READER", "authinfo user anna", "authinfo pass secret"};
// For example, in User480 MODE READER is answered, AUTHINFO USER gets 480, and the login ends with
// code 480 after two commands. In Greeting502 nothing is sent at all.
INSTANTIATE_TEST_SUITE_P(
    Walls, LoginRefusalTest,
    ::testing::Values(
        RefusalCase{"Greeting502", "502 refused here", nullptr, nullptr, nullptr, 502, {}},
        RefusalCase{"ModeReader502", "200 hello", "502 refused here", nullptr, nullptr, 502,
                    {"MODE READER"}},
        RefusalCase{"User480", "200 hello", "200 reader", "480 refused here", nullptr, 480,
                    {"MODE READER", "authinfo user anna"}},
        RefusalCase{"WrongPassword481", "200 hello", "200 reader", "381 more",
                    "481 refused here", 481, kBoth},
        RefusalCase{"Pass482", "200 hello", "200 reader", "381 more", "482 refused here", 482,
                    kBoth}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer accepts but stays silent. GreetingTimeout bounds the wait for the greeting apart from
// IdleTimeout, and the timeout's message must mention TLS.
TEST_F(NntpTest, SilentServerFailsTheGreetingWithAReason) {
  // What a TLS port says to a plain connection: nothing.
  peer.Pause(10s);
  nntp.GreetingTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETimeout& e) {
    EXPECT_NE(std::string(e.what()).find("TLS"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s IdleTimeout
  EXPECT_FALSE(nntp.IsConnected());
}

// After the status line, one byte arrives every 50 ms, 100 bytes over 5 s. Bytes keep arriving
// within every 400 ms, yet the fetch must time out long before the trickle ends.
TEST_F(NntpTest, TrickledBodyCountsAsStalled) {
  Greeted().Expect("BODY").Send("222 5 <a@b>\r\n");
  for (int i = 0; i < 100; ++i) peer.Pause(50ms).Send("x");
  nntp.IdleTimeout = 400ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(nntp.FetchBody(), ETimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the trickle lasts 5 s
}

// Below 1 kB/s over the idle timeout, however much arrives: 1000 bytes a
// second for 2 s is 48 bytes short of the 2048 that count as progress.
TEST_F(NntpTest, BodySlowerThanOneKilobyteASecondCountsAsStalled) {
  // Each 100 ms brings 98 bytes plus CRLF, so 100 bytes, or 1000 a second.
  Greeted().Expect("BODY").Send("222 5 <a@b>\r\n");
  for (int i = 0; i < 80; ++i) peer.Pause(100ms).Send(std::string(98, 'x') + "\r\n");
  nntp.IdleTimeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(nntp.FetchBody(), ETimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the trickle lasts 8 s
}

TEST_F(NntpTest, SteadyBodyIsNoStall) {
  // Slow but real progress: more than ProgressBytes per IdleTimeout.
  Greeted().Expect("BODY").Send("222 5 <a@b>\r\n");
  // Each 100 ms brings 1102 bytes, about three such lines in every 300 ms idle window.
  // ArticleLines then holds the status line plus 10 body lines.
  for (int i = 0; i < 10; ++i) peer.Pause(100ms).Send(std::string(1100, 'y') + "\r\n");
  peer.Send(".\r\n");
  nntp.IdleTimeout = 300ms;
  EXPECT_NO_THROW(nntp.FetchBody());
  EXPECT_EQ(nntp.ArticleLines.size(), 11u);
}

TEST_F(NntpTest, OversizedReplyIsAbandonedAndTheConnectionDropped) {
  // Each reply is a status line, then 40 lines of 98 bytes plus CRLF, then the terminator, which
  // passes 3000 bytes. Each oversize reply drops the connection without QUIT, so each fetch logs
  // in anew: three connections and no QUIT.
  const std::string body = "222 5 <a@b>\r\n" + NntpText(Lines(40, std::string(98, 'z')));
  // Both ways of reading a body; the second login proves the first was dropped.
  Greeted().Expect("BODY").Send(body).Close();
  peer.Line("200 again").Reply("MODE READER", "200 reader").Expect("BODY").Send(body).Close();
  peer.Line("200 third").Reply("MODE READER", "200 reader").Expect("BODY").Send(body);
  nntp.MaxReplyBytes = 3000;
  EXPECT_THROW(nntp.FetchBody(), EReplyTooLarge);
  EXPECT_FALSE(nntp.IsConnected());
  std::string out;
  EXPECT_THROW(nntp.FetchBodyInto(out), EReplyTooLarge);
  EXPECT_FALSE(nntp.IsConnected());
  nntp.MaxReplyBytes = 4000;  // 40 lines of 100 bytes fit
  EXPECT_NO_THROW(nntp.FetchBody());
  EXPECT_EQ(peer.Connections(), 3);
  EXPECT_EQ(Count(peer.Commands(), "QUIT"), 0);
}

// OnTrace receives every traced line. The AUTHINFO PASS command must appear in it, but never the
// password itself.
TEST_F(NntpTest, PasswordIsNotTraced) {
  peer.Line("200 hello")
      .Reply("MODE READER", "200 reader")
      .Reply("authinfo user anna", "381 more")
      .Reply("authinfo pass secret", "281 ok");
  nntp.User = "anna";
  nntp.Password = "secret";
  std::string trace;
  nntp.OnTrace = [&](const std::string& s, TTraceLevel) { trace += s + "\n"; };
  nntp.Login();
  EXPECT_NE(trace.find("authinfo user anna"), std::string::npos);
  EXPECT_NE(trace.find("authinfo pass "), std::string::npos);
  EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
}

TEST_F(NntpTest, RefusedGreetingFailsTheLogin) {
  // Two connections are queued: the first greets with 400, the second with a line that has no
  // status code. The 400 raises EProtocolError with protocol "NNTP" and the text after the code as
  // its message. SocketState 0 shows that the socket was closed.
  for (const char* greeting : {"400 too busy", "garbage"}) peer.Line(greeting).Close();
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 400);
    EXPECT_EQ(e.Protocol, "NNTP");
    EXPECT_STREQ(e.what(), "too busy");
  }
  EXPECT_FALSE(nntp.IsConnected());
  EXPECT_EQ(nntp.SocketState(), 0);
  // A greeting that is no status line at all counts as code 999.
  EXPECT_THROW(nntp.Login(), EProtocolError);
  // ReplyText is what follows the first four characters, here "age" of "garbage". The peer never
  // received a command on either connection.
  EXPECT_EQ(nntp.ReplyCode, 999);
  EXPECT_EQ(nntp.ReplyText, "age");
  EXPECT_TRUE(peer.Commands().empty());
}

TEST_F(NntpTest, ConnectionLostDuringLoginFailsIt) {
  // The peer closes once it reads MODE READER, so the login sees the connection end instead of a
  // reply.
  peer.Line("200 hello").Expect("MODE READER").Close();
  EXPECT_THROW(nntp.Login(), EConnectionLost);
  EXPECT_FALSE(nntp.IsConnected());
}

// StatArticle on an unconnected client logs in first. ReplyText is the reply without its code and
// the space after it.
TEST_F(NntpTest, CommandLogsInWhenNotConnected) {
  Greeted().Reply("STAT 7", "223 7 <a@b>");
  nntp.StatArticle(7);
  EXPECT_TRUE(nntp.IsConnected());
  EXPECT_EQ(nntp.ReplyCode, 223);
  EXPECT_EQ(nntp.ReplyText, "7 <a@b>");
}

// Values above 32 bits, such as 9000000000, must parse into the range fields. A 411 raises with
// the reply text as the message.
TEST_F(NntpTest, SelectGroupReadsCountFirstLast) {
  Greeted()
      .Reply("GROUP fj.binaries", "211 1234 3000 4233 fj.binaries")
      .Reply("GROUP big", "211 5000000000 4000000000 9000000000 big")
      .Reply("GROUP none", "411 no such group");
  const GroupRange range = nntp.SelectGroup("fj.binaries");
  EXPECT_EQ(range.count, 1234);
  EXPECT_EQ(range.first, 3000);
  EXPECT_EQ(range.last, 4233);
  EXPECT_EQ(nntp.SelectGroup("big").last, 9000000000);
  try {
    nntp.SelectGroup("none");
    FAIL();
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 411);
    EXPECT_STREQ(e.what(), "no such group");
  }
}

class MalformedGroupReply : public NntpTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MalformedGroupReply, Raises) {
  Greeted().Reply("GROUP g", GetParam());
  EXPECT_THROW(nntp.SelectGroup("g"), EProtocolError);
}

// The cases are, in order: a field that is not a number, too few fields, the code alone, a number
// beyond 64 bits, and a code that is not a number. Each must raise EProtocolError instead of
// yielding a range.
INSTANTIATE_TEST_SUITE_P(Replies, MalformedGroupReply,
                         ::testing::Values("211 12 x 30 g", "211 1 2", "211",
                                           "211 1 2 99999999999999999999 g", "2x1 1 2 3 g"));

TEST_F(NntpTest, GroupNameWithLineBreakIsNotSent) {
  Greeted();
  // The line break is caught before anything is written, as an ETcpIpError, so the peer records
  // only MODE READER.
  EXPECT_THROW(nntp.SelectGroup("fj.test\r\nQUIT"), ETcpIpError);
  EXPECT_EQ(peer.Commands(), Lines{"MODE READER"});
}

TEST_F(NntpTest, StatRefusalRaises) {
  Greeted().Reply("STAT 9", "423 no such article");
  try {
    nntp.StatArticle(9);
    FAIL();
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 423);
  }
}

// The bytes include a NUL and values above 0x7f, so the line is built with an explicit length.
TEST_F(NntpTest, BodyIsDotUnstuffedAndBytesKept) {
  const std::string binary("\x00\xff\x82\xa0 sjis", 8);
  // The server stuffs "." and ".." and "..x"; a sloppy ".x" arrives as it is.
  Greeted().Expect("BODY").Send("222 5 <a@b> body\r\n..\r\n...\r\n...x\r\n.x\r\n\r\na..\r\n" +
                                binary + "\r\n.\r\n");
  nntp.FetchBody();
  EXPECT_EQ(nntp.ArticleLines,
            (Lines{"222 5 <a@b> body", ".", "..", "..x", ".x", "", "a..", binary}));
}

TEST_F(NntpTest, BodyArrivingInPiecesIsJoined) {
  // The status line's CR and LF, a body line, and the final "." with its CRLF each arrive split
  // across sends. The client must join them into whole lines.
  Greeted()
      .Expect("BODY")
      .Send("222 5 <a@b>\r")
      .Pause(20ms)
      .Send("\nline one\r\nline t")
      .Pause(20ms)
      .Send("wo\r\n.")
      .Pause(20ms)
      .Send("\r\n");
  nntp.FetchBody();
  EXPECT_EQ(nntp.ArticleLines, (Lines{"222 5 <a@b>", "line one", "line two"}));
}

TEST_F(NntpTest, FetchArticleJoinsHeadAndBody) {
  // FetchArticle sends HEAD and then BODY. It keeps both replies with an empty line between the
  // head text and the body's status line.
  Greeted()
      .Expect("HEAD")
      .Send("221 5 <a@b>\r\n" + NntpText({"Subject: x", "From: y"}))
      .Expect("BODY")
      .Send("222 5 <a@b>\r\n" + NntpText({"b1", "b2"}));
  nntp.FetchArticle();
  EXPECT_EQ(nntp.ArticleLines,
            (Lines{"221 5 <a@b>", "Subject: x", "From: y", "", "222 5 <a@b>", "b1", "b2"}));
}

// A 430 to HEAD has no text after it. If the client waited for a terminator, it would take the
// following BODY reply as head text, and the later FetchBody would fail.
TEST_F(NntpTest, RefusedHeadRaisesWithoutWaitingForText) {
  Greeted()
      .Reply("HEAD", "430 no such article")
      .Expect("BODY")
      .Send("222 6 <c@d>\r\n" + NntpText({"ok"}));
  try {
    nntp.FetchHead();
    FAIL();
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 430);
    EXPECT_STREQ(e.what(), "no such article");
  }
  EXPECT_TRUE(nntp.ArticleLines.empty());
  nntp.FetchBody();  // the connection is still in step
  EXPECT_EQ(nntp.ArticleLines, (Lines{"222 6 <c@d>", "ok"}));
}

// A 421 to NEXT raises, but the lines of the earlier body stay untouched.
TEST_F(NntpTest, FetchNextAtEndOfGroupKeepsLines) {
  Greeted()
      .Expect("BODY")
      .Send("222 9 <a@b>\r\n" + NntpText({"last"}))
      .Reply("NEXT", "421 no next article");
  nntp.FetchBody();
  try {
    nntp.FetchNext();
    FAIL();
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 421);
    EXPECT_STREQ(e.what(), "no next article");
  }
  EXPECT_EQ(nntp.ArticleLines, (Lines{"222 9 <a@b>", "last"}));
}

// A 223 to NEXT makes the client fetch the new article's head and body, joined as FetchArticle
// joins them.
TEST_F(NntpTest, FetchNextFetchesTheNextArticle) {
  Greeted()
      .Reply("NEXT", "223 10 <n@x>")
      .Expect("HEAD")
      .Send("221 10 <n@x>\r\n" + NntpText({"Subject: n"}))
      .Expect("BODY")
      .Send("222 10 <n@x>\r\n" + NntpText({"body"}));
  nntp.FetchNext();
  EXPECT_EQ(nntp.ArticleLines, (Lines{"221 10 <n@x>", "Subject: n", "", "222 10 <n@x>", "body"}));
}

TEST_F(NntpTest, DroppedBodyRaisesAndNextLoginIsFresh) {
  // The body is cut off in the middle of a line. The recorded commands show that the second
  // connection starts again with MODE READER.
  Greeted()
      .Expect("BODY")
      .Send("222 5 <a@b>\r\nline one\r\nline t")
      .Close()
      .Line("200 again")
      .Reply("MODE READER", "200 reader")
      .Reply("GROUP g", "211 1 5 5 g");
  EXPECT_THROW(nntp.FetchBody(), EConnectionLost);
  nntp.Login();  // logs out the dead connection first, without waiting for QUIT
  EXPECT_EQ(nntp.SelectGroup("g").first, 5);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(peer.Commands(), (Lines{"MODE READER", "BODY", "MODE READER", "GROUP g"}));
}

// One body line arrives and then nothing. After 300 ms the read fails as an EConnectionLost with
// TIMEOUT in its message, unlike the ETimeout of the slow bodies above.
TEST_F(NntpTest, StalledBodyTimesOut) {
  Greeted().Expect("BODY").Send("222 5 <a@b>\r\nline one\r\n").Pause(10s);
  nntp.IdleTimeout = 300ms;
  try {
    nntp.FetchBody();
    FAIL();
  } catch (const EConnectionLost& e) {
    EXPECT_NE(std::string(e.what()).find("TIMEOUT"), std::string::npos);
  }
  nntp.Logout();  // returns at once: no QUIT on a dead connection
  EXPECT_FALSE(nntp.IsConnected());
}

TEST_F(NntpTest, HandlerLoggingOutDuringABodyEndsTheFetch) {
  // 20000 lines of 62 bytes each, 1240000 bytes, arrive before the pause. Pump runs while the body
  // is read. Once more than 1000 lines are kept it logs out, and the fetch must then stop with
  // EConnectionLost.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += std::string(60, 'x') + "\r\n";
  Greeted().Expect("BODY").Send("222 1 <a@b>\r\n" + lines).Pause(200ms).Send(lines + ".\r\n");
  nntp.Login();
  nntp.Pump = [&] {
    if (nntp.ArticleLines.size() > 1000) nntp.Logout();
  };
  EXPECT_THROW(nntp.FetchBody(), EConnectionLost);
  EXPECT_FALSE(nntp.IsConnected());
}

TEST_F(NntpTest, EndlessLineIsCutOff) {
  // 17 << 20 bytes of one line with no line end, followed by a long pause. The client must give up
  // on the length alone rather than wait out the pause.
  Greeted().Expect("BODY").Send("222 1 <a@b>\r\n" + std::string(17 << 20, 'x')).Pause(10s);
  try {
    nntp.FetchBody();
    FAIL();
  } catch (const EConnectionLost& e) {
    EXPECT_STREQ(e.what(), "Line from the server too long");
  }
}

TEST_F(NntpTest, LogoutClosesWhateverTheQuitReplyIs) {
  // Three connections: QUIT answered with 500, QUIT answered with 205, and QUIT closed without any
  // reply. Each time, Logout must not throw and must leave no socket.
  for (const char* reply : {"500 no", "205 bye"}) Greeted().Reply("QUIT", reply).Close();
  Greeted().Expect("QUIT").Close();  // closed without a reply
  for (int i = 0; i < 3; ++i) {
    nntp.Login();
    EXPECT_NO_THROW(nntp.Logout());
    EXPECT_FALSE(nntp.IsConnected());
    EXPECT_EQ(nntp.SocketState(), 0);
  }
}

TEST_F(NntpTest, StaleBytesDoNotPassForTheNextReply) {
  // The "999" line comes in the same send as the STAT 5 reply. It must not be taken as the reply
  // to STAT 6.
  Greeted()
      .Expect("STAT 5")
      .Send("223 5 <a@b>\r\n999 left over\r\n")
      .Reply("STAT 6", "223 6 <c@d>");
  nntp.StatArticle(5);
  nntp.StatArticle(6);
  EXPECT_EQ(nntp.ReplyText, "6 <c@d>");
}

TEST_F(NntpTest, ListGroupsTakesFirstWords) {
  // Only the first word of each list line is kept, and a line with a single word is kept whole.
  Greeted()
      .Expect("LIST")
      .Send("215 list\r\n" + NntpText({"fj.binaries 4233 3000 y", "fj.test 0 1 n", "bare.name"}))
      .Expect("NEWGROUPS 981231 235958")
      .Send("231 new\r\n" + NntpText({"fj.new 1 1 y"}));
  nntp.ListGroups();
  EXPECT_EQ(nntp.GroupNames, (Lines{"fj.binaries", "fj.test", "bare.name"}));
  // The fraction 86398/86400 of a day is 86398 seconds, or 23:59:58, which is sent as 235958. The
  // whole part gives the date field that the expected command shows.
  nntp.ListNewGroups(36160 + 86398.0 / 86400);
  EXPECT_EQ(nntp.GroupNames, Lines{"fj.new"});
}

TEST_F(NntpTest, ListCutShortRaises) {
  // The list has no "." terminator before the close, so the client raises EConnectionLost instead
  // of returning a partial list.
  Greeted().Expect("LIST").Send("215 list\r\nfj.a 1 1 y\r\n").Close();
  EXPECT_THROW(nntp.ListGroups(), EConnectionLost);
}

// Whatever a broken server sends, the client only raises errors of its own
// family (and the sanitizer build sees no bad memory access).
TEST_F(NntpTest, GarbageRepliesOnlyRaise) {
  // The fixed seed makes the junk the same on every run. Each junk reply is one of seven prefixes
  // followed by up to 299 characters drawn from the alphabet.
  std::mt19937 rng(4711);
  constexpr char kAlphabet[] = "\r\n\r\n...  0123456789ax\0\xff";
  // sizeof counts the array's terminating NUL. Subtracting one keeps the embedded NUL but leaves
  // out the terminator.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  const char* starts[] = {"", "211 ", "221 1 <a> ", "222 ", "215 ", "223 ", "."};
  constexpr int kRounds = 70;
  for (int round = 0; round < kRounds; ++round) {
    std::string junk = starts[rng() % 7];
    for (size_t n = rng() % 300; n > 0; --n) junk += alphabet[rng() % alphabet.size()];
    // Each connection is greeted, answers its first command with junk, and closes.
    Greeted().Expect("").Send(junk).Close();
  }
  for (int round = 0; round < kRounds; ++round) {
    try {
      // round % 6 cycles through the six commands so that each one meets different junk. Only
      // ETcpIpError and types derived from it are caught. Logout after each round makes the next
      // round connect anew, which gives kRounds connections.
      switch (round % 6) {
        case 0:
          nntp.SelectGroup("g");
          break;
        case 1:
          nntp.FetchHead();
          break;
        case 2:
          nntp.FetchBody();
          break;
        case 3:
          nntp.FetchNext();
          break;
        case 4:
          nntp.ListGroups();
          break;
        case 5:
          nntp.StatArticle(1);
          break;
      }
    } catch (const ETcpIpError&) {
    }
    nntp.Logout();
  }
  EXPECT_EQ(peer.Connections(), kRounds);
}

}  // namespace
}  // namespace tamso
