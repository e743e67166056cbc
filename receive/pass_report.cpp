/*
 * Records one receive pass's account in lists and counters and turns it into UTF-8 lines for
 * display. The recording methods only append, count or overwrite; nothing is formatted until Lines
 * runs. Lines builds a summary, a per-server line when more than one server is known, a line of
 * reasons articles gave no file, and an unpack line, then every list capped at `per_list`.
 * Shift-JIS group names, keys, warnings and server names are converted with SjisToUtf8 only there,
 * while paths are shown as their stored bytes.
 */
#include "receive/pass_report.h"

#include <algorithm>

#include "state/sjis.h"

namespace tamso {

// The set's insert returns true only the first time a path is seen, so written_ keeps first-seen
// order with no duplicates.
void PassReport::Written(const std::string& path) {
  // A raw news file takes many articles: it is one file.
  if (written_set_.insert(path).second) written_.push_back(path);
}

void PassReport::NotSaved(const std::string& path) { not_saved_.push_back(path); }

// The two vectors run in parallel: index i of one belongs to index i of the other, which Lines
// relies on.
void PassReport::Mismatch(const std::string& path, const std::string& warning) {
  mismatched_.push_back(path);
  mismatch_warnings_.push_back(warning);
}

// A later call for the same key overwrites its counts; the map keeps the waiting list sorted by
// key.
void PassReport::SetWaiting(const std::string& key, int have, int total) {
  waiting_[key] = {have, total};
}

void PassReport::SetDone(const std::string& key) { waiting_.erase(key); }

// The enum value indexes counts_ directly, so PassedOver must keep exactly three values in this
// order.
void PassReport::Count(PassedOver why) { ++counts_[static_cast<int>(why)]; }

void PassReport::Count(NoFile why) { ++no_file_[static_cast<int>(why)]; }

void PassReport::MissingGroup(const std::string& name) {
  if (std::find(missing_groups_.begin(), missing_groups_.end(), name) == missing_groups_.end())
    missing_groups_.push_back(name);
}

// Names not yet listed are added with zero, so a server that supplied nothing still appears, in
// the order given.
void PassReport::NameServers(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (std::none_of(servers_.begin(), servers_.end(), [&](const auto& s) { return s.first == name; }))
      servers_.emplace_back(name, 0);
}

// A server never named is appended with one article rather than dropped.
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

void PassReport::Unpacked(const std::string& archive, const std::vector<std::string>& files) {
  unpacked_.push_back(archive);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is kept;
  // "dir/a.rar" gives "a.rar".
  const std::string from = archive.substr(archive.rfind('/') + 1);
  for (const std::string& f : files) unpacked_files_.push_back(f + "  （" + from + " から）");
}

void PassReport::NotUnpacked(const std::string& archive, const std::string& why) {
  not_unpacked_.push_back(archive + "  " + why);
}

std::vector<std::string> PassReport::Lines(size_t per_list) const {
  const auto n = [](auto v) { return std::to_string(v); };
  std::vector<std::string> lines;
  // counts_ indexes 0, 1 and 2 are kSmall, kRefused and kMissing.
  lines.push_back("今回の受信: ファイル " + n(written_.size()) + " 件、不一致 " +
                  n(mismatched_.size()) + " 件、分割待ち " + n(waiting_.size()) +
                  " 件、読み飛ばし 過小 " + n(counts_[0]) + " 拒否 " + n(counts_[1]) +
                  " 欠落 " + n(counts_[2]));
  // Only with more than one server is there anything to tell apart.
  if (servers_.size() > 1) {
    std::string line = "取得元:";
    for (size_t i = 0; i < servers_.size(); ++i)
      line += (i == 0 ? " " : "、") + SjisToUtf8(servers_[i].first) + " " +
              n(servers_[i].second) + " 件";
    lines.push_back(line);
  }
  // Articles fetched for nothing are the first thing a user asks about.
  std::string why;
  // Zero counts are left out, and the separator goes only between entries.
  const auto reason = [&](int64_t count, const char* text) {
    if (count == 0) return;
    why += why.empty() ? "" : "、";
    why += text + (" " + n(count));
  };
  reason(no_file_[static_cast<int>(NoFile::kNoAttachment)], "添付なし");
  reason(static_cast<int64_t>(not_saved_.size()),
         "保存規則で保存せず（.htm/.html、拡張子なしで 3000 バイト以下）");
  reason(no_file_[static_cast<int>(NoFile::kPostingDone)], "書込済みの投稿の部分");
  if (!why.empty()) lines.push_back("ファイルにならなかった記事: " + why);
  if (!unpacked_.empty() || !not_unpacked_.empty())
    lines.push_back("展開: アーカイブ " + n(unpacked_.size()) + " 件から " +
                    n(unpacked_files_.size()) + " ファイル、展開せず " + n(not_unpacked_.size()) +
                    " 件");

  const auto list = [&](const char* heading, const std::vector<std::string>& items) {
    // With `per_list` 2 and five items: two item lines, then one line with the remaining count 3;
    // kAll never overflows.
    for (size_t i = 0; i < items.size() && i < per_list; ++i) lines.push_back(heading + items[i]);
    if (items.size() > per_list)
      lines.push_back(heading + ("ほか " + n(items.size() - per_list) + " 件"));
  };
  std::vector<std::string> groups;
  for (const std::string& g : missing_groups_) groups.push_back(SjisToUtf8(g));
  list("サーバーにないグループ ", groups);
  list("書込　 ", written_);
  list("保存せず ", not_saved_);
  std::vector<std::string> mismatched;
  for (size_t i = 0; i < mismatched_.size(); ++i)
    mismatched.push_back(mismatched_[i] + "  " + SjisToUtf8(mismatch_warnings_[i]));
  list("不一致 ", mismatched);
  std::vector<std::string> waiting;
  for (const auto& [key, parts] : waiting_)
    waiting.push_back(SjisToUtf8(key) + "  " + n(parts.first) + "/" + n(parts.second));
  list("分割待ち ", waiting);
  list("展開済み ", unpacked_);
  list("展開　 ", unpacked_files_);
  list("展開せず ", not_unpacked_);
  // Par2 lines are UTF-8 already and carry their own wording, so no heading is added.
  list("", par2_);
  return lines;
}

}  // namespace tamso
