// Articles from the network: up to four of them (split at form feeds) go
// through the split-part store and the decoding scan in turn, so that parts
// join. Every file named must lie inside the output directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "tests/fuzz/fuzz_dirs.h"

namespace {

using tamso::fuzz::Empty;
using tamso::fuzz::MakeDir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string out = MakeDir("tamso-fuzz-out");
  static const std::string work = MakeDir("tamso-fuzz-work");
  if (size == 0) return 0;
  const bool flags = data[0] & 1, loose = data[0] & 2, user_part = data[0] & 4;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  tamso::TDecode d;
  d.SetPump([] {});
  size_t pos = 0;
  for (int i = 0; i < 4 && pos <= input.size(); ++i) {
    size_t end = input.find('\f', pos);
    if (end == std::string::npos) end = input.size();
    tamso::ArticleBuffer buf{input.substr(pos, end - pos), 0};
    pos = end + 1;
    std::string info, joined, last, list;
    d.CollectPart(buf, out, work, info, joined);
    if (!joined.empty()) tamso::ReadFileContents(joined, buf.data);
    d.DecodeArticle(buf, out, user_part, flags, loose, last, list, info);
    d.FinishJoinedSet(true);
    for (const std::string& path : d.NamedFiles()) {
      if (path.compare(0, out.size(), out) != 0 || path.find("/../") != std::string::npos) {
        std::fprintf(stderr, "named outside the output directory: %s\n", path.c_str());
        abort();
      }
    }
  }
  Empty(out);
  Empty(work);
  return 0;
}
