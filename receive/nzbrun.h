#pragma once
// Downloading the files an NZB lists: every segment by Message-ID over the
// fetch pool, each body through the decoder as the receive run hands over
// an article (yEnc parts straight into their file, others gather in the work
// directory until their set is complete). Which segments are done is appended to a journal in the work
// directory, flushed to disk after each, so an interrupted or killed
// download goes on where it stopped and a finished one fetches nothing.
#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decode/all_dec.h"
#include "door/door.h"
#include "door/par2.h"
#include "receive/fetchpool.h"
#include "receive/nzb.h"
#include "state/settings.h"

namespace tamso {

// A segment missing on every server is asked for again by this many later
// runs (an hour apart at least) before it is missing for good.
inline constexpr uint32_t kMissingRetries = 3;

struct NzbFileResult {
  std::string name;       // from the NZB
  size_t segments = 0;
  size_t done = 0;        // segments stored, this run or before
  size_t missing = 0;     // no server has such an article (430)
  size_t missing_later = 0;  // of those: asked for again by a later run
  size_t failed = 0;      // not fetched this run (refused, connections lost)
  bool decoded = false;   // the whole file was written
  bool damaged = false;   // written, but its size or CRC does not match
  // Incomplete for good (segments missing on the server) and kept as it is:
  // a yEnc file with its parts at their places, under a name that says so.
  bool kept = false;
  // Unpacked with its archive set and removed afterwards.
  bool unpacked = false;
  std::vector<std::string> paths;  // files written this run
  // Where the file is (written this run or before, or kept incomplete);
  // empty when not known.
  std::string file;
  bool Complete() const { return decoded && !damaged; }
};

enum class NzbOutcome {
  kComplete,     // every file written and right
  kIncomplete,   // some file misses segments or failed its check
  kInterrupted,
  kWriteFailed,  // see Failure()
  kLoginFailed,  // no connection could be made; see Failure()
  kUnreadable,   // (FetchNzbFile) the NZB itself did not read, or a TLS value is no mode
};

class NzbDownload {
 public:
  NzbDownload(FetchPool& pool, TDecode& decoder);

  // File-system paths ending with "/".
  std::string OutDir;
  std::string WorkDir;
  // Polled between articles: true stops the download there.
  std::function<bool()> Interrupted;
  // A message for the user (UTF-8, names as they are on disk): missing
  // segments, files fetched again, and at the end every file by its place.
  std::function<void(const std::string&)> Report;
  // After each segment: the file's index, segments done and total.
  std::function<void(size_t file, size_t done, size_t total)> Progress;
  // The archive sets among the files unpack once all is fetched (UNPACK),
  // and their volumes and par2 files then go (UNPACKDEL).
  bool Unpack = true;
  bool UnpackRemove = true;
  // Seconds since 1970: when a missing segment may be asked for again.
  std::function<int64_t()> Now = [] { return static_cast<int64_t>(std::time(nullptr)); };

  // Verify and mend the NZB's par2 sets once its files are fetched (PAR2);
  // every file the NZB brought, in this run or before, is their input.
  bool MendPar2 = false;
  Par2Runner Par2;
  // The sets the last Run verified or mended, and how.
  const std::vector<Par2Mended>& Par2Sets() const { return par2_sets_; }

  // `key` tells this NZB apart from others in the work directory (a hash of
  // its bytes).
  NzbOutcome Run(const NzbDocument& doc, std::string_view key);
  const std::vector<NzbFileResult>& Results() const { return results_; }
  const std::string& Failure() const { return failure_; }

  // The journal of an NZB with this key.
  std::string JournalPath(std::string_view key) const;
  // A hex hash of the NZB's bytes, for the key.
  static std::string KeyOf(std::string_view nzb_bytes);

 private:
  // Segment `j` of `file` asked for.
  void Queue(size_t file, const NzbFile& f, size_t j);
  // A segment's reply: its head (Queue) and body.
  bool Store(size_t file, const NzbFile& f, const NzbSegment& s, const Fetched& got);
  bool Journal(const std::string& line);
  // fdatasync of the journal; false with errno.
  bool SyncJournal();
  // The door's durability point, then the journal synced.
  bool Commit();
  // Files that can never complete, kept as they are; false when one could
  // not be.
  bool KeepIncomplete();
  // The archive sets among the files, unpacked (`cut_only`: only the
  // unpacks a kill cut short); false when the journal could not say which
  // files went.
  bool UnpackArchives(const NzbDocument& doc, bool cut_only = false);
  void Say(const std::string& utf8);
  // `path` was written for the NZB's file `file`: remembered for the par2
  // sets of its posting.
  bool Note(size_t file, const std::string& path);
  // The par2 step; false when the journal could not be written.
  bool MendSets();

  FetchPool& pool_;
  TDecode& decoder_;
  std::vector<NzbFileResult> results_;
  // Per file: the name of the record of the yEnc posting its parts go into.
  std::vector<std::string> records_;
  // Per file: the segments stored.
  std::vector<std::set<uint32_t>> stored_;
  std::string failure_;
  std::vector<uint64_t> postings_;  // per file: its posting (Par2Ledger)
  std::vector<Par2Mended> par2_sets_;
  bool par2_missing_told_ = false;
  int journal_ = -1;
  bool journal_unsynced_ = false;  // lines written since its last sync
  std::string journal_path_;
  ArticleBuffer article_;
  // The NZB's journal as the door's durability points write it: intents
  // as the hand-off journal has them, "s" lines for segments done.
  class DoorJournal final : public tamso::DoorJournal {
   public:
    explicit DoorJournal(NzbDownload& run) : run_(run) {}
    bool Intent(const DoorArticle& a, const DoorRenames& renames,
                const std::vector<std::string>& removals) override;
    bool Done(const DoorArticle& a) override;
    bool Sync() override;
    std::string File() const override { return run_.journal_path_; }

   private:
    NzbDownload& run_;
  };
  DoorJournal door_journal_{*this};
  Door door_;
};

// What the window and tamso-run see of an NZB fetched by FetchNzbFile.
struct NzbFetch {
  std::function<void(const std::string&)> Report;  // UTF-8 lines
  std::function<void()> Pump;
  std::function<bool()> Interrupted;
  // Once the NZB has read, before the first segment.
  std::function<void(const NzbDocument&)> Loaded;
  std::function<void(const NzbDocument&, size_t file, size_t done, size_t total)> Progress;
};

// The files the NZB at `path` lists, over CONN connections to the server of
// the settings (ADDR, port, TLS and login as a receive run has them), into
// OUTD, split postings gathering in WRKD. Reports the NZB's name, what the
// download says, the connections given up and the failure. `failure` gets
// the reason of kUnreadable, kLoginFailed and kWriteFailed.
NzbOutcome FetchNzbFile(const std::string& path, const Settings& settings, TDecode& decoder,
                        const NzbFetch& fetch, std::string& failure);

}  // namespace tamso
