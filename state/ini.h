#pragma once
// Reader and writer of INI text files ("[SECTION]" lines, then "key=value"
// lines), working on the bytes as they stand (Shift-JIS). Sections and keys
// are found case-insensitively (ASCII letters only); the first of duplicates
// wins. Writing keeps every other byte of the file: an existing key keeps its
// line and only its value changes, a missing key goes at the end of its
// section, a missing section at the end of the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

class IniFile {
 public:
  // Longest value handed back by Read; longer ones are cut.
  static constexpr size_t kMaxValue = 1023;

  // Reads the file. False when it does not exist or cannot be read; the
  // object is then empty.
  bool Load(std::string_view path);
  // Takes the file's bytes directly.
  void Parse(std::string_view bytes);

  // The value of the key, without blanks around it and without one pair of
  // enclosing quotes; nullopt when the section or key is missing.
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;
  // A value that is not a decimal integer (or lies outside int) gives `fallback`.
  int ReadInteger(std::string_view section, std::string_view key, int fallback) const;
  // An integer value; any non-zero value is true.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets the value so that Read returns it again: values with blanks or a
  // CR at an end or enclosed in quotes are written in quotes. A value is cut
  // before its first LF, which the line format cannot hold.
  void Write(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // The whole file as it would be written.
  std::string Bytes() const;
  // Replaces the file on disk in one step (temporary file and rename); a new
  // file is readable by its owner only. A symbolic link stays: the file it
  // names is replaced. False when it cannot be written.
  bool Save(std::string_view path) const;

 private:
  struct Line {
    std::string text;  // without line end
    std::string end;   // "\r\n", "\n" or "" (last line without end)
  };
  // Index of the section's header line, or -1.
  long FindSection(std::string_view section) const;
  // One past the section's last line.
  size_t SectionEnd(size_t header) const;
  // Index of the key's line inside the section starting at `header`, or -1.
  long FindKey(size_t header, std::string_view key) const;
  const std::string& NewLine() const;

  std::vector<Line> lines_;
  std::string newline_ = "\r\n";
};

}  // namespace tamso
