// tamso-decode [-o OUTDIR] [-w WORKDIR] FILE...
//
// Treats each file as one article: a part of a split posting is kept in the
// work directory until its set is complete, then the set is decoded; any
// other article is decoded as it stands. Prints one line per written file
// and, at the end, the parts and yEnc postings still waiting. Exit status: 0 when every input
// was decoded (and saved) or is a part waiting for its set, 1 when an input
// yielded nothing or an output could not be written, 2 for bad arguments or
// unreadable inputs, 3 when a decoded file was not saved by the save rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "door/fsutil.h"
#include "decode/manual.h"
#include "door/yencset.h"
#include "state/sjis.h"
#include "tamso_config.h"

namespace {

constexpr const char* kUsage =
    "usage: tamso-decode [-o OUTDIR] [-w WORKDIR] FILE...\n"
    "  -o OUTDIR   directory for decoded files (default: the current directory)\n"
    "  -w WORKDIR  directory for parts of split postings (default: OUTDIR)\n"
    "  FILE        one article per file; - reads one article from standard input\n"
    "  --version   print the version\n"
    "At the end, every part of a split set still waiting is listed, and every\n"
    "multi-part yEnc posting waiting for parts, with the parts it lacks.\n"
    "The save rule (the same as in Tamso's receive run): a decoded file whose\n"
    "name ends in .htm or .html (any case) is never saved, and one without an\n"
    "extension only when it is larger than 3000 bytes; such a file is reported\n"
    "as \"not saved (save rule)\".\n"
    "Exit status:\n"
    "  0  every input was decoded and saved, or is a part waiting for its set\n"
    "  1  an input yielded nothing, or a file or a part could not be written\n"
    "  2  bad arguments or an unreadable input\n"
    "  3  a decoded file was not saved by the save rule (nothing else failed)\n";

enum Exit { kOk = 0, kFailed = 1, kBadArguments = 2, kNotSaved = 3 };

int BadArguments(const std::string& why) {
  std::fprintf(stderr, "tamso-decode: %s\n%s", why.c_str(), kUsage);
  return kBadArguments;
}

// Paths are printed as the file system has them; texts from articles
// (keys of waiting parts) are Shift-JIS and shown in UTF-8.
std::string Show(const std::string& sjis) { return tamso::SjisToUtf8(sjis); }

// Whether the input can be read, without reading it yet.
bool CheckInput(const std::string& file, std::string& why) {
  if (file == "-") return true;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  if (S_ISDIR(st.st_mode)) {
    why = "is a directory";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit must fail the write, not end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string out_dir = ".", work_dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts("tamso-decode " TAMSO_VERSION);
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
  int stdin_inputs = 0;
  for (const std::string& f : files) stdin_inputs += f == "-";
  if (stdin_inputs > 1) return BadArguments("standard input (-) given more than once");

  for (const std::string* d : {&out_dir, &work_dir}) {
    if (!tamso::CreatePath(*d)) {
      std::fprintf(stderr, "tamso-decode: cannot create directory %s\n", d->c_str());
      return kBadArguments;
    }
  }
  // Every input is checked before any is decoded, so a typo does not leave
  // half of a run behind; each is then read once, as it is decoded.
  for (const std::string& f : files) {
    std::string why;
    if (!CheckInput(f, why)) {
      std::fprintf(stderr, "tamso-decode: cannot read %s: %s\n", f.c_str(), why.c_str());
      return kBadArguments;
    }
  }
  bool failed = false, not_saved = false;
  tamso::TDecode decoder;
  tamso::MappedFile input;
  for (const std::string& f : files) {
    if (!input.Open(f)) {
      std::fprintf(stderr, "tamso-decode: cannot read %s: %s\n", f.c_str(), std::strerror(errno));
      return kBadArguments;
    }
    const auto r = tamso::DecodeArticleText(decoder, input.bytes(), out_dir, work_dir);
    input.Close();
    std::string notes;
    for (const std::string& w : r.warnings) notes += (notes.empty() ? " (" : "; ") + Show(w);
    if (!notes.empty()) notes += ")";
    // A part's notes (refused, or its posting begun anew) go with no file.
    if (r.files.empty() && !notes.empty()) std::printf("note %s%s\n", f.c_str(), notes.c_str());
    for (const auto& file : r.files) {
      switch (file.state) {
        case tamso::DecodedFile::State::kWritten:
          std::printf("wrote %s%s\n", file.path.c_str(), notes.c_str());
          break;
        case tamso::DecodedFile::State::kSkipped:
          std::printf("not saved (save rule) %s\n", file.path.c_str());
          not_saved = true;
          break;
        case tamso::DecodedFile::State::kFailed:
          break;  // among the write errors below
      }
    }
    for (const std::string& e : r.write_errors) {
      std::fflush(stdout);
      std::fprintf(stderr, "tamso-decode: cannot write %s\n", e.c_str());
      failed = true;
    }
    if (r.named.empty() && !r.part) {
      std::printf("nothing decoded from %s\n", f.c_str());
      failed = true;
    }
  }
  for (const auto& p : tamso::ListWaitingParts(work_dir))
    std::printf("waiting %s [%s/%s] %s\n", Show(p.key).c_str(), p.number.c_str(),
                p.total.c_str(), p.file.c_str());
  // yEnc postings written straight into their file: its parts come in any order.
  std::vector<std::string> out_dirs = tamso::OutputDirsOf(out_dir);
  out_dirs.push_back(work_dir);
  const time_t now = std::time(nullptr);
  for (const auto& w : tamso::YencPosting::ListWaiting(work_dir, out_dirs)) {
    const long long days = now > w.last_part ? (now - w.last_part) / 86400 : 0;
    std::printf("waiting yEnc %s [%u/%u] missing %s, %llu bytes, last part %lld days ago %s\n",
                Show(tamso::ShownName(w.id.name)).c_str(), w.have, w.id.total,
                w.missing.empty() ? "none" : tamso::MissingText(w.missing).c_str(), static_cast<unsigned long long>(w.id.size),
                days, w.record.c_str());
  }
  // A failure outranks a file the rule kept back: both say "not everything".
  return failed ? kFailed : not_saved ? kNotSaved : kOk;
}
