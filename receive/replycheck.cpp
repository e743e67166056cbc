#include "receive/replycheck.h"

#include "decode/yenc.h"

namespace tamso {

namespace {

// Decoded in pieces of about this size.
constexpr size_t kPiece = 1 << 20;

// The line that starts at `pos`, without its line end; `pos` moves past it.
std::string_view TakeLine(std::string_view text, size_t& pos) {
  const size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

YencBodyFacts CheckYencBody(std::string_view body, bool crc_wanted) {
  YencBodyFacts facts;
  size_t pos = 0;
  std::string_view begin;
  while (pos < body.size()) {
    const std::string_view line = TakeLine(body, pos);
    if (IsYencBegin(line)) {
      begin = line;
      break;
    }
  }
  if (begin.empty()) return facts;
  facts.yenc = true;
  YencNumber(begin, "part", facts.part);
  if (!crc_wanted) return facts;
  if (facts.part != 0 && body.substr(pos).starts_with("=ypart ")) TakeLine(body, pos);

  // Kept from body to body: a new one would be allocated and zeroed each time.
  static thread_local std::string out;
  uint32_t crc = 0;
  bool escape = false;
  while (pos < body.size() && !body.substr(pos).starts_with("=y")) {
    size_t used = 0;
    YencDecodeBody(body, pos, kPiece, out, used, escape, false);
    crc = Crc32(crc, std::string_view(out.data(), used));
  }
  if (!body.substr(pos).starts_with("=yend")) return facts;
  const std::string_view end = TakeLine(body, pos);
  uint32_t expected = 0;
  // A part's own CRC is pcrc32; crc32 of a multi-part posting is the whole file's.
  facts.crc_known = YencCrc(end, "pcrc32", expected) ||
                    (facts.part == 0 && YencCrc(end, "crc32", expected));
  facts.crc_ok = !facts.crc_known || expected == crc;
  return facts;
}

BodyVerdict CheckSegmentBody(std::string_view body, uint32_t segment_number, bool crc) {
  BodyVerdict verdict;
  const YencBodyFacts y = CheckYencBody(body, crc);
  if (y.part != 0 && y.part != segment_number)
    verdict.wrong = "yEnc part " + std::to_string(y.part) + " instead of segment " +
                    std::to_string(segment_number);
  else if (!y.crc_ok)
    verdict.damaged = "yEnc CRC does not match";
  return verdict;
}

}  // namespace tamso
