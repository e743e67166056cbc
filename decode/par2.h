#pragma once
// Mending what arrived damaged: the par2 sets among the files a group wrote
// are verified with Debian's par2 program and, when it can, repaired. par2
// runs as its own process with an argument vector, never through a shell,
// and every run is bounded in time and in the output kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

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
};

// The par2 sets in `dir` that name one of `written` (names of files written
// in dir, the par2 files among them) and whose files are all there.
std::vector<Par2Set> CompletedPar2Sets(const std::string& dir,
                                       const std::vector<std::string>& written);

struct Par2Outcome {
  enum Kind { kVerified, kRepaired, kNotRepairable, kFailed };
  Kind kind = kFailed;
  // From par2's report; -1 when it did not say.
  int64_t data_blocks_found = -1;
  int64_t data_blocks_total = -1;
  int64_t recovery_blocks = -1;
  int64_t blocks_missing = -1;  // more recovery blocks needed
  std::string reason;           // kFailed: what went wrong
};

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

  // Verifies the set and repairs it when par2 says it can. After a repair
  // the copies par2 kept of the damaged files are removed; after a failed
  // one they stay.
  Par2Outcome VerifyAndRepair(const Par2Set& set) const;

 private:
  // Runs par2 with `args` in `dir`; its exit status, or -1 with `reason`.
  int Run(const std::vector<std::string>& args, const std::string& dir, std::string& report,
          std::string& reason) const;
};

// Fills the counts of `outcome` from par2's report.
void ReadPar2Counts(std::string_view report, Par2Outcome& outcome);

}  // namespace tamso
