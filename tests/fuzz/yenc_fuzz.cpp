// yEnc sets with hostile header values: the input picks the declared size,
// the number of parts, each part's begin and end (any 64-bit value, printed
// signed or not), the name and the data lines. The sets go through the
// split-part store and the decoding scan as the receive run sends them.
// No file may lie outside the output directory or grow past the declared size.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "tests/fuzz/fuzz_dirs.h"

namespace {

using tamso::fuzz::Empty;
using tamso::fuzz::MakeDir;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint64_t Take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && n > 0; ++i, ++p, --n) v = v << 8 | *p;
    return v;
  }
  std::string Text(size_t max) {
    const size_t len = std::min<size_t>(Take(1) % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

std::string Number(uint64_t v, bool as_signed) {
  return as_signed ? std::to_string(static_cast<int64_t>(v)) : std::to_string(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string out = MakeDir("tamso-fuzz-yenc-out");
  static const std::string work = MakeDir("tamso-fuzz-yenc-work");
  Reader in{data, size};
  const uint64_t declared = in.Take(1) & 1 ? in.Take(8) : in.Take(2);
  const int parts = static_cast<int>(in.Take(1) % 4) + 1;
  const std::string name = in.Text(12);

  tamso::TDecode d;
  d.SetPump([] {});
  for (int i = 1; i <= parts; ++i) {
    const uint64_t flags = in.Take(1);
    std::string a = "Path: x\r\nSubject: \"f.bin\" yEnc (" + std::to_string(i) + "/" +
                    std::to_string(parts) + ")\r\n\r\n=ybegin part=" + std::to_string(i) +
                    " total=" + std::to_string(parts) + " line=128 size=" +
                    Number(declared, flags & 1) + " name=" + name + "\r\n";
    a += "=ypart begin=" + Number(in.Take(8), flags & 2) + " end=" + Number(in.Take(8), flags & 4) +
         "\r\n";
    a += in.Text(200) + "\r\n" + in.Text(200) + "\r\n";
    if (!(flags & 8)) a += "=yend size=1 part=" + std::to_string(i) + " pcrc32=0\r\n";
    tamso::ArticleBuffer buf{a, 0};
    std::string info, joined, last, list;
    d.CollectPart(buf, out, work, info, joined);
    if (!joined.empty()) tamso::ReadFileContents(joined, buf.data);
    d.DecodeArticle(buf, out, true, false, false, last, list, info);
    d.FinishJoinedSet(true);
    for (const tamso::DecodedFile& f : d.Files()) {
      if (f.path.compare(0, out.size(), out) != 0 || f.path.find("/../") != std::string::npos) {
        std::fprintf(stderr, "named outside the output directory: %s\n", f.path.c_str());
        abort();
      }
      std::error_code ec;
      const auto written = std::filesystem::file_size(f.path, ec);
      // A set is written at its parts' places; a single article may lie about its size.
      if (!ec && parts > 1 && written > declared) {
        std::fprintf(stderr, "%s grew to %llu bytes past its size %llu\n", f.path.c_str(),
                     static_cast<unsigned long long>(written),
                     static_cast<unsigned long long>(declared));
        abort();
      }
    }
  }
  Empty(out);
  Empty(work);
  return 0;
}
