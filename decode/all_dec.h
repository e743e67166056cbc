#pragma once
// TDecode, the attachment decoder: reads an article line by line, tells parts
// of split postings from whole articles, keeps the parts in ".sep" state
// files of the work directory until their set is complete, and decodes the
// attachments of an article (uuencoded, base64 or in a multipart body)
// into the output directory. It never throws for bad input: a failed step
// gives an empty result and a marker in the info text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/decoders.h"
#include "decode/naming.h"
#include "decode/sink.h"
#include "door/sepindex.h"
#include "door/yencset.h"

namespace tamso {

class Door;

// One article: header lines, an empty line, body lines, each ended by CR LF.
// The decoder moves `position` but never changes the bytes. They are `data`,
// or bytes kept elsewhere (a mapped file, a receive buffer) that `Borrow`
// lends without copying; they must outlive the decoder's use of the buffer.
struct ArticleBuffer {
  ArticleBuffer() = default;
  ArticleBuffer(std::string bytes, size_t pos = 0) : data(std::move(bytes)), position(pos) {}

  std::string data;
  size_t position = 0;
  // Lines as the client hands them, dot-stuffing undone. Text from a file
  // may still be stuffed (a spool's copy): yEnc then takes a leading ".."
  // for one dot.
  bool unstuffed = false;
  static ArticleBuffer Unstuffed() {
    ArticleBuffer b;
    b.unstuffed = true;
    return b;
  }

  void Borrow(std::string_view bytes) {
    borrowed_ = bytes;
    borrowing_ = true;
    position = 0;
  }
  std::string_view bytes() const { return borrowing_ ? borrowed_ : std::string_view(data); }

 private:
  std::string_view borrowed_;
  bool borrowing_ = false;
};

// A line as the analysis reads it.
struct ArticleLine {
  // Content and CR LF; a Subject line unfolded, converted to Shift-JIS and
  // without line end.
  std::string text;
  // Bytes of the (last) physical line read, line end counted as 2.
  size_t length = 0;
  bool subject = false;
  std::string_view content() const {
    return subject ? std::string_view(text) : std::string_view(text).substr(0, text.size() - 2);
  }
  bool empty() const { return !subject && text.size() == 2; }
};

enum class LineKind { kNone = 0, kUuBegin = 1, kBase64 = 2, kMultipart = 3, kYenc = 4 };

// Part number "(n/m)" or "[n/m]" of a Subject line; n = m = 0 without one.
void ParsePartNumber(std::string_view subject, int& n, int& m);
// The last "(n/m)" of a Subject line: yEnc subjects count the files of a
// collection first and the parts last. n = m = 0 without one.
void ParseLastPartNumber(std::string_view subject, int& n, int& m);
// 1 when the Subject's text begins with "Re" (any case), else 0.
int IsReply(std::string_view subject);
// Bytes after the first `open` up to the next `close`; empty when either is missing.
std::string ExtractBetween(std::string_view text, std::string_view open, std::string_view close);
// The decimal digits right after the first `marker`.
std::string ExtractNumberAfter(std::string_view text, std::string_view marker);
// The name of a "name=" parameter: quoted, or the bytes after the first "=".
std::string ExtractName(std::string_view line);
// Decimal text to int; 0 when it is not a valid 32-bit integer.
int ToIntOrZero(std::string_view text);
// Every byte a decimal digit (an empty text counts).
bool IsDigits(std::string_view text);

// What became of one file the decoder named.
struct DecodedFile {
  enum class State { kWritten, kSkipped, kFailed };
  std::string path;
  State state = State::kWritten;  // kSkipped: the save rule said no
  std::string error;              // kFailed: the system's reason
};

class TDecode {
 public:
  TDecode();
  ~TDecode();

  // Called while long articles are scanned, at most every few milliseconds.
  void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }

  // Work directory of the split-part store, ending with "/".
  std::string WorkDir;
  // State files per name prefix in the work directory: a set with more
  // parts than this never completes in the store.
  int MaxSepFiles = 100000;
  // Last file name found in a MIME name parameter.
  std::string PartName;
  // Last Subject line read, unfolded, as received (with its CR LF pairs).
  std::string RawHeader;
  // The same after encoded-word conversion, in Shift-JIS ("〓" for a
  // character without a form there); HeaderToUtf8 gives every character.
  std::string DecodedHeader;

  // From the buffer's position on: the first line beginning with `name`
  // (compared case-insensitively), converted, without line end.
  bool FindHeader(ArticleBuffer& buf, std::string_view name, std::string& line);

  // Takes the article as a part of a split posting when it is one and stores
  // it; when it completes its set, the parts are joined into a file of the
  // program's own in WorkDir and `joined` names it. `info` is set only for a
  // part. A part that could not be stored is still taken (true), with
  // WriteFailed(). The joined file can be lent to DecodeArticle without
  // reading it into memory: MappedFile set; set.Open(joined);
  // buf.Borrow(set.bytes()). Once it is decoded, FinishJoinedSet.
  bool CollectPart(ArticleBuffer& buf, std::string_view out_dir, std::string_view work_dir,
                   std::string& info, std::string& joined);
  // Removes the joined file of the last CollectPart and, when it was
  // `decoded` and every file of it is in place (no write failed), the
  // set's state files. Otherwise they stay, and the set completes again.
  void FinishJoinedSet(bool decoded);

  // Where the files go: through `door`, which names them at its durability
  // points (the caller commits and journals). Without one the decoder has a
  // door of its own and commits it at the end of every operation. The
  // decoder itself writes nothing: its sink takes the decoded bytes there.
  void SetDoor(Door* door) { door_ = door ? door : own_door_.get(); }
  Door& door() { return *door_; }
  // Where the articles given to CollectPart come from, recorded with the
  // yEnc parts they carry; empty when none is known.
  void SetPartSource(YencPartSource source) { source_ = std::move(source); }

  // Decodes the attachment of the article into `out_dir`: a MIME part or
  // body, or every uuencoded and yEnc block, one after the other. `user_part`:
  // poster directories from the address's user part, else the display name.
  // `list` gets " " + path for every file named; `last_path` the last one.
  // After a CollectPart that stored the article as a waiting part, only an
  // attachment whole in the article is written (never the cut file of a part).
  bool DecodeArticle(ArticleBuffer& buf, std::string_view out_dir, bool user_part,
                     bool per_poster, bool loose, std::string& last_path, std::string& list,
                     std::string& info);

  // Joins and decodes the set of one state file: "File not found",
  // "分割未完成" (incomplete), "復号完了" (done), "書き込み失敗 " and the
  // first write error (the parts then stay), or empty; in Shift-JIS.
  std::string DecodeSplitSet(std::string_view sep_path, std::string_view out_dir);

  // Writes decoded bytes under the article's name as DecodeArticle does.
  // False when the write failed (the file is then removed).
  bool SaveDecoded(const std::string& dir, std::string_view name, std::string_view data,
                   std::string& last_path, std::string& list);

  bool CreatePath(std::string_view path) { return tamso::CreatePath(path); }
  static std::string DecodeEncodedWords(std::string_view text) {
    return tamso::DecodeEncodedWords(text);
  }

  // Since the last CollectPart: the paths named by DecodeArticle (the list
  // out-parameter joins them with blanks, which names may contain too), what
  // became of each, and whether any write (a decoded file or a part's state
  // file) failed: the caller then keeps the article.
  const std::vector<std::string>& NamedFiles() const { return named_; }
  const std::vector<DecodedFile>& Files() const { return files_; }
  bool WriteFailed() const { return !write_errors_.empty(); }
  // "path: reason" of every failed write.
  const std::vector<std::string>& WriteErrors() const { return write_errors_; }
  // Files written whose size or CRC did not match, one text each; the same
  // texts are in the info text.
  const std::vector<std::string>& Warnings() const { return warnings_; }
  const std::string& Info() const { return info_; }
  // The last CollectPart completed a yEnc posting in its own file.
  bool CompletedSet() const { return completed_set_; }
  // The set of the part the last CollectPart stored: its key, the parts of
  // it in the store, and its total; empty key when the article was no part.
  struct PartSet {
    std::string key;
    int have = 0;
    int total = 0;
    // The posting was begun anew (its file had gone): the parts stored
    // before are lost and must be fetched again.
    bool restarted = false;
    // Where a group pass had got the parts then lost: to be fetched again.
    std::vector<YencPartSource> lost{};
    bool complete() const { return !key.empty() && have >= total; }
  };
  const PartSet& LastSet() const { return last_set_; }
  // The record of the yEnc posting the last CollectPart wrote its part into
  // (straight into the posting's file); empty otherwise.
  const std::string& LastPostingRecord() const { return last_record_; }

  // Steps of the analysis, public for the tests.
  bool ReadRawLine(ArticleBuffer& buf, std::string& line);
  bool ReadArticleLine(ArticleBuffer& buf, ArticleLine& line);
  void RewindArticle(ArticleBuffer& buf);
  bool ParsePartial(ArticleBuffer& buf, std::string& key, int& n, int& m);
  int ScoreBody(ArticleBuffer& buf);
  std::string SubjectKey(ArticleBuffer& buf);
  LineKind ClassifyLine(std::string_view line, bool loose, std::string& value);

  // The split-part store.
  std::string NewSepName(std::string_view key) const;
  bool IsSetComplete(std::string_view key, int m) const;

 private:
  class Output;
  struct YencPart;

  bool CollectArticle(ArticleBuffer& buf, std::string_view out_dir, std::string_view work_dir,
                      std::string& info, std::string& joined);
  bool DecodeLines(ArticleBuffer& buf, std::string d, bool user_part, bool per_poster, bool loose,
                   std::string& last_path, std::string& list);
  bool DecodeUu(ArticleBuffer& buf, const std::string& d, std::string_view name,
                std::string& last_path, std::string& list);
  bool DecodeBase64(ArticleBuffer& buf, const std::string& d, std::string_view found,
                    std::string_view header_line, std::string& last_path, std::string& list);
  bool DecodeYenc(ArticleBuffer& buf, const std::string& d, std::string_view begin_line,
                  std::string& last_path, std::string& list);
  bool DecodeYencSet(ArticleBuffer& buf, const std::string& d, std::string begin_line,
                     std::string& last_path, std::string& list);
  // Data lines from the buffer's position into staging_ from `staged` on,
  // up to a "=y" line or the end; false when there was none to decode.
  bool DecodeYencData(ArticleBuffer& buf, size_t& staged, bool& escape);
  // One "=y" line that is data after all.
  void DecodeYencLine(const ArticleBuffer& buf, std::string_view line, size_t& staged, bool& escape);
  // A part of a multi-part yEnc posting, written straight into the
  // posting's file; false when the article is not one that can be (then
  // the split-part store takes it).
  bool CollectYencPart(ArticleBuffer& buf, std::string_view out_dir, std::string key, int m,
                       std::string_view begin_line);
  YencPosting* OpenPosting(std::string_view out_dir, const YencPostingId& id);
  void ClosePosting(const YencPosting* posting);
  // A name for a new file: UniqueOutputName, not one a staged file takes.
  std::string FreeName(std::string_view dir, std::string_view name, std::string_view ext) const {
    return sink_->FreeName(dir, name, ext);
  }
  // The end of a public operation: without a door of the caller's, what it
  // staged is committed now.
  void Settle();
  void Record(const std::string& path, DecodedFile::State state, const std::string& error,
              std::string& last_path, std::string& list);
  void Warn(std::string text);
  bool FindYencBegin(ArticleBuffer& buf, std::string& line);
  void StorePart(ArticleBuffer& buf, std::string_view key, int n, int m, int state,
                 std::string& joined);
  // The joined file's path, or empty when it could not be made.
  std::string JoinSet(std::string_view key, int m);
  std::string SepPrefix(std::string_view key) const;
  void MaybePump(size_t bytes);

  std::string info_;
  std::vector<std::string> named_;
  std::vector<DecodedFile> files_;
  std::vector<std::string> write_errors_;
  std::vector<std::string> warnings_;
  // What the last CollectPart or DecodeSplitSet found, forgotten at the next.
  void ResetResults();
  // The last CollectPart stored the article as a part still waiting for its set.
  bool waiting_part_ = false;
  // The joined file of the last completed set and the state files it came from.
  std::string joined_;
  std::string joined_key_;
  std::vector<std::pair<int, std::string>> joined_parts_;  // part number, state file
  // The store's state files in WorkDir.
  mutable SepIndex sep_index_;
  std::unique_ptr<Door> own_door_;
  Door* door_ = nullptr;
  std::unique_ptr<OutputSink> sink_;  // to door_
  std::vector<std::unique_ptr<YencPosting>> postings_;
  bool completed_set_ = false;
  std::set<std::string> swept_;  // work directories cleared of old done postings
  // Work directory and key -> the split-part store holds parts of that set.
  std::map<std::string, bool> in_store_;
  PartSet last_set_;
  std::string last_record_;
  YencPartSource source_;
  std::function<void()> pump_;
  std::chrono::steady_clock::time_point last_pump_;
  size_t since_check_ = 0;
  int depth_ = 0;
  std::string peek_;     // scratch line for look-ahead
  std::string staging_;  // decoded bytes of a yEnc part, reused
};

}  // namespace tamso
