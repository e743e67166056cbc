/*
 * Tracks the articles whose HEAD and BODY commands were sent ahead on the main connection. Each
 * article becomes one CRLF-terminated HEAD and BODY pair. Begin resets the queue to a single
 * article, More extends it, and Clear drops it.
 */
#include "receive/pipeline.h"

#include <algorithm>

namespace tamso {

namespace {

std::string Commands(int64_t number) {
  const std::string n = std::to_string(number);
  return "HEAD " + n + "\r\nBODY " + n + "\r\n";
}

}  // namespace

bool ArticlePipeline::Clear() {
  // Read before clearing, since the count comes from the entries being dropped.
  const bool unread = MainPending() > 0;
  pending_.clear();
  head_ready_ = false;
  return unread;
}

size_t ArticlePipeline::MainPending() const {
  return static_cast<size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const Entry& e) { return !e.pooled; }));
}

bool ArticlePipeline::AnyPooled() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const Entry& e) { return e.pooled; });
}

std::string ArticlePipeline::AllOnMain() {
  std::string commands;
  for (Entry& e : pending_) {
    e.pooled = false;
    commands += Commands(e.number);
  }
  return commands;
}

std::string ArticlePipeline::Begin(int64_t number) {
  gap_seen_ = false;
  // Replaces every earlier entry, including pooled ones.
  pending_.assign(1, {number, false});
  head_ready_ = false;
  return Commands(number);
}

std::string ArticlePipeline::More(int64_t last, size_t allowed,
                                  const std::function<bool(int64_t)>& done,
                                  const std::function<bool(int64_t)>& pooled) {
  std::string commands;
  // The first pending article is the one being read; none: nothing to add to.
  if (gap_seen_ || pending_.empty()) return commands;
  int64_t n = pending_.back().number;
  // The count starts at the articles already ahead of the front one. Done articles are skipped
  // without counting; pooled ones count but get no command. With pending {10} and allowed 8,
  // numbers up to 18 are added when none is done.
  for (size_t count = pending_.size() - 1; count < allowed && n < last;) {
    ++n;
    if (done(n)) continue;
    const bool elsewhere = pooled && pooled(n);
    pending_.push_back({n, elsewhere});
    if (!elsewhere) commands += Commands(n);
    ++count;
  }
  return commands;
}

}  // namespace tamso
