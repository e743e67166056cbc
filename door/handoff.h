#pragma once
// One article handed to the disk: the group pass and the NZB run both give
// their articles here. A part of a split posting is stored (or completes its
// set, which is then decoded from its joined text), anything else is decoded;
// every file goes through the door, which names it at its next durability
// point. The caller then ends the article at the door (it counts once the
// durability point has placed its files) or drops it (a write failed: the
// article is fetched again).
#include <functional>
#include <string>
#include <vector>

#include "decode/all_dec.h"

namespace tamso {

class Door;

struct HandOffPlaces {
  std::string out_dir;   // file-system bytes
  std::string work_dir;  // ending with '/'
  bool user_part = true;  // poster directories from the address's user part
  bool per_poster = false;
  YencPartSource source{};  // where the article came from, when known
};

struct HandOffResult {
  bool part = false;       // taken as a part of a split posting
  bool completed = false;  // and it completed its set
  TDecode::PartSet set;
  std::vector<DecodedFile> files;
  std::vector<std::string> named;  // every name the decoder gave, written or not
  std::vector<std::string> warnings;
  std::string last_path;
  std::string record;  // the yEnc posting's record the part went into
  std::string info;    // the decoder's info text
  std::string error;   // a write failed: nothing of the article counts
  bool ok() const { return error.empty(); }
  bool Wrote() const {
    for (const DecodedFile& f : files)
      if (f.state == DecodedFile::State::kWritten) return true;
    return false;
  }
};

class HandOff {
 public:
  HandOff(TDecode& decoder, Door& door) : decoder_(decoder), door_(door) {}

  // Called when the article completes a set, before the set is decoded.
  std::function<void()> Completed;

  HandOffResult Take(ArticleBuffer& article, const HandOffPlaces& places);

 private:
  TDecode& decoder_;
  Door& door_;
};

}  // namespace tamso
