#include "decode/manual.h"

#include <algorithm>

#include "decode/fsutil.h"
#include "state/filehelpers.h"

namespace tamso {

ManualDecodeResult DecodeArticleText(TDecode& decoder, std::string article,
                                     std::string_view out_dir, std::string_view work_dir) {
  ManualDecodeResult r;
  ArticleBuffer buf;
  buf.data = std::move(article);
  std::string joined;
  r.part = decoder.CollectPart(buf, out_dir, WithTrailingBackslash(work_dir), r.part_info, joined);
  if (!joined.empty()) {
    r.completed = true;
    ReadFileContents(joined, buf.data);
  }
  const size_t size = buf.data.size();
  std::string last, list;
  decoder.DecodeArticle(buf, out_dir, false, false, false, last, list, r.info);
  if (!joined.empty()) RemoveFile(joined);
  // A big article from which nothing came may use boundaries it never declared.
  if (size > 4000 && decoder.NamedFiles().empty()) {
    decoder.DecodeArticle(buf, out_dir, false, false, true, last, list, r.info);
    if (decoder.NamedFiles().empty()) r.undecoded = std::move(buf.data);
  }
  r.named = decoder.NamedFiles();
  return r;
}

std::vector<WaitingPart> ListWaitingParts(std::string_view work_dir) {
  std::vector<WaitingPart> parts;
  const std::string dir = WithTrailingBackslash(work_dir);
  for (const std::string& name : ListFiles(work_dir)) {
    if (!name.ends_with(".sep")) continue;
    std::vector<std::string> lines;
    if (!ReadFirstLines(dir + name, 3, lines)) continue;
    lines.resize(3);
    WaitingPart p{dir + name, lines[0], lines[1], lines[2]};
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end(), [](const WaitingPart& a, const WaitingPart& b) {
    return a.file < b.file;
  });
  return parts;
}

}  // namespace tamso
