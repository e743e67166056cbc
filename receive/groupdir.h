#pragma once
// Directory names of newsgroups: one output and one work directory per
// group, named after the group or an abbreviation of it.
#include <string>
#include <string_view>

namespace tamso {

// The group's directory name: the name itself, or with `omit` the first
// character, the character after each ".", and the two characters after the
// last of those (alt.bin.mac -> abmac). The name comes from the server, so it
// is filtered like a file name and cut to 223 bytes: it can never lead out of
// the directory it is appended to ("", "." and ".." become "dazuz_").
std::string GroupDirName(std::string_view group, bool omit);

// `base` itself when all groups share it, else `base` + "/" + GroupDirName.
std::string GroupDirectory(std::string_view base, bool shared, bool omit, std::string_view group);

}  // namespace tamso
