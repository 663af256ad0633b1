/*
 * Turns captured BGRA frames into H.264 with OpenH264. encode() checks a frame against the
 * encoder's size, converts it to I420 in the reused buffer i420_, sets the codec up when the first
 * frame arrives, and gathers the codec's output units into one vector. The conversion chooses a
 * vector path once per process and leaves the remaining columns to a scalar loop, with the same
 * integers from each path. The codec handle, its output record and i420_ are shared between calls
 * without a lock, so calls on one encoder must not overlap.
 */
#include "app/encoder.h"

#include <algorithm>
#include <cstring>

#include <wels/codec_api.h>
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards the vector paths. Without it pick_pair_fn returns null and convert does all columns in
// the scalar loop.
#define VORLAN_X86 1
#endif

#include "platform/log/log.h"

namespace vorlan {

namespace {
inline constexpr platform::log::Target kLog{"vorlan_app_lib::encoder"};
using platform::fail;

// ---------------------------------------------------------------------------------------------
// BGRA -> I420
//
// Y = (66 R + 129 G + 25 B + 4096) >> 8 for every pixel; for every 2x2 block with channel sums
// SR, SG, SB: U = (-38 SR - 74 SG + 112 SB + 131072) >> 10, V = (112 SR - 94 SG - 18 SB + 131072) >> 10.
// The vector paths compute exactly these integers: a pixel's 32 bits split into the 16-bit
// pairs [B, R] and [G, A], and pmaddwd applies two coefficients at once. The chroma formula is
// linear, so the SSE2 path applies it per column of the two rows and adds the two columns of a
// block; the AVX2 path sums each block's channels first.

inline std::uint8_t luma(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  // The coefficients add up to 220, so the result stays within 16 to 235 and the cast loses
  // nothing: black gives 4096 >> 8 = 16, white gives (56100 + 4096) >> 8 = 235.
  return static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 4096) >> 8);
}

// Scalar conversion of the columns [x0, width) of the row pair starting at `row`.
void convert_pair_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x0, std::uint32_t width,
                         std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  // x0 must be even, or x / 2 would address the wrong chroma sample. An unpaired last column is
  // not converted.
  for (std::uint32_t x = x0; x + 2 <= width; x += 2) {
    const std::uint8_t* a = r0 + std::size_t(x) * 4;
    const std::uint8_t* b = r1 + std::size_t(x) * 4;
    y0[x] = luma(a[0], a[1], a[2]);
    y0[x + 1] = luma(a[4], a[5], a[6]);
    y1[x] = luma(b[0], b[1], b[2]);
    y1[x + 1] = luma(b[4], b[5], b[6]);
    const std::int32_t sb = a[0] + a[4] + b[0] + b[4];
    const std::int32_t sg = a[1] + a[5] + b[1] + b[5];
    const std::int32_t sr = a[2] + a[6] + b[2] + b[6];
    // 131072 is 128 << 10 and keeps the sum positive before the shift. For a pure blue block SB is
    // 4 * 255 = 1020, so U = (114240 + 131072) >> 10 = 239; the lowest possible value is 16.
    u[x / 2] = static_cast<std::uint8_t>((-38 * sr - 74 * sg + 112 * sb + 131072) >> 10);
    v[x / 2] = static_cast<std::uint8_t>((112 * sr - 94 * sg - 18 * sb + 131072) >> 10);
  }
}

// Pairs of 16-bit coefficients in one 32-bit lane: `lo` applies to the low half, `hi` to the high.
constexpr int pair16(int lo, int hi) {
  // Narrowing to 16 bits first keeps the sign bits of a negative lo out of the high half:
  // pair16(-74, 0) is 0x0000FFB6.
  return static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16) |
                          static_cast<std::uint16_t>(lo));
}

#ifdef VORLAN_X86
// Eight columns of a row pair per step (SSE2, every x86-64 has it). Returns the first column
// left for the scalar tail.
std::uint32_t convert_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t width, std::uint8_t* y0,
                                std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  // A pixel loads as 0xAARRGGBB. This mask leaves B in the low half and R in the high half; after
  // a shift right by 8 it leaves G and A instead. Alpha then meets a coefficient of 0.
  const __m128i mask = _mm_set1_epi32(0x00ff00ff);
  const __m128i cy_br = _mm_set1_epi32(pair16(25, 66));
  const __m128i cy_ga = _mm_set1_epi32(pair16(129, 0));
  const __m128i cu_br = _mm_set1_epi32(pair16(112, -38));
  const __m128i cu_ga = _mm_set1_epi32(pair16(-74, 0));
  const __m128i cv_br = _mm_set1_epi32(pair16(-18, 112));
  const __m128i cv_ga = _mm_set1_epi32(pair16(-94, 0));
  const __m128i ybias = _mm_set1_epi32(4096);
  const __m128i cbias = _mm_set1_epi32(131072);

  std::uint32_t x = 0;
  // Stops when fewer than eight columns remain, so no load or store runs past the row. A width of
  // 1366 takes 170 steps and returns 1360, leaving six columns to the scalar loop.
  for (; x + 8 <= width; x += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + std::size_t(x) * 4));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + std::size_t(x) * 4 + 16));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + std::size_t(x) * 4));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + std::size_t(x) * 4 + 16));
    const __m128i bra0 = _mm_and_si128(a0, mask), gaa0 = _mm_and_si128(_mm_srli_epi32(a0, 8), mask);
    const __m128i brb0 = _mm_and_si128(b0, mask), gab0 = _mm_and_si128(_mm_srli_epi32(b0, 8), mask);
    const __m128i bra1 = _mm_and_si128(a1, mask), gaa1 = _mm_and_si128(_mm_srli_epi32(a1, 8), mask);
    const __m128i brb1 = _mm_and_si128(b1, mask), gab1 = _mm_and_si128(_mm_srli_epi32(b1, 8), mask);

    auto y4 = [&](__m128i br, __m128i ga) {
      // The first product gives 25 B + 66 R and the second 129 G. The total is never negative, so
      // the logical shift below is correct.
      __m128i s = _mm_add_epi32(_mm_madd_epi16(br, cy_br), _mm_madd_epi16(ga, cy_ga));
      return _mm_srli_epi32(_mm_add_epi32(s, ybias), 8);
    };
    const __m128i ya0 = y4(bra0, gaa0), yb0 = y4(brb0, gab0);
    const __m128i ya1 = y4(bra1, gaa1), yb1 = y4(brb1, gab1);
    // Packing keeps the pixels in order from left to right. The values are at most 235, so neither
    // this signed step nor the unsigned one below saturates.
    const __m128i p0 = _mm_packs_epi32(ya0, yb0), p1 = _mm_packs_epi32(ya1, yb1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(p0, p0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(p1, p1));

    // Column sums of the two rows (each at most 510, so 16 bits hold them).
    const __m128i bra = _mm_add_epi16(bra0, bra1), gaa = _mm_add_epi16(gaa0, gaa1);
    const __m128i brb = _mm_add_epi16(brb0, brb1), gab = _mm_add_epi16(gab0, gab1);
    auto c4 = [&](__m128i cbr, __m128i cga) {
      const __m128i pa = _mm_add_epi32(_mm_madd_epi16(bra, cbr), _mm_madd_epi16(gaa, cga));
      const __m128i pb = _mm_add_epi32(_mm_madd_epi16(brb, cbr), _mm_madd_epi16(gab, cga));
      // Add each pair of columns; the block values sit in lanes 0 and 2.
      const __m128i sa = _mm_add_epi32(pa, _mm_srli_epi64(pa, 32));
      const __m128i sb = _mm_add_epi32(pb, _mm_srli_epi64(pb, 32));
      // Takes lanes 0 and 2 of sa, then of sb, which puts the four blocks in order. Lanes 1 and 3
      // still hold the value of a single column and are dropped.
      const __m128i s = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(sa), _mm_castsi128_ps(sb), _MM_SHUFFLE(2, 0, 2, 0)));
      return _mm_srai_epi32(_mm_add_epi32(s, cbias), 10);
    };
    const __m128i uu = c4(cu_br, cu_ga), vv = c4(cv_br, cv_ga);
    // U fills the first four lanes and V the last four, so after the next pack V starts four bytes
    // into the register.
    const __m128i uv16 = _mm_packs_epi32(uu, vv);
    const __m128i uv8 = _mm_packus_epi16(uv16, uv16);
    const int u4 = _mm_cvtsi128_si32(uv8), v4 = _mm_cvtsi128_si32(_mm_srli_si128(uv8, 4));
    // memcpy because the chroma pointers need not be aligned for an int, and exactly four bytes
    // belong to this step.
    std::memcpy(u + x / 2, &u4, 4);
    std::memcpy(v + x / 2, &v4, 4);
  }
  return x;
}

// The target attribute allows AVX2 instructions in these functions alone, while the rest of the
// file keeps its baseline. The helpers are forced inline, so their callers must carry the same
// target.
#define VORLAN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Y - 16 of eight pixels: (66 R + 129 G + 25 B) >> 8, the bias added after packing (adding
// 4096 before the shift is adding 16 after it).
VORLAN_AVX2 __m256i avx2_luma8(__m256i px, __m256i mask, __m256i cy_br, __m256i cy_ga) {
  const __m256i br = _mm256_and_si256(px, mask), ga = _mm256_and_si256(_mm256_srli_epi32(px, 8), mask);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, cy_br), _mm256_madd_epi16(ga, cy_ga)), 8);
}

VORLAN_AVX2 void avx2_store_luma16(std::uint8_t* dst, __m256i ya, __m256i yb, __m128i sixteen) {
  // packs works per 128-bit lane: reorder the 64-bit quarters to a0-3 a4-7 b0-3 b4-7.
  const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(ya, yb), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
  // Before the bias a luma value is at most 56100 >> 8 = 219, so adding 16 gives at most 235 and
  // the byte does not wrap.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_add_epi8(bytes, sixteen));
}

// Sixteen columns of a row pair per step. Chroma: the channels of each pixel pair are brought
// side by side (B0 B1 G0 G1 R0 R1 A0 A1) and summed with pmaddubsw, the two rows added, and
// pmaddwd applies the U or V coefficients to a block's [SB, SG, SR, SA]; the 128 bias becomes
// a flip of the top bit once the signed result is packed.
__attribute__((target("avx2"))) std::uint32_t convert_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                                std::uint32_t width, std::uint8_t* y0,
                                                                std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
  const __m256i cy_br = _mm256_set1_epi32(pair16(25, 66));
  const __m256i cy_ga = _mm256_set1_epi32(pair16(129, 0));
  // The 16 indices appear twice because the shuffle works inside each 128-bit lane.
  const __m256i gather = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                          0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  // pmaddubsw reads its first operand as unsigned bytes, so the pixels go first and the ones
  // second. A pair sums to at most 510 and two rows to 1020, well inside 16 bits.
  const __m256i ones = _mm256_set1_epi8(1);
  // The order follows the block's [SB, SG, SR, SA], and the 0 drops alpha.
  const __m256i cu = _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i cv = _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i sixteen = _mm_set1_epi8(16);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // After packing, the bytes are u0 u1 u4 u5 v0 v1 v4 v5 u2 u3 u6 u7 v2 v3 v6 v7.
  const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);

  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + std::size_t(x) * 4));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + std::size_t(x) * 4 + 32));
    avx2_store_luma16(y0 + x, avx2_luma8(a0, mask, cy_br, cy_ga), avx2_luma8(b0, mask, cy_br, cy_ga), sixteen);
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + std::size_t(x) * 4));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + std::size_t(x) * 4 + 32));
    avx2_store_luma16(y1 + x, avx2_luma8(a1, mask, cy_br, cy_ga), avx2_luma8(b1, mask, cy_br, cy_ga), sixteen);

    const __m256i sa = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a0, gather), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(a1, gather), ones));
    const __m256i sb = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(b0, gather), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(b1, gather), ones));
    // Per 128-bit lane: blocks [0 1 4 5 | 2 3 6 7].
    const __m256i uu =
        _mm256_srai_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(sa, cu), _mm256_madd_epi16(sb, cu)), 10);
    // pmaddwd leaves two partial sums for each block, B with G and R with A, and hadd joins them.
    // A block total lies within 114240 either side of zero, so after the shift it is between -112
    // and 111 and fits a signed byte.
    const __m256i vv =
        _mm256_srai_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(sa, cv), _mm256_madd_epi16(sb, cv)), 10);
    const __m256i uv16 = _mm256_packs_epi32(uu, vv);
    const __m128i uv8 = _mm_shuffle_epi8(
        _mm_packs_epi16(_mm256_castsi256_si128(uv16), _mm256_extracti128_si256(uv16, 1)), order);
    // Flipping the top bit of a signed byte adds 128: -112 (0x90) becomes 16 (0x10) and 111 (0x6F)
    // becomes 239 (0xEF). Adding the bias after the shift changes no result, because 131072 is an
    // exact multiple of 1024.
    const __m128i out = _mm_xor_si128(uv8, flip);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(out, 8));
  }
  return x;
}
#endif

using PairFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                 std::uint8_t*, std::uint8_t*, std::uint8_t*);

// Null stands for "no vector path", which convert accepts. The AVX2 function may only be returned
// after the CPU test, since calling it on a CPU without AVX2 would hit an illegal instruction.
PairFn pick_pair_fn() {
#ifdef VORLAN_X86
  // Fills in the CPU data that __builtin_cpu_supports reads, which matters if this runs before
  // static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return convert_pair_avx2;
  return convert_pair_sse2;
#else
  return nullptr;
#endif
}

// Writes the Y, U and V planes one after another without padding, so out must hold w * h + 2 * (w
// / 2) * (h / 2) bytes. For 4x2 that is 12: Y at 0 to 7, U at 8 and 9, V at 10 and 11. The input
// rows must be packed as well, four bytes a pixel.
void convert(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out, PairFn fast) {
  const std::size_t w = width, h = height;
  std::uint8_t* yp = out;
  std::uint8_t* up = out + w * h;
  std::uint8_t* vp = up + (w / 2) * (h / 2);
  // Rows go in pairs because one chroma row covers two luma rows. An odd last row would be left
  // out; encode() refuses odd sizes before it gets here.
  for (std::size_t j = 0; j + 1 < h; j += 2) {
    const std::uint8_t* r0 = bgra + j * w * 4;
    const std::uint8_t* r1 = r0 + w * 4;
    std::uint8_t* y0 = yp + j * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = up + (j / 2) * (w / 2);
    std::uint8_t* v = vp + (j / 2) * (w / 2);
    // The vector paths advance by 8 or 16 columns, so done is even, as the scalar loop needs.
    const std::uint32_t done = fast ? fast(r0, r1, width, y0, y1, u, v) : 0;
    convert_pair_scalar(r0, r1, done, width, y0, y1, u, v);
  }
}

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
  // Initialised once even when several threads arrive together, so the CPU is asked a single time.
  static const PairFn fast = pick_pair_fn();
  convert(bgra, width, height, out, fast);
}

// Skips the CPU choice. Its output must equal that of the vector paths byte for byte, so a change
// to one formula has to be made in each of them.
void bgra_to_i420_scalar(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
  convert(bgra, width, height, out, nullptr);
}

void bgra_to_i420_sse2(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
#ifdef VORLAN_X86
  // Uses SSE2 even where AVX2 is present; other architectures take the scalar loop below, so
  // callers need no guard of their own.
  convert(bgra, width, height, out, convert_pair_sse2);
#else
  convert(bgra, width, height, out, nullptr);
#endif
}

// ---------------------------------------------------------------------------------------------
// OpenH264

struct OpenH264Encoder::Library {
  // Owned here. Null means creation did not succeed, and the destructor then leaves the codec
  // alone.
  ISVCEncoder* enc = nullptr;
  // Rewritten by each EncodeFrame. Its buffer pointers lead into memory of the codec, so encode()
  // copies the bytes out before it returns.
  SFrameBSInfo info{};
  ~Library() {
    if (enc) {
      enc->Uninitialize();
      WelsDestroySVCEncoder(enc);
    }
  }
};

namespace {

// OpenH264 marks its Constrained Baseline SPS with constraint_set0 and set1 only (42c0xx).
// Browsers offer 42e0xx, and a payloader that compares the two refuses the stream, so the
// constraint_set2 bit is set as well: a Constrained Baseline stream meets those constraints.
void mark_constrained_baseline(std::uint8_t* nal, std::size_t len) {
  // Edits one unit in place without changing its length. For 00 00 00 01 67 42 C0 1E the scan
  // stops at the 01, 67 has type 7 (SPS), 42 is profile 66, and C0 has the set1 bit, so it becomes
  // E0. Three-byte start codes work too, and a unit of another type is left as it is.
  std::size_t i = 0;
  while (i < len && nal[i] == 0) ++i;  // start code
  if (i >= len || nal[i] != 1) return;
  ++i;
  // Four bytes must remain: the unit header, profile, constraints and level. The subtraction
  // cannot wrap, because i is at most len here.
  if (len - i < 4 || (nal[i] & 0x1f) != 7) return;  // SPS
  std::uint8_t& constraints = nal[i + 2];
  if (nal[i + 1] == 66 && (constraints & 0x40)) constraints |= 0x20;
}

}  // namespace

OpenH264Encoder::OpenH264Encoder(std::uint32_t width, std::uint32_t height, const EncoderSettings& settings,
                                 std::unique_ptr<Library> lib)
    : width_(width), height_(height), settings_(settings), lib_(std::move(lib)) {}

OpenH264Encoder::~OpenH264Encoder() = default;

platform::Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                           const EncoderSettings& settings) {
  if (width == 0 || height == 0) return fail("geçersiz boyut: {}x{}", width, height);
  if (settings.bitrate_bps == 0) return fail("bitrate_bps > 0 olmalı");
  if (settings.fps == 0) return fail("fps > 0 olmalı");
  if (settings.gop_size == 0) return fail("gop_size > 0 olmalı");

  // Only the handle is made here. Parameters reach the codec on the first encode(), so a size
  // above its maximum passes this function and fails there.
  auto lib = std::make_unique<Library>();
  const int rc = WelsCreateSVCEncoder(&lib->enc);
  if (rc != 0 || lib->enc == nullptr) {
    // Cleared so that the destructor of lib does not call into a handle from a failed creation.
    lib->enc = nullptr;
    return fail("openh264 encoder init başarısız: WelsCreateSVCEncoder returned {}", rc);
  }
  kLog.info("OpenH264 encoder hazır (Constrained Baseline)", {{"width", width},
                                                             {"height", height},
                                                             {"bitrate_bps", settings.bitrate_bps},
                                                             {"fps", settings.fps},
                                                             {"gop_size", settings.gop_size}});
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(width, height, settings, std::move(lib)));
}

platform::Status OpenH264Encoder::initialize() {
  // Compares the longer and the shorter side, so both orientations pass: 2160x3840 is accepted,
  // while 3000x3000 fails on its shorter side.
  if (std::max(width_, height_) > 3840 || std::min(width_, height_) > 2160)
    return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  ISVCEncoder* enc = lib_->enc;
  // Must come before the assignments below, which it would otherwise overwrite. Fields not set
  // here keep the codec's defaults.
  if (int rc = enc->GetDefaultParams(&p); rc != 0) return fail("GetDefaultParams returned {}", rc);
  const int w = static_cast<int>(width_), h = static_cast<int>(height_);
  // The codec takes a signed int, so a setting above 2147483647 is held at that value instead of
  // turning negative.
  const int bitrate = static_cast<int>(std::min<std::uint32_t>(settings_.bitrate_bps, INT32_MAX));
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = static_cast<float>(settings_.fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  // With one spatial layer this entry describes the whole picture, so its size, rate and bitrate
  // repeat the values set on p.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = static_cast<float>(settings_.fps);
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // What bgra_to_i420 produced, so that decoders convert back with the same matrix and range.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = kStreamColour.full_range;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = kStreamColour.primaries;
  layer.uiTransferCharacteristics = kStreamColour.transfer;
  layer.uiColorMatrix = kStreamColour.matrix;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // Counted in frames: a gop_size of 60 at 30 fps asks for an intra frame about every two seconds.
  p.uiIntraPeriod = settings_.gop_size;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // The codec may leave a frame out to hold its rate. encode() then finds no data and returns an
  // empty optional, which is not an error.
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;

  if (int rc = enc->InitializeExt(&p); rc != 0) return fail("InitializeExt returned {}", rc);
  int trace = WELS_LOG_QUIET;
  if (int rc = enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
    // Takes the set-up back. initialized_ is still false, so the next encode() starts again from
    // the beginning.
    enc->Uninitialize();
    return fail("SetOption(ENCODER_OPTION_TRACE_LEVEL) returned {}", rc);
  }
  int format = videoFormatI420;
  if (int rc = enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    enc->Uninitialize();
    return fail("SetOption(ENCODER_OPTION_DATAFORMAT) returned {}", rc);
  }
  // Set only after each step has succeeded, together with the size the codec was given, which
  // encode() compares before it reuses the codec.
  initialized_ = true;
  init_width_ = width_;
  init_height_ = height_;
  return {};
}

platform::Result<std::optional<EncodedFrame>> OpenH264Encoder::encode(const CapturedFrame& frame) {
  if (frame.width != width_ || frame.height != height_)
    return fail("frame boyutu encoder ile uyumsuz: {}x{} vs {}x{}", frame.width, frame.height, width_, height_);
  // Widened to size_t before multiplying, so the product is not worked out in 32 bits. The exact
  // match also means rows without padding, which the conversion relies on.
  const std::size_t expected = std::size_t(width_) * height_ * 4;
  if (frame.pixels.size() != expected)
    return fail("BGRA buffer beklenen uzunlukta değil: {} vs {}", frame.pixels.size(), expected);
  // I420 has one chroma sample per 2x2 block. With odd sides the plane sizes below would not match
  // the ones convert uses.
  if (width_ % 2 != 0) return fail("width needs to be multiple of 2");
  if (height_ % 2 != 0) return fail("height needs to be a multiple of 2");

  const std::size_t luma_size = std::size_t(width_) * height_;
  // Three bytes for two pixels: 1920x1080 needs 2073600 for Y and 518400 each for U and V, 3110400
  // in all. Later frames have the same size, so the buffer is not allocated again.
  i420_.resize(luma_size * 3 / 2);
  bgra_to_i420(frame.pixels.data(), width_, height_, i420_.data());

  // True for the first frame, and again after a failed attempt, so each new frame retries the
  // set-up.
  if (!initialized_ || init_width_ != width_ || init_height_ != height_) {
    if (auto st = initialize(); !st) return fail("encode hatası: {}", st.error().chain());
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(width_);
  // The strides and the plane pointers below must repeat the layout convert wrote: chroma rows of
  // half width, with V a quarter of the luma size after U.
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
  pic.iStride[3] = 0;
  pic.pData[0] = i420_.data();
  pic.pData[1] = i420_.data() + luma_size;
  pic.pData[2] = i420_.data() + luma_size + luma_size / 4;
  pic.pData[3] = nullptr;
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  // The codec is given no time. The capture time goes past it, straight from the frame into the
  // EncodedFrame.
  pic.uiTimeStamp = 0;

  SFrameBSInfo& info = lib_->info;
  if (int rc = lib_->enc->EncodeFrame(&pic, &info); rc != 0) return fail("encode hatası: EncodeFrame returned {}", rc);

  std::vector<std::uint8_t> data;
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  // A first pass adds up the unit lengths so that the copy below fills data without growing it.
  std::size_t total = 0;
  for (int l = 0; l < layers; ++l)
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) total += std::size_t(std::max(0, info.sLayerInfo[l].pNalLengthInByte[n]));
  data.reserve(total);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    // The codec gives only lengths; a layer's units lie back to back in its buffer. The running
    // offset finds each one and starts again at 0 for the next layer.
    std::size_t offset = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      const std::size_t len = std::size_t(std::max(0, layer.pNalLengthInByte[n]));
      const std::size_t at = data.size();
      data.insert(data.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + len);
      // Patches the copy just appended, not the codec's own buffer. It runs for each unit, as an
      // SPS may stand in front of others.
      mark_constrained_baseline(data.data() + at, len);
      offset += len;
    }
  }
  // Returns before seq_ is raised, so the sequence number in the log counts only frames that gave
  // output.
  if (data.empty()) return std::optional<EncodedFrame>{};

  ++seq_;
  const bool key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  kLog.debug("frame encode edildi", {{"seq", seq_}, {"bytes", data.size()}, {"is_keyframe", key}});
  return std::optional<EncodedFrame>(EncodedFrame{std::move(data), frame.timestamp_ms, key});
}

// Asks for an IDR picture; the request shows in the output of a later encode(). The codec's return
// code is dropped, so a caller does not learn of a refusal.
void OpenH264Encoder::force_keyframe() { (void)lib_->enc->ForceIntraFrame(true); }

platform::Result<std::unique_ptr<VideoEncoder>> build_openh264_encoder(std::uint32_t width, std::uint32_t height,
                                                                       const EncoderSettings& settings) {
  // Success here does not yet mean the codec accepts the settings; that shows on the first
  // encode().
  auto enc = OpenH264Encoder::create(width, height, settings);
  if (!enc) return fail(std::move(enc.error()).context("OpenH264Encoder oluşturulamadı"));
  kLog.info("OpenH264 software encoder hazır", {{"backend", "openh264"},
                                               {"fps", settings.fps},
                                               {"bitrate_bps", settings.bitrate_bps},
                                               {"gop_size", settings.gop_size}});
  // Hands ownership on through the base interface, so the caller does not depend on the OpenH264
  // type.
  return std::unique_ptr<VideoEncoder>(std::move(*enc));
}

}  // namespace vorlan
