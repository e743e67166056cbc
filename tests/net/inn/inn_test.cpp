// The news client against a real news server: INN on 127.0.0.1, started and
// filled with test articles by scripts/inn-start.sh (a CTest fixture). The
// articles as posted lie in $TAMSO_INN_DIR/corpus/GROUP/*.art.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/tempdir.h"
#include "net/nntp.h"
#include "net/lookup.h"

namespace tamso {
namespace {

using Lines = std::vector<std::string>;

// The plain reader port.
constexpr uint16_t kReaderPort = 119;
// A second reader that requires AUTHINFO (see scripts/inn-start.sh).
constexpr uint16_t kAuthPort = 11119;
constexpr const char* kAuthUser = "tamso";
constexpr const char* kAuthPassword = "tamso-test";

// An article split at its first empty line into header lines and body lines, with the CRLFs
// removed.
struct Posted {
  Lines head;
  Lines body;
};

// Keeps only lines that end in CRLF, so any text after the last CRLF is dropped: "a\r\nb" gives
// {"a"}.
Lines SplitCrLf(const std::string& text) {
  Lines lines;
  size_t from = 0;
  for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(text.substr(from, at - from));
  return lines;
}

// The first line that starts with exactly "Name: " wins, and the match is case-sensitive. A
// missing header and an empty value both return "", and continuation lines are not joined.
std::string HeaderValue(const Lines& head, const std::string& name) {
  for (const std::string& line : head)
    if (line.size() > name.size() + 1 && line.compare(0, name.size() + 2, name + ": ") == 0)
      return line.substr(name.size() + 2);
  return {};
}

// The articles of a group as posted, by Message-ID.
std::map<std::string, Posted> Corpus(const std::string& group) {
  // The variable is set by the ctest fixture that starts the server.
  const char* dir = std::getenv("TAMSO_INN_DIR");
  if (!dir) {
    ADD_FAILURE() << "TAMSO_INN_DIR is not set: run this test through ctest";
    return {};
  }
  std::map<std::string, Posted> articles;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(dir) / "corpus" / group)) {
    const Lines lines = SplitCrLf(test::ReadFile(entry.path().string()));
    const auto blank = std::find(lines.begin(), lines.end(), "");
    Posted posted{Lines(lines.begin(), blank), Lines(blank + 1, lines.end())};
    // Articles are keyed by Message-ID, so two files with the same ID keep only the last one read.
    articles[HeaderValue(posted.head, "Message-ID")] = std::move(posted);
  }
  return articles;
}

class InnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nntp.Hostname = "127.0.0.1";
    nntp.Port = kReaderPort;
  }
  T_NNTP nntp;
};

TEST_F(InnTest, LoginReachesReaderModeAndListsGroups) {
  nntp.Login();
  // The last reply is the one to MODE READER: nnrpd has taken over.
  EXPECT_EQ(nntp.ReplyCode, 200);
  nntp.ListGroups();
  for (const char* group : {"tamso.test.small", "tamso.test.bulk"})
    EXPECT_NE(std::find(nntp.GroupNames.begin(), nntp.GroupNames.end(), group),
              nntp.GroupNames.end())
        << group;
  nntp.Logout();
  EXPECT_FALSE(nntp.IsConnected());
}

// Positions with STAT, fetches head and body, steps with NEXT to the end of
// the group, and compares every posted article byte for byte.
void ExpectEveryPostedArticle(T_NNTP& nntp, const std::string& group) {
  const std::map<std::string, Posted> corpus = Corpus(group);
  ASSERT_FALSE(corpus.empty());

  // The count must cover every posted article, but the server may hold more.
  const GroupRange range = nntp.SelectGroup(group);
  ASSERT_GE(range.count, static_cast<int64_t>(corpus.size()));
  // STAT on the first number selects that article, so the HEAD and BODY that follow act on it
  // without a number.
  nntp.StatArticle(range.first);
  nntp.FetchHead();
  Lines head = nntp.ArticleLines;
  nntp.FetchBody();
  Lines body = nntp.ArticleLines;

  std::map<std::string, int> found;
  int64_t previous = 0;
  for (;;) {
    ASSERT_FALSE(head.empty());
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(head[0].starts_with("221 ")) << head[0];
    EXPECT_TRUE(body[0].starts_with("222 ")) << body[0];
    // The article number follows "221 ". stoll reads it and stops at the space before the ID.
    const int64_t number = std::stoll(head[0].substr(4));
    EXPECT_GT(number, previous);
    previous = number;

    const Lines fetched_head(head.begin() + 1, head.end());
    const std::string id = HeaderValue(fetched_head, "Message-ID");
    // Articles missing from the corpus are stepped over, but they still take part in the
    // number-order check.
    if (const auto posted = corpus.find(id); posted != corpus.end()) {
      ++found[id];
      // The server adds headers (Path, Date, Xref, ...) but keeps ours.
      for (const std::string& line : posted->second.head)
        EXPECT_NE(std::find(fetched_head.begin(), fetched_head.end(), line), fetched_head.end())
            << id << ": " << line;
      EXPECT_TRUE(Lines(body.begin() + 1, body.end()) == posted->second.body) << id;
    }

    try {
      // At the group's end the server answers 421, which arrives as EProtocolError and ends the
      // walk.
      nntp.FetchNext();
    } catch (const EProtocolError& e) {
      EXPECT_EQ(e.ErrorCode, 421) << e.what();
      break;
    }
    // FetchNext leaves a head reply, an empty line and a body reply in ArticleLines. Splitting at
    // the first empty line rebuilds the same two shapes that FetchHead and FetchBody gave.
    const auto blank = std::find(nntp.ArticleLines.begin(), nntp.ArticleLines.end(), "");
    ASSERT_NE(blank, nntp.ArticleLines.end());
    head.assign(nntp.ArticleLines.begin(), blank);
    body.assign(blank + 1, nntp.ArticleLines.end());
  }
  // The walk must end on the group's last number, and every posted Message-ID must have been seen.
  EXPECT_EQ(previous, range.last);
  EXPECT_EQ(found.size(), corpus.size());
}

class InnGroupTest : public InnTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InnGroupTest, FetchesEveryPostedArticle) { ExpectEveryPostedArticle(nntp, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Groups, InnGroupTest,
                         ::testing::Values("tamso.test.small", "tamso.test.bulk"));

TEST_F(InnTest, RefusalsRaiseAndKeepTheConnectionInStep) {
  const GroupRange range = nntp.SelectGroup("tamso.test.small");
  try {
    // A number far past the end is refused with 423.
    nntp.StatArticle(range.last + 1000);
    FAIL();
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 423);
  }
  // After the refusal the connection still answers in step: STAT on the last article works, and
  // NEXT from it gets 421.
  nntp.StatArticle(range.last);
  EXPECT_THROW(nntp.FetchNext(), EProtocolError);
  EXPECT_EQ(nntp.ReplyCode, 421);
  // A failed GROUP keeps the earlier group and article selected, so BODY still returns 222.
  EXPECT_THROW(nntp.SelectGroup("tamso.test.nonexistent"), EProtocolError);
  EXPECT_EQ(nntp.ReplyCode, 411);
  nntp.FetchBody();  // still the last article of the selected group
  EXPECT_EQ(nntp.ArticleLines[0].substr(0, 4), "222 ");
}

// On port 119 innd refuses AUTHINFO until MODE READER has handed the client
// to nnrpd: with a user set, the login must still reach reader mode.
TEST_F(InnTest, UserSetOnModeSwitchingPortStillReads) {
  nntp.User = kAuthUser;
  nntp.Password = kAuthPassword;
  nntp.Login();
  // The small group holds at least six articles.
  EXPECT_GE(nntp.SelectGroup("tamso.test.small").count, 6);
}

TEST_F(InnTest, AuthinfoWithTheRightPasswordIsAccepted) {
  nntp.Port = kAuthPort;
  nntp.User = kAuthUser;
  nntp.Password = kAuthPassword;
  nntp.Login();
  // 281 is the last reply: AUTHINFO was accepted.
  EXPECT_EQ(nntp.ReplyCode, 281);
  EXPECT_GE(nntp.SelectGroup("tamso.test.small").count, 6);
}

TEST_F(InnTest, WrongPasswordEndsTheLogin) {
  nntp.Port = kAuthPort;
  nntp.User = kAuthUser;
  nntp.Password = "wrong";
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ELoginRefused& e) {
    // A refused password raises ELoginRefused with 481 and leaves the connection closed.
    EXPECT_EQ(e.ErrorCode, 481);
  }
  EXPECT_FALSE(nntp.IsConnected());
  // Without a login, reading is refused with the login wall.
  nntp.User.clear();
  try {
    nntp.SelectGroup("tamso.test.small");
    FAIL();
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 480);
  }
}

// --- TLS and IPv6 (further readers of scripts/inn-start.sh) ---------------

constexpr uint16_t kImplicitTlsPort = 11563;
constexpr uint16_t kStartTlsPort = 11564;
constexpr uint16_t kExpiredPort = 11565;
constexpr uint16_t kSelfSignedPort = 11566;
constexpr uint16_t kIpv6Port = 11120;

// Falls back to the bare name, relative to the working directory, when TAMSO_INN_DIR is unset.
std::string InnFile(const std::string& name) {
  const char* dir = std::getenv("TAMSO_INN_DIR");
  return dir ? std::string(dir) + "/" + name : name;
}

// Trailing CR and LF are stripped so the text can be found inside an error message and set as
// TlsPin.
std::string SelfSignedFingerprint() {
  std::string text = test::ReadFile(InnFile("tls/selfsigned.sha256"));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class InnTlsTest : public ::testing::Test {
 protected:
  // Defaults to implicit TLS with the test CA and credentials. Each test then changes the mode,
  // port or host.
  void SetUp() override {
    // The certificate names localhost; that name has 127.0.0.1 here.
    nntp.Hostname = "localhost";
    nntp.Port = kImplicitTlsPort;
    nntp.Tls = TTlsMode::Implicit;
    nntp.TlsCaFile = InnFile("tls/ca.pem");
    nntp.User = kAuthUser;
    nntp.Password = kAuthPassword;
  }
  T_NNTP nntp;
};

struct InnTlsMode {
  const char* name;
  TTlsMode mode;
  uint16_t port;
  const char* group;
};

class InnTlsFetchTest : public InnTlsTest, public ::testing::WithParamInterface<InnTlsMode> {};

TEST_P(InnTlsFetchTest, AuthenticatesListsAndFetchesEveryArticle) {
  nntp.Tls = GetParam().mode;
  nntp.Port = GetParam().port;
  nntp.Login();
  // For StartTls as well, the link is encrypted before AUTHINFO, as the 281 shows.
  EXPECT_TRUE(nntp.Encrypted());
  EXPECT_EQ(nntp.ReplyCode, 281);  // AUTHINFO accepted, inside TLS
  nntp.ListGroups();
  EXPECT_NE(std::find(nntp.GroupNames.begin(), nntp.GroupNames.end(), GetParam().group),
            nntp.GroupNames.end());
  ExpectEveryPostedArticle(nntp, GetParam().group);
  nntp.Logout();
}

// The generator gives each case its own readable name instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Modes, InnTlsFetchTest,
    ::testing::Values(InnTlsMode{"Implicit", TTlsMode::Implicit, kImplicitTlsPort, "tamso.test.small"},
                      InnTlsMode{"ImplicitBulk", TTlsMode::Implicit, kImplicitTlsPort, "tamso.test.bulk"},
                      InnTlsMode{"StartTls", TTlsMode::StartTls, kStartTlsPort, "tamso.test.small"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InnRefusal {
  const char* name;
  const char* host;
  uint16_t port;
  TTlsMode mode;
  const char* reason;
  bool shows_fingerprint;
};

class InnTlsRefusalTest : public InnTlsTest, public ::testing::WithParamInterface<InnRefusal> {};

TEST_P(InnTlsRefusalTest, EndsTheLoginWithAClearMessage) {
  const InnRefusal& r = GetParam();
  nntp.Hostname = r.host;
  nntp.Port = r.port;
  nntp.Tls = r.mode;
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETlsError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    if (r.shows_fingerprint) {
      EXPECT_NE(message.find("SHA-256"), std::string::npos) << message;
    }
  }
  EXPECT_FALSE(nntp.IsConnected());
  // A refused handshake leaves no connection and socket state 0.
  EXPECT_EQ(nntp.SocketState(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InnTlsRefusalTest,
    ::testing::Values(
        InnRefusal{"WrongHostName", "127.0.0.1", kImplicitTlsPort, TTlsMode::Implicit, "mismatch", true},
        InnRefusal{"Expired", "localhost", kExpiredPort, TTlsMode::Implicit, "expired", true},
        InnRefusal{"SelfSigned", "localhost", kSelfSignedPort, TTlsMode::Implicit, "self-signed", true},
        InnRefusal{"NoStartTlsOffered", "127.0.0.1", kAuthPort, TTlsMode::StartTls, "STARTTLS", false},
        InnRefusal{"PlainServerOnTheTlsPort", "127.0.0.1", kAuthPort, TTlsMode::Implicit, "TLS", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InnTlsTest, RefusalShowsTheFingerprintThatTrustsTheCertificate) {
  nntp.Port = kSelfSignedPort;
  const std::string fingerprint = SelfSignedFingerprint();
  // 95 characters fits 32 bytes written as hex pairs with 31 separators.
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  try {
    nntp.Login();
    FAIL() << "logged in";
  } catch (const ETlsError& e) {
    EXPECT_NE(std::string(e.what()).find(fingerprint), std::string::npos) << e.what();
  }
  // Pinning the fingerprint from the refusal lets the same self-signed server through.
  nntp.TlsPin = fingerprint;
  nntp.Login();
  EXPECT_EQ(nntp.ReplyCode, 281);
  EXPECT_GE(nntp.SelectGroup("tamso.test.small").count, 6);
}

// No name of this machine need have ::1; a resolver of the test's own gives
// one when the system's has none.
class Ipv6Lookup : public HostLookup {
 public:
  // Answers at once, with ::1 for any name.
  bool Finished() override { return true; }
  int WakeFd() const override { return -1; }
  std::vector<NetAddress> Addresses() override { return {*NumericAddress("::1")}; }
};

TEST(InnIpv6Test, ReachedByAddressAndByName) {
  T_NNTP nntp;
  nntp.Port = kIpv6Port;
  nntp.User = kAuthUser;
  nntp.Password = kAuthPassword;
  std::string name = "tamso-ipv6.test";
  for (const char* candidate : {"ip6-localhost", "localhost6", "ip6-loopback"}) {
    auto lookup = StartHostLookup(candidate);
    // Up to 200 polls of 10 ms for each candidate name.
    for (int i = 0; i < 200 && !lookup->Finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto addresses = lookup->Addresses();
    if (!addresses.empty() && addresses.front().Text() == "::1") {
      name = candidate;
      break;
    }
  }
  // If no system name gave ::1, the invented name is kept and resolved through Ipv6Lookup instead.
  if (name == "tamso-ipv6.test")
    nntp.StartLookup = [](const std::string&) { return std::make_unique<Ipv6Lookup>(); };
  // The server is tried as a bare address, a bracketed address and a name.
  for (const std::string& host : {std::string("::1"), std::string("[::1]"), name}) {
    SCOPED_TRACE(host);
    nntp.Hostname = host;
    nntp.Login();
    EXPECT_EQ(nntp.ReplyCode, 281);
    EXPECT_GE(nntp.SelectGroup("tamso.test.small").count, 6);
    nntp.Logout();
  }
}

}  // namespace
}  // namespace tamso
