// Names and addresses: literals, the system's resolver, a name with several
// addresses, IPv6, and a lookup that never answers.
#include "net/lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/nntp_peer.h"
#include "net/tcpip.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::NntpPeer;
using Lines = std::vector<std::string>;

// Each literal must give its family and canonical text. Brackets around IPv6 are stripped.
TEST(NumericAddress, TakesLiteralsOfBothFamilies) {
  struct Case {
    const char* host;
    int family;
    const char* text;
  };
  for (const Case& c : {Case{"192.0.2.7", AF_INET, "192.0.2.7"}, Case{"::1", AF_INET6, "::1"},
                        Case{"[2001:db8::7]", AF_INET6, "2001:db8::7"},
                        Case{"::ffff:192.0.2.7", AF_INET6, "::ffff:192.0.2.7"}}) {
    const auto address = NumericAddress(c.host);
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(address->Family(), c.family) << c.host;
    EXPECT_EQ(address->Text(), c.text) << c.host;
  }
  // Names, an empty string, empty brackets, a three-part IPv4 and an unclosed bracket are not
  // literals.
  for (const char* name : {"localhost", "", "[]", "192.0.2", "news.example.org", "[::1"})
    EXPECT_FALSE(NumericAddress(name)) << name;
}

TEST(HostLookup, SystemResolverAnswersForLocalhost) {
  auto lookup = StartHostLookup("localhost");
  // Up to 500 polls of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !lookup->Finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(lookup->Finished());
  Lines texts;
  for (const NetAddress& a : lookup->Addresses()) texts.push_back(a.Text());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
}

TEST(HostLookup, AbandonedLookupIsHarmless) {
  // Dropped while the resolver may still work on it; the resolver's thread
  // lets go of it later.
  for (int i = 0; i < 20; ++i) StartHostLookup("localhost");
  std::this_thread::sleep_for(100ms);
}

// A resolver under the test's control: the addresses of every name, or no
// answer at all.
class FakeLookup : public HostLookup {
 public:
  // With answers false, Finished never turns true, which stands for a resolver that never replies.
  // WakeFd of -1 gives the caller no descriptor to watch.
  FakeLookup(std::vector<NetAddress> addresses, bool answers)
      : addresses_(std::move(addresses)), answers_(answers) {}
  bool Finished() override { return answers_; }
  int WakeFd() const override { return -1; }
  std::vector<NetAddress> Addresses() override { return addresses_; }

 private:
  std::vector<NetAddress> addresses_;
  bool answers_;
};

// The literals are captured by value and dereferenced, so each one must be numeric. asked, when
// given, records each name looked up.
HostLookupStarter Resolver(Lines literals, bool answers = true, Lines* asked = nullptr) {
  return [=](const std::string& name) {
    if (asked) asked->push_back(name);
    std::vector<NetAddress> addresses;
    for (const std::string& l : literals) addresses.push_back(*NumericAddress(l));
    return std::make_unique<FakeLookup>(addresses, answers);
  };
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp.IdleTimeout = 5s;
    tcp.OnTrace = [this](const std::string& s, TTraceLevel level) {
      // Only socket traces are kept, so counting by prefix sees connect attempts alone.
      if (level == TraceSocket) traces.push_back(s);
    };
  }
  size_t Traced(const std::string& prefix) const {
    size_t n = 0;
    // A bool adds 0 or 1.
    for (const std::string& t : traces) n += t.starts_with(prefix);
    return n;
  }

  T_TcpIp tcp;
  Lines traces;
};

TEST_F(ConnectTest, AddressesAreTriedInOrderUntilOneAnswers) {
  NntpPeer peer;  // on 127.0.0.1 only
  peer.Line("200 third time lucky");
  Lines asked;
  // ::1 and 127.0.0.2 refuse: nothing listens there on this port.
  tcp.StartLookup = Resolver({"::1", "127.0.0.2", "127.0.0.1"}, true, &asked);
  tcp.Hostname = "news.test";
  tcp.Port = peer.port();
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "200 third time lucky");
  // The name is looked up once, not once per address.
  EXPECT_EQ(asked, Lines{"news.test"});
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(Traced("Failed to open output socket " + port + " to host ::1"), 1u);
  EXPECT_EQ(Traced("Failed to open output socket " + port + " to host 127.0.0.2"), 1u);
  EXPECT_EQ(Traced("Opened output socket " + port + " to host 127.0.0.1 successfully"), 1u);
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(ConnectTest, EveryAddressRefusingFailsWithTheLastError) {
  NntpPeer peer;
  tcp.StartLookup = Resolver({"127.0.0.2", "127.0.0.3"});
  tcp.Hostname = "news.test";
  tcp.Port = peer.port();
  try {
    tcp.Login();
    FAIL() << "connected";
  } catch (const ESocketError& e) {
    // Both addresses refuse, and the error reported is the last one's.
    EXPECT_EQ(e.ErrorCode, ECONNREFUSED);
  }
  EXPECT_EQ(Traced("Failed to open output socket"), 2u);
  EXPECT_FALSE(tcp.IsConnected());
}

TEST_F(ConnectTest, NameWithoutAddressesIsNotResolved) {
  tcp.StartLookup = Resolver({});
  tcp.Hostname = "nowhere.test";
  // ESocketError is caught first, so any connect attempt fails the test. An empty address list
  // must give the resolve error instead.
  try {
    tcp.Login();
    FAIL() << "connected";
  } catch (const ESocketError&) {
    FAIL() << "tried to connect";
  } catch (const ETcpIpError& e) {
    EXPECT_STREQ(e.what(), "Couldn't resolve hostname nowhere.test");
  }
  // No socket trace, because no connect was tried.
  EXPECT_TRUE(traces.empty());
}

TEST_F(ConnectTest, LookupThatNeverAnswersPumpsAndTimesOut) {
  tcp.StartLookup = Resolver({"127.0.0.1"}, false);
  tcp.Hostname = "silent.test";
  tcp.IdleTimeout = 300ms;
  int pumps = 0;
  tcp.Pump = [&] { ++pumps; };
  const auto start = std::chrono::steady_clock::now();
  try {
    tcp.Login();
    FAIL() << "connected";
  } catch (const ETcpIpError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Couldn't resolve hostname silent.test"));
    EXPECT_NE(std::string(e.what()).find("TIMEOUT"), std::string::npos) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // At least the idle timeout, but well under three seconds.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Pump keeps being called while the lookup waits.
  EXPECT_GT(pumps, 5);
  EXPECT_TRUE(traces.empty());
}

TEST_F(ConnectTest, HandlerLoggingOutEndsTheLookup) {
  tcp.StartLookup = Resolver({"127.0.0.1"}, false);
  tcp.Hostname = "silent.test";
  // A Logout from inside Pump ends the wait, so Login throws within a second instead of waiting
  // out the five-second timeout.
  tcp.Pump = [&] { tcp.Logout(); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(tcp.Login(), ETcpIpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(tcp.IsConnected());
}

// No StartLookup is set, so the system resolver answers.
TEST_F(ConnectTest, NameFromTheSystemResolver) {
  NntpPeer peer;
  peer.Line("200 by name");
  tcp.Hostname = "localhost";
  tcp.Port = peer.port();
  int pumps = 0;
  tcp.Pump = [&] { ++pumps; };
  tcp.Login();
  EXPECT_EQ(tcp.ReadLine(), "200 by name");
}

TEST_F(ConnectTest, Ipv6ByAddressAndByName) {
  NntpPeer peer(true);
  tcp.Port = peer.port();
  tcp.StartLookup = Resolver({"::1"});
  for (const char* host : {"::1", "[::1]", "news6.test"}) {
    SCOPED_TRACE(host);
    // Scripts one connection per host: the greeting line, then close.
    peer.Line(std::string("200 ") + host).Close();
    tcp.Hostname = host;
    tcp.Login();
    EXPECT_EQ(tcp.ReadLine(), std::string("200 ") + host);
    EXPECT_EQ(tcp.SocketState(), 2);
  }
  // The trailing space keeps ::1 from matching longer hosts. All three forms, the name included,
  // connected to ::1.
  EXPECT_EQ(Traced("Opened output socket " + std::to_string(peer.port()) + " to host ::1 "), 3u);
}

}  // namespace
}  // namespace tamso
