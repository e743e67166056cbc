#pragma once
// The account of one receive pass, from its start to its end (restarts after
// a network failure included): the files written, those whose size or CRC
// did not match, the split sets still waiting for parts, and how many
// articles were passed over and why. The engine fills it; the views show its
// lines at the end of the pass.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

class PassReport {
 public:
  enum class PassedOver { kSmall, kRefused, kMissing };

  // Paths are the file system's bytes; texts and keys Shift-JIS.
  void Written(const std::string& path);
  void Mismatch(const std::string& path, const std::string& warning);
  void SetWaiting(const std::string& key, int have, int total);
  void SetDone(const std::string& key);
  void Count(PassedOver why);
  // With backup servers: every server in the order asked, each article
  // counted where it came from; the account then says how many came from each.
  void NameServers(const std::vector<std::string>& names);
  void CameFrom(const std::string& server);
  void Clear() { *this = PassReport(); }

  int64_t passed_over(PassedOver why) const { return counts_[static_cast<int>(why)]; }
  int64_t came_from(const std::string& server) const;
  const std::vector<std::string>& written() const { return written_; }

  // Shift-JIS lines: a summary line, then a line per file or set, each list
  // cut after `per_list` entries with a count of the rest.
  std::vector<std::string> Lines(size_t per_list = 10) const;

 private:
  std::vector<std::string> written_;
  std::vector<std::string> mismatched_;  // "path  warning"
  std::map<std::string, std::pair<int, int>> waiting_;
  int64_t counts_[3] = {};
  std::vector<std::pair<std::string, int64_t>> servers_;
};

}  // namespace tamso
