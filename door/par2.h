#pragma once
// Mending what arrived damaged: the par2 sets among the files a group wrote
// are verified with Debian's par2 program and, when it can, repaired. par2
// runs as its own process with an argument vector, never through a shell,
// and every run is bounded in time and in the output kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

class Door;

// The names of the files a par2 file describes (its file-description
// packets), in the order found, without repeats. Damaged or foreign bytes
// between packets are passed over.
std::vector<std::string> Par2FileNames(std::string_view bytes);

// A name par2 may work on: a plain file name in the set's directory, no
// directory part, nothing that climbs out of it.
bool SafePar2Name(std::string_view name);

// "name.par2" and "name.vol03+04.par2" (any case of ".par2") belong to the
// set "name"; "" for a file that is no par2 file.
std::string Par2SetName(std::string_view file_name);

struct Par2Set {
  std::string dir;                 // ends with '/'
  std::string index;               // the file par2 is given, a name in dir
  std::vector<std::string> files;  // the names it describes
  std::vector<std::string> par2;   // its par2 files, by their set's name, the index among them
  // The posting's other files: misnamed volumes (data or recovery) that par2
  // may recognise; par2 only ever reads them.
  std::vector<std::string> extra;
};

// A set Par2SetsOf leaves out, and the name that made it so.
struct Par2Refusal {
  std::string index;  // the set's par2 file, a name in its directory
  std::string name;   // a name it describes
  bool foreign;       // a file that is not the posting's; otherwise a name a repair may not make
};

// A name a repair may give a file it makes: a plain name, not hidden, none
// of Tamso's own.
bool Par2MayCreate(std::string_view name);

// The par2 sets among `posting` (names of the files Tamso wrote in `dir` for
// one posting, in any pass): those with an index that reads. Every other
// file of the posting is the set's extra input. A set that describes a file
// that is there but not the posting's (the user's, another poster's), a name
// that is no plain file name in dir, or a missing name a repair may not
// make, is left out and told to `refused`: par2 never works on it.
// With `fresh` (the posting's files just written), only the sets those may
// change: one of their files or par2 files, or a file no set of the posting
// knows (perhaps a misnamed volume).
std::vector<Par2Set> Par2SetsOf(const std::string& dir, const std::vector<std::string>& posting,
                                std::vector<Par2Refusal>* refused = nullptr,
                                const std::vector<std::string>* fresh = nullptr);

// Which files Tamso wrote in an output directory, and for which posting: a
// record in the work directory, one line per file ("POSTING HEXNAME"), so
// that a posting's parts that come in different passes or runs are seen
// together. The record names files only; their directory is the one it is
// kept for.
class Par2Ledger {
 public:
  // The record for `out_dir` in `work_dir` (both ending with '/').
  static std::string RecordPath(const std::string& work_dir, const std::string& out_dir);
  // The key of a posting: its poster's From line in a group, the NZB's key
  // in an NZB run.
  static uint64_t PostingKey(std::string_view poster);
  // `name` was written for `posting`: the line goes to the record (made
  // when missing) at the door's next durability point. False, with the
  // system's reason, when the record cannot be made.
  static bool Note(Door& door, const std::string& record, uint64_t posting,
                   const std::string& name, std::string& error);
  // Note for each of `names` that `known` (the posting's files so far)
  // lacks: the files a repair rebuilt join their posting.
  static bool NoteNew(Door& door, const std::string& record, uint64_t posting,
                      const std::vector<std::string>& known, const std::vector<std::string>& names,
                      std::string& error);
  // The names the record holds for `posting`, plain names only, in order,
  // without repeats.
  static std::vector<std::string> Files(const std::string& record, uint64_t posting);
  // A record past `limit` bytes is written anew (at a point where the door
  // has no lines of it waiting) with the lines of files still in `out_dir`,
  // the newest at most half of `limit`: it never grows without bound.
  static bool Prune(const std::string& record, const std::string& out_dir,
                    size_t limit = 4 << 20);
};

struct Par2Outcome {
  enum Kind { kVerified, kRepaired, kNotRepairable, kFailed };
  Kind kind = kFailed;
  // From par2's report; -1 when it did not say.
  int64_t data_blocks_found = -1;
  int64_t data_blocks_total = -1;
  int64_t recovery_blocks = -1;
  int64_t blocks_missing = -1;  // more recovery blocks needed
  std::string reason;           // kFailed: what went wrong
  // kRepaired: the names the repair gave a file (rebuilt or repaired), and
  // the posting's misnamed copies removed once the set was whole.
  std::vector<std::string> placed;
  std::vector<std::string> removed;
  std::map<std::string, std::string> copy_of;  // removed name -> the set's name
};

// A posting's par2 set and what became of it. kVerified and kRepaired: every
// name of set.files is in set.dir, whole.
struct Par2Mended {
  Par2Set set;
  Par2Outcome outcome;
};

// The line that tells of it (UTF-8, names as they are on disk).
std::string Par2OutcomeText(const Par2Mended& m);

class Par2Runner;

// The sets of one posting (the names of its files in `dir`) that `fresh`
// may change, verified and mended; every refusal and outcome told to `say`
// (UTF-8). `missing_told`: par2 is not installed and that was said already.
std::vector<Par2Mended> MendPosting(const Par2Runner& runner, const std::string& dir,
                                    const std::vector<std::string>& posting,
                                    const std::vector<std::string>& fresh,
                                    const std::function<void(const std::string&)>& say,
                                    bool& missing_told);

class Par2Runner {
 public:
  // The program, looked up in PATH when it holds no '/'.
  std::string program = "par2";
  // A run longer than this is ended and counts as failed.
  std::chrono::seconds timeout{30 * 60};
  // Called while par2 works, every few tens of milliseconds.
  std::function<void()> pump;

  // True when the program can be started.
  bool Installed() const;

  // Verifies the set, with its extra files, and repairs it when par2 says
  // it can. Both run in a directory of Tamso's own beside the set (the
  // set's files linked there, or copied; the extra ones under names of its
  // own), so a rebuilt or repaired file takes its name in the set's
  // directory only once par2 has made and verified it; until then, and
  // after a failed or cut repair, the directory stays as it was. A repaired
  // file replaces only the posting's own damaged one and never takes a name
  // that another file took meanwhile; the extra files par2 found to be
  // misnamed copies are removed once the set is whole.
  Par2Outcome VerifyAndRepair(const Par2Set& set) const;

 private:
  // Runs par2 with `args` in `dir`; its exit status, or -1 with `reason`.
  int Run(const std::vector<std::string>& args, const std::string& dir, std::string& report,
          std::string& reason) const;
};

// Fills the counts of `outcome` from par2's report.
void ReadPar2Counts(std::string_view report, Par2Outcome& outcome);

}  // namespace tamso
