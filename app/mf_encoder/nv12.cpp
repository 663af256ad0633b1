/*
 * Converts BGRA frames to NV12 and wraps them as timed Media Foundation samples. bgra_to_nv12
 * checks the frame, converts it directly into a locked buffer and stamps time and duration on the
 * sample. The conversion works on two rows at a time: an AVX2 or SSSE3 kernel, if the CPU has one,
 * handles the wide part and reports how far it got, and scalar code finishes the row. Kernels and
 * scalar code use the same integer formulas and rounding, so the join between them leaves no seam.
 */
#include "app/mf_encoder/nv12.h"

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "platform/log/log.h"

namespace vorlan {
namespace {

using namespace platform::mf;
namespace log = platform::log;
using platform::fail;
using platform::Result;

inline constexpr log::Target kLog{"vorlan_app_lib::mf_encoder::nv12"};

// BT.601 limited-range luma in 8-bit fixed point, where 128 rounds the shift. Black gives (128 >>
// 8) + 16 = 16; white gives 56228 >> 8 = 219, plus 16 = 235, so the cast never cuts anything off.
inline std::uint8_t luma(int b, int g, int r) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }

// Scalar rows [x0, width) of the row pair starting at `row0` (two BGRA rows).
void convert_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t x0, std::uint32_t width,
                         std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  // Takes two pixels per step, so x0 and width must both be even; with an odd width the last step
  // would read and write one pixel too far.
  for (std::uint32_t x = x0; x < width; x += 2) {
    const std::uint8_t* a = row0 + 4 * x;
    const std::uint8_t* b = row1 + 4 * x;
    y0[x] = luma(a[0], a[1], a[2]);
    y0[x + 1] = luma(a[4], a[5], a[6]);
    y1[x] = luma(b[0], b[1], b[2]);
    y1[x + 1] = luma(b[4], b[5], b[6]);
    // The mean of the 2 x 2 block, rounded down: 10, 11, 12 and 12 sum to 45 and give 11. The
    // vector code truncates the same way.
    const int bb = (a[0] + a[4] + b[0] + b[4]) >> 2;
    const int gg = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const int rr = (a[2] + a[6] + b[2] + b[6]) >> 2;
    // The coefficients sum to zero, so grey gives 128. The shift of a negative sum is arithmetic
    // and rounds down: for pure blue, U is (28688 >> 8) + 128 = 240 and V is (-4462 >> 8) + 128 =
    // 110. Two pixels share one U and V pair, so x also serves as the byte index here.
    uv[x] = static_cast<std::uint8_t>(((-38 * rr - 74 * gg + 112 * bb + 128) >> 8) + 128);
    uv[x + 1] = static_cast<std::uint8_t>(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);
  }
}

// The vector paths compute luma with pmaddubsw on (pixel - 128) so every partial sum fits a
// signed 16-bit lane: 25 B + 129 G + 66 R - 28160 lies in -28160..27940; adding 28160 + 128
// back gives the unsigned 16-bit value the shift needs. Chroma averages each 2 x 2 block in
// 16 bits (sums up to 1020, then >> 2) and applies the signed coefficients to the averages.

#define VORLAN_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
// The target attribute compiles each helper for its instruction set without raising the
// requirement for the whole program, so they may be called only from functions with a matching
// target.
#define VORLAN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Sums the two 16-bit halves of every 32-bit lane (pmaddwd with ones: no shuffle needed).
VORLAN_SSSE3 __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VORLAN_AVX2 __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// After maddubs, a pixel's 32-bit lane holds its B and G part in the low half and its R part in
// the high half; this adds them into the pixel's full weighted sum.
VORLAN_SSSE3 __m128i pair_sums(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

// Luma of 8 pixels (two registers) as 16-bit values, not yet offset by 16.
VORLAN_SSSE3 __m128i luma8(__m128i p, __m128i q) {
  // maddubs multiplies unsigned by signed bytes. 129 does not fit a signed byte, so the
  // coefficients take the unsigned side and the pixels are made signed: flipping the top bit
  // subtracts 128.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i ycoef = _mm_set1_epi32(0x00428119);  // 25, 129, 66, 0 (unsigned)
  __m128i s0 = pair_sums(_mm_maddubs_epi16(ycoef, _mm_xor_si128(p, flip)));
  __m128i s1 = pair_sums(_mm_maddubs_epi16(ycoef, _mm_xor_si128(q, flip)));
  // Black arrives as -28160 and becomes 128, then 0; white arrives as 27940 and becomes 56228,
  // then 219. The latter exceeds the signed 16-bit range, so the shift has to be the logical one.
  return _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(s0, s1), _mm_set1_epi16(28160 + 128)), 8);
}

// [B G R A] sums of the 2 x 2 blocks of 4 pixels of two rows, as 16-bit averages.
VORLAN_SSSE3 __m128i block_means(__m128i a, __m128i b) {
  // Places each channel of a pixel next to the same channel of its right neighbour (B0 B1 G0 G1
  // ...), so that maddubs with ones adds horizontally within a channel.
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i ones = _mm_set1_epi8(1);
  __m128i s = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, pairs), ones),
                            _mm_maddubs_epi16(_mm_shuffle_epi8(b, pairs), ones));
  return _mm_srli_epi16(s, 2);
}

// Two registers of [B G R A] means (16-bit, two blocks each) -> U0 V0 U1 V1 U2 V2 U3 V3
// (16-bit): U lands in the low and V in the high half of each block's 32-bit lane.
VORLAN_SSSE3 __m128i chroma8(__m128i p, __m128i q) {
  const __m128i ucoef = _mm_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0 (signed)
  const __m128i vcoef = _mm_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  const __m128i c128 = _mm_set1_epi16(128);
  // Means are at most 255, so this narrowing to bytes never saturates. Here the pixels are the
  // unsigned operand and the coefficients the signed one, the reverse of luma8.
  __m128i blocks = _mm_packus_epi16(p, q);
  __m128i u = pair_sums(_mm_maddubs_epi16(blocks, ucoef));
  __m128i v = pair_sums(_mm_maddubs_epi16(blocks, vcoef));
  // Both sums stay within -28560..28560 and so fit 16 bits. U is masked because a negative value
  // has its sign bits spread over the upper half, where V belongs.
  __m128i raw = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(v, 16));
  // Adding 128 for rounding reaches 28688 at most, still a signed 16-bit value; the arithmetic
  // shift keeps negative chroma negative until the second 128 recentres it.
  return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(raw, c128), 8), c128);
}

VORLAN_AVX2 __m256i pair_sums256(__m256i v) { return _mm256_madd_epi16(v, _mm256_set1_epi16(1)); }

// The same arithmetic as luma8 on 16 pixels. The pack works within 128-bit lanes, so the result
// holds pixels 0-3 and 8-11, then 4-7 and 12-15; the caller restores the order.
VORLAN_AVX2 __m256i luma16x(__m256i p, __m256i q) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ycoef = _mm256_set1_epi32(0x00428119);
  __m256i s0 = pair_sums256(_mm256_maddubs_epi16(ycoef, _mm256_xor_si256(p, flip)));
  __m256i s1 = pair_sums256(_mm256_maddubs_epi16(ycoef, _mm256_xor_si256(q, flip)));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(s0, s1), _mm256_set1_epi16(28160 + 128)), 8);
}

VORLAN_AVX2 __m256i block_means256(__m256i a, __m256i b) {
  // The byte shuffle cannot cross 128-bit lanes, so the indices repeat for the upper half instead
  // of running on to 31.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                               _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
  return _mm256_srli_epi16(s, 2);
}

VORLAN_AVX2 __m256i chroma16(__m256i p, __m256i q) {
  const __m256i ucoef = _mm256_set1_epi32(static_cast<int>(0x00DAB670));
  const __m256i vcoef = _mm256_set1_epi32(static_cast<int>(0x0070A2EE));
  const __m256i c128 = _mm256_set1_epi16(128);
  __m256i blocks = _mm256_packus_epi16(p, q);
  __m256i u = pair_sums256(_mm256_maddubs_epi16(blocks, ucoef));
  __m256i v = pair_sums256(_mm256_maddubs_epi16(blocks, vcoef));
  // The mask 0xAA takes the odd 16-bit words from the shifted V and the even ones from U, which
  // replaces the mask-and-or of chroma8.
  __m256i raw = _mm256_blend_epi16(u, _mm256_slli_epi32(v, 16), 0xAA);
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(raw, c128), 8), c128);
}

// 16 pixels of two rows per step, in two halves so few registers are live at once.
__attribute__((target("ssse3"))) std::uint32_t convert_pair_ssse3(const std::uint8_t* row0, const std::uint8_t* row1,
                                                                   std::uint32_t width, std::uint8_t* y0,
                                                                   std::uint8_t* y1, std::uint8_t* uv) {
  const __m128i y16 = _mm_set1_epi8(16);
  std::uint32_t x = 0;
  // A step runs only if 16 whole pixels remain, so loads and stores stay inside the row. The
  // return value is the number of pixels done: for a width of 1366 it is 1360, and the caller
  // converts the last 6.
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* pa = row0 + 4 * x;
    const std::uint8_t* pb = row1 + 4 * x;
    __m128i a0 = load(pa), a1 = load(pa + 16), b0 = load(pb), b1 = load(pb + 16);
    __m128i ya_lo = luma8(a0, a1), yb_lo = luma8(b0, b1);
    __m128i uv_lo = chroma8(block_means(a0, b0), block_means(a1, b1));
    __m128i a2 = load(pa + 32), a3 = load(pa + 48), b2 = load(pb + 32), b3 = load(pb + 48);
    __m128i ya_hi = luma8(a2, a3), yb_hi = luma8(b2, b3);
    __m128i uv_hi = chroma8(block_means(a2, b2), block_means(a3, b3));
    // The offset of 16 is added after packing to bytes; luma is at most 219 here, so 235 is the
    // largest result and the byte addition cannot wrap.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_add_epi8(_mm_packus_epi16(ya_lo, ya_hi), y16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_add_epi8(_mm_packus_epi16(yb_lo, yb_hi), y16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(uv_lo, uv_hi));
  }
  return x;
}

// 32 pixels of two rows per step. The in-lane operations leave the results in the dword order
// 0 2 4 6 | 1 3 5 7 of the wanted one; one vpermd puts them back.
__attribute__((target("avx2"))) std::uint32_t convert_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                                 std::uint32_t width, std::uint8_t* y0,
                                                                 std::uint8_t* y1, std::uint8_t* uv) {
  const __m256i y16 = _mm256_set1_epi8(16);
  // Entry i names the source dword for position i. Four luma bytes, or two U and V pairs, fill one
  // dword, so the same order repairs all three outputs.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t x = 0;
  // For a width of 1366 this stops at 1344 and leaves 22 pixels to the scalar code.
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* pa = row0 + 4 * x;
    const std::uint8_t* pb = row1 + 4 * x;
    __m256i a0 = load256(pa), a1 = load256(pa + 32), b0 = load256(pb), b1 = load256(pb + 32);
    __m256i ya_lo = luma16x(a0, a1), yb_lo = luma16x(b0, b1);
    __m256i uv_lo = chroma16(block_means256(a0, b0), block_means256(a1, b1));
    __m256i a2 = load256(pa + 64), a3 = load256(pa + 96), b2 = load256(pb + 64), b3 = load256(pb + 96);
    __m256i ya_hi = luma16x(a2, a3), yb_hi = luma16x(b2, b3);
    __m256i uv_hi = chroma16(block_means256(a2, b2), block_means256(a3, b3));
    __m256i ya = _mm256_add_epi8(_mm256_packus_epi16(ya_lo, ya_hi), y16);
    __m256i yb = _mm256_add_epi8(_mm256_packus_epi16(yb_lo, yb_hi), y16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), _mm256_permutevar8x32_epi32(ya, order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), _mm256_permutevar8x32_epi32(yb, order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv_lo, uv_hi), order));
  }
  return x;
}

using PairFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                 std::uint8_t*, std::uint8_t*);

// Tries the widest instruction set first. A null result means no kernel fits, and convert_with
// then converts whole rows with scalar code.
PairFn pick_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return convert_pair_avx2;
  if (__builtin_cpu_supports("ssse3")) return convert_pair_ssse3;
  return nullptr;
}

}  // namespace

// Width and height must be even, and `out` must have room for width * height * 3 / 2 bytes: the
// luma plane, then rows of interleaved U and V at half height. A 4 x 2 picture takes 8 luma and 4
// chroma bytes.
void convert_bgra_to_nv12_scalar(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t* out) {
  // Widened to size_t so that the plane and row offsets below are not computed in 32 bits.
  const std::size_t w = width;
  std::uint8_t* uv = out + w * height;
  for (std::uint32_t y = 0; y < height; y += 2) {
    convert_pair_scalar(bgra + 4 * w * y, bgra + 4 * w * (y + 1), 0, width, out + w * y, out + w * (y + 1),
                        uv + w * (y / 2));
  }
}

namespace {

void convert_with(PairFn kernel, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out) {
  const std::size_t w = width;
  std::uint8_t* uv = out + w * height;
  for (std::uint32_t y = 0; y < height; y += 2) {
    const std::uint8_t* row0 = bgra + 4 * w * y;
    const std::uint8_t* row1 = row0 + 4 * w;
    std::uint8_t* y0 = out + w * y;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* uvrow = uv + w * (y / 2);
    // Both kernels stop at a multiple of 16, so the scalar part starts on an even pixel and its 2
    // x 2 blocks line up with those already written.
    std::uint32_t done = kernel ? kernel(row0, row1, width, y0, y1, uvrow) : 0;
    if (done < width) convert_pair_scalar(row0, row1, done, width, y0, y1, uvrow);
  }
}

}  // namespace

void convert_bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
  // The CPU is examined on the first call only; initialising a local static is thread-safe, so
  // concurrent first calls agree on one kernel.
  static const PairFn kernel = pick_kernel();
  convert_with(kernel, bgra, width, height, out);
}

// Runs the requested path instead of the best one. When the CPU lacks the instructions it returns
// false and leaves `out` untouched.
bool convert_bgra_to_nv12_using(Nv12Path path, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* out) {
  __builtin_cpu_init();
  switch (path) {
    case Nv12Path::Scalar:
      convert_with(nullptr, bgra, width, height, out);
      return true;
    case Nv12Path::Ssse3:
      if (!__builtin_cpu_supports("ssse3")) return false;
      convert_with(convert_pair_ssse3, bgra, width, height, out);
      return true;
    case Nv12Path::Avx2:
      if (!__builtin_cpu_supports("avx2")) return false;
      convert_with(convert_pair_avx2, bgra, width, height, out);
      return true;
  }
  return false;
}

Result<Ref<IMFSample>> bgra_to_nv12(std::uint32_t fps, const CapturedFrame& frame) {
  const std::uint32_t w = frame.width, h = frame.height;
  // The encoder checks these before calling; a wrong frame must still never be read past its end.
  if (w == 0 || h == 0 || w % 2 || h % 2) return fail("NV12 için boyut çift olmalı: {}x{}", w, h);
  const std::size_t expected = std::size_t{w} * h * 4;
  if (frame.pixels.size() != expected)
    return fail("BGRA buffer beklenen uzunlukta değil: {} vs {}", frame.pixels.size(), expected);
  // One luma byte per pixel plus half as much chroma: 1920 x 1080 needs 3110400 bytes. Media
  // Foundation takes buffer lengths as DWORD, hence the range check before the cast.
  const std::size_t picture = std::size_t{w} * h * 3 / 2;
  if (picture > std::numeric_limits<DWORD>::max()) return fail("geçersiz boyut: {}x{}", w, h);
  const auto size = static_cast<DWORD>(picture);

  // The picture is converted straight into the locked Media Foundation buffer: one pass over
  // the frame, no intermediate copy.
  Ref<IMFMediaBuffer> buffer;
  if (HRESULT hr = MFCreateMemoryBuffer(size, &buffer); FAILED(hr) || !buffer)
    return std::unexpected(hresult_error(FAILED(hr) ? hr : E_POINTER));
  std::uint8_t* dst = nullptr;
  if (HRESULT hr = buffer->Lock(&dst, nullptr, nullptr); FAILED(hr)) return fail_hr("input buffer lock", hr);
  // Must happen between Lock and Unlock, as dst is valid only in that span.
  convert_bgra_to_nv12(frame.pixels.data(), w, h, dst);
  kLog.trace("bgra_to_nv12 tamam", {{"width", w}, {"height", h}});
  if (HRESULT hr = buffer->Unlock(); FAILED(hr)) return fail_hr("input buffer unlock", hr);
  // A new memory buffer has a current length of 0 however much was written to it, so without this
  // call the transform would see an empty picture.
  if (HRESULT hr = buffer->SetCurrentLength(size); FAILED(hr)) return fail_hr("input buffer SetCurrentLength", hr);

  Ref<IMFSample> sample;
  if (HRESULT hr = MFCreateSample(&sample); FAILED(hr) || !sample)
    return std::unexpected(hresult_error(FAILED(hr) ? hr : E_POINTER));
  if (HRESULT hr = sample->AddBuffer(buffer); FAILED(hr)) return fail_hr("input sample AddBuffer", hr);
  // Sample times count 100 ns units, 10000 to the millisecond, so 40 ms becomes 400000. Timestamps
  // whose product would overflow LONGLONG are pinned to its maximum.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()) / 10000;
  const LONGLONG time = frame.timestamp_ms > kMaxMs ? std::numeric_limits<LONGLONG>::max()
                                                    : static_cast<LONGLONG>(frame.timestamp_ms * 10000);
  if (HRESULT hr = sample->SetSampleTime(time); FAILED(hr)) return fail_hr("input sample SetSampleTime", hr);
  // One second is 10000000 units, so 30 fps gives 333333, rounded down. A rate of 0 is treated as
  // 1 to avoid dividing by zero.
  const LONGLONG duration = 10'000'000 / static_cast<LONGLONG>(fps == 0 ? 1 : fps);
  if (HRESULT hr = sample->SetSampleDuration(duration); FAILED(hr))
    return fail_hr("input sample SetSampleDuration", hr);
  return sample;
}

}  // namespace vorlan
