// NZB documents of any shape: parsing must end cleanly, and whatever it
// accepts must be safe to use: file names that stay in their directory,
// Message-IDs that cannot split a command line, counts within the bounds.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "receive/nzb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamso::NzbDocument doc;
  std::string error;
  const bool ok =
      tamso::ParseNzb(std::string_view(reinterpret_cast<const char*>(data), size), doc, error);
  if (!ok && error.empty()) abort();
  size_t segments = 0;
  for (const tamso::NzbFile& f : doc.files) {
    if (f.name.empty() || f.name == "." || f.name == ".." ||
        f.name.find('/') != std::string::npos) {
      std::fprintf(stderr, "unsafe name: %s\n", f.name.c_str());
      abort();
    }
    uint32_t previous = 0;
    for (const tamso::NzbSegment& s : f.segments) {
      if (s.number <= previous || s.message_id.empty()) abort();
      for (char c : s.message_id)
        if (c < 0x21 || c > 0x7E || c == '<' || c == '>') abort();
      previous = s.number;
      ++segments;
    }
  }
  if (segments > tamso::kNzbMaxSegments) abort();
  return 0;
}
