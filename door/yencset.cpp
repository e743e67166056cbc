#include "door/yencset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>

#include "door/fsutil.h"
#include "decode/lines.h"
#include "decode/yenc.h"
#include "door/door.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

constexpr std::string_view kRecordSuffix = ".yset";

std::atomic<bool> g_sync{true};

bool SyncData(int fd) { return !g_sync.load(std::memory_order_relaxed) || ::fdatasync(fd) == 0; }

// The bytes written out with their blocks, for a commit to come to carry.
bool WrittenOut(int fd) { return !g_sync.load(std::memory_order_relaxed) || WriteOut(fd); }

std::string Crc8(uint32_t crc) {
  char s[9];
  std::snprintf(s, sizeof s, "%08x", crc);
  return s;
}

bool Number(std::string_view text, uint64_t& v) {
  if (text.empty() || text.size() > 19) return false;
  v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool CrcField(std::string_view text, uint32_t& v) {
  std::string bytes;
  if (text.size() != 8 || !Unhex(text, bytes)) return false;
  v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return true;
}

// A record line: its fields and a CRC of them, so that a cut line is known.
std::string Line(const std::string& fields) { return fields + " " + Crc8(Crc32(0, fields)) + "\n"; }

// The fields of a whole record line, or false.
bool Fields(std::string_view line, std::vector<std::string_view>& fields) {
  const size_t last = line.rfind(' ');
  uint32_t check = 0;
  if (last == std::string_view::npos || !CrcField(line.substr(last + 1), check) ||
      Crc32(0, line.substr(0, last)) != check)
    return false;
  fields.clear();
  std::string_view rest = line.substr(0, last);
  for (size_t at; (at = rest.find(' ')) != std::string_view::npos; rest.remove_prefix(at + 1))
    fields.push_back(rest.substr(0, at));
  fields.push_back(rest);
  return true;
}

uint64_t Hash(const YencPostingId& id) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  mix(id.key);
  mix(std::to_string(id.size));
  mix(std::to_string(id.total));
  return h;
}

std::string HashName(const YencPostingId& id) {
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(Hash(id)));
  return s;
}

bool WriteAll(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool SyncDir(std::string_view dir) {
  const int fd = ::open(FsPath(dir.empty() ? std::string_view(".") : dir).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Records are small: a few dozen bytes a part.
constexpr uint64_t kMaxRecordBytes = uint64_t{64} << 20;

bool ReadWhole(const std::string& path, std::string& bytes,
               uint64_t limit = kMaxRecordBytes) {
  const int fd = ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  bytes.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

constexpr int kNotPlain = -2;

// The posting's file, opened for writing: a regular file only (never
// through a link), made empty when `fresh`. -1 with errno, or kNotPlain.
int OpenData(const std::string& path, bool fresh) {
  const int fd = ::open(FsPath(path).c_str(),
                        O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (fresh ? O_CREAT : 0), 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && fresh && ::ftruncate(fd, 0) != 0)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNotPlain;
  }
  return fd;
}

// A name a record may give the finished file: one component of the output
// directory, not hidden (so never one of the program's own files there).
bool PlainName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name[0] != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsHash(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

constexpr std::string_view kRecordPrefix = "yenc_";
constexpr std::string_view kTempPrefix = ".tamso-yenc-", kTempSuffix = ".part";

bool IsTempName(std::string_view name) {
  return name.size() == kTempPrefix.size() + 16 + kTempSuffix.size() &&
         name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix) &&
         IsHash(name.substr(kTempPrefix.size(), 16));
}

std::string TempName(const YencPostingId& id) {
  return std::string(kTempPrefix) + HashName(id) + std::string(kTempSuffix);
}

// A part kept aside waits in the work directory under a hidden name of the
// posting's own: ".tamso-yenc-<hash>-<number>.aside".
constexpr std::string_view kAsideSuffix = ".aside";

bool IsAsideName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kAsideSuffix)) return false;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kAsideSuffix.size());
  if (name.size() < 18 || !IsHash(name.substr(0, 16)) || name[16] != '-') return false;
  name.remove_prefix(17);
  return name.size() <= 6 && std::all_of(name.begin(), name.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

// Removes one of the program's own files in a work or output directory: a
// regular file (never a link, nor what one points at) under a name of the
// form the program gives its records, their notes and the postings' files.
// The sweep and the user's removal both go through here.
bool RemoveOwnFile(const std::string& path) {
  const std::string_view name = LastComponent(path);
  const bool own = IsTempName(name) || IsAsideName(name) || YencPosting::IsRecordName(name) ||
                   (name.ends_with(".new") &&
                    YencPosting::IsRecordName(name.substr(0, name.size() - 4)));
  struct stat st;
  if (!own || ::lstat(FsPath(path).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;  // a link or a directory under the name: not the program's
    return false;
  }
  return RemoveFile(path);
}

// A record's header: "Y2 key name size total", or an earlier version's "Y1"
// with the file's path after them, which is passed over.
bool Header(const std::vector<std::string_view>& f, YencPostingId& id) {
  uint64_t size = 0, total = 0;
  if (!((f.size() == 5 && f[0] == "Y2") || (f.size() == 6 && f[0] == "Y1")) ||
      !Unhex(f[1], id.key) || !Unhex(f[2], id.name) || !Number(f[3], size) ||
      !Number(f[4], total) || size == 0 || total == 0 || total > YencPosting::kMaxParts)
    return false;
  id.size = size;
  id.total = static_cast<uint32_t>(total);
  return true;
}

std::string HeaderLine(const YencPostingId& id) {
  return Line("Y2 " + Hex(id.key) + " " + Hex(id.name) + " " + std::to_string(id.size) + " " +
              std::to_string(id.total));
}

bool SamePosting(const YencPostingId& a, const YencPostingId& b) {
  return a.key == b.key && a.size == b.size && a.total == b.total;
}

// A "D" line's name: the last component of what it holds (earlier versions
// kept a path), "" when the file was not wanted. False when it is no plain
// name.
bool DoneName(std::string_view field, std::string& name) {
  if (!Unhex(field, name)) return false;
  name = std::string(LastComponent(name));
  return name.empty() || PlainName(name);
}

// The final name (empty: not wanted) of a whole done note of posting `id`,
// as Place writes it beside the record.
bool ReadDoneNote(const std::string& note_path, const YencPostingId& id, std::string& name) {
  std::string bytes;
  if (!ReadWhole(note_path, bytes)) return false;
  bool header = false, done = false;
  std::vector<std::string_view> f;
  YencPostingId said;
  for (size_t pos = 0, lf; (lf = bytes.find('\n', pos)) != std::string::npos; pos = lf + 1) {
    if (!Fields(std::string_view(bytes).substr(pos, lf - pos), f)) continue;
    if (!header) {
      header = Header(f, said) && SamePosting(said, id);
      if (!header) return false;
    } else if (f.size() == 2 && f[0] == "D") {
      if (!DoneName(f[1], name)) return false;
      done = true;
    }
  }
  return header && done;
}

}  // namespace

YencPosting::~YencPosting() { Clear(); }

std::string YencPosting::RecordPath(std::string_view work_dir, const YencPostingId& id) {
  return WithTrailingBackslash(work_dir) + std::string(kRecordPrefix) + HashName(id) +
         std::string(kRecordSuffix);
}

bool YencPosting::IsRecordName(std::string_view name) {
  return name.size() == kRecordPrefix.size() + 16 + kRecordSuffix.size() &&
         name.starts_with(kRecordPrefix) && name.ends_with(kRecordSuffix) &&
         IsHash(name.substr(kRecordPrefix.size(), 16));
}

void YencPosting::Init(std::string_view work_dir, std::string_view out_dir,
                       const YencPostingId& id) {
  id_ = id;
  out_dir_ = WithTrailingBackslash(out_dir);
  record_ = RecordPath(work_dir, id);
  temp_ = out_dir_ + TempName(id);
  Clear();
}

void YencPosting::Clear() {
  if (record_fd_ >= 0) ::close(record_fd_);
  if (data_fd_ >= 0) ::close(data_fd_);
  record_fd_ = data_fd_ = -1;
  begin_.assign(id_.total, 0);
  end_.assign(id_.total, 0);
  crc_.assign(id_.total, 0);
  sources_.assign(id_.total, {});
  have_ = 0;
  aside_ = 0;
  asides_.clear();
  in_file_.assign(id_.total + 1, 0);
  reach_ = longest_ = 0;
  file_crc_known_ = false;
  file_crc_ = 0;
  done_ = false;
  whole_ = 0;
}

std::unique_ptr<YencPosting> YencPosting::Open(std::string_view work_dir,
                                               std::string_view out_dir, const YencPostingId& id,
                                               std::string& error, Door* door) {
  if (id.total == 0 || id.total > kMaxParts || id.size == 0) {
    error = "too many parts or no size";
    return nullptr;
  }
  std::unique_ptr<YencPosting> p(new YencPosting);
  p->Init(work_dir, out_dir, id);
  p->door_ = door;
  // A kill while the posting took its name left the note that says so
  // beside the record: the file in place, it takes the record's place;
  // else it goes and the file is placed again.
  const std::string note = p->record_ + ".new";
  if (PathExists(note)) {
    std::string name;
    if (ReadDoneNote(note, id, name) && !PathExists(p->temp_) &&
        (name.empty() || PathExists(p->out_dir_ + name)) &&
        ::rename(FsPath(note).c_str(), FsPath(p->record_).c_str()) == 0)
      SyncDir(DirOf(p->record_));
    else
      RemoveFile(note);
  }
  bool ok = false;
  if (!PathExists(p->record_)) {
    ok = p->Create(error);
  } else {
    switch (p->Load(error)) {
      case Loaded::kFailed:
        return nullptr;
      case Loaded::kAnew:
        p->DropAsides();
        p->Clear();
        ok = p->Create(error);
        break;
      case Loaded::kOk: {
        bool gone = false;
        if (p->done_) {
          ok = true;
        } else if (p->OpenFiles(gone)) {
          // Parts moved in whose lines are on disk: their aside files go.
          if (!door || door->PendingRecord(p->record_).empty())
            for (uint32_t n : std::exchange(p->asides_, {})) {
              if (n == p->aside_) p->asides_.push_back(n);
              else RemoveOwnFile(p->AsidePath(n));
            }
          ok = p->MoveInReachable();
          if (!ok) error = p->error_;
        } else if (gone) {
          // Nothing lost when no part was in it.
          if (p->have_ > 0) p->notice_ = p->record_ + ": its file " + p->temp_ + " has gone";
          p->KeepLost();
          p->DropAsides();
          p->Clear();
          ok = p->Create(error);
        } else {
          error = p->error_;
        }
        break;
      }
    }
  }
  if (!ok) return nullptr;
  return p;
}

bool YencPosting::Fail(const std::string& what, int err) {
  error_ = what + ": " + std::strerror(err);
  return false;
}

bool YencPosting::FailOpen(int fd) {
  if (fd == kNotPlain) error_ = temp_ + ": not a plain file";
  else Fail(temp_, errno);
  return false;
}

bool YencPosting::Create(std::string& error) {
  // Lines of a record begun anew that still wait would name parts of the old file.
  if (door_) door_->DropRecord(record_);
  // The file first, empty: a record never counts parts that are not in it.
  const int data = OpenData(temp_, true);
  if (data < 0) {
    FailOpen(data);
    error = error_;
    return false;
  }
  data_fd_ = data;
  const std::string header = HeaderLine(id_);
  if (door_) {
    // Made under its name at once: a kill cuts at most its header, and a
    // record without a whole header is made anew. The door flushes both
    // files and syncs their directories before any article counts on them.
    ::unlink(FsPath(record_).c_str());
    record_fd_ = ::open(FsPath(record_).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (record_fd_ < 0 || !WriteAll(record_fd_, header, 0)) {
      Fail(record_, errno);
      error = error_;
      return false;
    }
    door_->Created(record_);
    door_->Created(temp_);
    whole_ = header.size();
    return true;
  }
  const std::string fresh = record_ + ".new";
  const int fd = ::open(FsPath(fresh).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && WriteAll(fd, header, 0) && ::fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(FsPath(fresh).c_str(), FsPath(record_).c_str()) == 0;
  if (!ok) {
    Fail(record_, ok ? errno : err);
    RemoveFile(fresh);
    error = error_;
    return false;
  }
  SyncDir(out_dir_);
  SyncDir(DirOf(record_));
  record_fd_ = ::open(FsPath(record_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (record_fd_ < 0) {
    Fail(record_, errno);
    error = error_;
    return false;
  }
  whole_ = header.size();
  return true;
}

bool YencPosting::Restart(const std::string& why) {
  notice_ = record_ + ": " + why;
  KeepLost();
  DropAsides();
  Clear();
  std::string error;
  return Create(error);
}

YencPosting::Loaded YencPosting::Load(std::string& error) {
  std::string bytes;
  if (!ReadWhole(record_, bytes)) {
    // A link or something else under the record's name is not a record.
    if (errno == ELOOP || errno == EINVAL) {
      notice_ = record_ + ": not a record";
      return Loaded::kAnew;
    }
    Fail(record_, errno);
    error = error_;
    return Loaded::kFailed;
  }
  size_t pos = 0;
  std::string_view line;
  std::vector<std::string_view> f;
  bool header = false, done_plain = true;
  std::string done_name;
  // The lines the door has not appended yet follow the file's whole ones.
  size_t file_end = bytes.size();
  if (door_) {
    const size_t cut = bytes.rfind('\n');
    bytes.resize(cut == std::string::npos ? 0 : cut + 1);
    file_end = bytes.size();
    for (const std::string& pending : door_->PendingRecord(record_)) bytes += pending;
  }
  while (pos < bytes.size()) {
    const size_t lf = bytes.find('\n', pos);
    if (lf == std::string::npos) break;  // cut by a kill
    line = std::string_view(bytes).substr(pos, lf - pos);
    pos = lf + 1;
    if (pos <= file_end) whole_ = pos;
    if (!Fields(line, f)) continue;
    if (!header) {
      YencPostingId said;
      header = Header(f, said);
      if (!header) break;
      if (!SamePosting(said, id_)) {
        notice_ = record_ + ": the record of another posting";
        return Loaded::kAnew;
      }
      continue;
    }
    uint64_t n = 0, b = 0, e = 0;
    uint32_t crc = 0;
    if (f.size() == 5 && (f[0] == "P" || f[0] == "A") && Number(f[1], n) && Number(f[2], b) &&
        Number(f[3], e) && CrcField(f[4], crc) && n >= 1 && n <= id_.total && b >= 1 && b <= e &&
        e <= id_.size) {
      // A part is recorded once, but the one waiting aside is recorded
      // again when it is moved in (or set aside anew after its file went).
      const bool again = aside_ == n;
      if (begin_[n - 1] != 0 && !again) continue;
      if (f[0] == "A" && aside_ != 0 && !again) continue;  // one part waits aside
      begin_[n - 1] = b;
      crc_[n - 1] = crc;
      end_[n - 1] = e;
      if (!again) ++have_;
      if (f[0] == "A") {
        aside_ = static_cast<uint32_t>(n);
        if (std::find(asides_.begin(), asides_.end(), aside_) == asides_.end())
          asides_.push_back(aside_);
      } else if (again) {
        aside_ = 0;  // moved in
      }
    } else if (f.size() == 5 && f[0] == "S" && Number(f[1], n) && n >= 1 && n <= id_.total &&
               Number(f[3], b) && b >= 1 && b <= uint64_t{INT64_MAX}) {
      YencPartSource& s = sources_[n - 1];
      if (!Unhex(f[2], s.group)) s.group.clear();
      s.number = static_cast<int64_t>(b);
      if (f[4] == "-" || !Unhex(f[4], s.message_id)) s.message_id.clear();
    } else if (f.size() == 2 && f[0] == "C" && CrcField(f[1], crc)) {
      file_crc_known_ = true;
      file_crc_ = crc;
    } else if (f.size() == 2 && f[0] == "D") {
      done_ = true;
      done_plain = DoneName(f[1], done_name);
    }
  }
  // A record whose header never made it to disk is made anew.
  if (!header) return Loaded::kAnew;
  if (done_ && !done_plain) {
    notice_ = record_ + ": its done note names no plain file name";
    return Loaded::kAnew;
  }
  // Done, and its file since removed: the posting is fetched anew.
  if (done_ && (done_name.empty() || !PathExists(out_dir_ + done_name))) return Loaded::kAnew;
  for (uint32_t n = 1; n <= id_.total; ++n) {
    if (begin_[n - 1] == 0) continue;
    longest_ = std::max(longest_, end_[n - 1] - begin_[n - 1] + 1);
    if (n != aside_) MarkInFile(n);
  }
  return Loaded::kOk;
}

bool YencPosting::OpenFiles(bool& gone) {
  gone = false;
  const int data = OpenData(temp_, false);
  if (data < 0) {
    gone = data == -1 && errno == ENOENT;
    return FailOpen(data);
  }
  data_fd_ = data;
  record_fd_ = ::open(FsPath(record_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (record_fd_ < 0) return Fail(record_, errno);
  // A line cut by a kill goes, so that the next one starts on a line of its own.
  struct stat st;
  if (::fstat(record_fd_, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) > whole_ &&
       ::ftruncate(record_fd_, static_cast<off_t>(whole_)) != 0))
    return Fail(record_, errno);
  return true;
}

bool YencPosting::StillThere() const {
  struct stat open, named;
  return data_fd_ >= 0 && ::fstat(data_fd_, &open) == 0 &&
         ::lstat(FsPath(temp_).c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

bool YencPosting::Append(const std::string& fields) {
  const std::string line = Line(fields);
  // Through the door: appended once the bytes it counts on are on disk.
  if (door_) {
    door_->AppendRecord(record_, line);
    return true;
  }
  ssize_t n;
  do n = ::write(record_fd_, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    const int err = n < 0 ? errno : ENOSPC;
    // Half a line must not stay in front of the next one.
    struct stat st;
    if (n > 0 && ::fstat(record_fd_, &st) == 0)
      (void)!::ftruncate(record_fd_, st.st_size - n);
    return Fail(record_, err);
  }
  if (!SyncData(record_fd_)) return Fail(record_, errno);
  return true;
}

YencPosting::Added YencPosting::Add(uint32_t number, uint64_t begin, uint64_t end,
                                    std::string_view data, const YencPartSource& source) {
  refusal_.clear();
  if (done_) return Added::kDuplicate;
  if (number < 1 || number > id_.total || begin < 1 || begin > end || end > id_.size ||
      data.size() != end - begin + 1) {
    refusal_ = "its number or place is impossible";
    return Added::kRefused;
  }
  // A part must fit a posting of parts like it, so that one bad article
  // cannot make a huge sparse file by claiming an absurd size.
  const uint64_t length = end - begin + 1;
  if (!Plausible() || length > kMaxPartBytes ||
      (number < id_.total ? id_.size / id_.total > 2 * length
                          : (begin - 1) / std::max<uint64_t>(id_.total - 1, 1) > kMaxPartBytes)) {
    refusal_ = "its size does not fit the posting's";
    return Added::kRefused;
  }
  if (begin_[number - 1] != 0) return Added::kDuplicate;
  // Its file removed (or moved) meanwhile: the parts in it are lost, and
  // writing on into a file no one can find would be lost too.
  if (!StillThere() && !Restart("its file " + temp_ + " has gone")) return Added::kFailed;
  const bool ahead = !Reachable(number, begin, std::max(longest_, length));
  if (ahead && aside_ != 0) {
    refusal_ = "it lies beyond what the parts received can fill, and part " +
               std::to_string(aside_) + " waits aside already";
    return Added::kRefused;
  }
  if (!(ahead ? StoreAside(number, begin, end, data) : StorePart(number, begin, end, data)) ||
      !RecordSource(number, source))
    return Added::kFailed;
  return ahead || MoveInReachable() ? Added::kStored : Added::kFailed;
}

bool YencPosting::RecordSource(uint32_t number, const YencPartSource& source) {
  if (source.empty()) return true;
  if (!Append("S " + std::to_string(number) + " " + Hex(source.group) + " " +
              std::to_string(source.number) + " " +
              (source.message_id.empty() ? std::string("-") : Hex(source.message_id))))
    return false;
  sources_[number - 1] = source;
  return true;
}

void YencPosting::KeepLost() {
  for (uint32_t n = 1; n <= id_.total; ++n)
    if (begin_[n - 1] != 0 && !sources_[n - 1].empty()) lost_.push_back(sources_[n - 1]);
}

// How far ahead a part may be written: up to the end of the parts in the
// file, plus what the parts missing below its number can fill, each at most
// twice the longest part received (real postings vary a little in their
// part sizes). Judged by the parts' real lengths, never by the declared
// size: a posting's file is never larger than its part count times twice
// its longest article. In any order of a real posting, a part of full
// length passes; only a short last part may arrive too far ahead, and it
// waits aside until a part of full length has come.
bool YencPosting::Reachable(uint32_t number, uint64_t begin, uint64_t longest) const {
  if (begin - 1 <= reach_) return true;
  const uint64_t missing = (number - 1) - InFileBefore(number);
  return begin - 1 - reach_ <= missing * 2 * longest;
}

uint32_t YencPosting::InFileBefore(uint32_t number) const {
  uint32_t count = 0;
  for (uint32_t i = number - 1; i > 0; i -= i & -i) count += in_file_[i];
  return count;
}

void YencPosting::MarkInFile(uint32_t number) {
  for (uint32_t i = number; i <= id_.total; i += i & -i) ++in_file_[i];
  reach_ = std::max(reach_, end_[number - 1]);
}

std::string YencPosting::AsidePath(uint32_t number) const {
  return record_.substr(0, record_.rfind('/') + 1) + std::string(kTempPrefix) + HashName(id_) +
         "-" + std::to_string(number) + std::string(kAsideSuffix);
}

bool YencPosting::StoreAside(uint32_t number, uint64_t begin, uint64_t end,
                             std::string_view data) {
  // Like a part in the file: the bytes on disk before the line that counts
  // them. Anything under the name is a leftover of an earlier try.
  const std::string path = AsidePath(number);
  ::unlink(FsPath(path).c_str());
  const int fd = ::open(FsPath(path).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && WriteAll(fd, data, 0) && (door_ || SyncData(fd));
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    RemoveFile(path);
    return Fail(path, err);
  }
  if (door_) door_->Created(path);
  else if (g_sync) SyncDir(DirOf(record_));
  asides_.push_back(number);
  if (!Recorded('A', number, begin, end, Crc32(0, data))) return false;
  aside_ = number;
  return true;
}

// The part's line in the record, and the part counted as the line says.
bool YencPosting::Recorded(char kind, uint32_t number, uint64_t begin, uint64_t end,
                           uint32_t crc) {
  if (!Append(std::string(1, kind) + " " + std::to_string(number) + " " + std::to_string(begin) +
              " " + std::to_string(end) + " " + Crc8(crc)))
    return false;
  begin_[number - 1] = begin;
  end_[number - 1] = end;
  crc_[number - 1] = crc;
  longest_ = std::max(longest_, end - begin + 1);
  ++have_;
  return true;
}

bool YencPosting::MoveInReachable() {
  const uint32_t n = aside_;
  if (n == 0 || !Reachable(n, begin_[n - 1], longest_)) return true;
  const uint64_t begin = begin_[n - 1], end = end_[n - 1];
  const std::string path = AsidePath(n);
  std::string bytes;
  if (!ReadWhole(path, bytes, kMaxPartBytes) || bytes.size() != end - begin + 1 ||
      Crc32(0, bytes) != crc_[n - 1]) {
    // Removed or damaged meanwhile: the part is missing again and must come
    // again.
    notice_ = path + ": the part kept aside has gone";
    if (!sources_[n - 1].empty()) lost_.push_back(std::exchange(sources_[n - 1], {}));
    begin_[n - 1] = end_[n - 1] = 0;
    crc_[n - 1] = 0;
    --have_;
    aside_ = 0;
    return true;
  }
  aside_ = 0;
  begin_[n - 1] = 0;  // in the file only once StorePart has it
  --have_;
  if (!StorePart(n, begin, end, bytes)) {
    aside_ = n;  // still waiting aside
    begin_[n - 1] = begin;
    ++have_;
    return false;
  }
  // Its line on disk already (no door): the aside file is no longer needed.
  // Else it goes once the line is, when the posting is next opened or done.
  if (!door_) {
    RemoveOwnFile(path);
    asides_.erase(std::remove(asides_.begin(), asides_.end(), n), asides_.end());
  }
  return true;
}

void YencPosting::DropAsides() {
  for (uint32_t n : asides_) {
    const std::string path = AsidePath(n);
    if (door_) door_->ForgetData(path);
    RemoveOwnFile(path);
  }
  asides_.clear();
}

bool YencPosting::StorePart(uint32_t number, uint64_t begin, uint64_t end, std::string_view data) {
  // The bytes are on disk before the record says they are: synced now, or
  // with the door's next durability point, ahead of the record's line.
  if (!WriteAll(data_fd_, data, begin - 1)) return Fail(temp_, errno);
  if (door_) door_->FlushData(temp_);
  else if (!SyncData(data_fd_)) return Fail(temp_, errno);
  if (!Recorded('P', number, begin, end, Crc32(0, data))) return false;
  MarkInFile(number);
  return true;
}

bool YencPosting::SetFileCrc(uint32_t crc) {
  if (done_ || (file_crc_known_ && file_crc_ == crc)) return true;
  if (!Append("C " + Crc8(crc))) return false;
  file_crc_known_ = true;
  file_crc_ = crc;
  return true;
}

bool YencPosting::ReadHead(std::string& head) {
  head.assign(static_cast<size_t>(std::min<uint64_t>(id_.size, 16)), '\0');
  ssize_t n;
  do n = ::pread(data_fd_, head.data(), head.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(temp_, errno);
  head.resize(static_cast<size_t>(n));
  return true;
}

YencPosting::Finished YencPosting::Place(const std::string& path, bool& crc_ok) {
  // The parts in file order must cover it once: a set whose numbers are all
  // there but whose places overlap or leave a gap never completes.
  if (aside_ != 0) {
    error_ = "the parts overlap or leave a gap";
    return Finished::kFailed;
  }
  std::vector<uint32_t> order(id_.total);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return begin_[a] < begin_[b]; });
  uint64_t next = 1;
  uint32_t crc = 0;
  for (uint32_t i : order) {
    if (begin_[i] != next) {
      error_ = "the parts overlap or leave a gap";
      return Finished::kFailed;
    }
    const uint64_t length = end_[i] - begin_[i] + 1;
    crc = next == 1 ? crc_[i] : Crc32Combine(crc, crc_[i], length);
    next = end_[i] + 1;
  }
  if (next != id_.size + 1) {
    error_ = "the parts overlap or leave a gap";
    return Finished::kFailed;
  }
  crc_ok = !file_crc_known_ || crc == file_crc_;
  return Install(path);
}

YencPosting::Finished YencPosting::Install(const std::string& path) {
  // The file goes nowhere but into its own output directory.
  const std::string name(LastComponent(path));
  if (!path.empty() && (!PlainName(name) || path != out_dir_ + name)) {
    error_ = path + ": not a plain name in " + out_dir_;
    return Finished::kFailed;
  }
  // On ext4 and XFS, with the record on the same file system, the bytes
  // and the note are only written out, in this order, and the last
  // directory sync commits them with both renames at once.
  const bool folded = door_ && CommitsTogether(data_fd_, out_dir_) &&
                      CommitsTogether(data_fd_, DirOf(record_));
  auto durable = [&](int fd) { return folded ? WrittenOut(fd) : SyncData(fd); };
  if (!path.empty() && !durable(data_fd_)) {
    Fail(temp_, errno);
    return Finished::kFailed;
  }
  // Synced now, or removed: nothing left for the door to flush under that
  // name; the record's lines still waiting count for nothing beside the note.
  if (door_) {
    door_->ForgetData(temp_);
    door_->ForgetData(record_);
    door_->DropRecord(record_);
  }
  // The record shrinks to a note that the posting is done: a part fetched
  // again (the pass was killed before it noted the article) writes nothing.
  // The note is whole beside the record before the file takes its name, so
  // that Open finishes what a kill cut short.
  const std::string fresh = record_ + ".new";
  const std::string note = HeaderLine(id_) + Line("D " + Hex(name));
  const int fd = ::open(FsPath(fresh).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && WriteAll(fd, note, 0) && (folded ? WrittenOut(fd) : ::fsync(fd) == 0);
  if (fd >= 0) ::close(fd);
  if (path.empty()) {
    RemoveFile(temp_);
  } else {
    // Never over a file that took the name meanwhile.
    if (::renameat2(AT_FDCWD, FsPath(temp_).c_str(), AT_FDCWD, FsPath(path).c_str(),
                    RENAME_NOREPLACE) != 0) {
      Fail(path, errno);
      RemoveFile(fresh);
      return Finished::kFailed;
    }
    if (!folded && SyncDir(out_dir_) && door_) door_->DirSynced(out_dir_);
  }
  ::close(data_fd_);
  data_fd_ = -1;
  ok = ok && ::rename(FsPath(fresh).c_str(), FsPath(record_).c_str()) == 0;
  if (ok && SyncDir(DirOf(record_)) && door_) {
    door_->DirSynced(DirOf(record_));
    if (folded) door_->DirSynced(out_dir_);
  }
  if (!ok) {
    RemoveFile(fresh);
    if (folded && !path.empty()) SyncDir(out_dir_);
  }
  DropAsides();
  done_ = true;
  return path.empty() ? Finished::kSkipped : Finished::kPlaced;
}

YencPosting::Finished YencPosting::KeepUnfinished(std::string_view work_dir,
                                                  std::string_view record_name,
                                                  std::string_view out_dir,
                                                  const std::string& path, std::string& error) {
  if (!IsRecordName(record_name)) {
    error = std::string(record_name) + ": not the name of a posting's record";
    return Finished::kSkipped;
  }
  const std::string record = WithTrailingBackslash(work_dir) + std::string(record_name);
  std::string bytes;
  if (!ReadWhole(record, bytes)) return Finished::kSkipped;
  const size_t lf = bytes.find('\n');
  std::vector<std::string_view> f;
  YencPostingId id;
  if (lf == std::string::npos || !Fields(std::string_view(bytes).substr(0, lf), f) ||
      !Header(f, id) || RecordPath(work_dir, id) != record) {
    error = record + ": not the record of a posting";
    return Finished::kSkipped;
  }
  std::unique_ptr<YencPosting> p(new YencPosting);
  p->Init(work_dir, out_dir, id);
  // Its file gone (renamed by a run killed before it noted that): nothing
  // left to keep.
  if (!PathExists(p->temp_)) return Finished::kSkipped;
  switch (p->Load(error)) {
    case Loaded::kFailed:
      return Finished::kFailed;
    case Loaded::kAnew:
      error = p->notice_;
      return Finished::kSkipped;
    case Loaded::kOk:
      break;
  }
  if (p->done_) return Finished::kSkipped;
  bool gone = false;
  if (!p->OpenFiles(gone)) {
    if (gone) return Finished::kSkipped;
    error = p->error_;
    return Finished::kFailed;
  }
  const Finished kept = p->Install(path);
  if (kept == Finished::kFailed) error = p->error_;
  return kept;
}

void YencPosting::SetSync(bool sync) { g_sync = sync; }

void YencPosting::RemoveOldDone(std::string_view work_dir, int days) {
  const std::string dir = WithTrailingBackslash(work_dir);
  const time_t now = std::time(nullptr);
  const time_t done_before = now - static_cast<time_t>(days) * 86400;
  const time_t abandoned_before = now - static_cast<time_t>(kAbandonDays) * 86400;
  std::string bytes;
  std::vector<std::string_view> f;
  for (const std::string& name : ListFiles(work_dir)) {
    // A part kept aside goes with its posting: once its record has gone
    // or is abandoned.
    if (IsAsideName(name)) {
      const std::string path = dir + name;
      const std::string record = dir + std::string(kRecordPrefix) +
                                 name.substr(kTempPrefix.size(), 16) + std::string(kRecordSuffix);
      struct stat st, rst;
      if (::lstat(FsPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_mtime < abandoned_before &&
          (::lstat(FsPath(record).c_str(), &rst) != 0 || rst.st_mtime < abandoned_before))
        RemoveOwnFile(path);
      continue;
    }
    // Records, and the notes a kill left beside them.
    const bool note = name.ends_with(".new");
    if (!IsRecordName(std::string_view(name).substr(0, name.size() - (note ? 4 : 0)))) continue;
    const std::string path = dir + name;
    struct stat st;
    if (::lstat(FsPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < abandoned_before) {
      RemoveOwnFile(path);
      continue;
    }
    if (note || st.st_mtime >= done_before || st.st_size > 65536 || !ReadWhole(path, bytes))
      continue;
    size_t pos = 0;
    std::string_view line;
    while (NextLine(bytes, pos, line))
      if (Fields(line, f) && f.size() == 2 && f[0] == "D") {
        RemoveOwnFile(path);
        break;
      }
  }
}

void YencPosting::RemoveAbandoned(std::string_view out_dir) {
  const std::string dir = WithTrailingBackslash(out_dir);
  const time_t before = std::time(nullptr) - static_cast<time_t>(kAbandonDays) * 86400;
  for (const std::string& name : ListFiles(out_dir)) {
    if (!IsTempName(name)) continue;
    const std::string path = dir + name;
    struct stat st;
    if (::lstat(FsPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before)
      RemoveOwnFile(path);
  }
}

bool YencPosting::ReadWaiting(std::string_view work_dir, const std::string& name, YencWaiting& w) {
  const std::string record = WithTrailingBackslash(work_dir) + name;
  struct stat st;
  if (!IsRecordName(name) || ::lstat(FsPath(record).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  std::vector<std::string> first;
  std::vector<std::string_view> f;
  YencPostingId id;
  // Only a record under its own posting's name: one copied or planted under
  // another's would lend that name to a posting it is not.
  if (!ReadFirstLines(record, 1, first) || first.empty() || !Fields(first[0], f) ||
      !Header(f, id) || RecordPath(work_dir, id) != record)
    return false;
  YencPosting p;
  p.Init(work_dir, {}, id);
  std::string error;
  if (p.Load(error) != Loaded::kOk || p.done_) return false;
  w = YencWaiting{record, {}, id, p.have_, {}, st.st_mtime};
  for (uint32_t n = 1; n <= id.total; ++n) {
    if (p.begin_[n - 1] != 0) continue;
    if (!w.missing.empty() && w.missing.back().second == n - 1) w.missing.back().second = n;
    else w.missing.emplace_back(n, n);
  }
  return true;
}

std::vector<YencWaiting> YencPosting::ListWaiting(std::string_view work_dir,
                                                  const std::vector<std::string>& out_dirs) {
  std::vector<YencWaiting> list;
  for (const std::string& name : ListFiles(work_dir)) {
    YencWaiting w;
    if (!ReadWaiting(work_dir, name, w)) continue;
    for (const std::string& dir : out_dirs) {
      const std::string file = WithTrailingBackslash(dir) + TempName(w.id);
      struct stat st;
      if (::lstat(FsPath(file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        w.file = file;
        break;
      }
    }
    list.push_back(std::move(w));
  }
  std::sort(list.begin(), list.end(),
            [](const YencWaiting& a, const YencWaiting& b) { return a.record < b.record; });
  return list;
}

bool YencPosting::RemoveWaiting(const YencWaiting& waiting, std::string& error) {
  const std::string work_dir = DirOf(waiting.record);
  const std::string name(LastComponent(waiting.record));
  YencWaiting now;
  // Read again: completed or begun anew since it was listed, it is no longer
  // the posting the user chose.
  if (!ReadWaiting(work_dir, name, now) || !SamePosting(now.id, waiting.id)) {
    error = waiting.record + ": no longer a posting waiting for parts";
    return false;
  }
  if (!waiting.file.empty()) {
    if (LastComponent(waiting.file) != TempName(waiting.id)) {
      error = waiting.file + ": not the posting's own file";
      return false;
    }
    if (!RemoveOwnFile(waiting.file) && PathExists(waiting.file)) {
      error = waiting.file + ": " + std::strerror(errno);
      return false;
    }
  }
  YencPosting p;
  p.Init(work_dir, {}, waiting.id);
  std::string load_error;
  if (p.Load(load_error) == Loaded::kOk) p.DropAsides();
  if (!RemoveOwnFile(waiting.record) && PathExists(waiting.record)) {
    error = waiting.record + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string MissingText(const std::vector<std::pair<uint32_t, uint32_t>>& missing, size_t limit) {
  std::string text;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i == limit) return text + ",...";
    if (i > 0) text += ',';
    const auto [first, last] = missing[i];
    text += std::to_string(first);
    if (last != first) text += "-" + std::to_string(last);
  }
  return text;
}

}  // namespace tamso
