#include "receive/groupdir.h"

#include "decode/naming.h"
#include "state/filehelpers.h"

namespace tamso {

namespace {

// A server may send a group name longer than a directory name can be; the
// directory could not be made and the files would land outside it. Room is
// left for the "_" + article number + ".news" of files named after the group.
std::string Fit(std::string name) {
  constexpr size_t kMax = 255 - 32;
  if (name.size() > kMax) name.resize(kMax);
  return name;
}

}  // namespace

std::string GroupDirName(std::string_view group, bool omit) {
  if (!omit) return Fit(SafeName(group));
  std::string s;
  if (group.empty()) return SafeName(s);
  s.push_back(group[0]);
  size_t last_dot = std::string_view::npos;
  for (size_t i = 0; i < group.size(); ++i) {
    if (group[i] != '.') continue;
    last_dot = i;
    if (i + 1 < group.size()) s.push_back(group[i + 1]);
  }
  if (last_dot != std::string_view::npos && last_dot + 2 < group.size())
    s.append(group.substr(last_dot + 2, 2));
  return Fit(SafeName(s));
}

std::string GroupDirectory(std::string_view base, bool shared, bool omit, std::string_view group) {
  if (shared) return std::string(base);
  return WithTrailingBackslash(base) + GroupDirName(group, omit);
}

}  // namespace tamso
