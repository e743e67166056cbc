#pragma once
// The articles whose HEAD and BODY were sent ahead of the one being read, in
// order, and what the engine knows about their replies. With several
// connections some of them are fetched by the others: those are "pooled",
// their replies do not come on the main connection.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace tamso {

class ArticlePipeline {
 public:
  // Articles whose commands are sent ahead of the one being read.
  static constexpr size_t kDepth = 8;

  // Whether commands may be sent ahead: the server has not answered out of
  // place in this run.
  bool Active() const { return !broken_; }
  // A reply came out of place: this server is not trusted with it again until
  // NewRun().
  void MarkBroken() { broken_ = true; }
  void NewRun() { broken_ = false; }

  // Forgets every article asked for. True when replies were still unread on
  // the main connection: it is then out of step and must be dropped.
  bool Clear();
  bool Empty() const { return pending_.empty(); }
  int64_t Front() const { return pending_.front().number; }
  // The first article comes from another connection.
  bool FrontPooled() const { return pending_.front().pooled; }
  void PopFront() { pending_.pop_front(); }
  // Articles whose replies are still due on the main connection.
  size_t MainPending() const;
  // Pending articles fetched by other connections.
  bool AnyPooled() const;
  // Every pending article moves to the main connection; their commands.
  std::string AllOnMain();

  // The commands of `number` alone, the first article after positioning.
  std::string Begin(int64_t number);
  // The commands of the articles after the last one asked for, up to `last`,
  // leaving out those `done` says are done, until `allowed` are ahead of the
  // first pending one. Nothing once a gap was seen: NEXT steps then. An
  // article that `pooled` takes (when given) is fetched elsewhere: no
  // command for it here.
  std::string More(int64_t last, size_t allowed, const std::function<bool(int64_t)>& done,
                   const std::function<bool(int64_t)>& pooled = nullptr);
  // A number asked for was not there.
  void MarkGap() { gap_seen_ = true; }
  bool GapSeen() const { return gap_seen_; }

  // The head of Front() is in the article buffer already, `length` bytes.
  void SetHeadReady(size_t length) {
    head_ready_ = true;
    head_length_ = length;
  }
  bool HeadReady() const { return head_ready_; }
  // The head's length; the head counts as taken.
  size_t TakeHead() {
    head_ready_ = false;
    return head_length_;
  }

 private:
  struct Entry {
    int64_t number;
    bool pooled;
  };
  std::deque<Entry> pending_;
  bool head_ready_ = false;
  size_t head_length_ = 0;
  bool gap_seen_ = false;
  bool broken_ = false;
};

}  // namespace tamso
