#pragma once
// Checks of an article's body that tell a wrong or damaged reply from a
// good one, before anything is stored: the yEnc part it carries and its CRC.
#include <cstdint>
#include <string>
#include <string_view>

namespace tamso {

struct YencBodyFacts {
  bool yenc = false;   // a =ybegin line was found
  uint64_t part = 0;   // its part number; 0 when it gives none
  bool crc_known = false;  // the =yend line gives the part's CRC
  bool crc_ok = true;      // and the decoded data matches it
};

// The first yEnc block of a body (dot-unstuffed, CR LF lines). Decodes it
// piece by piece for its CRC: a body of any size costs a small buffer.
// Without `crc`, only its part number is read (nothing decoded).
YencBodyFacts CheckYencBody(std::string_view body, bool crc = true);

// A segment's body against the NZB: a yEnc part with another number than the
// segment's is the reply to another article ("wrong", with the reason); a
// CRC that fails is damage ("damaged"; only looked for with `crc`). Empty
// texts: good.
struct BodyVerdict {
  std::string wrong;
  std::string damaged;
};
BodyVerdict CheckSegmentBody(std::string_view body, uint32_t segment_number, bool crc = true);

}  // namespace tamso
