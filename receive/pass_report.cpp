#include "receive/pass_report.h"

#include <algorithm>

#include "state/sjis.h"

namespace tamso {

void PassReport::Written(const std::string& path) {
  // A raw news file takes many articles: it is one file.
  if (std::find(written_.begin(), written_.end(), path) == written_.end())
    written_.push_back(path);
}

void PassReport::Mismatch(const std::string& path, const std::string& warning) {
  mismatched_.push_back(Utf8ToSjisMarked(path) + "  " + warning);
}

void PassReport::SetWaiting(const std::string& key, int have, int total) {
  waiting_[key] = {have, total};
}

void PassReport::SetDone(const std::string& key) { waiting_.erase(key); }

void PassReport::Count(PassedOver why) { ++counts_[static_cast<int>(why)]; }

void PassReport::NameServers(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (std::none_of(servers_.begin(), servers_.end(), [&](const auto& s) { return s.first == name; }))
      servers_.emplace_back(name, 0);
}

void PassReport::CameFrom(const std::string& server) {
  for (auto& [name, count] : servers_)
    if (name == server) {
      ++count;
      return;
    }
  servers_.emplace_back(server, 1);
}

int64_t PassReport::came_from(const std::string& server) const {
  for (const auto& [name, count] : servers_)
    if (name == server) return count;
  return 0;
}

std::vector<std::string> PassReport::Lines(size_t per_list) const {
  const auto n = [](auto v) { return std::to_string(v); };
  std::vector<std::string> lines;
  lines.push_back("今回の受信: ファイル "_sj + n(written_.size()) +
                  " 件、不一致 "_sj + n(mismatched_.size()) +
                  " 件、分割待ち "_sj + n(waiting_.size()) +
                  " 件、読み飛ばし 過小 "_sj + n(counts_[0]) + " 拒否 "_sj +
                  n(counts_[1]) + " 欠落 "_sj + n(counts_[2]));
  // Only with more than one server is there anything to tell apart.
  if (servers_.size() > 1) {
    std::string line = "取得元:"_sj;
    for (size_t i = 0; i < servers_.size(); ++i)
      line += (i == 0 ? " "_sj : "、"_sj) + servers_[i].first + " " + n(servers_[i].second) +
              " 件"_sj;
    lines.push_back(line);
  }
  const auto list = [&](const char* heading_utf8, const std::vector<std::string>& items) {
    const std::string heading = Utf8ToSjis(heading_utf8);
    for (size_t i = 0; i < items.size() && i < per_list; ++i) lines.push_back(heading + items[i]);
    if (items.size() > per_list)
      lines.push_back(heading + "ほか "_sj + n(items.size() - per_list) +
                      " 件"_sj);
  };
  std::vector<std::string> written;
  for (const std::string& path : written_) written.push_back(Utf8ToSjisMarked(path));
  list("書込　 ", written);
  list("不一致 ", mismatched_);
  std::vector<std::string> waiting;
  for (const auto& [key, parts] : waiting_)
    waiting.push_back(key + "  " + n(parts.first) + "/" + n(parts.second));
  list("分割待ち ", waiting);
  return lines;
}

}  // namespace tamso
