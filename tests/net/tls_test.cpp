// The news client over TLS against the scripted peer: certificates it must
// take or refuse, STARTTLS, and the faults of a TLS connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "common/test_certs.h"
#include "net/nntp.h"
#include "net/tls.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::CertificateSpec;
using test::NntpPeer;
using test::NntpText;
using test::TestCertificate;
using Lines = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every test starts from a client aimed at the scripted peer on loopback with implicit TLS,
// trusting only the test authority's certificate. Tests change just the fields they need before
// calling Login.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The authority's certificate is written to a real file so TlsCaFile can name it. Clearing
    // TlsCaFile, or pointing it at a missing file, tests the other ways certificates are loaded.
    test::WriteFile(dir.file("ca.pem"), authority.pem());
    nntp.Hostname = "127.0.0.1";
    nntp.Port = peer.port();
    // Five seconds bounds every wait, so a broken test fails instead of hanging; the timeout tests
    // lower it.
    nntp.IdleTimeout = 5s;
    nntp.Tls = TTlsMode::Implicit;
    nntp.TlsCaFile = dir.file("ca.pem");
  }
  // Greeting and MODE READER of a login without a user.
  NntpPeer& Greeted() { return peer.Line("200 hello").Reply("MODE READER", "200 reader"); }

  test::TempDir dir;
  test::TestAuthority authority;
  NntpPeer peer;
  T_NNTP nntp;
};

TEST_F(TlsTest, ImplicitTlsAuthenticatesAndFetchesByteForByte) {
  // The explicit length keeps the leading NUL byte, which the char-pointer constructor would stop
  // at, so the line really carries a zero byte and high bytes.
  const std::string binary("\x00\xff\x82\xa0 sjis", 8);
  peer.UseTls(authority.Issue());
  // The expected lines equal the lines handed to NntpText, including the one that starts with a
  // dot. Whatever escaping the wire form uses, the client must undo it exactly.
  Greeted()
      .Reply("authinfo user anna", "381 more")
      .Reply("authinfo pass secret", "281 ok")
      .Expect("BODY")
      .Send("222 5 <a@b>\r\n" + NntpText({"..", binary, std::string(100'000, 'y')}));
  nntp.User = "anna";
  nntp.Password = "secret";
  nntp.Login();
  EXPECT_TRUE(nntp.Encrypted());
  EXPECT_EQ(nntp.ReplyCode, 281);
  nntp.FetchBody();
  EXPECT_EQ(nntp.ArticleLines, (Lines{"222 5 <a@b>", "..", binary, std::string(100'000, 'y')}));
  nntp.Logout();
  // Logout takes the connection out of TLS, so Encrypted reports false again.
  EXPECT_FALSE(nntp.Encrypted());
}

TEST_F(TlsTest, StartTlsComesAfterModeReaderAndBeforeAuthinfo) {
  // With false, the peer starts in the clear and begins TLS only at the StartTls step of its
  // script.
  peer.UseTls(authority.Issue(), false);
  Greeted()
      .Reply("STARTTLS", "382 go ahead")
      .StartTls()
      .Reply("authinfo user anna", "381 more")
      .Reply("authinfo pass secret", "281 ok")
      .Reply("STAT 3", "223 3 <c@d>");
  nntp.Tls = TTlsMode::StartTls;
  nntp.User = "anna";
  nntp.Password = "secret";
  nntp.Login();
  EXPECT_TRUE(nntp.Encrypted());
  nntp.StatArticle(3);
  // The recorded commands prove the order: MODE READER and STARTTLS in the clear, the login only
  // after the handshake.
  EXPECT_EQ(peer.Commands(), (Lines{"MODE READER", "STARTTLS", "authinfo user anna",
                                    "authinfo pass secret", "STAT 3"}));
}

// Whatever a server answers to STARTTLS but 382, the client says nothing more
// in the clear: no AUTHINFO, not even QUIT.
TEST_F(TlsTest, RefusedStartTlsEndsTheLoginWithoutAnotherWord) {
  // 283 is a success-class code, yet it is still not 382, so it must be refused like the error
  // codes.
  for (const char* reply : {"502 already done", "580 cannot", "500 What?", "283 odd"}) {
    SCOPED_TRACE(reply);
    // A fresh peer for each reply keeps each case's recorded commands apart.
    NntpPeer plain;
    plain.Line("200 hello").Reply("MODE READER", "200 reader").Reply("STARTTLS", reply);
    nntp.Port = plain.port();
    nntp.Tls = TTlsMode::StartTls;
    nntp.User = "anna";
    nntp.Password = "secret";
    try {
      nntp.Login();
      FAIL() << "logged in";
    } catch (const ETlsError& e) {
      EXPECT_TRUE(Contains(e.what(), "STARTTLS")) << e.what();
      EXPECT_TRUE(Contains(e.what(), reply)) << e.what();
    }
    EXPECT_FALSE(nntp.IsConnected());
    EXPECT_EQ(nntp.SocketState(), 0);
    // The sleep gives any stray command time to reach the peer before its record is read.
    std::this_thread::sleep_for(50ms);  // anything sent would have arrived
    EXPECT_EQ(plain.Commands(), (Lines{"MODE READER", "STARTTLS"}));
  }
}

// Bytes a man in the middle puts after the 382, still in the clear, must not
// pass for the server's replies inside TLS.
TEST_F(TlsTest, PlainBytesAfterTheStartTlsReplyAreDropped) {
  peer.UseTls(authority.Issue(), false);
  // The forged line arrives in the same write as the 382, so it sits in the client's buffer when
  // TLS begins. If the client kept it, StatArticle would read "1 <forged@x>" instead of the real
  // reply.
  Greeted().Expect("STARTTLS").Send("382 go ahead\r\n223 1 <forged@x>\r\n").StartTls().Reply(
      "STAT 3", "223 3 <real@x>");
  nntp.Tls = TTlsMode::StartTls;
  nntp.Login();
  nntp.StatArticle(3);
  EXPECT_EQ(nntp.ReplyText, "3 <real@x>");
}

struct CertCase {
  const char* name;
  // The certificate the server shows.
  enum Kind { kSigned, kWrongName, kExpired, kNotYetValid, kSelfSigned } kind;
  // What TlsPin holds: nothing, the fingerprint, or another fingerprint.
  enum Pin { kNoPin, kPinned, kPinnedLowerNoColons, kOtherPin } pin;
  bool accepted;
  // The text the refusal must contain; it is empty, and not checked, for accepted cases.
  const char* reason;  // in the refusal
};

class CertificateTest : public TlsTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateTest, IsTakenOrRefusedWithItsFingerprint) {
  const CertCase& c = GetParam();
  CertificateSpec spec;
  TestCertificate cert;
  switch (c.kind) {
    case CertCase::kSigned: cert = authority.Issue(spec); break;
    case CertCase::kWrongName:
      spec.names = {"DNS:news.example.org", "IP:192.0.2.7"};
      cert = authority.Issue(spec);
      break;
    case CertCase::kExpired:
      // Validity is given as seconds from now: here from ten days ago to one day ago, so the
      // certificate has already expired.
      spec.valid_from = -10 * 86400;
      spec.valid_to = -86400;
      cert = authority.Issue(spec);
      break;
    case CertCase::kNotYetValid:
      // From one day ahead to ten days ahead: the certificate is not yet valid.
      spec.valid_from = 86400;
      spec.valid_to = 10 * 86400;
      cert = authority.Issue(spec);
      break;
    case CertCase::kSelfSigned: cert = test::SelfSigned(spec); break;
  }
  switch (c.pin) {
    case CertCase::kNoPin: break;
    case CertCase::kPinned: nntp.TlsPin = cert.fingerprint; break;
    case CertCase::kPinnedLowerNoColons:
      for (char ch : cert.fingerprint)
        if (ch != ':') nntp.TlsPin += static_cast<char>(std::tolower(ch));
      break;
    // The fingerprint of a different, freshly made certificate, which can never match the one the
    // server shows.
    case CertCase::kOtherPin: nntp.TlsPin = test::SelfSigned().fingerprint; break;
  }
  peer.UseTls(cert);
  nntp.User = "anna";
  nntp.Password = "secret";
  // Only an accepted case scripts the greeting. A refused one leaves the peer with no script, and
  // the peer must see no command at all.
  if (c.accepted) {
    Greeted().Reply("authinfo user anna", "381 more").Reply("authinfo pass secret", "281 ok");
    EXPECT_NO_THROW(nntp.Login());
    EXPECT_TRUE(nntp.Encrypted());
    return;
  }
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETlsError& e) {
    EXPECT_TRUE(Contains(e.what(), cert.fingerprint)) << e.what();
    EXPECT_TRUE(Contains(e.what(), c.reason)) << e.what();
    // The refusal must quote the fingerprint and name TLSPIN, so the user can pin that exact
    // certificate.
    EXPECT_TRUE(Contains(e.what(), "TLSPIN")) << e.what();
  }
  EXPECT_FALSE(nntp.IsConnected());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(peer.Commands().empty());
}

// Connecting by name, the name is what counts: a certificate for another DNS
// name is refused even when it also names the address connected to.
TEST_F(TlsTest, CertificateForAnotherNameIsRefusedWhenConnectingByName) {
  struct Case {
    std::vector<std::string> names;
    bool accepted;
  };
  // The first certificate names both loopback addresses but not "localhost". Because the client
  // connects by name, the name decides and the certificate is refused.
  for (const Case& c : {Case{{"DNS:news.example.org", "IP:127.0.0.1", "IP:::1"}, false},
                        Case{{"DNS:localhost"}, true}}) {
    SCOPED_TRACE(c.names.front());
    NntpPeer named_peer;
    CertificateSpec spec;
    spec.names = c.names;
    const TestCertificate cert = authority.Issue(spec);
    named_peer.UseTls(cert);
    if (c.accepted) named_peer.Line("200 hello").Reply("MODE READER", "200 reader");
    // A client of its own, so it can connect by the name "localhost" rather than the fixture's
    // address.
    T_NNTP client;
    client.Hostname = "localhost";
    client.Port = named_peer.port();
    client.IdleTimeout = 5s;
    client.Tls = TTlsMode::Implicit;
    client.TlsCaFile = dir.file("ca.pem");
    if (c.accepted) {
      EXPECT_NO_THROW(client.Login());
      EXPECT_TRUE(client.Encrypted());
      continue;
    }
    try {
      client.Login();
      ADD_FAILURE() << "logged in";
    } catch (const ETlsError& e) {
      EXPECT_TRUE(Contains(e.what(), "mismatch")) << e.what();
    }
    EXPECT_FALSE(client.IsConnected());
  }
}

// A matching pin lets through a self-signed certificate and an expired one. A wrong pin does not
// save a self-signed certificate, and it does not spoil one that the authority signed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateTest,
    ::testing::Values(
        CertCase{"Signed", CertCase::kSigned, CertCase::kNoPin, true, ""},
        CertCase{"SignedWithOtherPin", CertCase::kSigned, CertCase::kOtherPin, true, ""},
        CertCase{"WrongName", CertCase::kWrongName, CertCase::kNoPin, false, "mismatch"},
        CertCase{"Expired", CertCase::kExpired, CertCase::kNoPin, false, "expired"},
        CertCase{"NotYetValid", CertCase::kNotYetValid, CertCase::kNoPin, false, "not yet valid"},
        CertCase{"SelfSigned", CertCase::kSelfSigned, CertCase::kNoPin, false, "self-signed"},
        CertCase{"SelfSignedPinned", CertCase::kSelfSigned, CertCase::kPinned, true, ""},
        CertCase{"SelfSignedPinnedLowerCase", CertCase::kSelfSigned,
                 CertCase::kPinnedLowerNoColons, true, ""},
        CertCase{"SelfSignedOtherPin", CertCase::kSelfSigned, CertCase::kOtherPin, false,
                 "self-signed"},
        CertCase{"ExpiredPinned", CertCase::kExpired, CertCase::kPinned, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An address is checked against the certificate's IP entries, IPv6 too.
TEST_F(TlsTest, Ipv6AddressIsCheckedAgainstTheCertificate) {
  NntpPeer peer6(true);
  nntp.Port = peer6.port();
  nntp.Hostname = "[::1]";
  peer6.UseTls(authority.Issue());
  peer6.Line("200 hello").Reply("MODE READER", "200 reader");
  EXPECT_NO_THROW(nntp.Login());
  EXPECT_TRUE(nntp.Encrypted());
  nntp.Logout();

  CertificateSpec other;
  other.names = {"DNS:localhost", "IP:127.0.0.1"};
  peer6.UseTls(authority.Issue(other));
  EXPECT_THROW(nntp.Login(), ETlsError);
}

TEST_F(TlsTest, CertificateFromAnUnknownAuthorityIsRefusedWithTheSystemStore) {
  peer.UseTls(authority.Issue());
  // With no CA file the system store is used, which does not know the test authority.
  nntp.TlsCaFile.clear();
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETlsError& e) {
    EXPECT_TRUE(Contains(e.what(), "local issuer")) << e.what();
  }
}

TEST_F(TlsTest, UnreadableCaFileFailsTheLogin) {
  peer.UseTls(authority.Issue());
  nntp.TlsCaFile = dir.file("missing.pem");
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETlsError& e) {
    EXPECT_TRUE(Contains(e.what(), dir.file("missing.pem"))) << e.what();
  }
  EXPECT_EQ(nntp.SocketState(), 0);
}

TEST_F(TlsTest, GarbageInsteadOfAHandshakeFailsAtOnce) {
  // A plain news server on the TLS port.
  peer.Line("200 plain server here").Pause(10s);
  const auto start = std::chrono::steady_clock::now();
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETlsError& e) {
    EXPECT_FALSE(Contains(e.what(), "TIMEOUT")) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(nntp.IsConnected());
}

TEST_F(TlsTest, SilentServerTimesOutTheHandshakeWhilePumping) {
  peer.Pause(10s);  // accepts, never answers the ClientHello
  int pumps = 0;
  // Pump is called while the client waits. More than five calls within the 300 ms timeout show
  // that the handshake wait keeps events running.
  nntp.Pump = [&] { ++pumps; };
  nntp.IdleTimeout = 300ms;
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETimeout& e) {
    EXPECT_TRUE(Contains(e.what(), "TIMEOUT")) << e.what();
  }
  EXPECT_GT(pumps, 5);
}

// A handshake that stalls or is cut is the network's failure, tried again
// later, not a refusal that needs the user (which ETlsError would be).
TEST_F(TlsTest, HandshakeCutOrStalledIsANetworkFailure) {
  // A connection that is closed or reset must raise EConnectionLost naming TLS. A stall longer
  // than the 500 ms timeout must raise ETimeout. An ETlsError in any case fails the test.
  struct Case {
    const char* name;
    std::function<void(NntpPeer&)> fault;
    bool stalled;
  } cases[] = {
      {"closed", [](NntpPeer& p) { p.Pause(50ms).Close(); }, false},
      {"reset", [](NntpPeer& p) { p.Pause(50ms).Reset(); }, false},
      {"stalled", [](NntpPeer& p) { p.Pause(3s).Close(); }, true},
  };
  nntp.IdleTimeout = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(peer);
    try {
      nntp.Login();
      ADD_FAILURE() << "logged in";
    } catch (const ETlsError& e) {
      ADD_FAILURE() << "taken for a refusal: " << e.what();
    } catch (const ETimeout& e) {
      EXPECT_TRUE(c.stalled) << e.what();
    } catch (const EConnectionLost& e) {
      EXPECT_FALSE(c.stalled) << e.what();
      EXPECT_TRUE(Contains(e.what(), "TLS")) << e.what();
    }
    EXPECT_FALSE(nntp.IsConnected());
  }
}

// The faults of a connection in the middle of a body, over TLS.
struct BodyFault {
  const char* name;
  // Drop, Reset and CloseNotify end the stream; Stall pauses 1 s and then closes.
  enum Kind { kDrop, kReset, kCloseNotify, kStall } kind;
  const char* message;
};

class TlsBodyFault : public TlsTest, public ::testing::WithParamInterface<BodyFault> {};

TEST_P(TlsBodyFault, EndsTheFetchWithAnError) {
  const BodyFault& f = GetParam();
  peer.UseTls(authority.Issue());
  // The body stops inside a line and never sends its closing dot line, so it must not pass as
  // whole.
  Greeted().Expect("BODY").Send("222 5 <a@b>\r\nfirst line\r\nsecond li");
  switch (f.kind) {
    case BodyFault::kDrop: peer.Close(); break;
    case BodyFault::kReset: peer.Reset(); break;
    case BodyFault::kCloseNotify: peer.CloseNotify(); break;
    case BodyFault::kStall: peer.Pause(1s).Close(); break;
  }
  // 500 ms is shorter than the 1 s stall, so the Stall case ends in a timeout while the others
  // report "closed".
  nntp.IdleTimeout = 500ms;
  int pumps = 0;
  nntp.Login();
  // Pump is set after Login, so the count covers only the waits of the fetch.
  nntp.Pump = [&] { ++pumps; };
  try {
    nntp.FetchBody();
    FAIL() << "a cut body passed for whole";
  } catch (const EConnectionLost& e) {
    EXPECT_TRUE(Contains(e.what(), f.message)) << e.what();
  }
  EXPECT_GT(pumps, 0);
  // The next command logs in again on a fresh connection.
  nntp.IdleTimeout = 5s;
  peer.Line("200 again").Reply("MODE READER", "200 reader").Reply("STAT 1", "223 1 <a@b>");
  nntp.Logout();
  // StatArticle after Logout has to connect and do the TLS handshake again before sending its
  // command.
  nntp.StatArticle(1);
  EXPECT_TRUE(nntp.Encrypted());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TlsBodyFault,
    ::testing::Values(BodyFault{"Drop", BodyFault::kDrop, "closed"},
                      BodyFault{"Reset", BodyFault::kReset, "closed"},
                      BodyFault{"CloseNotify", BodyFault::kCloseNotify, "closed"},
                      BodyFault{"Stall", BodyFault::kStall, "TIMEOUT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinMatches, AcceptsTheUsualSpellingsOfOneFingerprint) {
  const std::string fp = "AB:CD:01:EF";
  // A pin matches when only case, colons and spaces differ from the fingerprint.
  EXPECT_TRUE(PinMatches("AB:CD:01:EF", fp));
  EXPECT_TRUE(PinMatches("abcd01ef", fp));
  EXPECT_TRUE(PinMatches(" ab cd 01 ef ", fp));
  EXPECT_FALSE(PinMatches("", fp));
  // A pin that is only a prefix, or that has a non-hex character, does not match, and an empty pin
  // never matches, even an empty fingerprint.
  EXPECT_FALSE(PinMatches("ABCD01", fp));
  EXPECT_FALSE(PinMatches("ABCD01EG", fp));
  EXPECT_FALSE(PinMatches("", ""));
}

}  // namespace
}  // namespace tamso
