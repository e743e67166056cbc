#pragma once
// Articles for the tests: a uuencoder, a yEnc and a base64 encoder of our
// own, so that the decoder is checked against an encoding it did not produce.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tamso::test {

// `data` uuencoded as body lines.
inline std::vector<std::string> Uuencode(const std::string& data, const std::string& name) {
  auto c = [](unsigned v) { return static_cast<char>(v ? (v & 63) + 32 : '`'); };
  std::vector<std::string> lines{"begin 644 " + name};
  for (size_t i = 0; i < data.size(); i += 45) {
    const size_t n = std::min<size_t>(45, data.size() - i);
    std::string line(1, c(static_cast<unsigned>(n)));
    for (size_t j = 0; j < n; j += 3) {
      unsigned b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && j + k < n; ++k) b[k] = static_cast<unsigned char>(data[i + j + k]);
      line += c(b[0] >> 2);
      line += c(((b[0] << 4) | (b[1] >> 4)) & 63);
      line += c(((b[1] << 2) | (b[2] >> 6)) & 63);
      line += c(b[2] & 63);
    }
    lines.push_back(line);
  }
  lines.push_back("`");
  lines.push_back("end");
  return lines;
}

// `data` yEnc-encoded as body lines between `header` (=ybegin) and `trailer` (=yend).
inline std::vector<std::string> Yenc(const std::string& data, const std::string& header,
                                     const std::string& trailer) {
  std::vector<std::string> lines{header};
  std::string line;
  for (unsigned char c : data) {
    const unsigned char e = static_cast<unsigned char>(c + 42);
    if (e == 0 || e == '\n' || e == '\r' || e == '=') {
      line += '=';
      line += static_cast<char>(e + 64);
    } else {
      line += static_cast<char>(e);
    }
    if (line.size() >= 128) lines.push_back(std::exchange(line, {}));
  }
  if (!line.empty()) lines.push_back(line);
  lines.push_back(trailer);
  return lines;
}

// `data` in base64 as body lines of 76 characters.
inline std::vector<std::string> Base64Lines(const std::string& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string all;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    all += a[v >> 18];
    all += a[(v >> 12) & 63];
    all += i + 1 < data.size() ? a[(v >> 6) & 63] : '=';
    all += i + 2 < data.size() ? a[v & 63] : '=';
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < all.size(); i += 76) lines.push_back(all.substr(i, 76));
  return lines;
}

}  // namespace tamso::test
