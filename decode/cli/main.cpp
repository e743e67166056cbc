// tamso-decode [-o OUTDIR] [-w WORKDIR] FILE...
//
// Treats each file as one article: a part of a split posting is kept in the
// work directory until its set is complete, then the set is decoded; any
// other article is decoded as it stands. Prints one line per written file
// and, at the end, the parts still waiting.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/fsutil.h"
#include "decode/manual.h"
#include "state/sjis.h"

namespace {

constexpr const char* kUsage =
    "usage: tamso-decode [-o OUTDIR] [-w WORKDIR] FILE...\n"
    "  -o OUTDIR   directory for decoded files (default: the current directory)\n"
    "  -w WORKDIR  directory for parts of split postings (default: OUTDIR)\n";

int BadArguments(const std::string& why) {
  std::fprintf(stderr, "tamso-decode: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Paths come in and go out in the terminal's UTF-8; the decoder works in Shift-JIS.
std::string Show(const std::string& sjis) { return tamso::SjisToUtf8(sjis); }

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir = ".", work_dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "-o" || a == "-w") {
      if (i + 1 >= argc) return BadArguments("option " + a + " needs a directory");
      (a == "-o" ? out_dir : work_dir) = argv[++i];
      continue;
    }
    if (a == "--") {
      files.insert(files.end(), argv + i + 1, argv + argc);
      break;
    }
    if (a.size() > 1 && a[0] == '-') return BadArguments("unknown option " + a);
    files.push_back(a);
  }
  if (files.empty()) return BadArguments("no article file given");
  if (out_dir.empty()) return BadArguments("empty output directory");
  if (work_dir.empty()) work_dir = out_dir;

  const std::string out = tamso::Utf8ToSjis(out_dir), work = tamso::Utf8ToSjis(work_dir);
  for (const std::string* d : {&out, &work}) {
    if (!tamso::CreatePath(*d)) {
      std::fprintf(stderr, "tamso-decode: cannot create directory %s\n", Show(*d).c_str());
      return 2;
    }
  }
  // Every file is checked before any is decoded, so a typo does not leave
  // half of a run behind.
  std::vector<std::string> articles(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!tamso::ReadFileContents(tamso::Utf8ToSjis(files[i]), articles[i])) {
      const int err = errno;
      std::fprintf(stderr, "tamso-decode: cannot read %s: %s\n", files[i].c_str(),
                   tamso::IsDirectory(tamso::Utf8ToSjis(files[i])) ? "is a directory"
                                                                   : std::strerror(err));
      return 2;
    }
  }
  tamso::TDecode decoder;
  for (size_t i = 0; i < files.size(); ++i) {
    auto r = tamso::DecodeArticleText(decoder, std::move(articles[i]), out, work);
    for (const std::string& path : r.named) {
      if (tamso::PathExists(path))
        std::printf("wrote %s\n", Show(path).c_str());
      else
        std::printf("not saved (save rule) %s\n", Show(path).c_str());
    }
    if (r.named.empty() && !r.part) std::printf("nothing decoded from %s\n", files[i].c_str());
  }
  for (const auto& p : tamso::ListWaitingParts(work))
    std::printf("waiting %s [%s/%s] %s\n", Show(p.key).c_str(), p.number.c_str(),
                p.total.c_str(), Show(p.file).c_str());
  return 0;
}
