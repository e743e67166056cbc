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
  std::vector<std::string> par2;   // its par2 files that were written, the index among them
};

// A set CompletedPar2Sets leaves out, and the name that made it so.
struct Par2Refusal {
  std::string index;  // the set's par2 file, a name in its directory
  std::string name;   // a name it describes
  bool foreign;       // a file Tamso did not write; otherwise no plain file name
};

// The par2 sets in `dir` whose par2 index is one of `written` (names of the
// files this pass wrote in dir) and whose files are all there and all in
// `written`: par2 only ever works on what Tamso itself just wrote. A set
// that names a file of someone else (an existing file not in `written`: the
// user's, another posting's, an earlier pass's) or a name that is no plain
// file name in dir is left out and told to `refused`. A set whose files are
// not all there yet is left out quietly.
std::vector<Par2Set> CompletedPar2Sets(const std::string& dir,
                                       const std::vector<std::string>& written,
                                       std::vector<Par2Refusal>* refused = nullptr);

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

  // Verifies the set and repairs it when par2 says it can. The repair runs
  // in a directory of its own beside the set (the set's files linked there,
  // or copied), so a repaired file takes the damaged one's place only once
  // par2 has repaired and verified it; until then, and after a failed or
  // cut repair, the damaged file stays as it was. Nothing else in the
  // set's directory is touched, and the copies par2 keeps of the damaged
  // files go with that directory.
  Par2Outcome VerifyAndRepair(const Par2Set& set) const;

 private:
  // Runs par2 with `args` in `dir`; its exit status, or -1 with `reason`.
  int Run(const std::vector<std::string>& args, const std::string& dir, std::string& report,
          std::string& reason) const;
};

// Fills the counts of `outcome` from par2's report.
void ReadPar2Counts(std::string_view report, Par2Outcome& outcome);

}  // namespace tamso
