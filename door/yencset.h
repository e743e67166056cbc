#pragma once
// A yEnc posting of several parts written straight into its file. The file
// waits under a temporary name in the output directory and grows with the
// parts written at their offsets (never sized from what the parts declare).
// A small record in the work directory (which parts came, their CRCs)
// carries the posting across passes and program starts. Every part is on
// disk before it is recorded, so a killed pass loses none and a part
// recorded is never written again. When the last part has come, the whole
// file's CRC is made from the parts' CRCs in file order, and the file takes
// its name.
//
// Both names are derived from the posting (a hash of its key, size and part
// count): the record is "yenc_<hash>.yset" in the work directory, the file
// ".tamso-yenc-<hash>.part" in the output directory given to Open. A record
// names no path: what it says is a stranger's word when work and output
// directories meet, so nothing it holds ever chooses a file to write,
// rename or remove.
//
// A part too far ahead of what the parts received can fill is not written
// into the file (one 10-byte article claiming to be the last of a huge
// posting would make a file of that apparent size): it waits in a file of
// its own in the work directory, ".tamso-yenc-<hash>-<number>.aside", and
// is moved in once the parts before it have come. One part per posting
// waits aside; another one too far ahead is refused.
//
// Record: a header line "Y2 <key> <name> <size> <total>", then lines
// appended: "P <number> <begin> <end> <crc>" per part in the file,
// "A <number> <begin> <end> <crc>" a part kept aside (a "P" line for it
// follows once it is moved in; readers that know no "A" fetch it again),
// "S <number> <group> <article> <message-id>" where a group pass got a part
// (read back to fetch it again when the file has gone; "-" for no
// Message-ID), "C <crc>" the whole
// file's CRC, "D <name>" done (the record then is a note of two lines: the
// header and that). Key and names are hex. Each line ends with a CRC of its
// own, so a line cut by a kill is known and dropped. Records of earlier
// versions ("Y1" with a sixth field, the file's path, and "D" with a path)
// are read: the path in the header is passed over, and of a "D" path only
// the last component counts, as a name in the output directory.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamso {

class Door;

struct YencPostingId {
  std::string key;   // the posting's name as its parts give it
  std::string name;  // the file name the parts announce
  uint64_t size = 0;
  uint32_t total = 0;  // number of parts
};

// Where a group pass got a part: the article fetched again when the
// posting's file has gone. Empty in an NZB run and the manual decoder.
struct YencPartSource {
  std::string group;       // as the group table names it
  int64_t number = 0;      // the article's number in that group
  std::string message_id;  // "<...>", or empty
  bool empty() const { return group.empty() || number <= 0; }
};

// A posting waiting for parts, as its record in a work directory tells it.
struct YencWaiting {
  std::string record;  // the record's path
  // The posting's file, found by its own name in one of the directories
  // looked in; empty when none has it.
  std::string file;
  YencPostingId id;  // as the parts announced it: name and key are shown, never used as paths
  uint32_t have = 0;
  std::vector<std::pair<uint32_t, uint32_t>> missing;  // part numbers not received, first..last
  time_t last_part = 0;  // when the record last changed
};

// "3,5" or "2-40,52": the ranges, at most `limit` of them, then ",...".
std::string MissingText(const std::vector<std::pair<uint32_t, uint32_t>>& missing,
                        size_t limit = 8);

class YencPosting {
 public:
  // More parts than any real posting has are refused (the record keeps a
  // few bytes per part in memory).
  static constexpr uint32_t kMaxParts = 100000;
  // No part is larger than the largest reply the client takes.
  static constexpr uint64_t kMaxPartBytes = uint64_t{256} << 20;
  // A posting with no new part for this long is given up: its record and
  // its file go.
  static constexpr int kAbandonDays = 14;

  ~YencPosting();
  YencPosting(const YencPosting&) = delete;
  YencPosting& operator=(const YencPosting&) = delete;

  // Opens the posting's record in `work_dir` and its file in `out_dir`, made
  // when new. A record that does not check out (another posting's, a done
  // note naming no plain file name) or whose file has gone (removed, or the
  // output directory is another one) is started anew: notice() says so.
  // Null, with `error`, when they cannot be made or read. With a door,
  // parts are flushed and recorded at its durability points (and the lines
  // it holds for the record are read with it); without one, each part is
  // synced and recorded at once.
  static std::unique_ptr<YencPosting> Open(std::string_view work_dir, std::string_view out_dir,
                                           const YencPostingId& id, std::string& error,
                                           Door* door = nullptr);
  void SetDoor(Door* door) { door_ = door; }
  // The record's path for a posting: one per key, size and count.
  static std::string RecordPath(std::string_view work_dir, const YencPostingId& id);
  // Whether `name` (no directory) has the form of a record's name.
  static bool IsRecordName(std::string_view name);

  enum class Added {
    kStored,     // written and recorded (its file gone, the posting was started anew first)
    kDuplicate,  // that part was already there: nothing written
    kRefused,    // number, begin or end impossible, the data not as long as they say,
                 // or too far ahead while another part waits aside: refusal() says why
    kFailed,     // a write failed: nothing recorded, error() tells why
  };
  // One part: its number (1 to total), its place (begin and end 1-based and
  // inclusive, as the part announces them) and its decoded bytes. A part
  // too far ahead is stored aside (kStored) and moved in later. A source,
  // when given, is recorded with the part.
  Added Add(uint32_t number, uint64_t begin, uint64_t end, std::string_view data,
            const YencPartSource& source = {});
  // Why the last kRefused was.
  const std::string& refusal() const { return refusal_; }
  // The number of the part waiting aside, 0 when none.
  uint32_t aside() const { return aside_; }
  // The CRC the parts announce for the whole file, kept with the record.
  bool SetFileCrc(uint32_t crc);

  uint32_t have() const { return have_; }
  bool complete() const { return have_ == id_.total; }

  enum class Finished { kNotYet, kPlaced, kSkipped, kFailed };
  // When complete: names the file with `name_for` (given the first bytes of
  // the file, it returns the path, a plain name in the output directory, or
  // empty when the file is not wanted) and renames it into place; the record
  // then becomes a note that the posting is done, so that a part of it
  // fetched again writes nothing. `crc_ok` is false when the whole file's CRC
  // is known and does not match, `path` the name given. kNotYet, with a
  // notice, when the file had gone: the posting was started anew.
  template <class NameFor>
  Finished Finish(NameFor name_for, std::string& path, bool& crc_ok) {
    if (!complete() || done_) return done_ ? Finished::kSkipped : Finished::kNotYet;
    if (!StillThere()) return Restart("its file has gone") ? Finished::kNotYet : Finished::kFailed;
    std::string head;
    if (!ReadHead(head)) return Finished::kFailed;
    path = name_for(std::string_view(head));
    return Place(path, crc_ok);
  }
  bool done() const { return done_; }

  // Gives up a posting that will never complete (parts the server no longer
  // has): its file in `out_dir`, the parts there at their places and zeros
  // between (as long as the parts written reach), takes the name `path` (a
  // plain name in `out_dir`), and the record `record_name` in `work_dir`
  // becomes a note that the posting is done, so that a part of it fetched
  // later writes nothing. kSkipped when there is no record, it is done
  // already, or its file is gone; with `error` when the record did not
  // check out.
  static Finished KeepUnfinished(std::string_view work_dir, std::string_view record_name,
                                 std::string_view out_dir, const std::string& path,
                                 std::string& error);

  const std::string& error() const { return error_; }
  // Why the posting was started anew (by Open, Add or Finish), for the log;
  // empty when it was not. Taken once.
  std::string TakeNotice() { return std::exchange(notice_, {}); }
  // Where the parts lost then had come from (those with a source), in part
  // order; taken once.
  std::vector<YencPartSource> TakeLost() { return std::exchange(lost_, {}); }
  const std::string& record_path() const { return record_; }
  const std::string& temp_path() const { return temp_; }
  // The output directory the posting's file waits in, with a trailing '/'.
  const std::string& out_dir() const { return out_dir_; }
  const YencPostingId& id() const { return id_; }

  // Whether parts and records are synced to disk before they count (on by
  // default). Only a power cut needs it: a killed process loses nothing
  // written. Tests of thousands of parts turn it off.
  static void SetSync(bool sync);

  // Removes from a work directory the notes of postings done more than
  // `days` ago and the records of postings abandoned (kAbandonDays).
  static void RemoveOldDone(std::string_view work_dir, int days);
  // Removes from an output directory the files of postings abandoned (no
  // part written into them for kAbandonDays).
  static void RemoveAbandoned(std::string_view out_dir);

  // The postings of a work directory still waiting for parts, their files
  // looked for in `out_dirs` (done notes and records that do not check out
  // are not listed).
  static std::vector<YencWaiting> ListWaiting(std::string_view work_dir,
                                              const std::vector<std::string>& out_dirs);
  // Removes a posting listed: its record and its file, and only while they
  // still are a waiting posting's own. False, with `error`, when it is done
  // or gone meanwhile, or a file could not be removed.
  static bool RemoveWaiting(const YencWaiting& waiting, std::string& error);

 private:
  YencPosting() = default;
  void Init(std::string_view work_dir, std::string_view out_dir, const YencPostingId& id);
  void Clear();
  enum class Loaded { kOk, kAnew, kFailed };
  // Reads the record; kAnew (notice_ may say why) when it is to be made anew.
  Loaded Load(std::string& error);
  // Opens the file and the record of a posting loaded and not done; false
  // (error_ says why) when they cannot be, `gone` when the file is not there.
  bool OpenFiles(bool& gone);
  bool Create(std::string& error);
  // The posting begun again from nothing: the record made anew, `why` kept
  // for notice().
  bool Restart(const std::string& why);
  // Whether the file written into is still the one under the posting's name.
  bool StillThere() const;
  // Writes a part at its place and then records it: the one place where a
  // part becomes stored.
  bool StorePart(uint32_t number, uint64_t begin, uint64_t end, std::string_view data);
  bool Recorded(char kind, uint32_t number, uint64_t begin, uint64_t end, uint32_t crc);
  // The part's source line, after the part's own.
  bool RecordSource(uint32_t number, const YencPartSource& source);
  // The sources of the parts received, into lost_ (before a Clear that
  // begins the posting anew).
  void KeepLost();
  // Whether a part `number` starting at `begin` lies where the parts could
  // reach, `longest` the longest part received.
  bool Reachable(uint32_t number, uint64_t begin, uint64_t longest) const;
  // Part numbers in the file below `number`.
  uint32_t InFileBefore(uint32_t number) const;
  void MarkInFile(uint32_t number);
  std::string AsidePath(uint32_t number) const;
  bool StoreAside(uint32_t number, uint64_t begin, uint64_t end, std::string_view data);
  // The part waiting aside written into the file when it can be reached
  // now; false (error_) when writing it failed.
  bool MoveInReachable();
  // Removes the aside files of this posting (its parts moved in, or the
  // posting begun anew or done).
  void DropAsides();
  // Whether the declared size fits the number of parts at all.
  bool Plausible() const { return id_.size / id_.total <= 2 * kMaxPartBytes; }
  bool Append(const std::string& line);
  bool ReadHead(std::string& head);
  Finished Place(const std::string& path, bool& crc_ok);
  // The file renamed to `path` (none when empty: removed) and the record
  // made a done note.
  Finished Install(const std::string& path);
  // The record `name` of `work_dir` as a posting waiting for parts; false
  // when it is none.
  static bool ReadWaiting(std::string_view work_dir, const std::string& name, YencWaiting& w);
  bool Fail(const std::string& what, int err);
  // The file could not be opened (`fd` as OpenData returned it).
  bool FailOpen(int fd);

  YencPostingId id_;
  std::string record_, temp_, out_dir_;
  int record_fd_ = -1, data_fd_ = -1;
  uint64_t whole_ = 0;  // the record's length up to its last whole line
  Door* door_ = nullptr;
  std::vector<uint64_t> begin_, end_;  // per part: 0 while missing
  std::vector<uint32_t> crc_;
  std::vector<YencPartSource> sources_;  // per part: empty when unknown
  std::vector<YencPartSource> lost_;
  uint32_t have_ = 0;
  bool file_crc_known_ = false;
  uint32_t file_crc_ = 0;
  bool done_ = false;
  uint32_t aside_ = 0;             // the part waiting aside
  std::vector<uint32_t> asides_;   // parts with an aside file (waiting or moved in)
  std::vector<uint32_t> in_file_;  // a Fenwick tree of the parts in the file
  uint64_t reach_ = 0;             // the furthest end of a part in the file
  uint64_t longest_ = 0;           // the longest part received
  std::string error_, notice_, refusal_;
};

}  // namespace tamso
