#include "door/door.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "decode/naming.h"
#include "door/fsutil.h"
#include "door/writeback.h"
#include "state/durable.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kExt4Magic = 0xEF53;
constexpr long kXfsMagic = 0x58465342;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int OpenForSync(const std::string& path, bool directory) {
  return ::open(FsPath(path).c_str(),
                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
}

bool OneJournal(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && (fs.f_type == kExt4Magic || fs.f_type == kXfsMagic);
}

}  // namespace

bool CommitsTogether(int fd, const std::string& dir) {
  struct stat a, b;
  return OneJournal(fd) && ::fstat(fd, &a) == 0 && ::stat(FsPath(dir).c_str(), &b) == 0 &&
         a.st_dev == b.st_dev;
}

Door::Door() : last_(Clock::now()) {}

Door::~Door() {
  WriteBack::Shared().Submit();
  for (const auto& [tag, h] : held_) ::close(h.fd);
  held_.clear();
  held_tags_.clear();
  DropArticle();
  // Articles never committed: their files go, their removals do not happen.
  for (const Article& a : articles_)
    for (const auto& [temp, name] : a.staged.renames) ::unlink(FsPath(temp).c_str());
}

void Door::Unstage(const std::string& temp, const std::string& name) {
  Release(temp);
  ::unlink(FsPath(temp).c_str());
  data_.erase(temp);
  where_.erase(name);
  taken_.erase(name);
}

void Door::Stage(std::string temp, std::string name) {
  taken_.insert(name);
  where_[name] = temp;
  data_.insert(temp);
  open_.renames.emplace_back(std::move(temp), std::move(name));
}

bool Door::Stage(FileWriter& w) {
  std::string temp = w.temp_path();
  int fd = -1;
  if (!w.FinishStaged(&fd)) return false;
  Hold(fd, temp);
  Stage(std::move(temp), w.path());
  return true;
}

void Door::Hold(int fd, const std::string& temp) {
  Device* d = DeviceOf(fd, devices_);
  if (!d || !d->one_journal) {
    ::close(fd);  // synced one by one at the point
    return;
  }
  const bool started = Clock::now() < busy_until_ && WriteBack::Shared().Start(fd);
  held_.emplace(++held_count_, Held{fd, temp, d, started});
  held_tags_[temp] = held_count_;
  if (!started && ++unstarted_ >= kWave) StartHeld();
  // Waited for seldom: on a busy disk every wait queues behind the other
  // writers' data.
  const size_t most = max_held_ ? max_held_ : MaxHeld();
  if (held_.size() >= most) WaitHeld(most / 2);
}

// Open files the door may hold: 512, or half of what the process may open.
size_t Door::MaxHeld() {
  static const size_t max = [] {
    struct rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 2 * kWave;
    return std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 2, 2 * kWave, 8 * kWave);
  }();
  return max;
}

// The write-back of the held files not started yet, started together.
void Door::StartHeld() {
  const auto from = Clock::now();
  for (auto& [tag, h] : held_)
    if (!h.started) {
      ::sync_file_range(h.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      h.started = true;
    }
  unstarted_ = 0;
  // The device kept the wave waiting: the next files go to the worker for
  // a while, then a wave looks again.
  if (Clock::now() - from >= slow_wave_) Busy();
}

void Door::Busy() {
  constexpr std::chrono::seconds kBusyFor{2};
  busy_until_ = Clock::now() + kBusyFor;
}

// The oldest waited for, in their order, until at most `left` are held.
// One written out counts on the point's one commit; one that failed is left
// to the point, which tries it again and says why.
void Door::WaitHeld(size_t left) {
  if (held_.size() <= left) return;
  WriteBack::Shared().Submit();
  const auto from = Clock::now();
  const size_t waited = held_.size() - left;
  while (held_.size() > left) {
    const auto it = held_.begin();
    const Held& h = it->second;
    if (Written(h.fd, h.temp, *h.device)) data_.erase(h.temp);
    ::close(h.fd);
    held_tags_.erase(h.temp);
    held_.erase(it);
  }
  // Files started a while ago and still not written out: other writers
  // keep the device busy, and files started as they come queue earlier.
  if (Clock::now() - from >= slow_wave_ * static_cast<long>(waited) / static_cast<long>(kWave))
    Busy();
}

void Door::Release(const std::string& temp) {
  const auto tag = held_tags_.find(temp);
  if (tag == held_tags_.end()) return;
  WriteBack::Shared().Submit();
  const auto it = held_.find(tag->second);
  ::close(it->second.fd);
  held_.erase(it);
  held_tags_.erase(tag);
}

void Door::FlushData(const std::string& path) { data_.insert(path); }

void Door::AppendRecord(const std::string& path, std::string line) {
  records_[path].push_back(std::move(line));
}

std::vector<std::string> Door::PendingRecord(const std::string& path) const {
  const auto it = records_.find(path);
  return it == records_.end() ? std::vector<std::string>() : it->second;
}

void Door::Created(const std::string& path) {
  data_.insert(path);
  created_.insert(DirOf(path));
}

void Door::DirSynced(const std::string& dir) {
  created_.erase(dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir);
}

void Door::Remove(const std::string& path) {
  // Staged and not named yet (by this article or one before it in the same
  // stretch): it never takes its name. A later start then has nothing to
  // finish for it that a removal would undo.
  auto cancel = [&](Staged& staged) {
    const auto it = std::find_if(staged.renames.begin(), staged.renames.end(),
                                 [&](const auto& r) { return r.second == path; });
    if (it == staged.renames.end()) return false;
    Unstage(it->first, path);
    staged.renames.erase(it);
    return true;
  };
  if (cancel(open_)) return;
  for (Article& a : articles_)
    if (cancel(a.staged)) return;
  open_.removals.push_back(path);
}

bool Door::Taken(std::string_view path) const { return taken_.contains(std::string(path)); }

std::string Door::Where(const std::string& path) const {
  const auto it = where_.find(path);
  return it == where_.end() ? path : it->second;
}

void Door::EndArticle(DoorArticle article) {
  articles_.push_back(Article{std::move(article), std::move(open_)});
  open_ = {};
}

void Door::DropArticle() {
  for (const auto& [temp, name] : open_.renames) Unstage(temp, name);
  open_ = {};
}

bool Door::Due() const {
  return Pending() && Clock::now() - last_ >= kEvery;
}

bool Door::Fail(const std::string& what, int err) {
  if (error_.empty()) error_ = what + ": " + std::strerror(err);
  return false;
}

bool Door::Flush(int fd, bool data_only) {
  ++flushes_;
  return (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0;
}

// The bytes of `paths` on disk. On ext4 and XFS the data is only written
// out here (sync_file_range: the blocks and their allocation, no journal
// commit, no cache flush); the device's one commit at Settle then carries
// them with everything written after them, so a durability point costs one
// flush per file system instead of one per file. Elsewhere every file is
// synced. Files go in batches: the write-back of a whole batch is started
// before any of it is waited for (the device takes them together, and the
// wait overlaps), and no more than a batch is open at a time.
bool Door::SyncData(const std::vector<std::string>& paths, Devices& devices) {
  constexpr size_t kBatch = 256;
  bool ok = true;
  for (size_t from = 0; from < paths.size() && ok; from += kBatch) {
    struct Open {
      int fd;
      const std::string* path;
      Device* device;
    };
    std::vector<Open> batch;
    for (size_t i = from; i < std::min(paths.size(), from + kBatch); ++i) {
      const std::string& p = paths[i];
      const int fd = OpenForSync(p, false);
      Device* d = fd < 0 ? nullptr : DeviceOf(fd, devices);
      if (!d) {
        ok = Fail(p, errno);
        if (fd >= 0) ::close(fd);
        continue;
      }
      if (d->one_journal) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      batch.push_back(Open{fd, &p, d});
    }
    for (const Open& f : batch) {
      if (ok && !Written(f.fd, *f.path, *f.device)) ok = Fail(*f.path, errno);
      ::close(f.fd);
    }
  }
  return ok;
}

Door::Device* Door::DeviceOf(int fd, Devices& devices) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  auto [at, fresh] = devices.try_emplace(st.st_dev);
  if (fresh) at->second.one_journal = OneJournal(fd);
  return &at->second;
}

// The file's bytes written out (one commit of its device to come), or synced.
bool Door::Written(int fd, const std::string& path, Device& d) {
  if (!d.one_journal) return Flush(fd, true);
  if (!WriteOut(fd)) return false;
  d.latest = path;
  d.latest_is_dir = false;
  return true;
}

// The commit every device still owes: a sync of the file written last,
// whose commit carries everything written on that file system before it.
bool Door::Settle(Devices& devices, const dev_t* except) {
  for (auto& [dev, d] : devices) {
    if (d.latest.empty() || (except && dev == *except)) continue;
    bool dir = d.latest_is_dir;
    int fd = OpenForSync(d.latest, dir);
    // A file removed since it was written out (a part its set took in):
    // the removal changed its directory later still, whose sync commits as much.
    if (fd < 0 && errno == ENOENT && !dir) fd = OpenForSync(DirOf(d.latest), dir = true);
    const bool ok = fd >= 0 && Flush(fd, !dir);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) return Fail(d.latest, err);
    d.latest.clear();
  }
  return true;
}

bool Door::SyncNow(const std::vector<std::string>& paths) {
  error_.clear();
  Devices devices;
  return SyncData(paths, devices) && Settle(devices, nullptr);
}

bool Door::Commit() {
  error_.clear();
  failed_.clear();
  last_ = Clock::now();
  if (articles_.empty() && records_.empty() && created_.empty()) return true;
  // An article still open (a commit while the run waits in its middle)
  // stays staged for the next one.
  ++commits_;
  std::vector<Article> batch = std::move(articles_);
  articles_.clear();
  std::vector<std::string> dirs;
  auto touched = [&](const std::string& path) {
    std::string dir = DirOf(path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  auto give_up = [&] {
    for (Article& a : batch) {
      for (const auto& [temp, name] : a.staged.renames) Unstage(temp, name);
      failed_.push_back(std::move(a.article));
    }
    records_.clear();
    created_.clear();
    return false;
  };

  // 1. The data.
  // (An open article's staged files are whole already: synced too.)
  StartHeld();
  WaitHeld(0);
  Devices devices = std::exchange(devices_, {});
  std::vector<std::string> data(data_.begin(), data_.end());
  data_.clear();
  if (!SyncData(data, devices)) return give_up();
  KillPoint("synced");

  // 2. The records' lines, now that what they count on is written out, and
  // the directories of files made in place.
  for (auto& [path, lines] : records_) {
    const int fd = ::open(FsPath(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    std::string text;
    for (const std::string& line : lines) text += line;
    if (fd < 0) return Fail(path, errno), give_up();
    Device* d = DeviceOf(fd, devices);
    const bool ok = d && WriteAll(fd, text) && Written(fd, path, *d);
    const int err = errno;
    ::close(fd);
    if (!ok) return Fail(path, err), give_up();
  }
  records_.clear();
  for (const std::string& dir : created_) {
    const int fd = OpenForSync(dir, true);
    Device* d = fd < 0 ? nullptr : DeviceOf(fd, devices);
    // Its entries are in the commit to come; elsewhere synced now.
    bool ok = d != nullptr;
    if (ok && d->one_journal && d->latest.empty()) {
      d->latest = dir;
      d->latest_is_dir = true;
    } else if (ok && !d->one_journal) {
      ok = Flush(fd, false);
    }
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) return Fail(dir, err), give_up();
  }
  created_.clear();
  KillPoint("recorded");

  // 3. The intents, on disk before anything is renamed or removed; an
  // article with nothing to rename or remove counts from here on. The
  // journal's own sync commits its file system: every other one commits
  // first.
  auto plain = [](const Article& a) {
    return a.staged.renames.empty() && a.staged.removals.empty();
  };
  bool journaled = false;
  if (journal_) {
    for (const Article& a : batch) {
      journaled = true;
      if (!(plain(a) ? journal_->Done(a.article)
                     : journal_->Intent(a.article, a.staged.renames, a.staged.removals)))
        return Fail("journal", errno), give_up();
    }
    journaled = journaled || journal_dirty_;
  }
  struct stat js;
  const std::string journal_file = journaled ? journal_->File() : std::string();
  const bool carries = !journal_file.empty() && ::stat(FsPath(journal_file).c_str(), &js) == 0;
  if (!Settle(devices, carries ? &js.st_dev : nullptr)) return give_up();
  if (journaled) {
    ++flushes_;
    journal_dirty_ = false;
    if (!journal_->Sync()) return Fail("journal", errno), give_up();
  }
  KillPoint("intent");

  // 4. The names, then the removals. A name another program took since it
  // was chosen keeps the file under its temporary name: the next start
  // removes it, and the intent counts the article as done with the other
  // file there (nothing of the user's is ever replaced).
  bool ok = true;
  for (const Article& a : batch) {
    for (const auto& [temp, name] : a.staged.renames) {
      taken_.erase(name);
      where_.erase(name);
      std::string placed = name;
      for (int i = 0; ::renameat2(AT_FDCWD, FsPath(temp).c_str(), AT_FDCWD,
                                  FsPath(placed).c_str(), RENAME_NOREPLACE) != 0;) {
        if (errno != EEXIST || ++i > 100) {
          ok = Fail(placed, errno);
          break;
        }
        placed = UniqueOutputName(DirOf(name), name.substr(name.rfind('/') + 1), "");
      }
      touched(placed);
      KillPoint("renamed");
    }
  }
  for (const Article& a : batch)
    for (const std::string& path : a.staged.removals) {
      KillPoint("removing");
      if (::unlink(FsPath(path).c_str()) == 0) touched(path);
      KillPoint("removed");
    }
  KillPoint("placed");

  // 5. The directories, then the articles count. On ext4 and XFS one
  // directory's sync commits the renames in all of them; on the journal's
  // own file system none is needed: its done records are written after the
  // renames, so no commit can carry them without the renames, and until one
  // does the next start finishes the intents.
  Devices named;
  for (const std::string& dir : dirs) {
    const int fd = OpenForSync(dir, true);
    Device* d = fd < 0 ? nullptr : DeviceOf(fd, named);
    struct stat ds;
    if (d && d->one_journal && carries && ::fstat(fd, &ds) == 0 && ds.st_dev == js.st_dev) {
      // rides on the journal's next sync
    } else if (d && d->one_journal) {
      d->latest = dir;
      d->latest_is_dir = true;
    } else if (!d || !Flush(fd, false)) {
      ok = Fail(dir, errno);
    }
    if (fd >= 0) ::close(fd);
  }
  if (!Settle(named, nullptr)) ok = false;
  if (journal_)
    for (const Article& a : batch) {
      if (plain(a)) continue;
      journal_dirty_ = true;
      if (!journal_->Done(a.article)) ok = Fail("journal", errno);
    }
  return ok;
}

}  // namespace tamso
