#pragma once
// Raw article output: articles stored as text instead of decoded, one file
// per article or appended to a series of news files "dazuz_<n>.news".
#include <cstdint>
#include <string>
#include <string_view>

namespace tamso {

class Door;

// Empty when the write went through; else why it did not (for the message
// that names the file).
struct WriteResult {
  std::string path;
  std::string reason;
  bool ok() const { return reason.empty(); }
};

// The system's text for an errno value (EIO's for 0).
std::string ErrorReason(int error);

// A whole new file of `bytes`, staged at the door: under a temporary name
// beside `path` now, under `path` (or, when that is taken, the next free
// name) at the door's next durability point, so no cut article ever stands
// under a name. `path` of the result is the name it will have.
WriteResult StageFile(Door& door, std::string_view path, std::string_view bytes);

// The file made anew with the bytes, not synced: a scratch copy of the last
// article that the news file takes it from.
WriteResult WriteScratchFile(std::string_view path, std::string_view bytes);

// The news file the next article goes to: dazuz_0.news, or with `sep` the
// first of dazuz_0 ... dazuz_10000 that is missing or below `depn_mb` MB.
std::string NewsFileTarget(std::string_view dir, bool sep, int depn_mb);

// Appends the file dir/name to the news file of `dir`. A failed append is
// cut off again, so the news file never ends in half an article. The news
// file (`path` of the result) is the caller's to flush at the door.
WriteResult AppendToNewsFile(std::string_view dir, std::string_view name, bool sep, int depn_mb);

// "<group dir name>_<number>.news"
std::string NewsFileName(std::string_view group_dir_name, int64_t article);

// The text of a failed write: "<path> に書き込めません (<reason>)", in
// Shift-JIS ("〓" for a character of the path without a form there).
std::string WriteFailureText(const WriteResult& r);

}  // namespace tamso
