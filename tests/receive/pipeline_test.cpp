/*
 * These tests cover ArticlePipeline, which queues article numbers and returns HEAD/BODY command
 * pairs for those sent on this connection. Begin positions at one article, More asks ahead,
 * PopFront drops the front once read, and Clear, MarkGap and MarkBroken stop or reset it.
 */
#include "receive/pipeline.h"

#include <gtest/gtest.h>

#include <set>

namespace tamso {
namespace {

TEST(ArticlePipeline, AsksAheadUpToTheDepthLeavingOutDoneArticles) {
  ArticlePipeline p;
  const std::set<int64_t> done = {12, 13};
  auto is_done = [&](int64_t n) { return done.count(n) > 0; };
  EXPECT_EQ(p.Begin(10), "HEAD 10\r\nBODY 10\r\n");
  // Depth 2 counts articles beyond the front: 11 and 14 are asked for, while the done articles 12
  // and 13 are skipped. After PopFront, 11 is the front with only 14 ahead, so 15 is added.
  EXPECT_EQ(p.More(100, 2, is_done), "HEAD 11\r\nBODY 11\r\nHEAD 14\r\nBODY 14\r\n");
  // Two ahead already: nothing more until the first is read.
  EXPECT_EQ(p.More(100, 2, is_done), "");
  EXPECT_EQ(p.Front(), 10);
  p.PopFront();
  EXPECT_EQ(p.More(100, 2, is_done), "HEAD 15\r\nBODY 15\r\n");
}

TEST(ArticlePipeline, StopsAtTheLastArticleAndAfterAGap) {
  ArticlePipeline p;
  auto none = [](int64_t) { return false; };
  p.Begin(9);
  // The last article caps asking ahead: only 10 is sent, though the depth is 8.
  EXPECT_EQ(p.More(10, 8, none), "HEAD 10\r\nBODY 10\r\n");
  p.PopFront();
  p.MarkGap();
  // After a gap nothing more is asked for, though 20 is the last article.
  EXPECT_EQ(p.More(20, 8, none), "");
  // A new article after positioning forgets the gap.
  p.Begin(30);
  EXPECT_EQ(p.More(31, 8, none), "HEAD 31\r\nBODY 31\r\n");
}

TEST(ArticlePipeline, ArticlesFetchedElsewhereGetNoCommandsHere) {
  ArticlePipeline p;
  auto none = [](int64_t) { return false; };
  auto odd_elsewhere = [](int64_t n) { return n % 2 == 1; };
  p.Begin(10);
  // Depth 4 queues 11 to 14, but the odd ones, fetched elsewhere, get no commands here.
  EXPECT_EQ(p.More(100, 4, none, odd_elsewhere), "HEAD 12\r\nBODY 12\r\nHEAD 14\r\nBODY 14\r\n");
  // That leaves 10, 12 and 14 pending on this connection.
  EXPECT_EQ(p.MainPending(), 3u);
  p.PopFront();
  EXPECT_TRUE(p.FrontPooled());
  EXPECT_EQ(p.Front(), 11);
  EXPECT_TRUE(p.AnyPooled());
  // Moved back to this connection: all of them, in order.
  EXPECT_EQ(p.AllOnMain(),
            "HEAD 11\r\nBODY 11\r\nHEAD 12\r\nBODY 12\r\nHEAD 13\r\nBODY 13\r\n"
            "HEAD 14\r\nBODY 14\r\n");
  EXPECT_FALSE(p.AnyPooled());
  // Only articles fetched elsewhere: nothing unread here.
  p.Clear();
  p.Begin(20);
  p.PopFront();
  p.More(100, 8, none, [](int64_t) { return true; });
  // Every queued article was fetched elsewhere, so no reply waits here.
  EXPECT_FALSE(p.Clear());
}

TEST(ArticlePipeline, ClearTellsWhetherRepliesWereUnread) {
  ArticlePipeline p;
  EXPECT_FALSE(p.Clear());
  p.Begin(1);
  // A ready head counts as an unread reply for Clear.
  p.SetHeadReady(42);
  EXPECT_TRUE(p.Clear());
  EXPECT_FALSE(p.HeadReady());
  EXPECT_TRUE(p.Empty());
}

TEST(ArticlePipeline, HeadReadyIsTakenOnce) {
  ArticlePipeline p;
  p.Begin(5);
  p.SetHeadReady(123);
  EXPECT_TRUE(p.HeadReady());
  EXPECT_EQ(p.TakeHead(), 123u);
  EXPECT_FALSE(p.HeadReady());
}

TEST(ArticlePipeline, BrokenUntilTheNextRun) {
  ArticlePipeline p;
  EXPECT_TRUE(p.Active());
  p.MarkBroken();
  EXPECT_FALSE(p.Active());
  p.NewRun();
  EXPECT_TRUE(p.Active());
}

}  // namespace
}  // namespace tamso
