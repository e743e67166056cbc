#pragma once
// A small writer of RAR 5 volumes in store mode, written for the tests from
// the format's published description: a signature, then blocks of a CRC32,
// a header size and a header (variable-length integers), and data. A file
// longer than a volume's room continues in the next volume under the same
// file header, flagged as split before and after.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tamso::test {

struct Rar5File {
  std::string name;  // '/' between directories
  std::string data;
};

namespace rar5 {

inline uint32_t Crc32(std::string_view bytes, uint32_t crc = 0) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

inline void Vint(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
}

inline void U32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// A block: CRC32 of what follows it up to the data, the header's size, the
// header (type onwards).
inline std::string Block(const std::string& header) {
  std::string sized;
  Vint(sized, header.size());
  sized += header;
  std::string out;
  U32(out, Crc32(sized));
  return out + sized;
}

inline std::string MainHeader(bool volumes, uint64_t number) {
  std::string h;
  Vint(h, 1);  // main archive header
  Vint(h, 0);  // no extra area, no data
  uint64_t flags = volumes ? 0x0001 : 0;
  if (number > 0) flags |= 0x0002;  // volume number present
  Vint(h, flags);
  if (number > 0) Vint(h, number);
  return Block(h);
}

inline std::string EndHeader(bool more) {
  std::string h;
  Vint(h, 5);
  Vint(h, 0);
  Vint(h, more ? 0x0001 : 0);
  return Block(h);
}

// A file header with `part` of the file's data behind it.
inline std::string FileBlock(const Rar5File& f, std::string_view part, bool before, bool after,
                             uint32_t crc) {
  std::string h;
  Vint(h, 2);  // file header
  uint64_t flags = 0x0002;  // data area
  if (before) flags |= 0x0008;
  if (after) flags |= 0x0010;
  Vint(h, flags);
  Vint(h, part.size());
  // The whole file's CRC32 stands in its last part.
  Vint(h, after ? 0 : 0x0004);
  Vint(h, f.data.size());
  Vint(h, 0100644);  // Unix mode
  if (!after) U32(h, crc);
  Vint(h, 0);  // version 0, not solid, method 0 (store)
  Vint(h, 1);  // Unix
  Vint(h, f.name.size());
  h += f.name;
  return Block(h) + std::string(part);
}

}  // namespace rar5

// Writes `base`.part1.rar ... (at most `room` bytes of file data in each
// volume; one volume, `base`.rar, when all fits) and returns their names.
inline std::vector<std::string> WriteRar5Volumes(const std::string& base,
                                                 const std::vector<Rar5File>& files, size_t room) {
  std::vector<std::string> volumes;  // contents
  std::string current = rar5::MainHeader(true, 0);
  size_t left = room;
  for (const Rar5File& f : files) {
    const uint32_t crc = rar5::Crc32(f.data);
    size_t at = 0;
    bool first = true;
    do {
      if (left == 0) {
        current += rar5::EndHeader(true);
        volumes.push_back(current);
        current = rar5::MainHeader(true, volumes.size());
        left = room;
      }
      const size_t n = std::min(left, f.data.size() - at);
      const bool more = at + n < f.data.size();
      current += rar5::FileBlock(f, std::string_view(f.data).substr(at, n), !first, more, crc);
      at += n;
      left -= n;
      first = false;
    } while (at < f.data.size());
  }
  current += rar5::EndHeader(false);
  volumes.push_back(current);
  // One volume is a plain archive (the headers are the same length).
  if (volumes.size() == 1) volumes[0].replace(0, rar5::MainHeader(false, 0).size(), rar5::MainHeader(false, 0));
  std::vector<std::string> names;
  const size_t width = std::to_string(volumes.size()).size();
  for (size_t i = 0; i < volumes.size(); ++i) {
    std::string number = std::to_string(i + 1);
    number.insert(0, width - number.size(), '0');
    const std::string name = volumes.size() == 1 ? base + ".rar" : base + ".part" + number + ".rar";
    std::ofstream(name, std::ios::binary).write("Rar!\x1a\x07\x01\x00", 8) << volumes[i];
    names.push_back(name.substr(name.rfind('/') + 1));
  }
  return names;
}

}  // namespace tamso::test
