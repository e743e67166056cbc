#pragma once
// Scratch directories of the decoder fuzz targets.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tamso::fuzz {

// A new directory under the temporary directory, with a trailing "/".
inline std::string MakeDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  return tmpl + "/";
}

// Removes everything in `dir`, keeping the directory.
inline void Empty(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(e.path(), ec);
}

}  // namespace tamso::fuzz
