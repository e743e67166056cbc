#pragma once
// The account of one receive pass, from its start to its end (restarts after
// a network failure included): the files written, those whose size or CRC
// did not match, the split sets still waiting for parts, the subscribed
// groups the server does not have, how many articles were passed over and
// why, and why fetched articles gave no file. The engine fills it; the views
// show its lines at the end of the pass.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tamso {

class PassReport {
 public:
  enum class PassedOver { kSmall, kRefused, kMissing };
  // Why an article that was fetched and decoded gave no file.
  enum class NoFile {
    kNoAttachment,  // nothing to decode in it (text, or a cut attachment)
    kPostingDone,   // a part of a posting whose file was written before
  };

  // Paths are the file system's bytes; texts, keys and group names Shift-JIS.
  void Written(const std::string& path);
  // A decoded file the save rule kept back (.htm/.html, or no extension and
  // 3000 bytes or less).
  void NotSaved(const std::string& path);
  void Mismatch(const std::string& path, const std::string& warning);
  void SetWaiting(const std::string& key, int have, int total);
  void SetDone(const std::string& key);
  void Count(PassedOver why);
  void Count(NoFile why);
  // What par2 said of a posting's set (a UTF-8 line: verified, repaired,
  // blocks still needed, refused).
  void Par2(const std::string& utf8_line) { par2_.push_back(utf8_line); }
  // A subscribed group the server does not carry; named once per pass.
  void MissingGroup(const std::string& name);
  // With backup servers: every server in the order asked, each article
  // counted where it came from; the account then says how many came from each.
  void NameServers(const std::vector<std::string>& names);
  void CameFrom(const std::string& server);
  // An archive set unpacked (its first volume) and the files that came out
  // of it; or one left packed, and why (UTF-8). Paths are the file system's bytes.
  void Unpacked(const std::string& archive, const std::vector<std::string>& files);
  void NotUnpacked(const std::string& archive, const std::string& why);
  void Clear() { *this = PassReport(); }

  int64_t passed_over(PassedOver why) const { return counts_[static_cast<int>(why)]; }
  int64_t no_file(NoFile why) const { return no_file_[static_cast<int>(why)]; }
  int64_t came_from(const std::string& server) const;
  const std::vector<std::string>& written() const { return written_; }
  const std::vector<std::string>& not_saved() const { return not_saved_; }
  const std::vector<std::string>& missing_groups() const { return missing_groups_; }
  const std::vector<std::string>& unpacked() const { return unpacked_; }
  const std::vector<std::string>& par2() const { return par2_; }

  static constexpr size_t kAll = std::numeric_limits<size_t>::max();

  // UTF-8 lines, names as they are on disk: a summary line, a line on the
  // articles that gave no file when there were any, then a line per file,
  // set or group, each list cut after `per_list` entries with a count of
  // the rest.
  std::vector<std::string> Lines(size_t per_list = kAll) const;

 private:
  std::vector<std::string> written_;
  std::unordered_set<std::string> written_set_;  // a pass may write thousands
  std::vector<std::string> not_saved_;
  std::vector<std::string> mismatched_;  // path (bytes), warning (Shift-JIS)
  std::vector<std::string> mismatch_warnings_;
  std::map<std::string, std::pair<int, int>> waiting_;
  std::vector<std::string> missing_groups_;
  std::vector<std::string> unpacked_;        // archives
  std::vector<std::string> unpacked_files_;  // "path  (archive)"
  std::vector<std::string> not_unpacked_;    // "archive  why"
  std::vector<std::string> par2_;
  int64_t counts_[3] = {};
  int64_t no_file_[2] = {};
  std::vector<std::pair<std::string, int64_t>> servers_;  // Shift-JIS names
};

}  // namespace tamso
