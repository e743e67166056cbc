#pragma once
// A yEnc posting of several parts written straight into its file. The file
// waits under a temporary name in the output directory, sized once from the
// posting's declared size; each part is written at its own offset. A small
// record in the work directory (which parts came, their CRCs) carries the
// posting across passes and program starts. Every part is on disk before it
// is recorded, so a killed pass loses none and a part recorded is never
// written again. When the last part has come, the whole file's CRC is made
// from the parts' CRCs in file order, and the file takes its name.
//
// Record: a header line, then one line per part, appended; each line ends
// with a CRC of its own, so a line cut by a kill is known and dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

struct YencPostingId {
  std::string key;   // the posting's name as its parts give it
  std::string name;  // the file name the parts announce
  uint64_t size = 0;
  uint32_t total = 0;  // number of parts
};

class YencPosting {
 public:
  // More parts than any real posting has are refused (the record keeps a
  // few bytes per part in memory).
  static constexpr uint32_t kMaxParts = 100000;
  // No part is larger than the largest reply the client takes.
  static constexpr uint64_t kMaxPartBytes = uint64_t{256} << 20;

  ~YencPosting();
  YencPosting(const YencPosting&) = delete;
  YencPosting& operator=(const YencPosting&) = delete;

  // Opens the posting's record in `work_dir` and its file in `out_dir`, made
  // when new. Null, with `error`, when they cannot be made or read.
  static std::unique_ptr<YencPosting> Open(std::string_view work_dir, std::string_view out_dir,
                                           const YencPostingId& id, std::string& error);
  // The record's path for a posting: one per key, size and count.
  static std::string RecordPath(std::string_view work_dir, const YencPostingId& id);

  enum class Added {
    kStored,     // written and recorded
    kDuplicate,  // that part was already there: nothing written
    kRefused,    // number, begin or end impossible, or the data not as long as they say
    kFailed,     // a write failed: nothing recorded, error() tells why
  };
  // One part: its number (1 to total), its place (begin and end 1-based and
  // inclusive, as the part announces them) and its decoded bytes.
  Added Add(uint32_t number, uint64_t begin, uint64_t end, std::string_view data);
  // The CRC the parts announce for the whole file, kept with the record.
  bool SetFileCrc(uint32_t crc);

  uint32_t have() const { return have_; }
  bool complete() const { return have_ == id_.total; }

  enum class Finished { kNotYet, kPlaced, kSkipped, kFailed };
  // When complete: names the file with `name_for` (given the first bytes of
  // the file, it returns the path, or empty when the file is not wanted) and
  // renames it into place; the record then becomes a note that the posting
  // is done, so that a part of it fetched again writes nothing. `crc_ok` is
  // false when the whole file's CRC is known and does not match, `path` the
  // name given.
  template <class NameFor>
  Finished Finish(NameFor name_for, std::string& path, bool& crc_ok) {
    if (!complete() || done_) return done_ ? Finished::kSkipped : Finished::kNotYet;
    std::string head;
    if (!ReadHead(head)) return Finished::kFailed;
    path = name_for(std::string_view(head));
    return Place(path, crc_ok);
  }
  bool done() const { return done_; }

  // Gives up a posting that will never complete (parts the server no longer
  // has): its file, the parts there at their places and zeros between, takes
  // the name `path`, and the record becomes a note that the posting is done,
  // so that a part of it fetched later writes nothing. kSkipped when there is
  // no record, it is done already, or its file is gone.
  static Finished KeepUnfinished(const std::string& record, const std::string& path,
                                 std::string& error);

  const std::string& error() const { return error_; }
  const std::string& record_path() const { return record_; }
  const std::string& temp_path() const { return temp_; }
  const YencPostingId& id() const { return id_; }

  // Whether parts and records are synced to disk before they count (on by
  // default). Only a power cut needs it: a killed process loses nothing
  // written. Tests of thousands of parts turn it off.
  static void SetSync(bool sync);

  // Removes the note that a posting is done, so that its parts are written
  // again (its file was moved away or deleted). Only a done note of this
  // store's own name directly in `work_dir`; true when none is left there.
  static bool ForgetDone(std::string_view work_dir, const std::string& record);

  // Removes the notes of postings done more than `days` ago from a work directory.
  static void RemoveOldDone(std::string_view work_dir, int days);

 private:
  YencPosting() = default;
  bool Load(std::string& error);
  bool Create(std::string& error);
  // Whether the declared size fits the number of parts at all.
  bool Plausible() const { return id_.size / id_.total <= 2 * kMaxPartBytes; }
  bool Append(const std::string& line);
  bool ReadHead(std::string& head);
  Finished Place(const std::string& path, bool& crc_ok);
  // The file renamed to `path` (none when empty: removed) and the record
  // made a done note.
  Finished Install(const std::string& path);
  bool Fail(const std::string& what, int err);

  YencPostingId id_;
  std::string record_, temp_;
  int record_fd_ = -1, data_fd_ = -1;
  std::vector<uint64_t> begin_, end_;  // per part: 0 while missing
  std::vector<uint32_t> crc_;
  uint32_t have_ = 0;
  bool file_crc_known_ = false;
  uint32_t file_crc_ = 0;
  bool done_ = false;
  std::string error_;
};

}  // namespace tamso
