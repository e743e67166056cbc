// Parts fetched again: a yEnc posting whose file had gone was begun anew,
// and the parts it had got from earlier articles of a group are behind the
// group's read mark, where no pass would fetch them again by itself. They
// are fetched at the end of their group's read (the pass's position, read
// mark and counts stay as they are) and handed off like any article.
#include <exception>
#include <utility>

#include "receive/backups.h"
#include "receive/classify.h"
#include "receive/engine.h"
#include "state/sjis.h"

namespace tamso {

using enum GroupTable::Column;

namespace {

// Connection failures in a row that a new login mends before the run waits
// for its restart.
constexpr int kRetries = 3;

}  // namespace

YencPartSource ReceiveEngine::ArticleSource() const {
  return {Cell(kNameColumn), run_.CurrentArticle, MessageIdOf(buffer_.data)};
}

void ReceiveEngine::QueueRefetch(const TDecode::PartSet& set) {
  // At most the posting's parts, and an article once while it waits: a
  // posting begun anew again meanwhile asks for nothing twice.
  for (const YencPartSource& s : set.lost)
    if (!s.empty() && refetch_queued_.insert({s.group, s.number}).second)
      refetch_[s.group].push_back(s);
}

ReceiveEngine::Flow ReceiveEngine::Refetch() {
  const std::string group = Cell(kNameColumn);
  const auto queued = refetch_.find(group);
  if (queued == refetch_.end()) return Flow::kGo;
  // The node stays while the hand-offs below queue more.
  std::vector<YencPartSource>& list = queued->second;
  RunLogLine("#REGET ", group + ": 作り直した yEnc 投稿の記事を再取得します: "_sj +
                            std::to_string(list.size()) + " 件"_sj);
  bool selected = false;
  int failures = 0;
  while (!list.empty()) {
    if (const Flow flow = ObeyRequests(); flow != Flow::kGo) return flow;
    const YencPartSource s = list.front();
    const std::string where = group + ":[" + std::to_string(s.number) + "]";
    auto give_up = [&](const std::string& why) {
      const std::string text = where + "  再取得できません: "_sj + why;
      Memo(text);
      RunLogLine("#SKIP  ", text);
      list.erase(list.begin());
    };
    buffer_.data.clear();
    buffer_.position = 0;
    try {
      // The connection may have been dropped with the pipeline.
      if (!selected) {
        client_.SelectGroup(group);
        selected = true;
      }
      Memo("再取得 "_sj + where);
      client_.StatArticle(s.number);
      run_.TotalBytes += static_cast<int64_t>(client_.FetchHeadInto(buffer_.data));
      buffer_.data += "\r\n";
      ShowArticleSubject();
      run_.TotalBytes += static_cast<int64_t>(client_.FetchBodyInto(buffer_.data));
    } catch (const std::exception& e) {
      const Failure failure = Classify(e);
      if (failure == Failure::kLoginWall) return Failed(e, 0);
      // Still queued: tried again on a new connection, and after a restart
      // when the group's read ends again.
      if (failure == Failure::kTransient) {
        if (++failures > kRetries || !Reconnect()) return NetworkFailed(ReasonOf(e));
        selected = true;
        continue;
      }
      // The server no longer has it (or refuses it): the posting waits.
      give_up(EscapeControls(ReasonOf(e)));
      if (!client_.IsConnected()) selected = false;
      continue;
    }
    // Numbers are the server's: one given to another article is not the part.
    const std::string id = MessageIdOf(buffer_.data);
    if (!s.message_id.empty() && !id.empty() && id != s.message_id) {
      give_up("別の記事です ("_sj + EscapeControls(id) + ")");
      continue;
    }
    // The hand-off names the article by the run's current number; the
    // pass's own position is put back whatever happens.
    struct Back {
      int64_t& at;
      int64_t was;
      ~Back() { at = was; }
    } back{run_.CurrentArticle, run_.CurrentArticle};
    run_.CurrentArticle = s.number;
    if (!TakeArticle()) return Stop(RunOutcome::kWriteFailed);
    list.erase(list.begin());
    failures = 0;
  }
  refetch_.erase(queued);
  // Asked for again once the posting is begun anew another time.
  for (auto it = refetch_queued_.lower_bound({group, 0});
       it != refetch_queued_.end() && it->first == group;)
    it = refetch_queued_.erase(it);
  return Flow::kGo;
}

}  // namespace tamso
