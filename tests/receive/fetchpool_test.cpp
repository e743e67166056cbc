#include "receive/fetchpool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receive/faulty_spool.h"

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

}  // namespace
}  // namespace tamso
