// yEnc data lines decoded in blocks of 64 bytes with the CPU's vectors
// (AVX-512, AVX2 or SSSE3, chosen at run time).
//
// Blocks whose lines look as an encoder writes them are decoded whole, their
// escapes, CR LF line ends and line starts found with vectors; anything else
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

// How far ahead of the block being decoded the input is fetched: the
// hardware's own prefetch leaves a plain loop waiting on memory.
constexpr size_t kPrefetch = 2048;

// Every bit below `bit` (0 to 64).
inline uint64_t Below(int bit) { return bit >= 64 ? ~uint64_t{0} : (uint64_t{1} << bit) - 1; }

// The first of the line starts in `candidates` (bits of a block beginning at
// p) that begins a "=y" line, 64 if none, -1 if a ".." line start comes first.
inline int StopLine(uint64_t candidates, const char* p) {
  for (; candidates; candidates &= candidates - 1) {
    const int s = __builtin_ctzll(candidates);
    if (p[s] == '.' && p[s + 1] == '.') return -1;
    if (p[s] == '=' && p[s + 1] == 'y') return s;
  }
  return 64;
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

// The blocks from pos on, then the rest line by line. A fresh Isa object per
// run of blocks: Isa::Step decodes the block at p to o and moves o on, and
// returns 64, or where a "=y" line begins (the bytes before it decoded), or
// -1 when the block holds anything it does not decode as the portable code
// would. Step reads p[-1] (a line's end at the first block) and p[64], and
// may write 64 bytes past the end.
template <class Isa>
inline void BodyBlocks(const Isa& proto, std::string_view text, size_t& pos, size_t limit,
                       std::string& out, size_t& used, bool& escape, bool undouble) {
  for (;;) {
    // A line that began with its first byte escaped, or that follows no LF,
    // goes to the portable code.
    while (escape || pos == 0 || text[pos - 1] != '\n')
      if (!OneLine(text, pos, limit, out, used, escape, undouble)) return;
    const size_t blocks_end = std::min(limit, text.size() >= 2 ? text.size() - 2 : 0);
    if (pos + 64 > blocks_end) break;
    if (out.size() < used + (blocks_end - pos) + 64)
      out.resize(std::max(out.size() + out.size() / 2, used + (blocks_end - pos) + 64));
    const char* const base = text.data();
    char* const first = out.data();
    char* o = first + used;
    const char* at = base + pos;
    const char* const last = base + blocks_end - 64;
    Isa isa = proto;
    int step = 64;
    for (; at <= last; at += 64) {
      __builtin_prefetch(at + kPrefetch);
      step = isa.Step(at, o);
      if (step != 64) break;
    }
    const size_t p = static_cast<size_t>(at - base);
    if (step >= 0 && step < 64) {
      pos = p + static_cast<size_t>(step);
      used = static_cast<size_t>(o - first);
      return;
    }
    const bool fallback = step < 0;
    BackToLineStart(base, pos, p, used, static_cast<size_t>(o - first));
    if (!fallback) break;
    if (!OneLine(text, pos, limit, out, used, escape, undouble)) return;
  }
  BodyPortable(text, pos, limit, out, used, escape, undouble);
}

// Shuffle indices that pack the kept bytes of 16 (bit i of the row number
// for byte i) to the front. 1 MB, filled on first use; random data touches
// a few hundred rows, those with up to four bytes dropped.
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

// SSSE3 and AVX2 decide each byte from itself and the byte before it, in
// vectors: "=" before it (escaped, -64), CR before an LF, LF before a line
// start. What these cannot decode ("=" runs, which encoders never write,
// "=" before a line end, an unpaired CR or LF) goes to the portable code.
// The AVX-512 code below keeps masks instead, as its mask registers make
// that cheap.

constexpr std::array<uint8_t, 256> MakeCountTable() {
  std::array<uint8_t, 256> t{};
  for (int m = 0; m < 256; ++m) t[static_cast<size_t>(m)] = static_cast<uint8_t>(__builtin_popcount(m));
  return t;
}
constexpr std::array<uint8_t, 256> kCount8 = MakeCountTable();

#define TAMSO_SSSE3 "ssse3"

// Older CPUs: four times 16 bytes, no popcnt instruction.
struct Ssse3 {
  const PackRows* pack = &Pack16();

  // What Step needs of 16 bytes at p: the decoded bytes, the bytes dropped,
  // those it cannot decode, the line starts with "=" or ".".
  struct Quarter {
    __m128i data, bad;
    uint32_t drop, candidates;
  };

  __attribute__((target(TAMSO_SSSE3))) static Quarter Look(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    const __m128i eq = _mm_cmpeq_epi8(v, _mm_set1_epi8('='));
    const __m128i eq_before = _mm_cmpeq_epi8(b, _mm_set1_epi8('='));
    const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    const __m128i dropped = _mm_or_si128(_mm_or_si128(eq, lf), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    Quarter q;
    q.bad = _mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\r')), lf),
                         _mm_and_si128(eq_before, dropped));
    q.drop = static_cast<uint32_t>(_mm_movemask_epi8(dropped));
    q.candidates = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(b, _mm_set1_epi8('\n')), _mm_or_si128(eq, _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))))));
    q.data = _mm_sub_epi8(_mm_sub_epi8(v, _mm_set1_epi8(42)), _mm_and_si128(eq_before, _mm_set1_epi8(64)));
    return q;
  }

  __attribute__((target(TAMSO_SSSE3))) int Step(const char* p, char*& o) const {
    int stop = 64;
    Quarter q[4];
    uint64_t candidates = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      q[i] = Look(p + 16 * i);
      candidates |= static_cast<uint64_t>(q[i].candidates) << (16 * i);
    }
    uint64_t keep = ~uint64_t{0};
    if (candidates) [[unlikely]] {
      stop = StopLine(candidates, p);
      if (stop < 0) return -1;
      keep = Below(stop);
    }
    const __m128i bad = _mm_or_si128(_mm_or_si128(q[0].bad, q[1].bad), _mm_or_si128(q[2].bad, q[3].bad));
    if (_mm_movemask_epi8(bad)) [[unlikely]] {
      if (stop == 64) return -1;
      // The bytes from the "=y" line on are not decoded: only those before count.
      uint64_t bits = 0;
      for (int i = 0; i < 4; ++i)
        bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(q[i].bad))) << (16 * i);
      if (bits & keep) return -1;
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const uint32_t k = ~q[i].drop & static_cast<uint32_t>(keep >> (16 * i)) & 0xFFFF;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_shuffle_epi8(q[i].data, _mm_load_si128(reinterpret_cast<const __m128i*>(pack->row[k]))));
      o += kCount8[k & 0xFF] + kCount8[k >> 8];
    }
    return stop;
  }
};

#define TAMSO_AVX2 "avx2,popcnt"

struct Avx2 {
  const PackRows* pack = &Pack16();

  // What Step needs of 32 bytes at p (as Ssse3::Quarter).
  struct Half {
    __m256i data, bad;
    uint32_t drop, candidates;
  };

  __attribute__((target(TAMSO_AVX2))) static Half Look(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    const __m256i eq = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('='));
    const __m256i eq_before = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('='));
    const __m256i lf = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
    const __m256i dropped = _mm256_or_si256(_mm256_or_si256(eq, lf), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
    Half h;
    // An LF without a CR before it, a CR without an LF after it, an escaped
    // "=", CR or LF.
    h.bad = _mm256_or_si256(_mm256_xor_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\r')), lf),
                            _mm256_and_si256(eq_before, dropped));
    h.drop = static_cast<uint32_t>(_mm256_movemask_epi8(dropped));
    // Line starts with "=" or ".": perhaps "=y" or "..".
    h.candidates = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\n')),
                         _mm256_or_si256(eq, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('.'))))));
    h.data = _mm256_sub_epi8(_mm256_sub_epi8(v, _mm256_set1_epi8(42)),
                             _mm256_and_si256(eq_before, _mm256_set1_epi8(64)));
    return h;
  }

  __attribute__((target(TAMSO_AVX2))) char* Emit(const Half& h, uint32_t keep, char* o) const {
    const uint32_t k = ~h.drop & keep;
    const __m256i index = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pack->row[k & 0xFFFF]))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(pack->row[k >> 16])), 1);
    const __m256i v = _mm256_shuffle_epi8(h.data, index);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + __builtin_popcount(k & 0xFFFF)),
                     _mm256_extracti128_si256(v, 1));
    return o + __builtin_popcount(k);
  }

  __attribute__((target(TAMSO_AVX2))) int Step(const char* p, char*& o) const {
    int stop = 64;
    const Half lo = Look(p), hi = Look(p + 32);
    uint64_t keep = ~uint64_t{0};
    if (lo.candidates | hi.candidates) [[unlikely]] {
      stop = StopLine(lo.candidates | static_cast<uint64_t>(hi.candidates) << 32, p);
      if (stop < 0) return -1;
      keep = Below(stop);
    }
    const __m256i bad = _mm256_or_si256(lo.bad, hi.bad);
    if (!_mm256_testz_si256(bad, bad)) [[unlikely]] {
      if (stop == 64) return -1;
      // The bytes from the "=y" line on are not decoded: only those before count.
      const uint64_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(lo.bad)) |
                            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi.bad))) << 32;
      if (bits & keep) return -1;
    }
    o = Emit(lo, static_cast<uint32_t>(keep), o);
    o = Emit(hi, static_cast<uint32_t>(keep >> 32), o);
    return stop;
  }
};

// AVX-512: masks of the whole block, and the escapes worked out from them
// (runs of "=" escape in pairs from their first byte).
#define TAMSO_AVX512 "avx512f,avx512bw,avx512vbmi2,avx2,popcnt"

constexpr uint64_t kEvenBits = 0x5555555555555555ull;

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

struct Avx512 {
  // What the previous block leaves to the next.
  uint64_t escaped_in = 0;  // byte 0 follows an escaping "="
  uint64_t cr_in = 0;       // the last byte was a CR
  uint64_t start_in = 1;    // byte 0 begins a line

  __attribute__((target(TAMSO_AVX512))) int Step(const char* p, char*& o) {
    int stop = 64;
    const __m512i v = _mm512_loadu_si512(p);
    uint64_t eq = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('='));
    uint64_t cr = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r'));
    uint64_t lf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
    const uint64_t dot = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'));
    uint64_t valid = ~uint64_t{0};
    if (const uint64_t candidates = ((lf << 1) | start_in) & (eq | dot)) [[unlikely]] {
      stop = StopLine(candidates, p);
      if (stop < 0) return -1;
      valid = Below(stop);
      eq &= valid;
      cr &= valid;
      lf &= valid;
    }
    // Each "=" escapes the byte after it, unless "=" come in runs (rare).
    uint64_t escaped = (eq << 1) | escaped_in;
    uint64_t carry = eq >> 63;
    if (eq & escaped) [[unlikely]] {
      carry = escaped_in;
      escaped = Escaped(eq, carry);
    }
    // Escaped line ends, CR and LF not paired. A CR last is paired by the next
    // block, or its line is decoded again by the portable code.
    const uint64_t cut = cr | lf;
    if ((escaped & cut) | (lf ^ ((cr << 1) | cr_in))) return -1;
    const uint64_t keep = ~((eq & ~escaped) | cut) & valid;
    __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8(42));
    d = _mm512_mask_sub_epi8(d, escaped, d, _mm512_set1_epi8(64));
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, d));
    o += __builtin_popcountll(keep);
    escaped_in = carry;
    cr_in = cr >> 63;
    start_in = lf >> 63;
    return stop;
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
