/*
 * Runs the manual decoder over one article held in memory. The article is first offered to
 * TDecode's split-part store; when that completes a set, the joined file is mapped and decoded in
 * its place. If a big article yields nothing, it is decoded again with undeclared boundaries
 * allowed. Helpers list the waiting part files, make announced names fit to show, and gather an
 * output directory with its subdirectories.
 */
#include "decode/manual.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "decode/decoders.h"
#include "decode/lines.h"
#include "state/filehelpers.h"
#include "state/fsbasics.h"

namespace tamso {

ManualDecodeResult DecodeArticleText(TDecode& decoder, std::string_view article,
                                     std::string_view out_dir, std::string_view work_dir) {
  ManualDecodeResult r;
  ArticleBuffer buf;
  buf.Borrow(article);
  std::string joined;
  r.part = decoder.CollectPart(buf, out_dir, WithTrailingBackslash(work_dir), r.part_info, joined);
  // The joined set is read in place too.
  MappedFile set;
  // Starts from the decoder's own view of completion; a joined path forces it true even if the
  // file then fails to open.
  r.completed = decoder.CompletedSet();
  if (!joined.empty()) {
    r.completed = true;
    if (set.Open(joined)) buf.Borrow(set.bytes());
  }
  // Measured after any switch to the joined set, so the 4000-byte test applies to the set.
  const size_t size = buf.bytes().size();
  std::string last, list;
  decoder.DecodeArticle(buf, out_dir, false, false, false, last, list, r.info);
  // A big article from which nothing came may use boundaries it never declared.
  if (size > 4000 && decoder.NamedFiles().empty()) {
    decoder.DecodeArticle(buf, out_dir, false, false, true, last, list, r.info);
    if (decoder.NamedFiles().empty()) r.undecoded = std::string(buf.bytes());
  }
  // Closed only after both decode passes, because buf borrows the mapped bytes.
  set.Close();
  // The parts stay when a file of the set could not be written.
  decoder.FinishJoinedSet(true);
  r.named = decoder.NamedFiles();
  r.files = decoder.Files();
  r.write_errors = decoder.WriteErrors();
  r.warnings = decoder.Warnings();
  return r;
}

std::vector<WaitingPart> ListWaitingParts(std::string_view work_dir) {
  std::vector<WaitingPart> parts;
  const std::string dir = WithTrailingBackslash(work_dir);
  for (const std::string& name : ListFiles(work_dir)) {
    if (!name.ends_with(".sep")) continue;
    std::vector<std::string> lines;
    if (!ReadFirstLines(dir + name, 3, lines)) continue;
    // Pads short files with empty strings so that all three fields exist.
    lines.resize(3);
    WaitingPart p{dir + name, lines[0], lines[1], lines[2]};
    parts.push_back(std::move(p));
  }
  // Sorted by path so the order does not depend on the directory listing.
  std::sort(parts.begin(), parts.end(), [](const WaitingPart& a, const WaitingPart& b) {
    return a.file < b.file;
  });
  return parts;
}

std::string ShownName(std::string_view name) {
  std::string shown = DecodeEncodedWords(name);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return shown;
}

std::vector<std::string> OutputDirsOf(std::string_view out_dir) {
  std::vector<std::string> dirs;
  if (out_dir.empty()) return dirs;
  const std::string base = WithTrailingBackslash(out_dir);
  dirs.push_back(base);
  DIR* d = ::opendir(FsPath(base).c_str());
  if (!d) return dirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    // Uses lstat, so links to directories are skipped.
    if (name == "." || name == ".." || ::lstat(FsPath(base + name).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    dirs.push_back(base + name + "/");
  }
  ::closedir(d);
  // The base stays first, and only the subdirectories after it are sorted.
  std::sort(dirs.begin() + 1, dirs.end());
  return dirs;
}

}  // namespace tamso
