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
  r.part = decoder.CollectPart(buf, out_dir, WithTrailingBackslash(work_dir), r.info, joined);
  if (!joined.empty()) {
    r.completed = true;
    ReadWholeFile(joined, buf.data);
  }
  const size_t size = buf.data.size();
  std::string last, list;
  decoder.DecodeArticle(buf, out_dir, false, false, false, last, list, r.info);
  if (!joined.empty()) RemoveFile(joined);
  // A big article from which nothing came may use boundaries it never declared.
  if (size > 4000 && decoder.NamedFiles().empty())
    decoder.DecodeArticle(buf, out_dir, false, false, true, last, list, r.info);
  r.named = decoder.NamedFiles();
  return r;
}

std::vector<WaitingPart> ListWaitingParts(std::string_view work_dir) {
  std::vector<WaitingPart> parts;
  const std::string dir = WithTrailingBackslash(work_dir);
  for (const std::string& name : ListFiles(work_dir)) {
    if (!name.ends_with(".sep")) continue;
    std::string bytes;
    if (!ReadWholeFile(dir + name, bytes)) continue;
    WaitingPart p;
    p.file = dir + name;
    std::string* fields[3] = {&p.key, &p.number, &p.total};
    size_t pos = 0;
    for (std::string* f : fields) {
      size_t e = bytes.find_first_of("\r\n", pos);
      if (e == std::string::npos) e = bytes.size();
      *f = bytes.substr(pos, e - pos);
      pos = std::min(bytes.size(), e + (bytes.compare(e, 2, "\r\n") == 0 ? 2 : 1));
    }
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end(), [](const WaitingPart& a, const WaitingPart& b) {
    return a.file < b.file;
  });
  return parts;
}

}  // namespace tamso
