// yEnc data lines decoded in blocks of 64 bytes with the CPU's vectors
// (AVX-512, AVX2 or SSSE3, chosen at run time).
//
// A block is decoded with masks: the "=" that escape (runs of "=" escape in
// pairs from their first byte), the CR LF line ends, the line starts. Blocks
// whose lines look as an encoder writes them are taken whole; anything else
// (a lone CR or LF, a "=" before a line end, a ".." line start) sends the
// line to the portable decoder, so every path gives the same bytes.
#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "decode/lines.h"
#include "decode/yenc.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAMSO_YENC_X86 1
#endif




#define TAMSO_PF 2048
namespace tamso {
namespace {

// Decodes one line the portable way; false at the end of the text, at a
// line beginning with "=y" and once pos has reached `limit`.
bool OneLine(std::string_view text, size_t& pos, size_t limit, std::string& out, size_t& used,
             bool& escape, bool undouble) {
  if (pos >= limit) return false;
  size_t at = pos;
  std::string_view line;
  if (!NextLine(text, at, line) || line.starts_with("=y")) return false;
  if (out.size() < used + line.size() + 16) out.resize(std::max(out.size() * 2, used + line.size() + 16));
  used += YencDecodeLine(line, out.data() + used, escape, undouble);
  pos = at;
  return true;
}

void BodyPortable(std::string_view text, size_t& pos, size_t limit, std::string& out,
                  size_t& used, bool& escape, bool undouble) {
  while (OneLine(text, pos, limit, out, used, escape, undouble)) {
  }
}

#ifdef TAMSO_YENC_X86

// Bit i of each mask stands for byte i of the block.
struct Masks {
  uint64_t eq, cr, lf, dot;
};

// What the previous block leaves to the next.
struct Carry {
  uint64_t escaped = 0;  // byte 0 follows an escaping "="
  uint64_t cr = 0;       // the last byte was a CR
  uint64_t start = 1;    // byte 0 begins a line
};

struct Block {
  uint64_t keep = 0;     // bytes that give a decoded byte
  uint64_t escaped = 0;  // of those, the ones after an escaping "="
  int stop = 64;         // a "=y" line begins here
};

constexpr uint64_t kEvenBits = 0x5555555555555555ull;

// Bits below `bit` (0 to 64), without a branch.
inline uint64_t Below(int bit) {
  return ((uint64_t{1} << (bit & 63)) - 1) | (uint64_t{0} - static_cast<uint64_t>(bit >> 6));
}

// The bytes escaped by the "=" before them. Adding a run's first bit to the
// run carries past its end, so (eq + starts) ^ eq spans each run and the byte
// after it; within the span every other byte is escaped, counted from the
// run's first. Runs starting on even and odd bits are spanned apart.
inline uint64_t Escaped(uint64_t eq, uint64_t& carry) {
  const uint64_t in = carry;
  eq &= ~in;
  const uint64_t starts = eq & ~(eq << 1);
  uint64_t even_span = 0, odd_span = 0;
  __builtin_add_overflow(eq, starts & kEvenBits, &even_span);
  // An odd run reaching bit 63 escapes the next block's first byte.
  carry = __builtin_add_overflow(eq, starts & ~kEvenBits, &odd_span) ? 1 : 0;
  even_span ^= eq;
  odd_span ^= eq;
  return (even_span & ~kEvenBits) | (odd_span & kEvenBits) | in;
}

// False when the block holds anything the vectors do not decode as the
// portable code would. p[64] is readable. Only rare cases branch: in random
// data most other tests would be a coin toss.
inline bool Plan(Masks m, const char* p, Carry& c, Block& b) {
  uint64_t starts = (m.lf << 1) | c.start;
  uint64_t valid = ~uint64_t{0};
  b.stop = 64;
  // A line beginning with "=y" ends the data, one with ".." may lose a dot;
  // lines beginning with "=" or "." are few, so they are looked at one by one.
  for (uint64_t odd = starts & (m.eq | m.dot); odd; odd &= odd - 1) {
    const int s = __builtin_ctzll(odd);
    if (p[s] == '.' ? p[s + 1] != '.' : p[s + 1] != 'y') continue;
    if (p[s] == '.') return false;
    b.stop = s;
    valid = Below(s);
    m.eq &= valid;
    m.cr &= valid;
    m.lf &= valid;
    starts &= valid;
    break;
  }
  // Each "=" escapes the byte after it, unless "=" come in runs (rare).
  uint64_t escaped = (m.eq << 1) | c.escaped;
  uint64_t carry = m.eq >> 63;
  if (m.eq & escaped) {
    carry = c.escaped;
    escaped = Escaped(m.eq, carry);
  }
  // Escaped line ends, CR and LF not paired. A CR last is paired by the next
  // block, or its line is decoded again by the portable code.
  const uint64_t cut = m.cr | m.lf;
  if ((escaped & cut) | (m.lf ^ ((m.cr << 1) | c.cr))) return false;
  b.keep = ~((m.eq & ~escaped) | cut) & valid;
  b.escaped = escaped;
  c.escaped = carry;
  c.cr = m.cr >> 63;
  c.start = m.lf >> 63;
  return true;
}

// The line start before `p` that the blocks from pos on passed last, and
// where its decoded bytes begin in out, the blocks having written up to `o`.
// Rarely needed, so found again rather than followed block by block.
inline void BackToLineStart(const char* base, size_t& pos, size_t p, size_t& used, size_t o) {
  const void* lf = memrchr(base + pos, '\n', p - pos);
  if (!lf) return;
  const size_t line = static_cast<size_t>(static_cast<const char*>(lf) - base) + 1;
  // The bytes the blocks kept from there: an "=" gives the byte after it (if
  // that is before p), a CR nothing (the blocks took only CR LF pairs).
  size_t kept = 0;
  for (size_t i = line; i < p; ++i) {
    if (base[i] == '=') {
      if (++i < p) ++kept;
    } else if (base[i] != '\r') {
      ++kept;
    }
  }
  pos = line;
  used = o - kept;
}

// The blocks from pos on, then the rest line by line. Isa::Classify gives
// the masks of 64 bytes (reading p[64] too), Isa::Emit writes the decoded
// kept bytes (it may write up to 64 bytes past them) and returns the end.
template <class Isa>
inline void BodyBlocks(const Isa& isa, std::string_view text, size_t& pos, size_t limit, std::string& out,
                       size_t& used, bool& escape, bool undouble) {
  for (;;) {
    // A line that began with its first byte escaped comes from a line the
    // portable code decoded.
    if (escape && !OneLine(text, pos, limit, out, used, escape, undouble)) return;
    const size_t blocks_end = std::min(limit, text.size() >= 2 ? text.size() - 2 : 0);
    if (pos + 64 > blocks_end) break;
    if (out.size() < used + (blocks_end - pos) + 64)
      out.resize(std::max(out.size() + out.size() / 2, used + (blocks_end - pos) + 64));
    const char* const base = text.data();
    char* const first = out.data();
    char* o = first + used;
    size_t p = pos;
    Carry c;
    bool fallback = false;
    while (p + 64 <= blocks_end) {
      Block b;
      __builtin_prefetch(base + p + TAMSO_PF);
      if (!Plan(Isa::Classify(base + p), base + p, c, b)) {
        fallback = true;
        break;
      }
      char* const next = isa.Emit(base + p, b.keep, b.escaped, o);
      if (b.stop < 64) {
        pos = p + static_cast<size_t>(b.stop);
        used = static_cast<size_t>(next - first);
        return;
      }
      o = next;
      p += 64;
    }
    BackToLineStart(base, pos, p, used, static_cast<size_t>(o - first));
    if (!fallback) break;
    if (!OneLine(text, pos, limit, out, used, escape, undouble)) return;
  }
  BodyPortable(text, pos, limit, out, used, escape, undouble);
}

constexpr std::array<uint8_t, 256> MakeCountTable() {
  std::array<uint8_t, 256> t{};
  for (int m = 0; m < 256; ++m) t[static_cast<size_t>(m)] = static_cast<uint8_t>(__builtin_popcount(m));
  return t;
}
constexpr std::array<uint8_t, 256> kCount8 = MakeCountTable();

// Shuffle indices that pack the kept bytes of 16 (bit i of the row number
// for byte i) to the front: 1 MB, of which random data touches the few rows
// with none to three bytes dropped, so it stays in the first-level cache.
struct PackRows {
  alignas(16) uint8_t row[65536][16];
};

const PackRows& Pack16() {
  static PackRows rows;
  static const bool filled = [] {
    for (unsigned m = 0; m < 65536; ++m) {
      int k = 0;
      for (int i = 0; i < 16; ++i)
        if (m & (1u << i)) rows.row[m][k++] = static_cast<uint8_t>(i);
    }
    return true;
  }();
  (void)filled;
  return rows;
}

// Older CPUs: 16 bytes at a time, no popcnt instruction.
#define TAMSO_SSSE3 "ssse3"

struct Ssse3 {
  const PackRows& pack = Pack16();

  __attribute__((target(TAMSO_SSSE3))) static uint64_t Mask(const __m128i (&v)[4], char c) {
    const __m128i k = _mm_set1_epi8(c);
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i)
      m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], k))))
           << (16 * i);
    return m;
  }

  __attribute__((target(TAMSO_SSSE3))) static Masks Classify(const char* p) {
    __m128i v[4];
    for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    return {Mask(v, '='), Mask(v, '\r'), Mask(v, '\n'), Mask(v, '.')};
  }

  __attribute__((target(TAMSO_SSSE3))) char* Emit(const char* p, uint64_t keep, uint64_t escaped,
                                                  char* o) const {
    // Byte i of `spread` is 64 where bit i of the 16 escape bits is set.
    const __m128i pick = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bit = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      const uint32_t k = static_cast<uint32_t>(keep >> (16 * q)) & 0xFFFF;
      const uint32_t e = static_cast<uint32_t>(escaped >> (16 * q)) & 0xFFFF;
      __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(e)), pick);
      spread = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit), _mm_set1_epi8(64));
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
      v = _mm_sub_epi8(_mm_sub_epi8(v, _mm_set1_epi8(42)), spread);
      v = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(pack.row[k])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      o += kCount8[k & 0xFF] + kCount8[k >> 8];
    }
    return o;
  }
};

#define TAMSO_AVX2 "avx2,popcnt"

struct Avx2 {
  const PackRows& pack = Pack16();

  __attribute__((target(TAMSO_AVX2))) static uint64_t Mask(__m256i lo, __m256i hi, char c) {
    const __m256i k = _mm256_set1_epi8(c);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, k))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, k))))
               << 32;
  }

  __attribute__((target(TAMSO_AVX2))) static Masks Classify(const char* p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {Mask(lo, hi, '='), Mask(lo, hi, '\r'), Mask(lo, hi, '\n'), Mask(lo, hi, '.')};
  }

  // Byte i of the result is 64 where bit i of `bits` is set.
  __attribute__((target(TAMSO_AVX2))) static __m256i Spread64(uint32_t bits) {
    const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
    __m256i m = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), pick);
    m = _mm256_cmpeq_epi8(_mm256_and_si256(m, bit), bit);
    return _mm256_and_si256(m, _mm256_set1_epi8(64));
  }

  __attribute__((target(TAMSO_AVX2))) char* Emit(const char* p, uint64_t keep, uint64_t escaped,
                                                 char* o) const {
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
      const uint32_t e = static_cast<uint32_t>(escaped >> (32 * half));
      v = _mm256_sub_epi8(_mm256_sub_epi8(v, _mm256_set1_epi8(42)), Spread64(e));
      const uint32_t k = static_cast<uint32_t>(keep >> (32 * half));
      const __m256i index = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pack.row[k & 0xFFFF]))),
          _mm_load_si128(reinterpret_cast<const __m128i*>(pack.row[k >> 16])), 1);
      v = _mm256_shuffle_epi8(v, index);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(v));
      o += __builtin_popcount(k & 0xFFFF);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_extracti128_si256(v, 1));
      o += __builtin_popcount(k >> 16);
    }
    return o;
  }
};

#define TAMSO_AVX512 "avx512f,avx512bw,avx512vbmi2,avx2,popcnt"

struct Avx512 {
  __attribute__((target(TAMSO_AVX512))) static Masks Classify(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('=')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'))};
  }

  __attribute__((target(TAMSO_AVX512))) char* Emit(const char* p, uint64_t keep, uint64_t escaped,
                                                   char* o) const {
    __m512i v = _mm512_sub_epi8(_mm512_loadu_si512(p), _mm512_set1_epi8(42));
    v = _mm512_mask_sub_epi8(v, escaped, v, _mm512_set1_epi8(64));
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, v));
    return o + __builtin_popcountll(keep);
  }
};

// flatten: the blocks' code is inlined here, compiled for these vectors.
__attribute__((target(TAMSO_SSSE3), flatten)) void BodySsse3(std::string_view text, size_t& pos,
                                                            size_t limit, std::string& out,
                                                            size_t& used, bool& escape,
                                                            bool undouble) {
  BodyBlocks(Ssse3{}, text, pos, limit, out, used, escape, undouble);
}

__attribute__((target(TAMSO_AVX2), flatten)) void BodyAvx2(std::string_view text, size_t& pos,
                                                          size_t limit, std::string& out,
                                                          size_t& used, bool& escape,
                                                          bool undouble) {
  BodyBlocks(Avx2{}, text, pos, limit, out, used, escape, undouble);
}

__attribute__((target(TAMSO_AVX512), flatten)) void BodyAvx512(std::string_view text, size_t& pos,
                                                              size_t limit, std::string& out,
                                                              size_t& used, bool& escape,
                                                              bool undouble) {
  BodyBlocks(Avx512{}, text, pos, limit, out, used, escape, undouble);
}

#endif  // TAMSO_YENC_X86

bool Available(YencPath path) {
  switch (path) {
    case YencPath::kPortable:
      return true;
#ifdef TAMSO_YENC_X86
    case YencPath::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case YencPath::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case YencPath::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("popcnt");
#else
    default:
      return false;
#endif
  }
  return false;
}

YencPath Best() {
  for (YencPath p : {YencPath::kAvx512, YencPath::kAvx2, YencPath::kSsse3})
    if (Available(p)) return p;
  return YencPath::kPortable;
}

std::atomic<YencPath>& Chosen() {
  static std::atomic<YencPath> path{Best()};
  return path;
}

}  // namespace

std::vector<YencPath> YencAvailablePaths() {
  std::vector<YencPath> paths;
  for (YencPath p : {YencPath::kPortable, YencPath::kSsse3, YencPath::kAvx2, YencPath::kAvx512})
    if (Available(p)) paths.push_back(p);
  return paths;
}

void ForceYencPath(YencPath path) { Chosen() = Available(path) ? path : Best(); }

YencPath CurrentYencPath() { return Chosen(); }

const char* YencPathName(YencPath path) {
  switch (path) {
    case YencPath::kSsse3:
      return "ssse3";
    case YencPath::kAvx2:
      return "avx2";
    case YencPath::kAvx512:
      return "avx512";
    case YencPath::kPortable:
      break;
  }
  return "portable";
}

void YencDecodeBody(std::string_view text, size_t& pos, size_t budget, std::string& out,
                    size_t& used, bool& escape, bool undouble_dots) {
  if (pos > text.size()) return;
  const size_t limit = budget >= text.size() - pos ? text.size() : pos + budget;
  switch (Chosen().load(std::memory_order_relaxed)) {
#ifdef TAMSO_YENC_X86
    case YencPath::kAvx512:
      return BodyAvx512(text, pos, limit, out, used, escape, undouble_dots);
    case YencPath::kAvx2:
      return BodyAvx2(text, pos, limit, out, used, escape, undouble_dots);
    case YencPath::kSsse3:
      return BodySsse3(text, pos, limit, out, used, escape, undouble_dots);
#endif
    default:
      return BodyPortable(text, pos, limit, out, used, escape, undouble_dots);
  }
}

uint32_t Crc32(uint32_t crc, std::string_view bytes) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

}  // namespace tamso
