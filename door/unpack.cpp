#include "door/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "decode/naming.h"
#include "decode/yenc.h"
#include "door/door.h"
#include "door/fsutil.h"
#include "door/par2.h"
#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/fnv.h"

namespace tamso {

namespace {

constexpr std::string_view kRecordPrefix = ".tamso-unpack-";
constexpr size_t kChunk = size_t{1} << 20;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (Lower(s[s.size() - tail.size() + i]) != Lower(tail[i])) return false;
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long Number(std::string_view s) {
  long n = -1;
  if (s.size() > 6 || std::from_chars(s.data(), s.data() + s.size(), n).ptr != s.data() + s.size())
    return -1;
  return n;
}

// A name of a file in a directory: no directory part, nothing that climbs.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A path below a directory made of plain names.
bool PlainRelative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t at = 0;
  for (;;) {
    const size_t slash = rel.find('/', at);
    if (!PlainName(rel.substr(at, slash - at))) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string SizeText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

ArchivePtr OpenArchive(const ArchiveSet& set, const std::string& password, std::string& error) {
  ArchivePtr a(archive_read_new());
  if (!a) {
    error = "libarchive: out of memory";
    return a;
  }
  // Only the formats a posting brings: a ".zip" that is really a tar (with
  // its devices and links) is not read at all.
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  archive_read_support_format_7zip(a.get());
  archive_read_support_format_zip(a.get());
  if (!password.empty()) archive_read_add_passphrase(a.get(), password.c_str());
  std::vector<std::string> paths;
  for (const std::string& v : set.volumes) paths.push_back(set.dir + v);
  std::vector<const char*> names;
  for (const std::string& p : paths) names.push_back(p.c_str());
  names.push_back(nullptr);
  if (archive_read_open_filenames(a.get(), names.data(), kChunk) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    error = e ? e : "cannot be opened";
    a.reset();
  }
  return a;
}

// The member's path split at '/' (and '\', which archives from Windows
// use), with empty and "." parts dropped; false, with why, for a path that
// is absolute or climbs.
bool MemberParts(std::string_view path, std::vector<std::string>& parts, std::string& why) {
  parts.clear();
  if (path.empty()) {
    why = "名前のないメンバー";
    return false;
  }
  if (path.front() == '/' || path.front() == '\\' ||
      (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z'))) {
    why = "絶対パス";
    return false;
  }
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      why = "上のディレクトリを指すパス";
      return false;
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  if (parts.empty()) {
    why = "名前のないメンバー";
    return false;
  }
  return true;
}

std::string EntryName(archive_entry* e) {
  const char* utf8 = archive_entry_pathname_utf8(e);
  if (utf8) return utf8;
  const char* raw = archive_entry_pathname(e);
  return raw ? raw : "";
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Where libarchive stops in a RAR 4 set: at the end block of a volume that
// no member goes on from, as if the set ended there.
enum class Rar4Volume { kUnknown, kGoesOn, kEndsRun };

// Walks the block chain of a RAR 4 volume (headers only, every size held
// against the file's).
Rar4Volume WalkRar4Volume(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Rar4Volume::kUnknown;
  const FdCloser closer{fd};
  struct stat st;
  unsigned char h[40];
  if (::fstat(fd, &st) != 0 || ::pread(fd, h, 7, 0) != 7 || std::memcmp(h, "Rar!\x1a\x07\x00", 7) != 0)
    return Rar4Volume::kUnknown;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto le32 = [&](size_t at) {
    return uint64_t{h[at]} | uint64_t{h[at + 1]} << 8 | uint64_t{h[at + 2]} << 16 | uint64_t{h[at + 3]} << 24;
  };
  uint64_t pos = 7;
  bool split_after = false;
  for (int blocks = 0; blocks < (1 << 20); ++blocks) {
    // No end block: libarchive reads on into the next volume.
    if (pos == size) return Rar4Volume::kGoesOn;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof h, size - pos));
    if (want < 7 || ::pread(fd, h, want, static_cast<off_t>(pos)) != static_cast<ssize_t>(want))
      return Rar4Volume::kUnknown;
    const unsigned type = h[2], flags = h[3] | unsigned{h[4]} << 8, hsize = h[5] | unsigned{h[6]} << 8;
    if (hsize < 7) return Rar4Volume::kUnknown;
    if (type == 0x7B) return split_after ? Rar4Volume::kGoesOn : Rar4Volume::kEndsRun;
    uint64_t data = 0;
    if (flags & 0x8000) {
      if (want < 11) return Rar4Volume::kUnknown;
      data = le32(7);
      // A file header's high 32 bits of its packed size.
      if ((type == 0x74 || type == 0x7A) && (flags & 0x0100)) {
        if (want < 36 || hsize < 36) return Rar4Volume::kUnknown;
        data |= le32(32) << 32;
      }
    }
    if (type == 0x74) split_after = (flags & 0x0002) != 0;
    if (data > size || hsize + data > size - pos) return Rar4Volume::kUnknown;
    pos += hsize + data;
  }
  return Rar4Volume::kUnknown;
}

// The runs of volumes libarchive reads as one archive: a RAR 4 set is cut
// after each volume it would stop at; any other set, or one whose chain
// does not walk, is one run.
std::vector<ArchiveSet> ReadingRuns(const ArchiveSet& set) {
  std::vector<ArchiveSet> runs{{set.dir, {}}};
  if (set.volumes.size() < 2) return {set};
  for (size_t i = 0; i < set.volumes.size(); ++i) {
    const Rar4Volume v = WalkRar4Volume(set.dir + set.volumes[i]);
    if (v == Rar4Volume::kUnknown) return {set};
    runs.back().volumes.push_back(set.volumes[i]);
    if (v == Rar4Volume::kEndsRun && i + 1 < set.volumes.size()) runs.push_back({set.dir, {}});
  }
  return runs;
}

// A set read as one archive across its runs.
class SetReader {
 public:
  SetReader(const ArchiveSet& set, const std::string& password)
      : runs_(ReadingRuns(set)), password_(password) {}

  bool Open() {
    at_ = 0;
    a_ = OpenArchive(runs_[0], password_, error_);
    return a_ != nullptr;
  }
  int Next(archive_entry** e) {
    for (;;) {
      const int r = archive_read_next_header(a_.get(), e);
      if (r != ARCHIVE_EOF || at_ + 1 >= runs_.size()) return r;
      ArchivePtr next = OpenArchive(runs_[at_ + 1], password_, error_);
      if (!next) return ARCHIVE_FATAL;
      a_ = std::move(next);
      ++at_;
    }
  }
  archive* get() const { return a_.get(); }
  std::string Error() const {
    if (!error_.empty()) return error_;
    const char* text = archive_error_string(a_.get());
    return text ? text : "読めません";
  }
  const std::string& OpenError() const { return error_; }
  void Close() { a_.reset(); }

 private:
  std::vector<ArchiveSet> runs_;
  const std::string& password_;
  ArchivePtr a_;
  size_t at_ = 0;
  std::string error_;
};

// What a RAR volume's end block says about what follows it.
enum class RarEnd { kNotRar, kUnknown, kLast, kMoreFollow };

// A volume that ends where a member ends reads to its end without an error
// even when volumes are missing after it; only its end block tells. Reads
// the signature and at most the last 64 KiB, nothing the file says beyond.
RarEnd RarVolumeEnd(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return RarEnd::kUnknown;
  const FdCloser closer{fd};
  char sig[8];
  if (::pread(fd, sig, sizeof sig, 0) != static_cast<ssize_t>(sizeof sig)) return RarEnd::kNotRar;
  const bool rar5 = std::memcmp(sig, "Rar!\x1a\x07\x01\x00", 8) == 0;
  const bool rar4 = std::memcmp(sig, "Rar!\x1a\x07\x00", 7) == 0;
  if (!rar5 && !rar4) return RarEnd::kNotRar;
  struct stat st;
  if (::fstat(fd, &st) != 0) return RarEnd::kUnknown;
  const off_t size = st.st_size;
  const off_t from = std::max<off_t>(sizeof sig - 1, size - (off_t{1} << 16));
  std::string tail(static_cast<size_t>(size - from), '\0');
  if (tail.empty() ||
      ::pread(fd, tail.data(), tail.size(), from) != static_cast<ssize_t>(tail.size()))
    return RarEnd::kUnknown;
  const auto* b = reinterpret_cast<const unsigned char*>(tail.data());
  const size_t n = tail.size();
  if (rar5) {
    // CRC32, header size (vint), then type 5, flags, [extra size], [data
    // size], end flags; 0x0001 in the end flags: not the last volume.
    auto vint = [&](size_t& at, uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 64 && at < n; shift += 7) {
        const unsigned char c = b[at++];
        v |= uint64_t{c & 0x7fu} << shift;
        if (!(c & 0x80)) return true;
      }
      return false;
    };
    // The one nearest the end: a member's bytes before it may look alike.
    for (size_t p = n >= 8 ? n - 8 + 1 : 0; p-- > 0;) {
      size_t at = p + 4;
      uint64_t hsize, type, flags, skip, end_flags;
      if (!vint(at, hsize) || hsize == 0 || hsize > n - at) continue;
      const size_t header_end = at + hsize;
      if (!vint(at, type) || type != 5 || !vint(at, flags)) continue;
      if ((flags & 0x0001) && !vint(at, skip)) continue;
      if ((flags & 0x0002) && !vint(at, skip)) continue;
      if (!vint(at, end_flags) || at > header_end) continue;
      const uint32_t stored = uint32_t{b[p]} | uint32_t{b[p + 1]} << 8 | uint32_t{b[p + 2]} << 16 |
                              uint32_t{b[p + 3]} << 24;
      if (Crc32(0, std::string_view(tail).substr(p + 4, header_end - p - 4)) != stored) continue;
      return end_flags & 0x0001 ? RarEnd::kMoreFollow : RarEnd::kLast;
    }
    return RarEnd::kUnknown;
  }
  // RAR 4: CRC16 (the low half of the CRC32 from the type on), type 0x7B,
  // flags (0x0001: a next volume follows), header size. A CRC16 matches
  // by chance too often to search: the block closes the file.
  for (size_t p = n >= 7 ? n - 7 + 1 : 0; p-- > 0 && n - p <= 64;) {
    if (b[p + 2] != 0x7B) continue;
    const unsigned flags = b[p + 3] | unsigned{b[p + 4]} << 8;
    const size_t hsize = b[p + 5] | size_t{b[p + 6]} << 8;
    if (hsize < 7 || p + hsize != n) continue;
    const unsigned stored = b[p] | unsigned{b[p + 1]} << 8;
    if ((Crc32(0, std::string_view(tail).substr(p + 2, hsize - 2)) & 0xffff) != stored) continue;
    return flags & 0x0001 ? RarEnd::kMoreFollow : RarEnd::kLast;
  }
  return RarEnd::kUnknown;
}

}  // namespace

// --- finding sets -------------------------------------------------------------

std::vector<ArchiveSet> FindArchiveSets(const std::string& dir, const std::vector<std::string>& names) {
  // Per set (its key: kind and base, lower case): volume number -> name.
  std::map<std::string, std::map<long, std::string>> numbered;
  std::map<std::string, std::string> single;  // key -> the one name
  for (const std::string& name : names) {
    if (!PlainName(name)) continue;
    std::string lower;
    for (char c : name) lower += Lower(c);
    const std::string_view l = lower;
    if (EndsWithNoCase(l, ".rar")) {
      const std::string_view base = l.substr(0, l.size() - 4);
      const size_t dot = base.rfind(".part");
      if (dot != std::string_view::npos && AllDigits(base.substr(dot + 5))) {
        const long n = Number(base.substr(dot + 5));
        if (n >= 0) numbered["p" + std::string(base.substr(0, dot))][n] = name;
        continue;
      }
      // "x.rar" opens an old-style set whose next volumes are x.r00, x.r01 ...
      numbered["r" + std::string(base)][-1] = name;
      continue;
    }
    const size_t dot = l.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view ext = l.substr(dot + 1), base = l.substr(0, dot);
    if (ext.size() == 3 && ext[0] == 'r' && AllDigits(ext.substr(1))) {
      numbered["r" + std::string(base)][Number(ext.substr(1))] = name;
    } else if (ext.size() == 3 && AllDigits(ext) && EndsWithNoCase(base, ".7z")) {
      numbered["7" + std::string(base)][Number(ext)] = name;
    } else if (ext == "7z" || ext == "zip") {
      single[std::string(ext) + std::string(base)] = name;
    }
  }
  std::vector<ArchiveSet> sets;
  for (const auto& [key, name] : single) sets.push_back({dir, {name}});
  for (const auto& [key, volumes] : numbered) {
    // From the first number on without a gap: x.part1 (or part01), x.rar
    // then x.r00, x.7z.001.
    const long first = key[0] == 'p' ? 1 : key[0] == 'r' ? -1 : 1;
    if (volumes.begin()->first != first) continue;
    ArchiveSet set{dir, {}};
    long expect = first;
    bool whole = true;
    for (const auto& [n, name] : volumes) {
      const long want = key[0] == 'r' && expect == -1 ? -1 : expect;
      if (n != want) {
        whole = false;
        break;
      }
      set.volumes.push_back(name);
      expect = expect == -1 ? 0 : expect + 1;
    }
    if (whole) sets.push_back(std::move(set));
  }
  return sets;
}

std::vector<std::string> Par2FilesOf(const ArchiveSet& set, const std::vector<std::string>& names) {
  const std::set<std::string> volumes(set.volumes.begin(), set.volumes.end());
  std::map<std::string, std::vector<std::string>> par2;  // set name -> its files
  for (const std::string& n : names) {
    const std::string s = Par2SetName(n);
    if (!s.empty() && PlainName(n)) par2[s].push_back(n);
  }
  std::vector<std::string> out;
  for (const auto& [name, files] : par2) {
    // The smallest file of the set (the index, mostly) says what it describes.
    std::string smallest;
    off_t least = -1;
    for (const std::string& f : files) {
      struct stat st;
      if (::lstat((set.dir + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (least < 0 || st.st_size < least) {
        least = st.st_size;
        smallest = f;
      }
    }
    MappedFile map;
    if (smallest.empty() || !map.Open(set.dir + smallest)) continue;
    const std::vector<std::string> described = Par2FileNames(map.bytes());
    if (described.empty()) continue;
    if (std::all_of(described.begin(), described.end(),
                    [&](const std::string& d) { return volumes.count(d) != 0; }))
      out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

// --- the record -----------------------------------------------------------------

// "A dir" "V volume" "R par2 file" "K 0|1" (remove when done), "O owner", "D path" (a
// directory made, before anything is written in it), then, once every
// member is written and synced under a temporary name, "N temporary name"
// for each (the renames about to be made), and "E" once all have their
// names. Names hex, paths relative to the directory. A cut last line is no
// record.
struct Unpacker::Progress {
  std::vector<std::string> also;
  bool remove = true;
  std::string owner;
  std::vector<std::pair<std::string, std::string>> named;  // temporary, name
  std::vector<std::string> dirs;                           // made by this unpack
  bool all_out = false;
  int fd = -1;
  std::string path;

  ~Progress() {
    if (fd >= 0) ::close(fd);
  }
  bool Line(const std::string& line, bool sync) {
    return fd >= 0 && WriteAll(fd, line + "\n") && (!sync || ::fdatasync(fd) == 0);
  }
};

std::string Unpacker::RecordPath(const ArchiveSet& set) const {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(Fnv1a(set.dir + '\0' + set.first())));
  return work_dir_ + std::string(kRecordPrefix) + hex;
}

namespace {

// Reads a record; false when it is no record of an unpack.
bool ReadRecord(const std::string& path, ArchiveSet& set, std::vector<std::string>& also,
                bool& remove, std::string& owner,
                std::vector<std::pair<std::string, std::string>>& named,
                std::vector<std::string>& dirs, bool& all_out) {
  std::string text;
  if (!ReadFileContents(path, text)) return false;
  size_t at = 0;
  while (true) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line == "E") {
      all_out = true;
      continue;
    }
    if (line.size() < 3 || line[1] != ' ') continue;
    std::string_view rest = line.substr(2);
    if (line[0] == 'K') {
      remove = rest == "1";
      continue;
    }
    if (line[0] == 'N') {
      const size_t blank = rest.find(' ');
      std::string temp, name;
      if (blank != std::string_view::npos && Unhex(rest.substr(0, blank), temp) &&
          Unhex(rest.substr(blank + 1), name) && PlainRelative(temp) && PlainRelative(name) &&
          IsTempName(temp.substr(temp.rfind('/') + 1)))
        named.emplace_back(temp, name);
      continue;
    }
    std::string value;
    if (!Unhex(rest, value)) continue;
    switch (line[0]) {
      case 'A': set.dir = value; break;
      case 'V': if (PlainName(value)) set.volumes.push_back(value); break;
      case 'R': if (PlainName(value)) also.push_back(value); break;
      case 'O': owner = value; break;
      case 'D': if (PlainRelative(value)) dirs.push_back(value); break;
      default: break;
    }
  }
  return !set.dir.empty() && set.dir.back() == '/' && !set.volumes.empty();
}

// Gives `temp` the name `name` unless something has it already.
bool RenameNew(const std::string& temp, const std::string& name) {
  return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

UnpackOutcome Unpacker::Unpack(const ArchiveSet& set, const std::vector<std::string>& also_remove) {
  // A record of this set left by a kill: the next Resume finishes it.
  const std::string record = RecordPath(set);
  if (PathExists(record)) {
    for (Resumed& r : Resume(set.dir))
      if (r.set.dir == set.dir && r.set.volumes == set.volumes) return std::move(r.outcome);
    ::unlink(record.c_str());
  }
  Progress p;
  p.path = record;
  p.also = also_remove;
  p.remove = remove_packed;
  p.fd = ::open(p.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (p.fd < 0) {
    UnpackOutcome o;
    o.reason = p.path + ": " + std::strerror(errno);
    return o;
  }
  std::string head = "A " + Hex(set.dir) + "\n";
  for (const std::string& v : set.volumes) head += "V " + Hex(v) + "\n";
  for (const std::string& r : also_remove) head += "R " + Hex(r) + "\n";
  if (!owner.empty()) head += "O " + Hex(owner) + "\n";
  head += std::string("K ") + (remove_packed ? "1" : "0");
  if (!p.Line(head, true) || !SyncDirectoryOf(p.path)) {
    UnpackOutcome o;
    o.reason = p.path + ": " + std::strerror(errno);
    ::close(p.fd);
    p.fd = -1;
    ::unlink(p.path.c_str());
    return o;
  }
  return Run(set, also_remove, p);
}

std::vector<Unpacker::Resumed> Unpacker::Resume(const std::string& root) {
  std::vector<Resumed> out;
  std::string base = root;
  if (!base.empty() && base.back() != '/') base += '/';
  for (const std::string& name : ListFiles(work_dir_)) {
    if (!name.starts_with(kRecordPrefix)) continue;
    const std::string path = work_dir_ + name;
    Progress p;
    p.path = path;
    ArchiveSet set;
    if (!ReadRecord(path, set, p.also, p.remove, p.owner, p.named, p.dirs, p.all_out)) {
      // Not even its head reached the disk: nothing was written yet.
      ::unlink(path.c_str());
      continue;
    }
    // Only what lies under this run's output; another's records wait for it.
    if (!set.dir.starts_with(base) || set.dir.find("/../") != std::string::npos ||
        path != RecordPath(set) || (!p.owner.empty() && p.owner != owner))
      continue;
    Resumed r{set, {}};
    // The renames the record promised: the members are whole on disk.
    for (const auto& [temp, final_name] : p.named)
      if (PathExists(set.dir + temp) && !RenameNew(set.dir + temp, set.dir + final_name))
        ::unlink((set.dir + temp).c_str());
    // Then the temporary files a kill left in the directories it wrote to.
    RemoveStaleTemps(set.dir);
    for (const std::string& d : p.dirs) RemoveStaleTemps(set.dir + d);
    if (!p.named.empty()) {
      SyncDirectoryOf(set.dir + "x");
      for (const std::string& d : p.dirs) SyncDirectoryOf(set.dir + d + "/x");
      p.all_out = true;
    }
    const bool volumes_there =
        std::all_of(set.volumes.begin(), set.volumes.end(),
                    [&](const std::string& v) { return PathExists(set.dir + v); });
    if (!p.all_out && !volumes_there) {
      // Moved or removed meanwhile: nothing can come out any more.
      r.outcome.reason = "ボリュームがなくなったので展開を続けられません";
      for (auto d = p.dirs.rbegin(); d != p.dirs.rend(); ++d) ::rmdir((set.dir + *d).c_str());
      ::unlink(path.c_str());
      out.push_back(std::move(r));
      continue;
    }
    p.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (p.fd < 0) continue;
    if (p.all_out && !p.Line("E", true)) continue;
    std::vector<std::string> also = p.also;
    r.outcome = Run(set, also, p);
    out.push_back(std::move(r));
  }
  return out;
}

UnpackOutcome Unpacker::Run(const ArchiveSet& set, const std::vector<std::string>& also_remove,
                            Progress& p) {
  UnpackOutcome o;
  // Written and synced, not named yet: temporary path, path.
  std::vector<std::pair<std::string, std::string>> staged;
  std::set<std::string> taken;  // the names staged members will have
  FileWriter w;
  auto finish_record = [&] {
    ::close(p.fd);
    p.fd = -1;
    ::unlink(p.path.c_str());
    SyncDirectoryOf(p.path);
  };
  // Left packed: what this unpack wrote goes again, the record too.
  auto give_up = [&](UnpackOutcome::Kind kind, std::string reason) {
    w.Abandon();
    for (const auto& [temp, path] : staged)
      if (::unlink(temp.c_str()) != 0) ::unlink(path.c_str());
    for (auto d = p.dirs.rbegin(); d != p.dirs.rend(); ++d) ::rmdir((set.dir + *d).c_str());
    SyncDirectoryOf(set.dir + "x");
    finish_record();
    UnpackOutcome failed;
    failed.kind = kind;
    failed.reason = std::move(reason);
    return failed;
  };

  if (!p.all_out) {
    // Never counted whole, its volumes never removed, while more should follow.
    if (RarVolumeEnd(set.dir + set.volumes.back()) == RarEnd::kMoreFollow)
      return give_up(UnpackOutcome::kFailed, "続きのボリュームがありません（" + set.volumes.back() + " の次）");
    // First the headers alone: what the members are called, what they are,
    // how big they say they are, whether they are encrypted.
    SetReader a(set, password);
    if (!a.Open()) return give_up(UnpackOutcome::kFailed, a.OpenError());
    uint64_t need = 0;
    bool encrypted = false;
    archive_entry* e = nullptr;
    int r;
    while ((r = a.Next(&e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      const std::string name = EntryName(e);
      std::vector<std::string> parts;
      std::string why;
      if (!MemberParts(name, parts, why))
        return give_up(UnpackOutcome::kRefused, why + ": " + name);
      const mode_t type = archive_entry_filetype(e);
      if (archive_entry_hardlink(e) || type == AE_IFLNK)
        return give_up(UnpackOutcome::kRefused, "リンク: " + name);
      if (type != AE_IFREG && type != AE_IFDIR)
        return give_up(UnpackOutcome::kRefused, "通常のファイルではありません: " + name);
      if (archive_entry_is_encrypted(e)) encrypted = true;
      if (type == AE_IFREG && archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
        need += static_cast<uint64_t>(archive_entry_size(e));
    }
    const bool can_decrypt =
        (archive_read_format_capabilities(a.get()) & ARCHIVE_READ_FORMAT_CAPS_ENCRYPT_DATA) != 0;
    if (r != ARCHIVE_EOF) {
      if (encrypted || archive_read_has_encrypted_entries(a.get()) > 0)
        return give_up(UnpackOutcome::kEncrypted, "暗号化");
      return give_up(UnpackOutcome::kFailed, a.Error());
    }
    if (encrypted && (password.empty() || !can_decrypt))
      return give_up(UnpackOutcome::kEncrypted,
                     password.empty() ? "暗号化" : "暗号化（この形式のパスワードは使えません）");
    a.Close();

    struct statvfs fs;
    if (::statvfs(set.dir.c_str(), &fs) != 0)
      return give_up(UnpackOutcome::kFailed, set.dir + ": " + std::strerror(errno));
    const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    const uint64_t keep = std::max(limits.min_free, size / 100 * limits.min_free_percent);
    if (need > avail || avail - need < keep)
      return give_up(UnpackOutcome::kNoRoom, "空きが足りません（展開 " + SizeText(need) + "、空き " +
                                                 SizeText(avail) + "、残す " + SizeText(keep) + "）");
    // Members that do not say their size count against the same room.
    uint64_t budget = avail - keep;

    if (!a.Open()) return give_up(UnpackOutcome::kFailed, a.OpenError());
    std::map<std::string, std::string> dir_of;  // the archive's directory -> ours
    // The directory for the member's parts (all but the last), made where
    // missing; an existing directory is used, anything else under that name
    // (a file, a link) is left alone and the directory takes another name.
    auto member_dir = [&](const std::vector<std::string>& parts, size_t count,
                          std::string& rel) -> bool {
      rel.clear();
      std::string key;
      for (size_t i = 0; i < count; ++i) {
        key += parts[i] + '/';
        const auto known = dir_of.find(key);
        if (known != dir_of.end()) {
          rel = known->second;
          continue;
        }
        const std::string safe = OutputFileName(parts[i], "");
        std::string path = set.dir + rel + safe;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          if (::lstat(path.c_str(), &st) == 0 || taken.count(path))
            path = UniqueOutputName(set.dir + rel, safe, "", [&](const std::string& t) {
              return taken.count(t) != 0;
            });
          const std::string made_rel = path.substr(set.dir.size());
          // Recorded first: the temporary files a kill leaves in it are found.
          if (!p.Line("D " + Hex(made_rel), true)) return false;
          if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
          p.dirs.push_back(made_rel);
          if (!SyncDirectoryOf(path)) return false;
        }
        rel = path.substr(set.dir.size()) + '/';
        dir_of[key] = rel;
      }
      return true;
    };

    size_t since_pump = 0;
    while ((r = a.Next(&e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      std::vector<std::string> parts;
      std::string why, rel;
      const std::string name = EntryName(e);
      // Checked again: the second reading is what is written.
      if (!MemberParts(name, parts, why))
        return give_up(UnpackOutcome::kRefused, why + ": " + name);
      const mode_t type = archive_entry_filetype(e);
      if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR))
        return give_up(UnpackOutcome::kRefused, "通常のファイルではありません: " + name);
      if (type == AE_IFDIR) {
        if (!member_dir(parts, parts.size(), rel))
          return give_up(UnpackOutcome::kFailed, set.dir + rel + ": " + std::strerror(errno));
        continue;
      }
      const bool sized = archive_entry_size_is_set(e);
      const uint64_t declared = sized && archive_entry_size(e) > 0 ? archive_entry_size(e) : 0;
      if (!member_dir(parts, parts.size() - 1, rel))
        return give_up(UnpackOutcome::kFailed, set.dir + rel + ": " + std::strerror(errno));
      const std::string safe = OutputFileName(parts.back(), "");
      const std::string path = UniqueOutputName(set.dir + rel, safe, "", [&](const std::string& t) {
        return taken.count(t) != 0;
      });
      const std::string path_rel = path.substr(set.dir.size());
      if (path_rel != rel + safe || safe != parts.back())
        o.notes.push_back(name + " → " + path_rel);
      if (!w.Create(path, true)) return give_up(UnpackOutcome::kFailed, path + ": " + w.error());
      uint64_t got = 0;
      for (;;) {
        char* buf = w.Reserve(kChunk);
        const la_ssize_t n = archive_read_data(a.get(), buf, kChunk);
        if (n < 0) {
          const char* text = archive_error_string(a.get());
          const std::string reason = name + ": " + (text ? text : "読めません");
          if (archive_entry_is_encrypted(e)) return give_up(UnpackOutcome::kEncrypted, "暗号化（" + reason + "）");
          return give_up(UnpackOutcome::kFailed, reason);
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
        if (sized && got > declared)
          return give_up(UnpackOutcome::kFailed, name + ": 宣言された大きさ " + std::to_string(declared) +
                                                     " バイトを超えています");
        if (static_cast<uint64_t>(n) > budget)
          return give_up(UnpackOutcome::kNoRoom, name + ": 空きが足りません");
        budget -= static_cast<uint64_t>(n);
        if (!w.Commit(static_cast<size_t>(n)))
          return give_up(UnpackOutcome::kFailed, path + ": " + w.error());
        KillPoint("unpack-data");
        if (pump && ++since_pump % 16 == 0) pump();
      }
      if (sized && got != declared)
        return give_up(UnpackOutcome::kFailed, name + ": 宣言された大きさより短い");
      // Its write-back has begun; it is synced with the others below.
      const std::string temp = w.temp_path();
      if (!w.FinishStaged()) return give_up(UnpackOutcome::kFailed, path + ": " + w.error());
      staged.emplace_back(temp, path);
      taken.insert(path);
    }
    if (r != ARCHIVE_EOF) return give_up(UnpackOutcome::kFailed, a.Error());
    a.Close();
    // Every member on disk at once (one commit, not one flush per file, and
    // no wait for what other programs write), then the renames promised in
    // the record, then made.
    std::vector<std::string> temps;
    for (const auto& [temp, path] : staged) temps.push_back(temp);
    Door sync;
    if (!sync.SyncNow(temps)) return give_up(UnpackOutcome::kFailed, sync.error());
    std::string intents;
    for (const auto& [temp, path] : staged)
      intents += "N " + Hex(temp.substr(set.dir.size())) + " " + Hex(path.substr(set.dir.size())) + "\n";
    if (!intents.empty()) intents.pop_back();
    if (!staged.empty() && !p.Line(intents, true))
      return give_up(UnpackOutcome::kFailed, std::string("record: ") + std::strerror(errno));
    KillPoint("unpack-staged");
    std::set<std::string> dirs;
    for (size_t i = 0; i < staged.size(); ++i) {
      const auto& [temp, path] = staged[i];
      if (!RenameNew(temp, path)) {
        const std::string reason = path + ": " + std::strerror(errno);
        // Those named already go as the rest do.
        for (size_t k = 0; k < i; ++k) std::swap(staged[k].first, staged[k].second);
        return give_up(UnpackOutcome::kFailed, reason);
      }
      dirs.insert(path.substr(0, path.rfind('/') + 1));
      o.files.push_back(path);
    }
    for (const std::string& d : dirs) SyncDirectoryOf(d + "x");
    if (!p.Line("E", true))
      return give_up(UnpackOutcome::kFailed, std::string("record: ") + std::strerror(errno));
  } else {
    for (const auto& [temp, name] : p.named) o.files.push_back(set.dir + name);
  }
  KillPoint("unpack-out");
  // Everything is out and synced: the packed set goes.
  if (p.remove) {
    std::vector<std::string> gone;
    for (const std::string& v : set.volumes) gone.push_back(set.dir + v);
    for (const std::string& a : also_remove) gone.push_back(set.dir + a);
    if (before_remove && !before_remove(gone)) {
      o.notes.push_back("ボリュームを削除しませんでした");
    } else {
      for (const std::string& g : gone)
        if (::unlink(g.c_str()) == 0 || errno == ENOENT) o.removed.push_back(g);
      SyncDirectoryOf(set.dir + "x");
    }
  }
  finish_record();
  o.kind = UnpackOutcome::kUnpacked;
  return o;
}

// --- the step -------------------------------------------------------------------

std::string UnpackSummary(const std::string& archive, const UnpackOutcome& o) {
  switch (o.kind) {
    case UnpackOutcome::kUnpacked: {
      std::string line = "展開しました " + archive + "（" + std::to_string(o.files.size()) + " ファイル";
      if (!o.removed.empty())
        line += "、ボリュームと par2 の " + std::to_string(o.removed.size()) + " ファイルを削除";
      return line + "）";
    }
    case UnpackOutcome::kEncrypted:
    case UnpackOutcome::kNoRoom:
    case UnpackOutcome::kRefused: return "展開しません " + archive + "（" + o.reason + "）";
    case UnpackOutcome::kFailed: break;
  }
  return "展開できません " + archive + "（" + o.reason + "）";
}

void UnpackStep::Run(const std::map<std::string, std::vector<std::string>>& written) {
  Unpacker unpacker(work_dir);
  unpacker.owner = owner;
  unpacker.password = password;
  unpacker.remove_packed = remove_packed;
  unpacker.limits = limits;
  unpacker.pump = pump;
  unpacker.before_remove = before_remove;
  auto tell = [&](const std::string& archive, const UnpackOutcome& o) {
    if (report) {
      report(UnpackSummary(archive, o));
      for (const std::string& n : o.notes) report("展開 " + archive + ": " + n);
      for (const std::string& f : o.files) report("展開 " + f);
    }
    if (done) done(archive, o);
  };
  for (const Unpacker::Resumed& r : unpacker.Resume(root)) tell(r.set.dir + r.set.first(), r.outcome);
  for (const auto& entry : written) {
    // Named, not bound: a lambda below takes the directory.
    const std::string& dir = entry.first;
    const auto& names = entry.second;
    auto changed_now = [&](const ArchiveSet& set) {
      if (!changed) return true;
      const auto here = changed->find(dir);
      return here != changed->end() &&
             std::any_of(set.volumes.begin(), set.volumes.end(),
                         [&](const std::string& v) { return here->second.count(v) != 0; });
    };
    for (const ArchiveSet& set : FindArchiveSets(dir, names)) {
      if (!changed_now(set)) continue;
      const bool unmended_volume = std::any_of(
          set.volumes.begin(), set.volumes.end(),
          [&](const std::string& v) { return unmended.count(dir + v) != 0; });
      if (unmended_volume) {
        if (report) report("展開しません " + dir + set.first() + "（par2 で修復できませんでした）");
        continue;
      }
      std::vector<std::string> also = Par2FilesOf(set, names);
      const std::set<std::string> volumes(set.volumes.begin(), set.volumes.end());
      for (const Par2Set& p : par2_sets) {
        if (p.dir != dir || p.files.empty() ||
            !std::all_of(p.files.begin(), p.files.end(),
                         [&](const std::string& f) { return volumes.count(f) != 0; }))
          continue;
        also.insert(also.end(), p.par2.begin(), p.par2.end());
        // A recovery volume that came under another name is a par2 file all the same.
        for (const std::string& x : p.extra) {
          const int fd = ::open((dir + x).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
          if (fd < 0) continue;
          char magic[8];
          if (::read(fd, magic, sizeof magic) == sizeof magic && std::memcmp(magic, "PAR2\0PKT", 8) == 0)
            also.push_back(x);
          ::close(fd);
        }
      }
      std::sort(also.begin(), also.end());
      also.erase(std::unique(also.begin(), also.end()), also.end());
      tell(dir + set.first(), unpacker.Unpack(set, also));
    }
  }
}

}  // namespace tamso
