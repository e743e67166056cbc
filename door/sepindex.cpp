#include "door/sepindex.h"

#include <sys/stat.h>

#include <algorithm>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "decode/naming.h"

namespace tamso {
namespace {

// "<prefix>_<number>.sep" -> prefix and number; number 0 for any other name.
int FileNumber(std::string_view name, std::string& prefix) {
  if (!name.ends_with(".sep")) return 0;
  name.remove_suffix(4);
  const size_t us = name.rfind('_');
  if (us == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(us + 1);
  // Only the form the store writes: "x_07.sep" is not file 7's name.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' || !IsDigits(digits)) return 0;
  prefix.assign(name.substr(0, us));
  return ToIntOrZero(digits);
}

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The order the file system lists them in is no order: of a part received
// twice, the file first in this order is the one joined, in every process.
bool Older(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::string SepPrefixOf(std::string_view key) { return SafeName(key.substr(0, 5)); }

bool SepIndex::StampOf(const std::string& dir, Stamp& s) {
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return true;
}

bool SepIndex::Current() const {
  Stamp now;
  return stamped_ && StampOf(dir_, now) && now == stamp_;
}

void SepIndex::Changed(bool was_current) { stamped_ = was_current && StampOf(dir_, stamp_); }

void SepIndex::Use(const std::string& dir) {
  if (dir == dir_ && Current()) return;
  dir_ = dir;
  Read();
}

void SepIndex::Read() {
  // Stamped before the listing: a change while it is read shows next time.
  stamped_ = StampOf(dir_, stamp_);
  sets_.clear();
  prefixes_.clear();
  std::vector<std::string> lines;
  std::string prefix;
  for (const std::string& name : ListFiles(dir_)) {
    if (!name.ends_with(".sep")) continue;
    if (const int number = FileNumber(name, prefix)) TakeNumber(prefix, number);
    const std::string path = dir_ + name;
    if (!ReadFirstLines(path, 2, lines) || lines.size() < 2) continue;
    // The file must stand under its own key's prefix: a set whose key
    // begins with another's must not lend it a part. The number must be
    // plain digits.
    const std::string& key = lines[0];
    const std::string own = SepPrefixOf(key) + "_";
    if (!name.starts_with(own) || name.size() < own.size() + 4) continue;
    if (lines[1].empty() || !IsDigits(lines[1])) continue;
    const int k = ToIntOrZero(lines[1]);
    if (k >= 1) sets_[key][k].push_back(path);
  }
  for (auto& [key, parts] : sets_)
    for (auto& [k, files] : parts) std::sort(files.begin(), files.end(), Older);
}

const std::vector<std::string>& SepIndex::Files(const std::string& key, int n) const {
  static const std::vector<std::string> kNone;
  const auto set = sets_.find(key);
  if (set == sets_.end()) return kNone;
  const auto part = set->second.find(n);
  return part == set->second.end() ? kNone : part->second;
}

int SepIndex::Have(const std::string& key, int m) const {
  const auto set = sets_.find(key);
  if (set == sets_.end() || m < 1) return 0;
  const auto& parts = set->second;
  // Numbers beyond the total are rare (a part of another posting under the
  // same key); only then are they counted out.
  if (parts.rbegin()->first <= m) return static_cast<int>(parts.size());
  return static_cast<int>(std::distance(parts.begin(), parts.upper_bound(m)));
}

void SepIndex::Add(const std::string& key, int n, const std::string& path) {
  std::string prefix;
  if (const int number = FileNumber(BaseName(path), prefix)) TakeNumber(prefix, number);
  auto& files = sets_[key][n];
  files.insert(std::upper_bound(files.begin(), files.end(), path, Older), path);
}

void SepIndex::Remove(const std::string& key, int n, const std::string& path) {
  std::string prefix;
  if (const int number = FileNumber(BaseName(path), prefix)) {
    Prefix& p = prefixes_[prefix];
    p.taken.erase(number);
    p.lowest_free = std::min(p.lowest_free, number);
  }
  const auto set = sets_.find(key);
  if (set == sets_.end()) return;
  const auto part = set->second.find(n);
  if (part == set->second.end()) return;
  std::erase(part->second, path);
  if (part->second.empty()) set->second.erase(part);
  if (set->second.empty()) sets_.erase(set);
}

int SepIndex::FreeNumber(const std::string& prefix, int limit) {
  Prefix& p = prefixes_[prefix];
  while (p.taken.contains(p.lowest_free)) ++p.lowest_free;
  return p.lowest_free <= limit ? p.lowest_free : 0;
}

void SepIndex::TakeNumber(const std::string& prefix, int number) { prefixes_[prefix].taken.insert(number); }

}  // namespace tamso
