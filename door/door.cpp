#include "door/door.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "decode/naming.h"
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

}  // namespace

Door::Door() : last_(Clock::now()) {}

Door::~Door() {
  DropArticle();
  // Articles never committed: their files go, their removals do not happen.
  for (const Article& a : articles_)
    for (const auto& [temp, name] : a.staged.renames) ::unlink(FsPath(temp).c_str());
}

void Door::Unstage(const std::string& temp, const std::string& name) {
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

// The bytes of `paths` on disk. Per file system, every file but one is
// written out (sync_file_range: data only, no journal commit, no cache
// flush) and that one synced last: on ext4 and XFS its commit carries the
// sizes and blocks of all of them, so the round costs one flush per file
// system instead of one per file. Elsewhere every file is synced. Files go
// in batches: the write-back of a whole batch is started before any of it
// is waited for (the device takes them together, and the wait overlaps),
// and no more than a batch is open at a time.
bool Door::SyncData(const std::vector<std::string>& paths) {
  constexpr size_t kBatch = 256;
  struct Device {
    int last = -1;  // the file synced at the end
    std::string path;
    bool one_journal = false;
  };
  std::map<dev_t, Device> devices;
  bool ok = true;
  auto writeback = [](int fd, unsigned how) { return ::sync_file_range(fd, 0, 0, how) == 0; };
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
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        ok = Fail(p, errno);
        if (fd >= 0) ::close(fd);
        continue;
      }
      auto [at, fresh] = devices.try_emplace(st.st_dev);
      Device& d = at->second;
      if (fresh) {
        struct statfs fs;
        d.one_journal = ::fstatfs(fd, &fs) == 0 &&
                        (fs.f_type == kExt4Magic || fs.f_type == kXfsMagic);
        d.last = fd;
        d.path = p;
        continue;
      }
      if (d.one_journal) writeback(fd, SYNC_FILE_RANGE_WRITE);
      batch.push_back(Open{fd, &p, &d});
    }
    for (const Open& f : batch) {
      if (ok && !(f.device->one_journal
                      ? writeback(f.fd, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER)
                      : Flush(f.fd, true)))
        ok = Fail(*f.path, errno);
      ::close(f.fd);
    }
  }
  for (auto& [dev, d] : devices) {
    if (ok && !Flush(d.last, true)) ok = Fail(d.path, errno);
    ::close(d.last);
  }
  return ok;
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
  std::vector<std::string> data(data_.begin(), data_.end());
  data_.clear();
  if (!SyncData(data)) return give_up();
  KillPoint("synced");

  // 2. The records' lines, now that what they count on is on disk.
  for (auto& [path, lines] : records_) {
    const int fd = ::open(FsPath(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    std::string text;
    for (const std::string& line : lines) text += line;
    if (fd < 0) return Fail(path, errno), give_up();
    const bool ok = WriteAll(fd, text) && Flush(fd, true);
    const int err = errno;
    ::close(fd);
    if (!ok) return Fail(path, err), give_up();
  }
  records_.clear();
  for (const std::string& dir : created_) {
    const int fd = OpenForSync(dir, true);
    if (fd < 0 || !Flush(fd, false)) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return Fail(dir, err), give_up();
    }
    ::close(fd);
  }
  created_.clear();
  KillPoint("recorded");

  // 3. The intents, on disk before anything is renamed or removed; an
  // article with nothing to rename or remove counts from here on.
  auto plain = [](const Article& a) {
    return a.staged.renames.empty() && a.staged.removals.empty();
  };
  if (journal_) {
    bool intents = false;
    for (const Article& a : batch) {
      intents = true;
      if (!(plain(a) ? journal_->Done(a.article)
                     : journal_->Intent(a.article, a.staged.renames, a.staged.removals)))
        return Fail("journal", errno), give_up();
    }
    if (intents || journal_dirty_) {
      ++flushes_;
      journal_dirty_ = false;
      if (!journal_->Sync()) return Fail("journal", errno), give_up();
    }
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
      if (::unlink(FsPath(path).c_str()) == 0) touched(path);
      KillPoint("removed");
    }
  KillPoint("placed");

  // 5. The directories, then the articles count.
  for (const std::string& dir : dirs) {
    const int fd = OpenForSync(dir, true);
    if (fd < 0 || !Flush(fd, false)) ok = Fail(dir, errno);
    if (fd >= 0) ::close(fd);
  }
  if (journal_)
    for (const Article& a : batch) {
      if (plain(a)) continue;
      journal_dirty_ = true;
      if (!journal_->Done(a.article)) ok = Fail("journal", errno);
    }
  return ok;
}

}  // namespace tamso
