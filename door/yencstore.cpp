// Parts of multi-part yEnc postings, taken by TDecode straight into their
// file (see yencset.h) instead of the split-part store.
#include <algorithm>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "decode/lines.h"
#include "decode/naming.h"
#include "decode/yenc.h"
#include "door/yencset.h"
#include "door/door.h"

namespace tamso {
namespace {

// Postings kept open between articles; more are closed and opened again
// from their records when their parts come.
constexpr size_t kOpenPostings = 8;
// The notes of postings done are kept this long, for parts fetched again.
constexpr int kDoneDays = 7;

}  // namespace

YencPosting* TDecode::OpenPosting(std::string_view out_dir, const YencPostingId& id) {
  if (swept_.insert(WorkDir).second) YencPosting::RemoveOldDone(WorkDir, kDoneDays);
  // (A NUL keeps output directories apart from work directories in the set.)
  if (swept_.insert('\0' + std::string(out_dir)).second) YencPosting::RemoveAbandoned(out_dir);
  const std::string record = YencPosting::RecordPath(WorkDir, id);
  for (size_t i = 0; i < postings_.size(); ++i) {
    if (postings_[i]->record_path() != record) continue;
    // Its file waits in another output directory: opened again for this one.
    if (postings_[i]->out_dir() != WithTrailingBackslash(out_dir)) {
      postings_.erase(postings_.begin() + static_cast<long>(i));
      break;
    }
    // The most recent last: the first is closed when too many are open.
    std::rotate(postings_.begin() + static_cast<long>(i), postings_.begin() + static_cast<long>(i) + 1,
                postings_.end());
    return postings_.back().get();
  }
  std::string error;
  auto p = YencPosting::Open(WorkDir, out_dir, id, error, door_);
  if (!p) {
    write_errors_.push_back(error);
    info_ += "WRITE FAILED " + error;
    return nullptr;
  }
  if (postings_.size() >= kOpenPostings) postings_.erase(postings_.begin());
  postings_.push_back(std::move(p));
  return postings_.back().get();
}

void TDecode::ClosePosting(const YencPosting* posting) {
  postings_.erase(std::remove_if(postings_.begin(), postings_.end(),
                                 [&](const auto& p) { return p.get() == posting; }),
                  postings_.end());
}

bool TDecode::CollectYencPart(ArticleBuffer& buf, std::string_view out_dir, std::string key,
                              int m, std::string_view begin_line) {
  uint64_t size = 0, number = 0, total = 0;
  if (out_dir.empty() || !YencNumber(begin_line, "size", size) ||
      !YencNumber(begin_line, "part", number))
    return false;
  if (!YencNumber(begin_line, "total", total)) total = static_cast<uint64_t>(std::max(m, 0));
  if (size == 0 || total < 2 || total > YencPosting::kMaxParts || number < 1 || number > total)
    return false;
  std::string_view name_view;
  YencParam(begin_line, "name", name_view);
  const std::string name(name_view);
  YencPostingId id{std::move(key), name, size, static_cast<uint32_t>(total)};
  // A set begun in the split-part store (by an earlier version, or without
  // an output directory) is finished there. The store is looked at once
  // per set and process.
  if (!PathExists(YencPosting::RecordPath(WorkDir, id))) {
    auto [known, added] = in_store_.try_emplace(WorkDir + '\n' + id.key, false);
    if (added) {
      sep_index_.Use(WorkDir);
      known->second = sep_index_.HasParts(id.key);
    }
    if (known->second) return false;
  }
  const std::string label = " (" + DecodeEncodedWords(name) + ")";  // memo text: Shift-JIS
  info_ += "YENC parts found " + name;

  const std::string_view text = buf.bytes();
  std::string_view c;
  uint64_t begin = 0, end = 0;
  const size_t at = buf.position;
  // Without a usable place the part is refused below (begin 0).
  if (NextLine(text, buf.position, c) && c.starts_with("=ypart ")) {
    if (!YencNumber(c, "begin", begin) || !YencNumber(c, "end", end)) begin = end = 0;
  } else {
    buf.position = at;
  }
  size_t staged = 0;
  bool escape = false, ended = false;
  std::string_view end_line;
  for (;;) {
    if (DecodeYencData(buf, staged, escape)) continue;
    const size_t line_at = buf.position;
    if (!NextLine(text, buf.position, c)) break;
    if (c.starts_with("=yend")) {
      ended = true;
      end_line = c;
      break;
    }
    if (IsYencBegin(c)) {
      buf.position = line_at;
      break;
    }
    DecodeYencLine(buf, c, staged, escape);
  }
  const std::string_view data(staging_.data(), staged);
  uint64_t end_size = 0;
  // A part that did not end, or whose bytes are not as many as it says,
  // is refused: a good copy of it may still come.
  if (!ended || (YencNumber(end_line, "size", end_size) && end_size != data.size())) {
    Warn("yEnc part size mismatch" + label);
    waiting_part_ = true;
    return true;
  }

  YencPosting* posting = OpenPosting(out_dir, id);
  if (!posting) return true;
  posting->SetDoor(door_);
  last_record_ = posting->record_path();
  const std::string ns = std::to_string(number), ms = std::to_string(total);
  const auto added = posting->Add(static_cast<uint32_t>(number), begin, end, data, source_);
  // Begun anew (its file had gone): the parts it had must come again.
  const std::string notice = posting->TakeNotice();
  if (!notice.empty()) Warn("yEnc posting begun anew: " + notice + label);
  switch (added) {
    case YencPosting::Added::kStored: {
      info_ += "Continue False. save[" + ns + "/" + ms + "]";
      uint32_t want = 0;
      if (YencCrc(end_line, "pcrc32", want) && want != Crc32(0, data))
        Warn("yEnc part CRC mismatch" + label);
      break;
    }
    case YencPosting::Added::kDuplicate:
      info_ += "Continue Duplicate[" + ns + "/" + ms + "]";
      break;
    case YencPosting::Added::kRefused:
      Warn("yEnc part refused" + label + ": " + posting->refusal());
      break;
    case YencPosting::Added::kFailed:
      write_errors_.push_back(posting->error());
      info_ += "WRITE FAILED " + posting->error();
      ClosePosting(posting);
      return true;
  }
  uint32_t file_crc = 0;
  if (YencCrc(end_line, "crc32", file_crc) && !posting->SetFileCrc(file_crc)) {
    write_errors_.push_back(posting->error());
    ClosePosting(posting);
    return true;
  }
  waiting_part_ = true;  // DecodeArticle must not write this part on its own
  last_set_ = {posting->id().key, static_cast<int>(posting->done() ? total : posting->have()),
               static_cast<int>(total), !notice.empty(), posting->TakeLost()};
  if (!posting->complete() || posting->done()) return true;

  info_ += "Continue Complete";
  std::string path, wanted;
  bool crc_ok = true;
  const auto finished = posting->Finish(
      [&](std::string_view head) {
        wanted = FreeName(out_dir, name, SniffImageType(head));
        return ShouldWriteDecoded(wanted, size) ? wanted : std::string();
      },
      path, crc_ok);
  if (const std::string gone = posting->TakeNotice(); !gone.empty()) {
    Warn("yEnc posting begun anew: " + gone + label);
    last_set_.have = static_cast<int>(posting->have());
    last_set_.restarted = true;
    for (YencPartSource& s : posting->TakeLost()) last_set_.lost.push_back(std::move(s));
  }
  std::string last, list;
  switch (finished) {
    case YencPosting::Finished::kPlaced:
      completed_set_ = true;
      Record(path, DecodedFile::State::kWritten, {}, last, list);
      if (!crc_ok) Warn("yEnc CRC mismatch" + label);
      break;
    case YencPosting::Finished::kSkipped:
      completed_set_ = true;
      Record(wanted, DecodedFile::State::kSkipped, {}, last, list);
      break;
    case YencPosting::Finished::kFailed:
      // Numbers all there, places that do not fit: it never completes.
      if (path.empty() && !wanted.empty()) path = wanted;
      if (posting->error().starts_with("the parts")) Warn("yEnc parts missing" + label);
      else Record(path, DecodedFile::State::kFailed, posting->error(), last, list);
      break;
    case YencPosting::Finished::kNotYet:
      break;
  }
  ClosePosting(posting);
  return true;
}

}  // namespace tamso
