#pragma once
// Unpacking the archives a posting brought (RAR 4 and 5 in volumes, 7z and
// its split volumes, zip) with libarchive into the archive's own directory.
// An archive is a stranger's word: every member comes out as a plain file
// inside that directory, under a safe name that takes nothing over, whole
// and synced before it gets its name. An archive that names a path outside,
// a link or a device is not unpacked at all. Once every member is out the
// volumes and the par2 files that describe them are removed; on any failure
// nothing of the packed set is touched.
//
// A record in the work directory follows each unpack (which member is being
// written, which are out): a kill leaves the volumes and no cut member under
// a real name, and the next unpack step finishes the job.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "door/par2.h"

namespace tamso {

struct ArchiveSet {
  std::string dir;                   // ends with '/'
  std::vector<std::string> volumes;  // names in dir, the first volume first
  const std::string& first() const { return volumes.front(); }
};

// The archive sets among `names` (plain file names in `dir`): "x.part1.rar"
// "x.part2.rar" ..., "x.rar" "x.r00" "x.r01" ..., "x.7z", "x.7z.001"
// "x.7z.002" ..., "x.zip" (any case). A numbered set is taken only when its
// numbers run from the first without a gap.
std::vector<ArchiveSet> FindArchiveSets(const std::string& dir, const std::vector<std::string>& names);

// The par2 files among `names` whose sets describe only files of `set`: they
// go with the volumes.
std::vector<std::string> Par2FilesOf(const ArchiveSet& set, const std::vector<std::string>& names);

struct UnpackLimits {
  // The file system keeps at least this much free after the unpack...
  uint64_t min_free = uint64_t{1} << 30;
  // ...and at least this share (percent) of its size.
  unsigned min_free_percent = 5;
};

struct UnpackOutcome {
  enum Kind {
    kUnpacked,   // every member out and checked
    kEncrypted,  // left packed: no password, a wrong one, or one libarchive cannot use
    kNoRoom,     // left packed: not enough free space
    kRefused,    // left packed: a member named a path outside, a link or a device
    kFailed,     // left packed: damaged, truncated, a volume missing, a write failed
  };
  Kind kind = kFailed;
  std::vector<std::string> files;    // paths that came out (kUnpacked)
  std::vector<std::string> notes;    // UTF-8: members that took another name
  std::vector<std::string> removed;  // volumes and par2 files removed afterwards
  std::string reason;                // UTF-8, for all but kUnpacked
  bool ok() const { return kind == kUnpacked; }
};

class Unpacker {
 public:
  // `work_dir` (ending with '/') holds the records of unpacks under way.
  explicit Unpacker(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  // Whose unpacks these are ("" for a group pass): a record with an owner is
  // finished only by the same owner (an NZB run's journal must learn which
  // of its files went), one without by anyone.
  std::string owner;
  std::string password;            // tried on encrypted zip members
  bool remove_packed = true;       // the volumes and `also_remove` go once all is out
  UnpackLimits limits;
  std::function<void()> pump;      // called while members are written
  // Told the paths about to be removed once all is out, before they go (a
  // journal that must know first); false keeps them.
  std::function<bool(const std::vector<std::string>&)> before_remove;

  // Unpacks the set into set.dir; `also_remove` are names in set.dir (its
  // par2 files) removed with the volumes.
  UnpackOutcome Unpack(const ArchiveSet& set, const std::vector<std::string>& also_remove = {});

  struct Resumed {
    ArchiveSet set;
    UnpackOutcome outcome;
  };
  // Finishes the unpacks that a kill cut short, those whose directory is
  // `root` or lies below it and whose owner may; the records of others are
  // left alone.
  std::vector<Resumed> Resume(const std::string& root);

  // The record of an unpack of `set`, for the tests.
  std::string RecordPath(const ArchiveSet& set) const;

 private:
  struct Progress;
  UnpackOutcome Run(const ArchiveSet& set, const std::vector<std::string>& also_remove,
                    Progress& progress);

  std::string work_dir_;
};

// The unpack step after the par2 step, shared by the group pass and the NZB
// run: unpacks cut short before are finished, then every archive set among
// the files given (per directory) is unpacked.
struct UnpackStep {
  std::string root;      // output root
  std::string work_dir;  // ends with '/'
  std::string owner;     // see Unpacker::owner
  std::string password;
  bool remove_packed = true;
  UnpackLimits limits;
  std::function<void()> pump;
  std::function<bool(const std::vector<std::string>&)> before_remove;
  // Files whose par2 set could not be mended: their archives stay packed.
  std::set<std::string> unmended;  // paths
  // The par2 sets the par2 step verified or mended: their par2 files, and
  // recovery volumes the posting brought under other names, go with the
  // volumes they describe.
  std::vector<Par2Set> par2_sets;
  // When given, per directory: the names this pass wrote or par2 made whole.
  // A set with none of them among its volumes was dealt with by an earlier
  // pass and is left alone (unpacked already, or still failing).
  std::optional<std::map<std::string, std::set<std::string>>> changed;
  // UTF-8 lines for the run log, the activity view and stderr.
  std::function<void(const std::string&)> report;
  // Every archive handled, by its first volume's path.
  std::function<void(const std::string& archive, const UnpackOutcome&)> done;

  void Run(const std::map<std::string, std::vector<std::string>>& written);
  // Only the unpacks cut short before: one listing of the work directory
  // when there are none.
  void Resume() { Run({}); }
};

// One line on an outcome, UTF-8: "展開しました x.part1.rar（3 ファイル）" and the like.
std::string UnpackSummary(const std::string& archive, const UnpackOutcome& outcome);

}  // namespace tamso
