#pragma once
// Small file and text operations shared by the whole program. Paths are the
// file system's bytes from end to end, never Shift-JIS: a name without a
// Shift-JIS form must still open. Text from articles or settings becomes
// part of a path through SjisToUtf8, once, where it joins the path.
#include <string>
#include <string_view>
#include <utility>

namespace tamso {

// The path as a NUL-terminated string for a system call (the bytes unchanged).
std::string FsPath(std::string_view path);

// Appends '/' unless the text already ends with one (the name stays from the
// program's first platform, where the separator was a backslash).
std::string WithTrailingBackslash(std::string_view dir);

// Text before and after the first occurrence of `sep`; without one, the whole
// text and an empty rest.
std::pair<std::string, std::string> SplitAtSeparator(std::string_view text, std::string_view sep);

// Appends `line` and CR LF to the file, creating it (owner only) when missing. Does
// nothing for an empty path; write errors are ignored (best-effort logs).
void AppendLine(std::string_view line, std::string_view path);

// As AppendLine without the line end.
void AppendText(std::string_view text, std::string_view path);

// AppendLine for a log written line after line: the file stays open between
// lines until Close (a file removed or renamed meanwhile is made anew by the
// next line after it).
class LineLog {
 public:
  LineLog() = default;
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;
  ~LineLog() { Close(); }
  void Line(std::string_view line, std::string_view path);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates the file empty or empties it. Does nothing for an empty path.
// Returns false when the file cannot be created.
bool TruncateFile(std::string_view path);

// Writes all bytes to an open descriptor; false on any failure (disk full).
bool WriteAll(int fd, std::string_view bytes);

// Reads the whole regular file into `out`. False when it cannot be opened or read.
bool ReadFileContents(std::string_view path, std::string& out);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that a crash or a full disk never leaves a cut
// file: either the old or the new contents stand. A file created here gets
// `mode` less the umask. Returns false, with errno telling why, on failure:
// `path` is then untouched, unless only the directory's sync failed after
// the new file took its place (it then stays). `through_link`: a symbolic
// link at `path` stays, and the file it points to is replaced.
bool ReplaceFileContents(std::string_view path, std::string_view bytes, unsigned mode,
                         bool through_link = false);

// The directory of the running program with a trailing separator.
std::string ProgramDirectory();

// The directory of dedarud, its journal and the logs, with a trailing
// separator: FilePlacesOfThisProgram().state_dir. The lock that keeps two
// processes off these files and tamso.ini lives there too, so whoever moves
// the files moves the lock with them.
std::string StateDirectory();

// Bytes as lowercase hexadecimal, for names inside line-based records;
// Unhex takes only that form back (false otherwise).
std::string Hex(std::string_view bytes);
bool Unhex(std::string_view hex, std::string& out);

}  // namespace tamso
