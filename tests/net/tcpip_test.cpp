/*
 * Tests the line transport T_TcpIp against the scripted peer and raw loopback sockets. It covers
 * connecting, reading CRLF-ended lines however the bytes are split, and how an ended or reset
 * connection reads. It also covers timeouts while the Pump callback runs, handlers that close the
 * socket from inside a wait, connect failures with their messages and traces, and the refusal of
 * commands that contain line breaks. The fixture collects every OnTrace call into traces, and
 * Traced searches them by exact text and level.
 */
#include "net/tcpip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/nntp_peer.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::NntpPeer;
using Lines = std::vector<std::string>;

// One captured OnTrace call.
struct Traced {
  std::string text;
  TTraceLevel level;
};

class TcpIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp.Hostname = "127.0.0.1";
    tcp.Port = peer.port();
    tcp.IdleTimeout = 5s;
    tcp.OnTrace = [this](const std::string& s, TTraceLevel level) { traces.push_back({s, level}); };
  }
  // Both text and level must match exactly.
  bool Traced(const std::string& text, TTraceLevel level) const {
    for (const auto& t : traces)
      if (t.text == text && t.level == level) return true;
    return false;
  }

  NntpPeer peer;
  T_TcpIp tcp;
  std::vector<struct Traced> traces;
};

// A port on which nothing listens.
uint16_t ClosedPort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. After the
  // close nothing listens there, so a connect to it is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Every cut position from 1 to size minus 1 gets its own connection, so each Login takes the next
// queued script. Some cuts fall between CR and LF.
TEST_F(TcpIpTest, LineSplitAnywhereArrivesWhole) {
  const std::string reply = "211 first\r\nsecond\r\n";
  for (size_t cut = 1; cut < reply.size(); ++cut)
    peer.Send(reply.substr(0, cut)).Pause(15ms).Send(reply.substr(cut)).Close();
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    tcp.Login();
    EXPECT_EQ(tcp.ReadLine(), "211 first");
    EXPECT_EQ(tcp.ReadLine(), "second");
  }
}

// Both lines arrive in one send, so the second must come from what the first read already
// buffered.
TEST_F(TcpIpTest, SecondLineOfOneSendNeedsNoReceive) {
  // After the two lines the peer goes silent: a second receive would time out.
  peer.Send("first\r\nsecond\r\n").Pause(10s);
  tcp.IdleTimeout = 300ms;
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "first");
  EXPECT_EQ(tcp.ReadLine(), "second");
}

// After the close, the partial line is returned as a line, and then every read returns "" instead
// of raising.
TEST_F(TcpIpTest, CloseAfterPartialLineReturnsItThenEmptyLines) {
  peer.Send("200 partial\r\nhalf a li").Close().Pause(10s);
  tcp.IdleTimeout = 300ms;
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "200 partial");
  EXPECT_EQ(tcp.ReadLine(), "half a li");
  EXPECT_EQ(tcp.ReadLine(), "");
  EXPECT_EQ(tcp.ReadLine(), "");
  EXPECT_TRUE(tcp.IsConnected());  // until Logout
}

TEST_F(TcpIpTest, ResetConnectionReadsAsEnded) {
  // A reset after HELP reads the same way as a close: an empty line.
  peer.Send("200 hi\r\n").Expect("HELP").Reset();
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "200 hi");
  tcp.SendLine("HELP");
  EXPECT_EQ(tcp.ReadLine(), "");
}

TEST_F(TcpIpTest, SilentServerTimesOutWhilePumping) {
  // "20" arrives without a line end, and then nothing for 10 s. The read raises once 300 ms pass,
  // with Pump called many times meanwhile.
  peer.Send("20").Pause(10s);
  int pumps = 0;
  tcp.Pump = [&] { ++pumps; };
  tcp.IdleTimeout = 300ms;
  tcp.Login();
  try {
    tcp.ReadLine();
    FAIL() << "no timeout";
  } catch (const EConnectionLost& e) {
    EXPECT_NE(std::string(e.what()).find("TIMEOUT"), std::string::npos) << e.what();
  }
  EXPECT_GT(pumps, 5);
  // The connection counts as ended: no second wait.
  EXPECT_EQ(tcp.ReadLine(), "20");
  EXPECT_EQ(tcp.ReadLine(), "");
}

// The reply comes 100 ms in, while the second pump sleeps 600 ms, past the 300 ms timeout. The
// data waiting at that point must be read instead of the time counting as idle.
TEST_F(TcpIpTest, ReplyArrivingWhileAHandlerBlocksIsNoTimeout) {
  peer.Expect("HELP").Pause(100ms).Line("100 late");
  tcp.IdleTimeout = 300ms;
  tcp.Login();
  int pumps = 0;
  // The second pump is the one inside the wait: a modal box left open for long.
  tcp.Pump = [&] {
    if (++pumps == 2) std::this_thread::sleep_for(600ms);
  };
  tcp.SendLine("HELP");
  EXPECT_EQ(tcp.ReadLine(), "100 late");
}

TEST_F(TcpIpTest, HandlerClosingTheConnectionEndsTheWait) {
  peer.Pause(10s);
  tcp.Login();
  // A Logout from inside Pump ends the read with "" and closes the socket.
  tcp.Pump = [&] { tcp.Logout(); };
  EXPECT_EQ(tcp.ReadLine(), "");
  EXPECT_FALSE(tcp.IsConnected());
  EXPECT_EQ(tcp.SocketState(), 0);
}

TEST_F(TcpIpTest, RefusedConnectRaisesSocketError) {
  // The message must name host and port and include the system's text for ECONNREFUSED. The
  // failure is also traced at TraceSocket.
  tcp.Port = ClosedPort();
  try {
    tcp.Login();
    FAIL() << "connected";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode, ECONNREFUSED);
    // The reason the user sees: where, and the system's text.
    const std::string what = e.what();
    EXPECT_NE(what.find("127.0.0.1 port " + std::to_string(tcp.Port)), std::string::npos) << what;
    EXPECT_NE(what.find(std::strerror(ECONNREFUSED)), std::string::npos) << what;
  }
  EXPECT_FALSE(tcp.IsConnected());
  EXPECT_EQ(tcp.SocketState(), 0);
  EXPECT_TRUE(
      Traced("Failed to open output socket " + std::to_string(tcp.Port) + " to host 127.0.0.1",
             TraceSocket));
}

// A listener whose queue is full: the kernel drops further SYNs, so a connect
// gets no answer, as with an unreachable host.
class SilentListener {
 public:
  // Backlog 0 plus one filler connect fill the accept queue. The filler is never accepted.
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~SilentListener() {
    close(filler_);
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_, filler_;
  uint16_t port_;
};

// The connect gets no answer. Login waits IdleTimeout while pumping, then raises ESocketError with
// ETIMEDOUT.
TEST_F(TcpIpTest, ConnectWithoutAnswerPumpsAndGivesUp) {
  SilentListener silent;
  int pumps = 0;
  tcp.Pump = [&] { ++pumps; };
  tcp.Port = silent.port();
  tcp.IdleTimeout = 300ms;
  try {
    tcp.Login();
    FAIL() << "connected";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode, ETIMEDOUT);
  }
  EXPECT_GT(pumps, 5);
  EXPECT_FALSE(tcp.IsConnected());
}

// A Logout from Pump during the connect makes Login raise ESocketError and leaves no socket
// behind.
TEST_F(TcpIpTest, HandlerClosingWhileConnectingFailsTheLogin) {
  SilentListener silent;
  tcp.Port = silent.port();
  tcp.Pump = [&] { tcp.Logout(); };
  EXPECT_THROW(tcp.Login(), ESocketError);
  EXPECT_FALSE(tcp.IsConnected());
  EXPECT_EQ(tcp.SocketState(), 0);
}

// An empty hostname raises an ETcpIpError that is not an ESocketError, with the empty name
// appended to the message. Nothing is traced, which shows that no connect was tried.
TEST_F(TcpIpTest, EmptyHostnameIsNotResolved) {
  tcp.Hostname = "";
  try {
    tcp.Login();
    FAIL() << "logged in";
  } catch (const ESocketError&) {
    FAIL() << "tried to connect";
  } catch (const ETcpIpError& e) {
    EXPECT_STREQ(e.what(), "Couldn't resolve hostname ");
  }
  EXPECT_TRUE(traces.empty());
}

// The second Login closes the first socket and opens another, so the traces hold two opens and one
// close.
TEST_F(TcpIpTest, LoginOnOpenConnectionReplacesIt) {
  // After "first" the default responder greets every new connection.
  peer.Line("first");
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "first");
  EXPECT_EQ(tcp.SocketState(), 2);
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "200 scripted peer ready");
  EXPECT_EQ(peer.Connections(), 2);
  size_t opened = 0, closed = 0;
  for (const auto& t : traces) {
    if (t.text.starts_with("Opened output socket " + std::to_string(tcp.Port) +
                           " to host 127.0.0.1 successfully; ID "))
      ++opened;
    if (t.text.starts_with("Closed socket ID ")) ++closed;
  }
  EXPECT_EQ(opened, 2u);
  EXPECT_EQ(closed, 1u);
}

// "GROUP fj.test" is 13 bytes, and with CRLF the send is 15 bytes, as the socket trace shows.
TEST_F(TcpIpTest, SendLineTracesCommandAndBytes) {
  peer.Expect("GROUP fj.test").Line("ok");
  tcp.Login();
  tcp.SendLine("GROUP fj.test");
  EXPECT_EQ(tcp.ReadLine(), "ok");
  EXPECT_TRUE(Traced("GROUP fj.test", TraceCommand));
  bool sent = false;
  for (const auto& t : traces)
    sent |= t.level == TraceSocket && t.text.starts_with("Sent 15 bytes on socket ID ");
  EXPECT_TRUE(sent);
}

// CRLF, a bare LF, and a NUL inside the command are each refused. The connection stays usable, and
// the peer sees only STAT 1.
TEST_F(TcpIpTest, LineBreakInsideACommandIsRefused) {
  peer.Expect("STAT 1").Line("223 ok");
  tcp.Login();
  for (const std::string& bad :
       Lines{"GROUP a\r\nQUIT", "GROUP a\nQUIT", std::string("GROUP a\0b", 9)})
    EXPECT_THROW(tcp.SendLine(bad), ETcpIpError);
  tcp.SendLine("STAT 1");
  EXPECT_EQ(tcp.ReadLine(), "223 ok");
  EXPECT_EQ(peer.Commands(), Lines{"STAT 1"});
}

}  // namespace
}  // namespace tamso
