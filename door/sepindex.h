#pragma once
// What the split-part store's state files in one work directory hold: per
// set key, which part numbers have a file, and per name prefix, which file
// numbers are taken. Read from the files' heads once, then kept up to date by
// the store's own changes, so that a stored part costs no listing of the
// directory. Nothing of it is written anywhere: a new process reads it anew.
//
// A change made by anyone else (another TDecode, the split viewer moving a
// file to the trash, the user) shows in the directory's change times, and
// the index is then read again. A change within the same clock tick as the
// store's own can go unseen; so the store checks each part's head again
// before it joins a set, and a set is never taken as complete on the
// index's word alone.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamso {

// The name prefix of a set's state files: "<prefix>_<number>.sep".
std::string SepPrefixOf(std::string_view key);

class SepIndex {
 public:
  // Makes the index describe `dir` (ending in '/'): read again when it was
  // made for another directory, or the directory changed since the store's
  // last own change.
  void Use(const std::string& dir);
  // The next Use reads the directory again.
  void Forget() {
    dir_.clear();
    stamped_ = false;
  }
  // Whether nothing but the store changed the directory since Use or the
  // last Changed. Asked right before the store's own change.
  bool Current() const;
  // After the store's own change: `was_current` (Current() right before
  // it) lets the index take the directory's new change times as its own;
  // otherwise the next Use reads the directory again.
  void Changed(bool was_current);

  // The state files of the set's part `n` (oldest first; none: empty).
  const std::vector<std::string>& Files(const std::string& key, int n) const;
  // How many of the part numbers 1..m have a state file.
  int Have(const std::string& key, int m) const;
  bool HasParts(const std::string& key) const { return sets_.contains(key); }
  void Add(const std::string& key, int n, const std::string& name);
  void Remove(const std::string& key, int n, const std::string& name);

  // The lowest file number of `prefix` ("<prefix>_<number>.sep") the index
  // knows to be free, from 1 on, or 0 above `limit`. The caller still
  // checks that the name is unused: other files may have it.
  int FreeNumber(const std::string& prefix, int limit);
  void TakeNumber(const std::string& prefix, int number);

 private:
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  struct Prefix {
    std::set<int> taken;
    int lowest_free = 1;  // no free number below this one
  };
  static bool StampOf(const std::string& dir, Stamp& s);
  void Read();

  std::string dir_;
  Stamp stamp_;
  bool stamped_ = false;
  // Key -> part number -> state file names (not paths), oldest first.
  std::unordered_map<std::string, std::map<int, std::vector<std::string>>> sets_;
  std::unordered_map<std::string, Prefix> prefixes_;
};

}  // namespace tamso
