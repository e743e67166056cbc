#pragma once
// FNV-1a over 64 bits: short, stable names for the records Tamso keeps
// (a name is still checked when it is read back; this is no defence).
#include <cstdint>
#include <string_view>

namespace tamso {

inline uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace tamso
