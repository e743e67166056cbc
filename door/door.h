#pragma once
// The door to the disk: the files made for articles take their names here,
// and the parts of completed sets are removed here, all together at a
// durability point, never one article at a time.
//
// A file is written whole under a temporary name beside its name and staged;
// a yEnc posting's file is written in place and its record lines wait here.
// At a durability point, in this order: the staged files' and postings'
// bytes reach the disk, then the records' lines, then the journal's intent
// records (what is about to be renamed and removed), then the renames and
// removals, then the journal's done records and the directories. A kill
// before the intents costs the articles of that stretch (fetched again, the
// temporary files removed as stale); after them the next start finishes
// what they say. A power cut costs at most the stretch since the last
// durability point, and never leaves a cut file under a real name: a name
// is given only to bytes already on disk. On ext4 and XFS, whose journal
// commits every change made before the one synced, the bytes and records
// are only written out in that order and one sync per file system (the
// journal's, when it is there) commits them together; elsewhere each step
// is synced on its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tamso {

class FileWriter;

// One article (or NZB segment) whose files a durability point commits.
struct DoorArticle {
  std::string group;  // for an NZB: its file's index
  int64_t number = 0;
  std::string note;   // more for the journal's done record (an NZB file's result)
};

using DoorRenames = std::vector<std::pair<std::string, std::string>>;  // temporary, name

// The journal the durability points write to: the engine's hand-off journal,
// an NZB's own.
class DoorJournal {
 public:
  virtual ~DoorJournal() = default;
  // Written before the article's renames and removals.
  virtual bool Intent(const DoorArticle& a, const DoorRenames& renames,
                      const std::vector<std::string>& removals) = 0;
  // The article counts as done.
  virtual bool Done(const DoorArticle& a) = 0;
  // The records written so far reach the disk.
  virtual bool Sync() = 0;
  // The file it syncs, when it is one: its sync commits the file system
  // it is on, which then needs no commit of its own.
  virtual std::string File() const { return {}; }
};

// `fd`'s file system commits with any one sync every change made before it
// (ext4, XFS), and `dir` is on it too.
bool CommitsTogether(int fd, const std::string& dir);

class Door {
 public:
  Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;
  // What was never committed goes: staged files are removed.
  ~Door();

  // Null: articles are not journalled (the manual decoder); their files
  // still take their names only at a durability point.
  void SetJournal(DoorJournal* journal) { journal_ = journal; }

  // A whole, closed file under `temp` that takes the name `name` (same
  // directory, not there yet) at the next durability point. From now on the
  // name counts as taken (Taken) and the file is read under Where(name).
  void Stage(std::string temp, std::string name);
  // The writer's file, whole, staged under its temporary name to take the
  // writer's name; the door keeps it open until its bytes are written out.
  // False (with w.error()) when its last bytes cannot be written.
  bool Stage(FileWriter& w);
  // A file written in place whose bytes must be on disk before the records
  // that count on them (a yEnc posting's file).
  void FlushData(const std::string& path);
  // `path` is synced (or gone) already.
  void ForgetData(const std::string& path) { data_.erase(path); }
  // A line for the record file `path`, appended once the data is on disk.
  void AppendRecord(const std::string& path, std::string line);
  // Forgets the lines for `path` (a record begun anew).
  void DropRecord(const std::string& path) { records_.erase(path); }
  bool Recording(const std::string& path) const { return records_.contains(path); }
  // Lines not yet appended to the record `path`.
  std::vector<std::string> PendingRecord(const std::string& path) const;
  // A file made directly under its name (a record, a posting's file): its
  // bytes are flushed with the data, and its directory synced before any
  // article counts at the durability point.
  void Created(const std::string& path);
  // `dir` was synced just now: what was created in it before is on disk.
  void DirSynced(const std::string& dir);
  // Removed at the durability point, after the renames. A file staged and
  // not named yet goes at once.
  void Remove(const std::string& path);

  // A staged file's name, or a removal waiting.
  bool Taken(std::string_view path) const;
  // Where the file that is to have the name `path` is now.
  std::string Where(const std::string& path) const;

  // What was staged or removed since the last EndArticle belongs to it.
  void EndArticle(DoorArticle article);
  // Undoes what was staged since the last EndArticle (an article that failed).
  void DropArticle();

  // Something waits and the last durability point is half a second old.
  bool Due() const;
  bool Pending() const {
    return !articles_.empty() || !open_.renames.empty() || !open_.removals.empty();
  }
  // The bytes of `paths` on disk now, as a durability point puts them
  // there: on ext4 and XFS written out and committed once per file system,
  // elsewhere each synced. False, with error(), when any failed.
  bool SyncNow(const std::vector<std::string>& paths);
  // The durability point. False, with error(), when anything failed: what
  // was not named stays under temporary names for the next start to remove.
  bool Commit();
  const std::string& error() const { return error_; }
  // The articles of the last Commit that failed: none of them counts as done.
  const std::vector<DoorArticle>& Failed() const { return failed_; }

  // At most this many written files kept open (the tests; 0: as the
  // process's limit on open files allows).
  void LimitHeld(size_t n) { max_held_ = n; }
  // A wave of write-backs that takes this long, or a wait for as many held
  // files, finds the device busy (the tests: zero, every one does).
  void SlowWave(std::chrono::milliseconds ms) { slow_wave_ = ms; }

  // Durability points so far, and the flush calls they made (fsync and
  // fdatasync), for the benchmarks.
  uint64_t commits() const { return commits_; }
  uint64_t flushes() const { return flushes_; }

  static constexpr std::chrono::milliseconds kEvery{500};

 private:
  struct Staged {
    DoorRenames renames;
    std::vector<std::string> removals;
  };
  struct Article {
    DoorArticle article;
    Staged staged;
  };
  // A staged file goes and its name is free again.
  void Unstage(const std::string& temp, const std::string& name);
  bool Fail(const std::string& what, int err);
  // A file system and the file (or directory) written last on it whose
  // sync is still owed: on ext4 and XFS that one commit carries all.
  struct Device {
    bool one_journal = false;
    std::string latest;
    bool latest_is_dir = false;
  };
  using Devices = std::map<dev_t, Device>;
  // Staged files kept open while their bytes are written out: started in
  // waves of kWave together, which the device takes as a few large
  // requests; while other writers keep the device busy (a wave, or a wait
  // for files started a while ago, took long), one by one by the kernel's
  // worker (WriteBack) as they come, so that the run does not wait to start
  // them. Waited for in their order, the older half at a time, once MaxHeld
  // are open. A durability point then finds most of it done and reopens
  // none of them.
  struct Held {
    int fd;
    std::string temp;
    Device* device;  // in devices_
    bool started = false;
  };
  void Hold(int fd, const std::string& temp);
  void StartHeld();
  // The device is busy with other writers: the worker starts the next files.
  void Busy();
  void WaitHeld(size_t left);
  void Release(const std::string& temp);
  bool SyncData(const std::vector<std::string>& paths, Devices& devices);
  static Device* DeviceOf(int fd, Devices& devices);
  bool Written(int fd, const std::string& path, Device& d);
  bool Settle(Devices& devices, const dev_t* except);
  bool Flush(int fd, bool data_only);

  static constexpr size_t kWave = 64;
  size_t unstarted_ = 0;
  std::chrono::steady_clock::time_point busy_until_{};  // the worker starts files until then
  std::chrono::milliseconds slow_wave_{20};
  std::map<uint64_t, Held> held_;  // in the order they came
  std::map<std::string, uint64_t> held_tags_;  // temporary name -> held_
  uint64_t held_count_ = 0;
  size_t max_held_ = 0;
  static size_t MaxHeld();
  Devices devices_;  // what was written out since the last point

  DoorJournal* journal_ = nullptr;
  Staged open_;  // since the last EndArticle
  std::vector<Article> articles_;
  std::set<std::string> data_;                               // files to flush
  std::map<std::string, std::vector<std::string>> records_;  // record, lines
  std::set<std::string> created_;  // directories of files made in place
  std::set<std::string> taken_;                  // names of staged files
  std::map<std::string, std::string> where_;    // name -> temporary
  std::chrono::steady_clock::time_point last_;
  std::string error_;
  std::vector<DoorArticle> failed_;
  bool journal_dirty_ = false;  // done records written since its last sync
  uint64_t commits_ = 0, flushes_ = 0;
};

}  // namespace tamso
