// A whole process that unpacks one archive set the way the unpack step does
// (Unpacker: two readings, every member synced and named), for timing side
// by side with another unpacker. The volumes stay where they are: links to
// them in a fresh directory are unpacked there, and the directory goes at the
// end unless --keep.
// Usage: bench_unpack_tool [--keep] DIR_OF_VOLUMES WORK_DIR
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "door/fsutil.h"
#include "door/unpack.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
  if (argc != 3 + keep) {
    std::fprintf(stderr, "usage: %s [--keep] DIR_OF_VOLUMES WORK_DIR\n", argv[0]);
    return 2;
  }
  const fs::path from = argv[1 + keep];
  const fs::path work = argv[2 + keep];
  const fs::path out = work / ("out-" + std::to_string(::getpid()));
  fs::create_directories(out);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(from)) {
    fs::create_symlink(fs::absolute(e.path()), out / e.path().filename());
    names.push_back(e.path().filename());
  }
  const std::vector<tamso::ArchiveSet> sets = tamso::FindArchiveSets(out.string() + "/", names);
  if (sets.size() != 1) {
    std::fprintf(stderr, "%zu archive sets in %s\n", sets.size(), from.c_str());
    return 1;
  }
  tamso::Unpacker unpacker(work.string() + "/");
  unpacker.remove_packed = false;
  const tamso::UnpackOutcome o = unpacker.Unpack(sets[0]);
  if (!o.ok()) std::fprintf(stderr, "%s\n", o.reason.c_str());
  if (!keep) fs::remove_all(out);
  return o.ok() ? 0 : 1;
}
