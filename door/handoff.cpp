#include "door/handoff.h"

#include "door/fsutil.h"
#include "door/door.h"

namespace tamso {

HandOffResult HandOff::Take(ArticleBuffer& article, const HandOffPlaces& places) {
  // The decoder writes through this door for the article's length.
  struct Using {
    TDecode& d;
    Using(TDecode& decoder, Door& door, const YencPartSource& source) : d(decoder) {
      d.SetDoor(&door);
      d.SetPartSource(source);
    }
    ~Using() {
      d.SetDoor(nullptr);
      d.SetPartSource({});
    }
  } using_door(decoder_, door_, places.source);

  HandOffResult r;
  std::string joined;
  r.part = decoder_.CollectPart(article, places.out_dir, places.work_dir, r.info, joined);
  r.set = decoder_.LastSet();
  r.record = decoder_.LastPostingRecord();
  // A part that could not be stored is not stored: the article is kept.
  if (decoder_.WriteFailed()) {
    r.error = decoder_.WriteErrors().front();
    door_.DropArticle();
    return r;
  }
  // A yEnc posting completes in its own file, with nothing left to join.
  r.completed = !joined.empty() || decoder_.CompletedSet();
  if (r.completed && Completed) Completed();
  // A completed set is decoded from its file in place, not read into memory.
  MappedFile set;
  ArticleBuffer set_buffer = ArticleBuffer::Unstuffed();  // parts stored from our own buffer
  if (!joined.empty()) {
    if (!set.Open(joined)) {
      decoder_.FinishJoinedSet(false);
      r.error = joined + ": cannot be read";
      door_.DropArticle();
      return r;
    }
    set_buffer.Borrow(set.bytes());
  }
  ArticleBuffer& decoded = joined.empty() ? article : set_buffer;
  std::string list;
  decoder_.DecodeArticle(decoded, places.out_dir, places.user_part, places.per_poster, false,
                         r.last_path, list, r.info);
  set.Close();
  // The set's parts go once its files are in place; after a failed write
  // they stay, and the set completes again when the article comes back.
  decoder_.FinishJoinedSet(true);
  r.files = decoder_.Files();
  r.named = decoder_.NamedFiles();
  r.warnings = decoder_.Warnings();
  if (decoder_.WriteFailed()) {
    r.error = decoder_.WriteErrors().front();
    door_.DropArticle();
  }
  return r;
}

}  // namespace tamso
