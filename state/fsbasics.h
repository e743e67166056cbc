#pragma once
// Plain file-system queries, and making a directory, for the decoder and the
// door alike. Paths are the file system's bytes; nothing here throws.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// True when something (file, directory, even a dangling link) has the name.
bool PathExists(std::string_view path);
bool IsDirectory(std::string_view path);
// One level; true when it exists as a directory afterwards.
bool MakeDirectory(std::string_view path);
// Names of the regular files in a directory, in the order the file system
// lists them.
std::vector<std::string> ListFiles(std::string_view dir);

// An input file read once: mapped read-only when it is a regular file, read
// whole otherwise (a pipe on standard input).
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { Close(); }

  // `path` "-" is standard input. False with errno set when it cannot be read.
  bool Open(std::string_view path);
  void Close();
  std::string_view bytes() const { return map_ ? std::string_view(map_, size_) : read_; }

 private:
  const char* map_ = nullptr;
  size_t size_ = 0;
  std::string read_;
};

}  // namespace tamso
