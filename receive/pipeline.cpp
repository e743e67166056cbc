#include "receive/pipeline.h"

namespace tamso {

namespace {

std::string Commands(int64_t number) {
  const std::string n = std::to_string(number);
  return "HEAD " + n + "\r\nBODY " + n + "\r\n";
}

}  // namespace

bool ArticlePipeline::Clear() {
  const bool unread = !pending_.empty();
  pending_.clear();
  head_ready_ = false;
  return unread;
}

std::string ArticlePipeline::Begin(int64_t number) {
  gap_seen_ = false;
  pending_.assign(1, number);
  head_ready_ = false;
  return Commands(number);
}

std::string ArticlePipeline::More(int64_t last, size_t allowed,
                                  const std::function<bool(int64_t)>& done) {
  std::string commands;
  // The first pending article is the one being read; none: nothing to add to.
  if (gap_seen_ || pending_.empty()) return commands;
  int64_t n = pending_.back();
  for (size_t count = pending_.size() - 1; count < allowed && n < last;) {
    ++n;
    if (done(n)) continue;
    pending_.push_back(n);
    commands += Commands(n);
    ++count;
  }
  return commands;
}

}  // namespace tamso
