#pragma once
// Decoding one article kept in a file, as the manual decoder does it: the
// article is collected as a split part when it is one, a set it completes is
// joined and decoded, and anything else is decoded as it stands.
#include <string>
#include <string_view>
#include <vector>

#include "decode/all_dec.h"

namespace tamso {

struct ManualDecodeResult {
  bool part = false;                // taken as a part of a split posting
  bool completed = false;           // and completed its set
  std::vector<std::string> named;   // files named (written unless the save rule said no)
  std::vector<DecodedFile> files;   // what became of each
  std::vector<std::string> write_errors;  // "path: reason"; the article is not done
  std::vector<std::string> warnings;      // size or CRC mismatches of written files
  std::string info;                 // the decoder's info text
  std::string part_info;            // the info text of the split-part step
  // The article (or the joined set) when it was over 4000 bytes and nothing
  // came from it, for the caller to keep; empty otherwise.
  std::string undecoded;
};

// `article` holds the file's bytes; they are read in place, never copied.
// The work directory holds the state files of split postings; files are
// decoded into `out_dir`. Paths are file-system bytes.
ManualDecodeResult DecodeArticleText(TDecode& decoder, std::string_view article,
                                     std::string_view out_dir, std::string_view work_dir);

struct WaitingPart {
  std::string file;  // state file path
  std::string key;
  std::string number, total;
};

// The parts of incomplete sets waiting in a work directory.
std::vector<WaitingPart> ListWaitingParts(std::string_view work_dir);

// A name a posting's parts announce, as Shift-JIS text to show: encoded
// words decoded, line breaks and other controls as blanks. A stranger's
// word: shown, never taken as a path.
std::string ShownName(std::string_view name);

// Where the files of yEnc postings waiting for parts may be: an output
// directory and the group directories in it (real directories, no links).
std::vector<std::string> OutputDirsOf(std::string_view out_dir);

}  // namespace tamso
