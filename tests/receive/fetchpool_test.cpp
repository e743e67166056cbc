#include "receive/fetchpool.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receive/faulty_spool.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::Command;
using test::FaultySpool;
using test::NntpPeer;
using test::PeerStep;
using test::PeerSteps;

constexpr const char* kGroup = "alt.test";

// The peer dot-stuffs ".dot"; the pool hands it back as sent.
std::string Body(int64_t n) { return "body of " + std::to_string(n) + "\r\n.dot\r\n"; }

// One scripted server per connection (the peer serves one at a time), all
// holding the same articles.
struct Servers {
  std::vector<std::unique_ptr<NntpPeer>> peers;
  std::vector<std::unique_ptr<FaultySpool>> spools;

  Servers(int count, const std::vector<int64_t>& numbers) {
    for (int i = 0; i < count; ++i) {
      spools.push_back(std::make_unique<FaultySpool>());
      peers.push_back(std::make_unique<NntpPeer>());
      for (int64_t n : numbers)
        spools.back()->AddArticle(kGroup, n,
                                  {{"Subject: " + std::to_string(n)},
                                   {"body of " + std::to_string(n), ".dot"}});
      peers.back()->SetResponder(spools.back().get());
    }
  }
  ~Servers() {
    for (auto& p : peers) p->SetResponder(nullptr);
  }
  std::unique_ptr<FetchPool> Pool() {
    auto pool = std::make_unique<FetchPool>(static_cast<int>(peers.size()),
                                            [this](T_NNTP& client, int index) {
                                              client.Hostname = "127.0.0.1";
                                              client.Port = peers[index]->port();
                                              client.IdleTimeout = 5s;
                                            });
    pool->RetryDelay = 10ms;
    return pool;
  }
  int Bodies() const {
    int n = 0;
    for (const auto& p : peers)
      for (const std::string& c : p->Commands()) n += c.starts_with("BODY");
    return n;
  }
};

void AddByNumber(FetchPool& pool, int64_t from, int64_t to) {
  for (int64_t n = from; n <= to; ++n)
    pool.Add(static_cast<uint64_t>(n), kGroup,
             {"HEAD " + std::to_string(n), "BODY " + std::to_string(n)});
}

// Takes every article and checks that each came whole, in order.
void ExpectInOrder(FetchPool& pool, int64_t from, int64_t to) {
  for (int64_t n = from; n <= to; ++n) {
    SCOPED_TRACE(n);
    Fetched& f = pool.Next();
    ASSERT_EQ(f.id, static_cast<uint64_t>(n));
    ASSERT_TRUE(f.failure.empty()) << f.failure;
    ASSERT_EQ(f.codes, (std::vector<int>{221, 222}));
    EXPECT_EQ(f.Text(0), "Subject: " + std::to_string(n) + "\r\n");
    EXPECT_EQ(f.Text(1), Body(n));
  }
  EXPECT_TRUE(pool.Empty());
}

// A body that takes its time: the other connections get ahead.
std::optional<PeerSteps> SlowBody(const Command& c, std::chrono::milliseconds pause) {
  if (c.verb != "BODY") return std::nullopt;
  return PeerSteps{PeerStep::Pause(pause), PeerStep::Line("222 0 <x>"),
                   PeerStep::Send(test::NntpText({"body of " + std::to_string(c.article), ".dot"}))};
}
std::optional<PeerSteps> SlowBodies(const Command& c) { return SlowBody(c, 20ms); }

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t n = from; n <= to; ++n) v.push_back(n);
  return v;
}

TEST(FetchPool, OneSlowConnectionAmongFastOnesKeepsTheOrder) {
  Servers s(3, Range(1, 30));
  s.spools[0]->fault = [](const Command& c) { return SlowBody(c, 40ms); };
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 30);
  ExpectInOrder(*pool, 1, 30);
  // Each article fetched once, and every connection did its share.
  EXPECT_EQ(s.Bodies(), 30);
  for (const auto& p : s.peers) EXPECT_EQ(p->Connections(), 1);
  for (const auto& p : s.peers) {
    int bodies = 0;
    for (const std::string& c : p->Commands()) bodies += c.starts_with("BODY");
    EXPECT_GT(bodies, 0);
  }
}

TEST(FetchPool, ConnectionsRefusedBeyondTheFirstAreGivenUp) {
  Servers s(3, Range(1, 8));
  s.peers[1]->Line("502 too many connections").Close();
  s.peers[2]->Line("400 too many connections from your host").Close();
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 8);
  ExpectInOrder(*pool, 1, 8);
  EXPECT_EQ(pool->Alive(), 1);
  ASSERT_EQ(pool->GivenUp().size(), 2u);
  EXPECT_NE(pool->GivenUp()[0].find("502"), std::string::npos);
  EXPECT_EQ(s.peers[1]->Connections(), 1);  // never asked again
}

TEST(FetchPool, AuthenticationRefusedOnOneConnectionLeavesTheOthers) {
  Servers s(2, Range(1, 6));
  s.spools[0]->fault = SlowBodies;  // the second connection gets articles to ask for
  s.spools[1]->fault = [](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb == "MODE") return std::nullopt;
    return PeerSteps{PeerStep::Line("481 too many connections for this user")};
  };
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 6);
  ExpectInOrder(*pool, 1, 6);
  EXPECT_EQ(pool->Alive(), 1);
}

TEST(FetchPool, RefusedEverywhereRaisesTheRefusal) {
  Servers s(2, Range(1, 2));
  s.peers[0]->Line("502 no permission").Close();
  s.peers[1]->Line("502 no permission").Close();
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 2);
  try {
    pool->Next();
    FAIL() << "no refusal raised";
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 502);
  }
}

TEST(FetchPool, DropOnTheSecondConnectionMidBodyRefetchesOnlyItsArticles) {
  Servers s(2, Range(1, 20));
  int cut = 0;
  s.spools[1]->fault = [&cut](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || cut++ != 0) return std::nullopt;
    return PeerSteps{PeerStep::Line("222 " + std::to_string(c.article) + " <x>"),
                     PeerStep::Send("body of " + std::to_string(c.article) + "\r\nhal"),
                     PeerStep::Pause(20ms), PeerStep::Close()};
  };
  // The first connection is slow enough for the second to come back.
  s.spools[0]->fault = SlowBodies;
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 20);
  ExpectInOrder(*pool, 1, 20);
  EXPECT_EQ(s.peers[0]->Connections(), 1);
  EXPECT_EQ(s.peers[1]->Connections(), 2);  // reconnected
  // Only the articles that connection owed were asked for again.
  EXPECT_LE(s.Bodies(), 20 + 2);
  EXPECT_EQ(pool->Alive(), 2);
}

TEST(FetchPool, AnArticleThatBreaksEveryConnectionEndsWithAFailure) {
  Servers s(2, Range(1, 5));
  for (auto& spool : s.spools)
    spool->fault = [](const Command& c) -> std::optional<PeerSteps> {
      if (c.verb != "BODY" || c.article != 3) return std::nullopt;
      return PeerSteps{PeerStep::Line("222 3 <x>"), PeerStep::Close()};
    };
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 5);
  for (int64_t n = 1; n <= 5; ++n) {
    Fetched& f = pool->Next();
    EXPECT_EQ(f.id, static_cast<uint64_t>(n));
    EXPECT_EQ(f.failure.empty(), n != 3) << f.failure;
  }
}

TEST(FetchPool, FourConnectionsAcrossAGap) {
  std::vector<int64_t> numbers = Range(1, 10);
  for (int64_t n = 21; n <= 40; ++n) numbers.push_back(n);
  Servers s(4, numbers);
  auto pool = s.Pool();
  AddByNumber(*pool, 1, 40);
  for (int64_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    Fetched& f = pool->Next();
    ASSERT_EQ(f.id, static_cast<uint64_t>(n));
    if (n > 10 && n <= 20) {
      EXPECT_EQ(f.codes, (std::vector<int>{423, 423}));
      EXPECT_TRUE(f.data.empty());
    } else {
      EXPECT_EQ(f.codes, (std::vector<int>{221, 222}));
      EXPECT_EQ(f.Text(1), Body(n));
    }
  }
  for (const auto& p : s.peers) {
    const auto commands = p->Commands();
    auto group = std::find(commands.begin(), commands.end(), std::string("GROUP ") + kGroup);
    auto head = std::find_if(commands.begin(), commands.end(),
                             [](const std::string& c) { return c.starts_with("HEAD"); });
    EXPECT_TRUE(group < head);  // each connection selects the group first
  }
}

TEST(FetchPool, ByMessageIdWithAMissingArticle) {
  Servers s(2, Range(1, 3));
  auto pool = s.Pool();
  for (int64_t n : {1, 2, 9, 3})
    pool->Add(static_cast<uint64_t>(n), "", {"BODY " + test::NewsSpool::MessageId(kGroup, n)});
  for (int64_t n : {1, 2, 9, 3}) {
    Fetched& f = pool->Next();
    ASSERT_EQ(f.id, static_cast<uint64_t>(n));
    if (n == 9) {
      EXPECT_EQ(f.codes, std::vector<int>{430});
    } else {
      EXPECT_EQ(f.Text(0), Body(n));
    }
  }
  for (const auto& p : s.peers)
    for (const std::string& c : p->Commands()) EXPECT_FALSE(c.starts_with("GROUP"));
}

// A head given with the article starts its data once, the reply right after
// it, also when the first try broke off mid-body; an article no server has
// has no text at all.
TEST(FetchPool, AHeadStartsTheDataOnceAlsoAfterABrokenTry) {
  Servers s(1, Range(1, 3));
  int cut = 0;
  s.spools[0]->fault = [&cut](const Command& c) -> std::optional<PeerSteps> {
    if (c.line != "BODY " + test::NewsSpool::MessageId(kGroup, 2) || cut++ != 0) return std::nullopt;
    return PeerSteps{PeerStep::Line("222 2 <x>"), PeerStep::Send("body of 2\r\nhal"),
                     PeerStep::Close()};
  };
  auto pool = s.Pool();
  auto head = [](int64_t n) { return "Subject: " + std::to_string(n) + "\r\n\r\n"; };
  for (int64_t n : {1, 2, 9, 3})
    pool->Add(static_cast<uint64_t>(n), "", {"BODY " + test::NewsSpool::MessageId(kGroup, n)}, head(n));
  for (int64_t n : {1, 2, 9, 3}) {
    SCOPED_TRACE(n);
    Fetched& f = pool->Next();
    ASSERT_EQ(f.id, static_cast<uint64_t>(n));
    ASSERT_TRUE(f.failure.empty()) << f.failure;
    if (n == 9) {
      EXPECT_EQ(f.codes, std::vector<int>{430});
      EXPECT_EQ(f.Text(0), "");
    } else {
      EXPECT_EQ(f.Text(0), Body(n));
      EXPECT_EQ(f.data, head(n) + Body(n));
    }
  }
  EXPECT_EQ(cut, 2);
}


// --- servers in levels ----------------------------------------------------------

std::string Id(int64_t n) { return test::NewsSpool::MessageId(kGroup, n); }

// Servers of one or more connections, each connection a scripted peer of its
// own; every server holds only the articles posted to it.
struct Farm {
  struct Node {
    std::unique_ptr<FaultySpool> spool = std::make_unique<FaultySpool>();
    std::unique_ptr<NntpPeer> peer = std::make_unique<NntpPeer>();
  };
  std::vector<std::vector<Node>> servers;

  explicit Farm(const std::vector<int>& connections) {
    for (int count : connections) {
      auto& nodes = servers.emplace_back(static_cast<size_t>(count));
      for (Node& n : nodes) n.peer->SetResponder(n.spool.get());
    }
  }
  ~Farm() {
    for (auto& nodes : servers)
      for (Node& n : nodes) n.peer->SetResponder(nullptr);
  }
  void Post(size_t server, int64_t n, const std::string& body = "") {
    for (Node& node : servers[server])
      node.spool->AddArticle(kGroup, n,
                             {{"Subject: " + std::to_string(n)},
                              {body.empty() ? "body of " + std::to_string(n) : body, ".dot"}});
  }
  std::unique_ptr<FetchPool> Pool(const std::vector<int>& levels) {
    std::vector<FetchPool::Server> list;
    for (size_t s = 0; s < servers.size(); ++s)
      list.push_back({static_cast<int>(servers[s].size()), levels[s], "server" + std::to_string(s),
                      [this, s](T_NNTP& client, int index) {
                        client.Hostname = "127.0.0.1";
                        client.Port = servers[s][static_cast<size_t>(index)].peer->port();
                        client.IdleTimeout = 5s;
                      }});
    auto pool = std::make_unique<FetchPool>(std::move(list));
    pool->RetryDelay = 10ms;
    return pool;
  }
  int Bodies(size_t server, int64_t n) const {
    int count = 0;
    for (const Node& node : servers[server])
      for (const std::string& c : node.peer->Commands()) count += c == "BODY " + Id(n);
    return count;
  }
  int Connections(size_t server) const {
    int count = 0;
    for (const Node& node : servers[server]) count += node.peer->Connections();
    return count;
  }
};

void AddById(FetchPool& pool, const std::vector<int64_t>& numbers) {
  for (int64_t n : numbers) pool.Add(static_cast<uint64_t>(n), "", {"BODY " + Id(n)});
}

TEST(FetchPoolLevels, AnArticleMissingOnTheMainComesFromTheNextLevelThatHasIt) {
  Farm farm({2, 1, 1});
  for (int64_t n : {1, 2, 4, 6}) farm.Post(0, n);
  farm.Post(1, 3);
  farm.Post(2, 3);
  farm.Post(2, 5);
  auto pool = farm.Pool({0, 1, 2});
  AddById(*pool, {1, 2, 3, 4, 5, 6, 9});
  for (int64_t n : {1, 2, 3, 4, 5, 6, 9}) {
    SCOPED_TRACE(n);
    Fetched& f = pool->Next();
    ASSERT_EQ(f.id, static_cast<uint64_t>(n));
    ASSERT_TRUE(f.failure.empty()) << f.failure;
    if (n == 9) {
      // Missing only once every level has said so.
      EXPECT_EQ(f.codes, std::vector<int>{430});
      continue;
    }
    EXPECT_EQ(f.codes, std::vector<int>{222});
    EXPECT_EQ(f.Text(0), Body(n));
    EXPECT_EQ(f.server, n == 3 ? 1 : n == 5 ? 2 : 0);
  }
  // Each level asked only for what the levels before it lacked.
  for (int64_t n : {1, 2, 4, 6}) EXPECT_EQ(farm.Bodies(1, n) + farm.Bodies(2, n), 0) << n;
  for (int64_t n : {3, 5, 9}) EXPECT_EQ(farm.Bodies(1, n), 1) << n;
  EXPECT_EQ(farm.Bodies(2, 3), 0);
  EXPECT_EQ(farm.Bodies(2, 5), 1);
  EXPECT_EQ(farm.Bodies(2, 9), 1);
}

TEST(FetchPoolLevels, ALaterLevelLogsInOnlyWhenAnArticleNeedsIt) {
  Farm farm({1, 1});
  for (int64_t n = 1; n <= 4; ++n) farm.Post(0, n);
  auto pool = farm.Pool({0, 1});
  AddById(*pool, {1, 2, 3, 4});
  for (int64_t n = 1; n <= 4; ++n) EXPECT_EQ(pool->Next().server, 0);
  EXPECT_EQ(farm.Connections(1), 0);
}

// A backup that cannot answer cannot say the article is missing: the article
// fails with its reason, and a later run may try again.
TEST(FetchPoolLevels, ABackupThatCannotBeAskedMakesAFailureNotAMissingArticle) {
  for (const bool down : {true, false}) {
    SCOPED_TRACE(down ? "down" : "refusing");
    Farm farm({1, 1});
    for (int64_t n : {1, 3}) farm.Post(0, n);
    farm.Post(1, 2);
    uint16_t closed_port = 0;
    if (down) {
      auto gone = std::make_unique<NntpPeer>();
      closed_port = gone->port();
    } else {
      farm.servers[1][0].peer->Line("502 no permission").Close();
    }
    auto pool = farm.Pool({0, 1});
    if (down) {
      // Nothing listens there any more.
      pool = std::make_unique<FetchPool>(std::vector<FetchPool::Server>{
          pool->Servers()[0],
          {1, 1, "server1", [closed_port](T_NNTP& c, int) {
             c.Hostname = "127.0.0.1";
             c.Port = closed_port;
           }}});
      pool->RetryDelay = 10ms;
    }
    AddById(*pool, {1, 2, 3});
    EXPECT_TRUE(pool->Next().failure.empty());
    Fetched& f = pool->Next();
    EXPECT_TRUE(f.codes.empty());
    EXPECT_NE(f.failure.find("server1"), std::string::npos) << f.failure;
    EXPECT_NE(f.failure.find(down ? Utf8ToSjis("接続できません") : "502"), std::string::npos)
        << f.failure;
    EXPECT_TRUE(pool->Next().failure.empty());
  }
}

// A reply that names another Message-ID is the answer to something else: the
// connection goes and the article is asked for again, three times at most on
// a server, then of the next level.
TEST(FetchPoolLevels, AReplyForAnotherArticleIsAskedForAgain) {
  struct Case {
    const char* name;
    int lies;      // replies for article 3 when 2 is asked for
    bool backup;   // a second level that has article 2
    int from;      // server that delivers, -1: failure
  } cases[] = {{"once", 1, false, 0}, {"always", 100, false, -1}, {"alwaysWithABackup", 100, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm({1, 1});
    for (int64_t n = 1; n <= 3; ++n) farm.Post(0, n);
    if (c.backup) farm.Post(1, 2);
    FaultySpool& main = *farm.servers[0][0].spool;
    int lies = c.lies;
    main.fault = [&main, &lies](const Command& cmd) -> std::optional<PeerSteps> {
      if (cmd.line != "BODY " + Id(2) || lies-- <= 0) return std::nullopt;
      return main.NewsSpool::OnCommand("BODY " + Id(3));
    };
    auto pool = farm.Pool({0, 1});
    AddById(*pool, {1, 2, 3});
    EXPECT_TRUE(pool->Next().failure.empty());
    Fetched& f = pool->Next();
    if (c.from < 0) {
      EXPECT_NE(f.failure.find("another article"), std::string::npos) << f.failure;
      EXPECT_EQ(farm.Bodies(0, 2), 3);
    } else {
      ASSERT_TRUE(f.failure.empty()) << f.failure;
      EXPECT_EQ(f.server, c.from);
      EXPECT_EQ(f.Text(0), Body(2));
    }
    EXPECT_EQ(pool->Next().Text(0), Body(3));
  }
}

// A reply the check finds damaged is asked of the other servers; when none
// has a better one it is handed over as it came, marked.
TEST(FetchPoolLevels, DamagedRepliesGoToTheOthersAndStayWhenNoneIsBetter) {
  Farm farm({1, 1});
  farm.Post(0, 1);
  farm.Post(0, 2, "bad 2");
  farm.Post(0, 3, "bad 3");
  farm.Post(1, 2);
  farm.Post(1, 3, "bad 3 too");
  auto pool = farm.Pool({0, 1});
  pool->Check = [](const Fetched& f, std::string& reason) {
    reason = "CRC";
    return f.Text(0).starts_with("bad") ? FetchPool::Verdict::kDamaged : FetchPool::Verdict::kGood;
  };
  AddById(*pool, {1, 2, 3});
  EXPECT_FALSE(pool->Next().damaged);
  Fetched& two = pool->Next();
  EXPECT_EQ(two.server, 1);
  EXPECT_FALSE(two.damaged);
  EXPECT_EQ(two.Text(0), Body(2));
  Fetched& three = pool->Next();
  EXPECT_TRUE(three.damaged);
  EXPECT_EQ(three.server, 0);  // the first copy stays
  EXPECT_EQ(three.Text(0), "bad 3\r\n.dot\r\n");
}

// --- the bounds -------------------------------------------------------------------

TEST(FetchPool, RepliesHeldStayWithinTheBoundWhateverTheirSize) {
  constexpr size_t kLine = 1000, kLines = 2048;  // about 2 MB a body
  Farm farm({4});
  for (int64_t n = 1; n <= 12; ++n) {
    for (auto& node : farm.servers[0])
      node.spool->AddArticle(kGroup, n,
                             {{"Subject: x"}, std::vector<std::string>(kLines, std::string(kLine, char('a' + n)))});
  }
  auto pool = farm.Pool({0});
  pool->MaxHeldBytes = 1 << 20;
  pool->MinHeldReplies = 1;
  AddById(*pool, Range(1, 12));
  for (int64_t n = 1; n <= 12; ++n) {
    Fetched& f = pool->Next();
    ASSERT_EQ(f.id, static_cast<uint64_t>(n));
    ASSERT_EQ(f.data.size(), kLines * (kLine + 2));
  }
  // The bound, the article being read and one that had come, and what each
  // connection reads at once before it looks again.
  const size_t body = kLines * (kLine + 2);
  EXPECT_LE(pool->PeakHeldBytes(), (size_t{1} << 20) + 2 * body + 4 * (size_t{512} << 10));
  EXPECT_GT(pool->PeakHeldBytes(), body);
}

// A reply that trickles (a byte now and then, under 1 kB/s) ends with its
// connection; another connection fetches the article.
TEST(FetchPool, ATrickleEndsAndTheArticleComesFromAnotherConnection) {
  Servers s(2, Range(1, 6));
  bool trickled = false;
  s.spools[1]->fault = [&trickled](const Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || trickled) return std::nullopt;
    trickled = true;
    PeerSteps steps{PeerStep::Line("222 " + std::to_string(c.article) + " <x>")};
    for (int i = 0; i < 80; ++i) {
      steps.push_back(PeerStep::Pause(100ms));
      steps.push_back(PeerStep::Send("x"));
    }
    return steps;
  };
  s.spools[0]->fault = SlowBodies;
  auto pool = std::make_unique<FetchPool>(2, [&s](T_NNTP& client, int index) {
    client.Hostname = "127.0.0.1";
    client.Port = s.peers[static_cast<size_t>(index)]->port();
    client.IdleTimeout = 1s;
  });
  pool->RetryDelay = 10ms;
  AddByNumber(*pool, 1, 6);
  const auto began = std::chrono::steady_clock::now();
  ExpectInOrder(*pool, 1, 6);
  EXPECT_TRUE(trickled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // the trickle lasts 8 s
}

// An extra connection that the server takes but never greets costs the
// others little: given up soon after the first article came.
TEST(FetchPool, AConnectionNeverGreetedIsGivenUpSoonAfterTheFirstArticle) {
  Servers s(3, Range(1, 9));
  s.peers[2]->Pause(30s);  // accepted by the system, never a word
  auto pool = s.Pool();
  pool->GreetingPatience = 500ms;
  AddByNumber(*pool, 1, 9);
  const auto began = std::chrono::steady_clock::now();
  ExpectInOrder(*pool, 1, 9);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(pool->Alive(), 2);
  ASSERT_EQ(pool->GivenUp().size(), 1u);
  EXPECT_NE(pool->GivenUp()[0].find("no login within"), std::string::npos) << pool->GivenUp()[0];
}

// --- the ramp ---------------------------------------------------------------------

int BodiesOf(const NntpPeer& peer) {
  int n = 0;
  for (const std::string& c : peer.Commands()) n += c.starts_with("BODY");
  return n;
}

// A short download is not worth a try: only the first connection logs in.
TEST(FetchPoolRamp, AShortDownloadStaysOnTheFirstConnection) {
  Servers s(4, Range(1, 20));
  auto pool = s.Pool();
  pool->Ramp = true;
  AddByNumber(*pool, 1, 20);
  ExpectInOrder(*pool, 1, 20);
  EXPECT_EQ(s.peers[0]->Connections(), 1);
  for (size_t i = 1; i < s.peers.size(); ++i) EXPECT_EQ(s.peers[i]->Connections(), 0) << i;
  EXPECT_EQ(pool->InUse(), 1);
}

// Every connection paced on its own (a link far away): each one added raises
// the rate, so all come into use. The ones added late are not given up for
// being late with their login.
TEST(FetchPoolRamp, ConnectionsPacedEachOnTheirOwnAllComeIntoUse) {
  Servers s(4, Range(1, 200));
  for (auto& spool : s.spools) spool->fault = [](const Command& c) { return SlowBody(c, 30ms); };
  auto pool = s.Pool();
  pool->Ramp = true;
  pool->RampPeriod = 300ms;
  pool->RampBytes = 1;
  pool->RampWorth = 0ms;
  pool->RampShare = 0.25;  // a loaded test machine's timing is rough
  pool->GreetingPatience = 100ms;
  AddByNumber(*pool, 1, 200);
  ExpectInOrder(*pool, 1, 200);
  EXPECT_EQ(pool->InUse(), 4);
  EXPECT_TRUE(pool->GivenUp().empty());
  for (const auto& p : s.peers) {
    EXPECT_EQ(p->Connections(), 1);
    EXPECT_GT(BodiesOf(*p), 0);
  }
}

// The server is the limit, however many connections ask: the one added
// brings nothing and is given no more articles; the others never log in.
TEST(FetchPoolRamp, ConnectionsThatDoNotRaiseTheRateAreNotUsed) {
  Servers s(4, Range(1, 80));
  auto busy = std::make_shared<std::mutex>();
  for (auto& spool : s.spools)
    spool->fault = [busy](const Command& c) -> std::optional<PeerSteps> {
      if (c.verb != "BODY") return std::nullopt;
      std::lock_guard<std::mutex> one_at_a_time(*busy);
      std::this_thread::sleep_for(10ms);
      return PeerSteps{
          PeerStep::Line("222 0 <x>"),
          PeerStep::Send(test::NntpText({"body of " + std::to_string(c.article), ".dot"}))};
    };
  auto pool = s.Pool();
  pool->Ramp = true;
  pool->RampPeriod = 150ms;
  pool->RampBytes = 1;
  pool->RampWorth = 0ms;
  AddByNumber(*pool, 1, 80);
  ExpectInOrder(*pool, 1, 80);
  EXPECT_EQ(s.peers[2]->Connections(), 0);
  EXPECT_EQ(s.peers[3]->Connections(), 0);
}

}  // namespace
}  // namespace tamso
