// The per-pixel kernels of the software pipelines: shape, glyph and
// full-screen bands with the texel loads, stores and blends they share.
// Included by raster.cpp only, twice: inside a namespace of its own with
// VANTREL_KERNELS_AVX2 0 for x86-64's baseline, and under an AVX2 target with
// it 1, where the AVX2 paths must write the same bytes as the baseline.
#if VANTREL_KERNELS_AVX2
// ifloor and iceil with SSE4.1's rounding: the same clamp (max and min
// give their second operand for NaN) and the same integers.
inline int ifloor(float v) {
  __m128 c = _mm_min_ss(_mm_max_ss(_mm_set_ss(v), _mm_set_ss(-1e9f)), _mm_set_ss(1e9f));
  return _mm_cvttss_si32(_mm_floor_ss(c, c));
}
inline int iceil(float v) {
  __m128 c = _mm_min_ss(_mm_max_ss(_mm_set_ss(v), _mm_set_ss(-1e9f)), _mm_set_ss(1e9f));
  return _mm_cvttss_si32(_mm_ceil_ss(c, c));
}

// Eight lanes of what v4's helpers do to four.
typedef float v8 __attribute__((vector_size(32)));
typedef int32_t vi8 __attribute__((vector_size(32)));
using standin::vabs;
using standin::vsqrt;
inline v8 vabs(v8 v) { return reinterpret_cast<v8>(reinterpret_cast<vi8>(v) & 0x7fffffff); }
inline v8 vsqrt(v8 v) { return static_cast<v8>(_mm256_sqrt_ps(static_cast<__m256>(v))); }
#endif

// Rows of pixel centres inside [lo, hi): the first and one past the last.
inline void span(float lo, float hi, int limit, int& a, int& b) {
  a = iceil(lo - 0.5f);
  b = iceil(hi - 0.5f);
  a = std::max(a, 0);
  b = std::min(b, limit);
}

// The pixels [xa, xb) × [ya, yb) whose centres lie in the box (x0, y0)-(x1,
// y1), in the clip box, in the scissor cut (x0, y0, x1, y1) and in the band
// [y0b, y1b) of a target W wide; false when there are none.
inline __attribute__((always_inline)) bool pixels(float x0, float y0, float x1, float y1, const float* clip,
                                                  const int* cut, int W, int y0b, int y1b, int& xa, int& xb,
                                                  int& ya, int& yb) {
  int cxa, cxb, cya, cyb;
  span(x0, x1, W, xa, xb);
  span(y0, y1, y1b, ya, yb);
  span(clip[0], clip[2], W, cxa, cxb);
  span(clip[1], clip[3], y1b, cya, cyb);
  xa = std::max({xa, cxa, cut[0]});
  xb = std::min({xb, cxb, cut[2]});
  ya = std::max({ya, cya, y0b, cut[1]});
  yb = std::min({yb, cyb, cut[3]});
  return xa < xb && ya < yb;
}

#if defined(__SSE2__)
inline v4 load(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  __m128i z = _mm_setzero_si128();
  __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(w)), z), z);
  return static_cast<v4>(_mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(1.0f / 255.0f)));
}

// Rounds to the nearest unorm value and saturates (NaN gives 0).
inline void store(uint8_t* p, v4 c) {
  __m128i i = _mm_cvtps_epi32(_mm_mul_ps(static_cast<__m128>(c), _mm_set1_ps(255.0f)));
  i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
  uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(i));
  std::memcpy(p, &w, 4);
}
#else
inline v4 load(const uint8_t* p) {
  return v4{unorm.f[p[0]], unorm.f[p[1]], unorm.f[p[2]], unorm.f[p[3]]};
}

inline uint8_t toUnorm1(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

inline void store(uint8_t* p, v4 c) {
  p[0] = toUnorm1(c[0]);
  p[1] = toUnorm1(c[1]);
  p[2] = toUnorm1(c[2]);
  p[3] = toUnorm1(c[3]);
}
#endif


inline void over(uint8_t* p, v4 src) {
  if (src[3] >= 1.0f) {
    store(p, src);
    return;
  }
  v4 d = load(p);
  store(p, src + d * (1.0f - src[3]));
}

#if VANTREL_KERNELS_AVX2
// Two pixels a vector: lanes 0-3 one pixel's channels, 4-7 the next's. Each
// lane runs the operations load(), store() and over() run on its channel.

// The channels of the two pixels at p as integers.
inline __m256i widen2(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 unit2(__m256i c) { return _mm256_mul_ps(_mm256_cvtepi32_ps(c), _mm256_set1_ps(1.0f / 255.0f)); }
inline __m256 load2(const uint8_t* p) { return unit2(widen2(p)); }
// Rounded to unorm steps, not yet saturated.
inline __m256i round2(__m256 c) { return _mm256_cvtps_epi32(_mm256_mul_ps(c, _mm256_set1_ps(255.0f))); }
// The bytes of four pixels from the channels of pixels 0-1 and 2-3,
// saturated as store() saturates.
inline __m128i pack4(__m256i a, __m256i b) {
  __m256i s = _mm256_packs_epi32(a, b);   // per half: pixels 0 and 2, 1 and 3
  __m256i u = _mm256_packus_epi16(s, s);  // words 0, 4, 1, 5 hold pixels 0 to 3
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(u, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5)));
}
inline void store4(uint8_t* p, __m256 a, __m256 b) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack4(round2(a), round2(b)));
}
// Each pixel's lane i of a vector copied to all four of its lanes.
inline __m256 spread(__m256 v, int i) { return _mm256_permute_ps(v, i * 0x55); }
// Lanes 0 and 1 (a) or 2 and 3 (b) of v, each in a pixel's four lanes.
inline __m256 pairOf(__m128 v, bool high) {
  const __m256i lo = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), hi = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
  return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(v), high ? hi : lo);
}
inline __m256i pairOf(__m128i v, bool high) {
  return _mm256_castps_si256(pairOf(_mm_castsi128_ps(v), high));
}
// over() of s on d, for both pixels.
inline __m256 over2(__m256 s, __m256 d) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 a = spread(s, 3);
  __m256 r = _mm256_add_ps(s, _mm256_mul_ps(d, _mm256_sub_ps(one, a)));
  return _mm256_blendv_ps(r, s, _mm256_cmp_ps(a, one, _CMP_GE_OQ));
}
// Blends the four pixels at p with over() of their sources s01 and s23
// where keep01 and keep23 are set (all of a pixel's lanes alike); the others
// keep their bytes.
inline void over4(uint8_t* p, __m256 s01, __m256 s23, __m256i keep01, __m256i keep23) {
  __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m256i d01 = _mm256_cvtepu8_epi32(old), d23 = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(old, old));
  __m256i r01 = round2(over2(s01, unit2(d01))), r23 = round2(over2(s23, unit2(d23)));
  r01 = _mm256_blendv_epi8(d01, r01, keep01);
  r23 = _mm256_blendv_epi8(d23, r23, keep23);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack4(r01, r23));
}
// over() of rgb (alpha lane 1) × alpha a[i] on the four pixels at p, where
// keep's lane i is set.
inline void overAlpha4(uint8_t* p, __m256 rgb2, __m128 a, __m128i keep) {
  __m256 s01 = _mm256_mul_ps(rgb2, pairOf(a, false)), s23 = _mm256_mul_ps(rgb2, pairOf(a, true));
  over4(p, s01, s23, pairOf(keep, false), pairOf(keep, true));
}
// Eight pixels a channel a vector: channel c of the pixels v as load()
// makes it, and the pixels' bytes from their channels rounded, saturated
// as store() saturates (to 16 bits, then to bytes).
inline __m256 channelOf(__m256i v, int c) {
  __m256i b = _mm256_srli_epi32(v, c * 8);
  if (c < 3) b = _mm256_and_si256(b, _mm256_set1_epi32(0xff));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(b), _mm256_set1_ps(1.0f / 255.0f));
}
inline __m256i pixelsOf(__m256 r, __m256 g, __m256 b, __m256 a) {
  const __m256 full = _mm256_set1_ps(255.0f);
  auto i = [&](__m256 c) __attribute__((always_inline)) { return _mm256_cvtps_epi32(_mm256_mul_ps(c, full)); };
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(i(r), i(g)), _mm256_packs_epi32(i(b), i(a)));
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm256_shuffle_epi8(bytes, order);
}
// over() of s (channels s[c]) on channel c of d, alpha a = s[3].
inline __m256 overChannel(__m256 s, __m256 d, __m256 k, __m256 opaque) {
  return _mm256_blendv_ps(_mm256_add_ps(s, _mm256_mul_ps(d, k)), s, opaque);
}
// over() of rgb × alpha a[i] (alpha a[i]) on the eight pixels at p where
// keep's lane i is set.
inline __m256i overAlpha8(__m256i v, v4 rgb, __m256 a, __m256i keep) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 k = _mm256_sub_ps(one, a);
  __m256 opaque = _mm256_cmp_ps(a, one, _CMP_GE_OQ);
  __m256 r = overChannel(_mm256_mul_ps(_mm256_set1_ps(rgb[0]), a), channelOf(v, 0), k, opaque);
  __m256 g = overChannel(_mm256_mul_ps(_mm256_set1_ps(rgb[1]), a), channelOf(v, 1), k, opaque);
  __m256 b = overChannel(_mm256_mul_ps(_mm256_set1_ps(rgb[2]), a), channelOf(v, 2), k, opaque);
  __m256 al = overChannel(a, channelOf(v, 3), k, opaque);
  return _mm256_blendv_epi8(v, pixelsOf(r, g, b, al), keep);
}
inline void overAlpha8(uint8_t* p, v4 rgb, __m256 a, __m256i keep) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), overAlpha8(v, rgb, a, keep));
}
// over() of rgb × alpha a on the n0 pixels at p0 (lanes 0-3) and the n1
// at p1 (lanes 4-7) where a is above 0; where the two overlap, p1's bytes
// are stored last.
inline void overPair(uint8_t* p0, int n0, uint8_t* p1, int n1, v4 rgb, __m256 a) {
  __m256i lanes = _mm256_cmpgt_epi32(_mm256_setr_epi32(n0, n0, n0, n0, n1, n1, n1, n1),
                                     _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3));
  __m256i keep = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NLE_UQ)), lanes);
  if (_mm256_testz_si256(keep, keep)) return;
  __m128i* l = reinterpret_cast<__m128i*>(p0);
  __m128i* r = reinterpret_cast<__m128i*>(p1);
  __m256i o = overAlpha8(_mm256_loadu2_m128i(r, l), rgb, a, keep);
  _mm_storeu_si128(l, _mm256_castsi256_si128(o));
  _mm_storeu_si128(r, _mm256_extracti128_si256(o, 1));
}
inline __m256i firstLanes8(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
// Lanes i < n set.
inline __m128i firstLanes(int n) { return _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(n)); }
// composite() of s01 and s23 on the four pixels at p where keep is set.
inline void composite4(Pipe kind, uint8_t* p, __m256 s01, __m256 s23, __m256i keep01, __m256i keep23) {
  if (kind == Pipe::Over) {
    over4(p, s01, s23, keep01, keep23);
    return;
  }
  __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m256i d01 = _mm256_cvtepu8_epi32(old), d23 = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(old, old));
  __m256 f01 = unit2(d01), f23 = unit2(d23);
  __m256i r01 = round2(_mm256_blend_ps(_mm256_add_ps(f01, s01), f01, 0x88));
  __m256i r23 = round2(_mm256_blend_ps(_mm256_add_ps(f23, s23), f23, 0x88));
  r01 = _mm256_blendv_epi8(d01, r01, keep01);
  r23 = _mm256_blendv_epi8(d23, r23, keep23);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack4(r01, r23));
}
// Whether gain is finite and not below 0. Then a composite's sources are
// not below 0 either, and a pixel whose source is 0 in every channel keeps
// its bytes when blended (over and add of 0 store the texel as loaded, and
// every byte survives load() and store()): a group can be blended whole.
inline bool plainGain(float gain) { return gain >= 0 && gain <= 3.4e38f; }
// Set in each pixel's lanes unless nothing() holds for it.
inline __m256i something(__m256 c) {
  __m256 t = _mm256_cmp_ps(c, _mm256_setzero_ps(), _CMP_NLE_UQ);
  t = _mm256_or_ps(t, _mm256_permute_ps(t, 0xb1));
  return _mm256_castps_si256(_mm256_or_ps(t, _mm256_permute_ps(t, 0x4e)));
}
#endif

// over() of one colour on the n pixels from p.
inline void overSpan(uint8_t* p, int n, v4 src) {
  if (src[3] >= 1.0f) {
    uint8_t px[4];
    store(px, src);
    for (int i = 0; i < n; i++) std::memcpy(p + i * 4, px, 4);
    return;
  }
  int i = 0;
#if VANTREL_KERNELS_AVX2
  {  // eight pixels a step
    const __m256 s2 = _mm256_setr_m128(static_cast<__m128>(src), static_cast<__m128>(src));
    const __m256 k2 = _mm256_set1_ps(1.0f - src[3]);
    auto one = [&](__m128i w) __attribute__((always_inline)) {
      return round2(_mm256_add_ps(s2, _mm256_mul_ps(unit2(_mm256_cvtepu8_epi32(w)), k2)));
    };
    for (; i + 8 <= n; i += 8) {
      __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4));
      __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4 + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), pack4(one(lo), one(_mm_unpackhi_epi64(lo, lo))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4 + 16), pack4(one(hi), one(_mm_unpackhi_epi64(hi, hi))));
    }
  }
#endif
#if defined(__SSE2__)
  // Four pixels a step, each lane computing what over() does.
  const __m128 s = static_cast<__m128>(src), k = _mm_set1_ps(1.0f - src[3]);
  const __m128 unit = _mm_set1_ps(1.0f / 255.0f), full = _mm_set1_ps(255.0f);
  const __m128i z = _mm_setzero_si128();
  auto one = [&](__m128i w) __attribute__((always_inline)) {
    __m128 d = _mm_mul_ps(_mm_cvtepi32_ps(w), unit);
    return _mm_cvtps_epi32(_mm_mul_ps(_mm_add_ps(s, _mm_mul_ps(d, k)), full));
  };
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4));
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    __m128i a = _mm_packs_epi32(one(_mm_unpacklo_epi16(lo, z)), one(_mm_unpackhi_epi16(lo, z)));
    __m128i b = _mm_packs_epi32(one(_mm_unpacklo_epi16(hi, z)), one(_mm_unpackhi_epi16(hi, z)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; i++) over(p + i * 4, src);
}


void shapeBand(const void* ctx, int y0, int y1, int) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const int W = static_cast<int>(t.w);
  const int k = y0 / kBand;
  // Read once: stores through the target's bytes may alias anything.
  const float sx = d.sx, sy = d.sy, isx = 1.0f / sx, isy = 1.0f / sy;
  uint8_t* const pix = t.data.data();
  const uint32_t last = d.binStart[k + 1];
  for (uint32_t j = d.binStart[k]; j < last; j++) {
    // Records are visited in draw order, far apart: fetch ahead.
    if (j + 8 < last) __builtin_prefetch(d.rec + static_cast<size_t>(d.bin[j + 8]) * 16);
    const float* r = d.rec + static_cast<size_t>(d.bin[j]) * 16;
    float code = r[6], width = r[5], radius = r[4];
    float mx, my, dx = 1, dy = 0, hx, hy;
    if (code == 2.0f) {
      float vx = r[2] - r[0], vy = r[3] - r[1];
      float len = std::sqrt(vx * vx + vy * vy);
      if (len > 0) {
        dx = vx / len;
        dy = vy / len;
      }
      hx = len * 0.5f;
      hy = width * 0.5f;
      mx = (r[0] + r[2]) * 0.5f;
      my = (r[1] + r[3]) * 0.5f;
    } else {
      hx = (r[2] - r[0]) * 0.5f;
      hy = (r[3] - r[1]) * 0.5f;
      mx = (r[0] + r[2]) * 0.5f;
      my = (r[1] + r[3]) * 0.5f;
    }
    float ex = hx + 1, ey = hy + 1;
    // The quad's corners bound the pixels it can cover.
    float bx = std::fabs(dx) * ex + std::fabs(dy) * ey, by = std::fabs(dy) * ex + std::fabs(dx) * ey;
    int xa, xb, ya, yb;
    if (!pixels(((mx - bx) * sx), (my - by) * sy, (mx + bx) * sx, (my + by) * sy, r + 12, d.cut, W, y0, y1, xa,
                xb, ya, yb)) {
      continue;
    }
    float rad = std::min({radius, hx, hy});
    if (rad < 0) rad = 0;
    v4 rgb{r[8], r[9], r[10], 1.0f};
#if VANTREL_KERNELS_AVX2
    const __m256 rgb2 = _mm256_setr_ps(r[8], r[9], r[10], 1.0f, r[8], r[9], r[10], 1.0f);
#endif
    float ca = r[11];
    bool outline = code == 1.0f;
    bool line = code == 2.0f;
    // Whether the offsets of the box's first and last pixels from its centre
    // are finite.
    const float edgeA = (xa + 0.5f) * isx - mx, edgeB = (xb - 0.5f) * isx - mx;
    const bool finiteX = std::fabs(edgeA) < 1e30f && std::fabs(edgeB) < 1e30f;
    // The alphas of the pixels whose offsets from the centre are px and py
    // (a lane each, or py one for all), on a row whose edge distance is ay
    // and which is flat or not (none where not above 0).
    auto alphaAt = [&](auto px, auto py, float ay, bool flat) __attribute__((always_inline)) {
      using V = decltype(px);
      const V zero{}, unit = zero + 1.0f, flatDist = ay - zero;  // ay in every lane, as it is (-0 too)
      decltype(px > px) out;
      V dist;
      if (flat) {
        V apx = vabs(px);
        out = apx > ex;
        V t = apx - hx;
        dist = t < ay ? flatDist : t;
      } else {
        V lx = px * dx + py * dy, ly = -px * dy + py * dx;
        V alx = vabs(lx), aly = vabs(ly);
        out = (alx > ex) | (aly > ey);
        V qx = alx - hx + rad, qy = aly - hy + rad;
        V ox = qx < zero ? zero : qx, oy = qy < zero ? zero : qy;
        V mq = qx < qy ? qy : qx;
        V mn = zero < mq ? zero : mq;
        dist = vsqrt(ox * ox + oy * oy) + mn - rad;
      }
      V c = 0.5f - dist;
      V cov = c < zero ? zero : unit < c ? unit : c;
      if (outline) {
        V e = 0.5f - (dist + width);
        cov -= e < zero ? zero : unit < e ? unit : e;
      }
      V a = ca * cov;
      return out ? zero : a;
    };
#if VANTREL_KERNELS_AVX2
    // A line's rows of at most four pixels go two at a time through eight
    // lanes: the row held for the next, at x, n pixels long, and its py.
    uint8_t* heldRow = nullptr;
    int heldX = 0, heldN = 0;
    float heldPy = 0;
    // Blends the n0 pixels at x0 of row r0 and the n1 at x1 of r1 (four
    // lanes each; the same pixels twice blend them once).
    auto linePair = [&](uint8_t* r0, int x0, int n0, float py0, uint8_t* r1, int x1, int n1, float py1)
                        __attribute__((always_inline)) {
      v8 px = (__builtin_convertvector((vi8{x0, x0 + 1, x0 + 2, x0 + 3, x1, x1 + 1, x1 + 2, x1 + 3}), v8) + 0.5f) *
                  isx -
              mx;
      overPair(r0 + x0 * 4, n0, r1 + x1 * 4, n1, rgb,
               static_cast<__m256>(alphaAt(px, v8{py0, py0, py0, py0, py1, py1, py1, py1}, 0.0f, false)));
    };
#endif
    for (int y = ya; y < yb; y++) {
      uint8_t* row = pix + static_cast<size_t>(y) * W * 4;
      float py = (y + 0.5f) * isy - my;
      // Off the rounded corners a box's distance is the larger of the two
      // edge distances: no square root.
      float ay = std::fabs(py) - hy;
      bool flat = !line && std::fabs(py) <= hy - rad;
      if (!line && std::fabs(py) > ey) continue;
      auto alphaOf = [&](auto px) __attribute__((always_inline)) { return alphaAt(px, py, ay, flat); };
      // The alphas of the four pixels from x.
      auto alpha4 = [&](int x) __attribute__((always_inline)) {
        return alphaOf((__builtin_convertvector((vi4{x, x + 1, x + 2, x + 3}), v4) + 0.5f) * isx - mx);
      };
      // Blends the pixels [x0, x1), the last lanes past x1 left unused.
      auto pixels = [&](int x0, int x1) __attribute__((always_inline)) {
        int x = x0;
#if VANTREL_KERNELS_AVX2
        // Eight pixels a step while more than four are left.
        for (; x1 - x > 4 && x + 8 <= W; x += 8) {
          v8 px = (__builtin_convertvector((vi8{x, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, x + 7}), v8) + 0.5f) *
                      isx -
                  mx;
          __m256 a = static_cast<__m256>(alphaOf(px));
          __m256i keep = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NLE_UQ)),
                                          firstLanes8(x1 - x));
          if (!_mm256_testz_si256(keep, keep)) overAlpha8(row + x * 4, rgb, a, keep);
        }
#endif
        for (; x < x1; x += 4) {
          v4 a4 = alpha4(x);
          const int n = std::min(4, x1 - x);
#if VANTREL_KERNELS_AVX2
          if (x + 4 <= W) {
            __m128 a = static_cast<__m128>(a4);
            __m128i keep = _mm_and_si128(_mm_castps_si128(_mm_cmpnle_ps(a, _mm_setzero_ps())), firstLanes(n));
            if (_mm_movemask_ps(_mm_castsi128_ps(keep)) != 0) overAlpha4(row + x * 4, rgb2, a, keep);
            continue;
          }
#endif
          for (int i = 0; i < n; i++) {
            float a = a4[i];
            if (a <= 0) continue;
            v4 src = rgb * a;
            src[3] = a;
            over(row + (x + i) * 4, src);
          }
        }
      };
      // On a flat row a box's middle is uniform: fully covered for a fill,
      // empty inside an outline's band.
      int ia = xb, ib = xb;
      float inner = outline ? hx - width - 0.5f : hx - 0.5f;
      if (flat && ay <= (outline ? -(width + 0.5f) : -0.5f) && inner >= 0) {
        ia = std::clamp(iceil((mx - inner) * sx - 0.5f), xa, xb);
        ib = std::clamp(ifloor((mx + inner) * sx - 0.5f) + 1, ia, xb);
      } else if (!line && (outline ? width >= 0 : ca > 0) && std::fabs(ca) <= 3.4e38f) {
        // Further inside than the outline's width the distance leaves it
        // nothing (a ring's hollow), and a fill more than half a pixel
        // inside is covered whole (a disc's middle): the box shrunk by the
        // width, a margin for rounding, and a pixel more on each side.
        const float in = (outline ? width : 0.0f) + 0.75f, apy = std::fabs(py), cy = hy - rad;
        float reach = -1;
        if (apy <= hy - in) {
          if (apy <= cy) {
            reach = hx - in;
          } else if (rad > in) {
            const float q = apy - cy, rr = rad - in;
            if (q < rr) reach = hx - rad + std::sqrt(rr * rr - q * q);
          }
        }
        reach -= 0.25f;
        if (reach > 0) {
          ia = std::clamp(iceil((mx - reach) * sx - 0.5f) + 1, xa, xb);
          ib = std::clamp(ifloor((mx + reach) * sx - 0.5f), ia, xb);
        }
      }
      if (line) {
        // The rotated quad crosses this row over one interval of x.
        float lo = -1e30f, hi = 1e30f;
        auto limit = [&](float k, float c, float e) {  // |px·k + c| <= e
          if (std::fabs(k) < 1e-6f) {
            if (std::fabs(c) > e) hi = lo - 1;
            return;
          }
          float a = (-e - c) / k, b = (e - c) / k;
          lo = std::max(lo, std::min(a, b));
          hi = std::min(hi, std::max(a, b));
        };
        limit(dx, py * dy, ex);
        limit(-dy, py * dx, ey);
        if (lo > hi) continue;
        ia = std::max(xa, iceil((lo + mx) * sx - 0.5f));
        ib = std::min(xb, ifloor((hi + mx) * sx - 0.5f) + 1);
#if VANTREL_KERNELS_AVX2
        if (ib - ia <= 4 && ia + 4 <= W) {
          if (ib <= ia) continue;
          if (heldRow == nullptr) {
            heldRow = row;
            heldX = ia;
            heldN = ib - ia;
            heldPy = py;
          } else {
            linePair(heldRow, heldX, heldN, heldPy, row, ia, ib - ia, py);
            heldRow = nullptr;
          }
          continue;
        }
#endif
        pixels(ia, ib);
        continue;
      }
      // Elsewhere on the row, the pixels whose distance is the row's own
      // (x within the straight part of the edge) share one alpha: [ma, mb),
      // each end checked as alpha4 would compute it. Those pixels form one
      // interval, as the distance only grows with |px|, so checked ends
      // vouch for the pixels between them.
      int ma = xb, mb = xb;
      float qy = std::fabs(py) - hy + rad;
      auto same = [&](int x) __attribute__((always_inline)) {
        float px = (x + 0.5f) * isx - mx;
        if (flat) return std::fabs(px) - hx <= ay;
        float qx = std::fabs(px) - hx + rad;
        return qx <= 0 && qx <= qy;
      };
      if (finiteX && std::fabs(py) < 1e30f) {  // finite: lx is px, ly is py
        float reach = flat ? hx + ay : hx - rad;
        ma = std::clamp(iceil((mx - reach) * sx - 0.5f), xa, xb);
        mb = std::clamp(ifloor((mx + reach) * sx - 0.5f) + 1, ma, xb);
        while (ma < mb && !same(ma)) ma++;
        while (mb > ma && !same(mb - 1)) mb--;
      }
      // A run of the row: its pixels before and after the shared span, as
      // edges, and the span [a, b) it shares with the other run.
      int edge[4][2];
      int ne = 0;
      auto run = [&](int x0, int x1, int& a, int& b) __attribute__((always_inline)) {
        a = std::clamp(ma, x0, x1);
        b = std::clamp(mb, a, x1);
        if (x0 < a) {
          edge[ne][0] = x0;
          edge[ne++][1] = a;
        }
        if (b < x1) {
          edge[ne][0] = b;
          edge[ne++][1] = x1;
        }
      };
      int sa0, sb0, sa1, sb1;
      run(xa, ia, sa0, sb0);
      run(ib, xb, sa1, sb1);
      // The edges first: a group's pixels past its edge keep their bytes,
      // and the spans they reach into are blended after them.
      int e = 0;
#if VANTREL_KERNELS_AVX2
      // Two edges of at most four pixels each (a box's left and right, most
      // often) share one eight-lane alpha and blend; where their groups
      // overlap, the right one, stored last, holds the overlap's bytes.
      while (e + 1 < ne) {
        const int l0 = edge[e][0], l1 = edge[e][1], r0 = edge[e + 1][0], r1 = edge[e + 1][1];
        if (l1 - l0 > 4 || r1 - r0 > 4 || r0 + 4 > W) {
          pixels(l0, l1);
          e++;
          continue;
        }
        e += 2;
        v8 px = (__builtin_convertvector((vi8{l0, l0 + 1, l0 + 2, l0 + 3, r0, r0 + 1, r0 + 2, r0 + 3}), v8) + 0.5f) *
                    isx -
                mx;
        overPair(row + l0 * 4, l1 - l0, row + r0 * 4, r1 - r0, rgb, static_cast<__m256>(alphaOf(px)));
      }
#endif
      for (; e < ne; e++) pixels(edge[e][0], edge[e][1]);
      // The shared spans' alpha, computed only where there is one (a fill's
      // inner rows have none: their middle is covered whole).
      if (sa0 < sb0 || sa1 < sb1) {
        float ma0 = alpha4(ma)[0];
        v4 msrc = rgb * ma0;
        msrc[3] = ma0;
        if (!(ma0 <= 0)) {
          if (sa0 < sb0) overSpan(row + sa0 * 4, sb0 - sa0, msrc);
          if (sa1 < sb1) overSpan(row + sa1 * 4, sb1 - sa1, msrc);
        }
      }
      if (!outline && ia < ib) {
        v4 src = rgb * ca;
        src[3] = ca;
        overSpan(row + ia * 4, ib - ia, src);
      }
    }
#if VANTREL_KERNELS_AVX2
    if (heldRow != nullptr) linePair(heldRow, heldX, heldN, heldPy, heldRow, heldX, heldN, heldPy);
#endif
  }
}

inline float sampleR8(const Texture& t, bool linear, float u, float v) {
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  if (!linear) {
    int x = std::clamp(ifloor(u * W), 0, W - 1);
    int y = std::clamp(ifloor(v * H), 0, H - 1);
    return unorm.f[t.data[static_cast<size_t>(y) * W + x]];
  }
  float fx = u * W - 0.5f, fy = v * H - 0.5f;
  int x0 = ifloor(fx), y0 = ifloor(fy);
  float ax = fx - x0, ay = fy - y0;
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, W - 1);
    y = std::clamp(y, 0, H - 1);
    return unorm.f[t.data[static_cast<size_t>(y) * W + x]];
  };
  float top = at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax;
  float bot = at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax;
  return top * (1 - ay) + bot * ay;
}

void glyphBand(const void* ctx, int y0, int y1, int) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& page = *d.s->tex;
  bool linear = d.s->sampler->linear;
  const int W = static_cast<int>(t.w);
  const int k = y0 / kBand;
  // Read once: stores through the target's bytes may alias anything.
  const float sx = d.sx, sy = d.sy, isx = 1.0f / sx, isy = 1.0f / sy;
  uint8_t* const pix = t.data.data();
  const uint8_t* const texels = page.data.data();
  const int PW = static_cast<int>(page.w), PH = static_cast<int>(page.h);
  const uint32_t last = d.binStart[k + 1];
  for (uint32_t j = d.binStart[k]; j < last; j++) {
    // Records and their texels are far apart: fetch the records eight
    // ahead, and the texel rows of the one four ahead (already fetched).
    if (j + 8 < last) __builtin_prefetch(d.rec + static_cast<size_t>(d.bin[j + 8]) * 16);
    if (j + 4 < last && PW > 0 && PH > 0) {
      const float* n = d.rec + static_cast<size_t>(d.bin[j + 4]) * 16;
      int tx = std::clamp(ifloor(n[4] * PW), 0, PW - 1);
      int t0 = std::clamp(ifloor(n[5] * PH), 0, PH - 1), t1 = std::clamp(ifloor(n[7] * PH), t0, PH - 1);
      t1 = std::min(t1, t0 + 31);
      for (int t = t0; t <= t1; t++) __builtin_prefetch(texels + static_cast<size_t>(t) * PW + tx);
    }
    const float* r = d.rec + static_cast<size_t>(d.bin[j]) * 16;
    float rw = r[2] - r[0], rh = r[3] - r[1];
    if (!(rw > 0) || !(rh > 0)) continue;
    int xa, xb, ya, yb;
    if (!pixels(r[0] * sx, r[1] * sy, r[2] * sx, r[3] * sy, r + 12, d.cut, W, y0, y1, xa, xb, ya, yb)) continue;
    float du = (r[6] - r[4]) / rw, dv = (r[7] - r[5]) / rh;
    v4 rgb{r[8], r[9], r[10], 1.0f};
#if VANTREL_KERNELS_AVX2
    const __m256 rgb2 = _mm256_setr_ps(r[8], r[9], r[10], 1.0f, r[8], r[9], r[10], 1.0f);
#endif
    float ca = r[11];
    const float v0 = r[5], top = r[1];
    // Where a row starts in the page, the same on every row.
    const float u0 = r[4] + ((xa + 0.5f) * isx - r[0]) * du;
    const float ustep = du * isx;
    const float tu0 = u0 * PW, tstep = ustep * PW;
    // From a start at or past 0 and a step not below 0, tu stays at or
    // past 0: truncation is its floor, and past the page it is clamped.
    const bool ahead = tu0 >= 0 && tstep >= 0;
    const float end = static_cast<float>(PW);
#if VANTREL_KERNELS_AVX2
    // The texel columns of eight pixels from tu, tu moved past them.
    auto columns = [&](float& tu, int n) __attribute__((always_inline)) {
      if (ahead) {
        float t1 = tu + tstep, t2 = t1 + tstep, t3 = t2 + tstep, t4 = t3 + tstep, t5 = t4 + tstep;
        float t6 = t5 + tstep, t7 = t6 + tstep, t8 = t7 + tstep;
        __m256 tv = _mm256_setr_ps(tu, t1, t2, t3, t4, t5, t6, t7);
        tu = n == 8 ? t8 : n == 7 ? t7 : n == 6 ? t6 : t5;
        return _mm256_blendv_epi8(_mm256_set1_epi32(PW - 1), _mm256_cvttps_epi32(tv),
                                  _mm256_castps_si256(_mm256_cmp_ps(tv, _mm256_set1_ps(end), _CMP_LT_OQ)));
      }
      alignas(32) int32_t tx[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int i = 0; i < n; i++, tu += tstep) tx[i] = std::clamp(ifloor(tu), 0, PW - 1);
      return _mm256_load_si256(reinterpret_cast<const __m256i*>(tx));
    };
    // A row's first eight columns, found once for all rows.
    const bool first8 = !linear && xa + 8 <= W && xb - xa > 4;
    float tu8 = tu0;
    const __m256i ti8 = first8 ? columns(tu8, std::min(8, xb - xa)) : _mm256_setzero_si256();
#endif
    for (int y = ya; y < yb; y++) {
      uint8_t* row = pix + static_cast<size_t>(y) * W * 4;
      float v = v0 + ((y + 0.5f) * isy - top) * dv;
      float u = u0;
      if (!linear) {
        // Nearest texel, stepping along the row.
        const int texY = std::clamp(ifloor(v * PH), 0, PH - 1);
        const uint8_t* texRow = texels + static_cast<size_t>(texY) * PW;
#if VANTREL_KERNELS_AVX2
        const bool nearEnd = texY == PH - 1 || PW < 3;
#endif
        float tu = tu0;
        int x = xa;
#if VANTREL_KERNELS_AVX2
        // Eight pixels, then four a step, texels looked up as below.
        for (; x + 8 <= W && xb - x > 4; x += 8) {
          const int n = std::min(8, xb - x);
          __m256i ti;
          if (x == xa) {
            ti = ti8;
            tu = tu8;
          } else {
            ti = columns(tu, n);
          }
          // Four bytes from each texel: past the row's end but inside the
          // page on every row but its last.
          __m256i tex;
          if (!nearEnd) {
            tex = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(texRow), ti, 1),
                                   _mm256_set1_epi32(0xff));
          } else {
            alignas(32) int32_t tx[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(tx), ti);
            tex = _mm256_setr_epi32(texRow[tx[0]], texRow[tx[1]], texRow[tx[2]], texRow[tx[3]], texRow[tx[4]],
                                    texRow[tx[5]], texRow[tx[6]], texRow[tx[7]]);
          }
          __m256i keep = _mm256_andnot_si256(_mm256_cmpeq_epi32(tex, _mm256_setzero_si256()), firstLanes8(n));
          if (_mm256_testz_si256(keep, keep)) continue;
          __m256 a = _mm256_mul_ps(_mm256_set1_ps(ca), _mm256_i32gather_ps(unorm.f, tex, 4));
          overAlpha8(row + x * 4, rgb, a, keep);
        }
        for (; x + 4 <= W && x < xb; x += 4) {
          const int n = std::min(4, xb - x);
          alignas(16) int32_t tx[4] = {0, 0, 0, 0};
          if (ahead) {
            float t1 = tu + tstep, t2 = t1 + tstep, t3 = t2 + tstep;
            __m128 t = _mm_setr_ps(tu, t1, t2, t3);
            __m128i i = _mm_blendv_epi8(_mm_set1_epi32(PW - 1), _mm_cvttps_epi32(t),
                                        _mm_castps_si128(_mm_cmplt_ps(t, _mm_set1_ps(end))));
            _mm_store_si128(reinterpret_cast<__m128i*>(tx), i);
            tu = n == 4 ? t3 + tstep : n == 3 ? t3 : n == 2 ? t2 : t1;
          } else {
            for (int i = 0; i < n; i++, tu += tstep) tx[i] = std::clamp(ifloor(tu), 0, PW - 1);
          }
          __m128i tex = _mm_setr_epi32(texRow[tx[0]], texRow[tx[1]], texRow[tx[2]], texRow[tx[3]]);
          __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi32(tex, _mm_setzero_si128()), firstLanes(n));
          if (_mm_movemask_ps(_mm_castsi128_ps(keep)) == 0) continue;
          __m128 a = _mm_mul_ps(_mm_set1_ps(ca), _mm_i32gather_ps(unorm.f, tex, 4));
          overAlpha4(row + x * 4, rgb2, a, keep);
        }
#endif
        for (; x < xb; x++, tu += tstep) {
          int tx = ahead ? (tu < end ? static_cast<int>(tu) : PW - 1) : std::clamp(ifloor(tu), 0, PW - 1);
          uint8_t texel = texRow[tx];
          if (texel == 0) continue;
          float a = ca * unorm.f[texel];
          v4 src = rgb * a;
          src[3] = a;
          over(row + x * 4, src);
        }
        continue;
      }
      for (int x = xa; x < xb; x++, u += ustep) {
        float a = ca * sampleR8(page, linear, u, v);
        if (a <= 0) continue;
        v4 src = rgb * a;
        src[3] = a;
        over(row + x * 4, src);
      }
    }
  }
}


#if VANTREL_KERNELS_AVX2
// mixRows() into four planes of the source's width, one a channel.
inline void mixPlanes(const Texture& src, int j0, int j1, float f, float* out) {
  const int W = static_cast<int>(src.w);
  const uint8_t* a = src.data.data() + static_cast<size_t>(j0) * W * 4;
  const uint8_t* b = src.data.data() + static_cast<size_t>(j1) * W * 4;
  const bool first = f == 0 || j0 == j1;
  const __m256 g = _mm256_set1_ps(1 - f), h = _mm256_set1_ps(f);
  int i = 0;
  for (; i + 8 <= W; i += 8) {
    __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * 4));
    __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 4));
    auto put = [&](int c) __attribute__((always_inline)) {
      __m256 m = first ? channelOf(va, c)
                       : _mm256_add_ps(_mm256_mul_ps(channelOf(va, c), g), _mm256_mul_ps(channelOf(vb, c), h));
      _mm256_storeu_ps(out + c * W + i, m);
    };
    put(0);
    put(1);
    put(2);
    put(3);
  }
  for (; i < W; i++) {
    v4 m = first ? load(a + i * 4) : load(a + i * 4) * (1 - f) + load(b + i * 4) * f;
    for (int c = 0; c < 4; c++) out[c * W + i] = m[c];
  }
}
#endif

// One source row blended from two rows: (1 - f) * row j0 + f * row j1.
inline void mixRows(const Texture& src, int j0, int j1, float f, v4* out) {
  const int W = static_cast<int>(src.w);
  const uint8_t* a = src.data.data() + static_cast<size_t>(j0) * W * 4;
  const uint8_t* b = src.data.data() + static_cast<size_t>(j1) * W * 4;
  int i = 0;
#if VANTREL_KERNELS_AVX2
  float* o = reinterpret_cast<float*>(out);
  if (f == 0 || j0 == j1) {
    for (; i + 2 <= W; i += 2) _mm256_storeu_ps(o + i * 4, load2(a + i * 4));
  } else {
    const __m256 g = _mm256_set1_ps(1 - f), h = _mm256_set1_ps(f);
    for (; i + 4 <= W; i += 4) {
      __m256 m = _mm256_add_ps(_mm256_mul_ps(load2(a + i * 4), g), _mm256_mul_ps(load2(b + i * 4), h));
      __m256 n = _mm256_add_ps(_mm256_mul_ps(load2(a + i * 4 + 8), g), _mm256_mul_ps(load2(b + i * 4 + 8), h));
      _mm256_storeu_ps(o + i * 4, m);
      _mm256_storeu_ps(o + i * 4 + 8, n);
    }
    for (; i + 2 <= W; i += 2) {
      __m256 m = _mm256_add_ps(_mm256_mul_ps(load2(a + i * 4), g), _mm256_mul_ps(load2(b + i * 4), h));
      _mm256_storeu_ps(o + i * 4, m);
    }
  }
#endif
  if (f == 0 || j0 == j1) {
    for (; i < W; i++) out[i] = load(a + i * 4);
    return;
  }
  for (; i < W; i++) out[i] = load(a + i * 4) * (1 - f) + load(b + i * 4) * f;
}

inline v4 lerpRow(const v4* row, int W, float x) {
  float fx = x - 0.5f;
  int i = ifloor(fx);
  float f = fx - i;
  int i0 = std::clamp(i, 0, W - 1), i1 = std::clamp(i + 1, 0, W - 1);
  return row[i0] * (1 - f) + row[i1] * f;
}

// Whether every channel is at most 0 (NaN is not).
inline bool nothing(v4 c) {
#if defined(__SSE2__)
  return _mm_movemask_ps(_mm_cmple_ps(static_cast<__m128>(c), _mm_setzero_ps())) == 0xf;
#else
  return c[3] <= 0 && c[0] <= 0 && c[1] <= 0 && c[2] <= 0;
#endif
}

// over: premultiplied over; add: colours summed, the target's alpha kept.
inline void composite(Pipe kind, uint8_t* p, v4 s) {
  if (kind == Pipe::Over) {
    over(p, s);
    return;
  }
  v4 dst = load(p);
  v4 o = dst + s;
  o[3] = dst[3];
  store(p, o);
}

void fullBand(const void* ctx, int y0, int y1, int worker) {
  // Everything the loops read is copied out first: stores through the
  // target's bytes may alias anything, so fields read through d would be
  // loaded again after every pixel.
  const auto& d = *static_cast<const FullDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& src = *d.s->tex;
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  const int SW = static_cast<int>(src.w), SH = static_cast<int>(src.h);
  const Pipe kind = d.kind;
  const float stepX = d.stepX, stepY = d.stepY, gain = d.gain;
  const int* const ux0 = d.ux0;
  const int* const ux1 = d.ux1;
  const float* const uxf = d.uxf;
  const float* const uxg = d.uxg;
  uint8_t* const out = t.data.data();
  const uint8_t* const in = src.data.data();
  Scratch& sc = scratches()[static_cast<size_t>(worker)];
  v4* const m = sc.a.data();
  v4* const line = sc.b.data();
  const int pad = d.pad, ratio = d.ratio, nk = d.nk;
  int koff[18];
  float kw[18];
  for (int k = 0; k < nk; k++) {
    koff[k] = d.koff[k];
    kw[k] = d.kw[k];
  }
  // A blur along y reads each source row for several target rows: the rows
  // this band reaches are turned into floats once, with a flag per block of
  // 8 texels saying whether any is not 0.
  int cacheLo = -1;
  v4* const cache = sc.c.data();
  uint8_t* const blocks = sc.z.data();
  const int nb = (SW + 7) / 8;
  if (kind == Pipe::Blur && stepY != 0 && stepX == 0 && d.cacheRows > 0) {
    int lo = SH, hi = -1;
    for (int y : {y0, y1 - 1}) {
      float v = (y + 0.5f) / H;
      for (int n = -4; n <= 4; n += 8) {
        float q = (v + n * stepY) * SH - 0.5f;
        int j = ifloor(q);
        for (int r : {std::clamp(j, 0, SH - 1), std::clamp(j + 1, 0, SH - 1)}) {
          lo = std::min(lo, r);
          hi = std::max(hi, r);
        }
      }
    }
    if (hi >= lo && hi - lo < d.cacheRows) {
      cacheLo = lo;
      for (int j = lo; j <= hi; j++) {
        const uint8_t* p = in + static_cast<size_t>(j) * SW * 4;
        v4* c = cache + static_cast<size_t>(j - lo) * SW;
        uint8_t* z = blocks + static_cast<size_t>(j - lo) * nb;
        for (int b = 0; b < nb; b++) {
          const int x0 = b * 8, x1 = std::min(SW, x0 + 8);
          uint32_t any = 0;
#if VANTREL_KERNELS_AVX2
          if (x1 - x0 == 8) {
            __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x0 * 4));
            any = !_mm256_testz_si256(w, w);
            float* cf = reinterpret_cast<float*>(c + x0);
            for (int i = 0; i < 4; i++) _mm256_storeu_ps(cf + i * 8, load2(p + (x0 + i * 2) * 4));
            z[b] = any != 0;
            continue;
          }
#endif
          for (int x = x0; x < x1; x++) {
            uint32_t word;
            std::memcpy(&word, p + x * 4, 4);
            any |= word;
            c[x] = load(p + x * 4);
          }
          z[b] = any != 0;
        }
      }
    }
  }
  for (int y = y0; y < y1; y++) {
    float v = (y + 0.5f) / H;
    uint8_t* row = out + static_cast<size_t>(y) * W * 4;
    if (kind == Pipe::Blur && stepY == 0) {
      int j0, j1;
      float f;
      rowPos(v, SH, j0, j1, f);
      mixRows(src, j0, j1, f, m + pad);
      if (nk > 0) {
        for (int i = 0; i < pad; i++) {
          m[i] = m[pad];
          m[pad + SW + i] = m[pad + SW - 1];
        }
        // Four pixels a pass over the taps, each summed in tap order.
        v4 wv[18];
        for (int k = 0; k < nk; k++) wv[k] = v4{kw[k], kw[k], kw[k], kw[k]};
        int x = 0;
#if VANTREL_KERNELS_AVX2
        if (ratio <= 4 && W >= 8) {
          // The row split by phase: plane p holds texel ratio × j + p at j,
          // J texels out past each end (clamped as m is), so that a tap
          // reads neighbouring target pixels from neighbouring texels.
          const int J = phaseReach(d), PW = W + 2 * J;
          float* planes = reinterpret_cast<float*>(line);
          const float* mf = reinterpret_cast<const float*>(m + pad);
          for (int ph = 0; ph < ratio; ph++) {
            float* pl = planes + static_cast<size_t>(ph) * PW * 4;
            for (int j = -J; j < W + J; j++) {
              if (j == 0) j = W;  // the middle below: SW is ratio × W
              _mm_storeu_ps(pl + (j + J) * 4, _mm_loadu_ps(mf + std::clamp(ratio * j + ph, 0, SW - 1) * 4));
            }
          }
          float* p0 = planes + J * 4;
          if (ratio == 2) {
            float* p1 = p0 + PW * 4;
            int j = 0;
            for (; j + 2 <= W; j += 2) {
              __m256 a = _mm256_loadu_ps(mf + j * 8), b = _mm256_loadu_ps(mf + j * 8 + 8);
              _mm256_storeu_ps(p0 + j * 4, _mm256_permute2f128_ps(a, b, 0x20));
              _mm256_storeu_ps(p1 + j * 4, _mm256_permute2f128_ps(a, b, 0x31));
            }
            for (; j < W; j++) {
              _mm_storeu_ps(p0 + j * 4, _mm_loadu_ps(mf + j * 8));
              _mm_storeu_ps(p1 + j * 4, _mm_loadu_ps(mf + j * 8 + 4));
            }
          } else {
            for (int ph = 0; ph < ratio; ph++) {
              for (int j = 0; j < W; j++) {
                _mm_storeu_ps(p0 + (ph * PW + j) * 4, _mm_loadu_ps(mf + (ratio * j + ph) * 4));
              }
            }
          }
          const float* tp[18];
          for (int k = 0; k < nk; k++) {
            int q = koff[k] >= 0 ? koff[k] / ratio : -((-koff[k] + ratio - 1) / ratio);
            int ph = koff[k] - q * ratio;
            tp[k] = planes + (static_cast<size_t>(ph) * PW + J + q) * 4;
          }
          for (; x + 8 <= W; x += 8) {
            __m256 w = _mm256_set1_ps(kw[0]);
            const float* c = tp[0] + x * 4;
            __m256 a0 = _mm256_mul_ps(_mm256_loadu_ps(c), w), a1 = _mm256_mul_ps(_mm256_loadu_ps(c + 8), w);
            __m256 a2 = _mm256_mul_ps(_mm256_loadu_ps(c + 16), w), a3 = _mm256_mul_ps(_mm256_loadu_ps(c + 24), w);
            for (int k = 1; k < nk; k++) {
              w = _mm256_set1_ps(kw[k]);
              c = tp[k] + x * 4;
              a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(c), w));
              a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(c + 8), w));
              a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(c + 16), w));
              a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(c + 24), w));
            }
            store4(row + x * 4, a0, a1);
            store4(row + x * 4 + 16, a2, a3);
          }
        }
#endif
        for (; x + 3 < W; x += 4) {
          const v4* c = m + pad + x * ratio;
          const v4* c1 = c + ratio;
          const v4* c2 = c1 + ratio;
          const v4* c3 = c2 + ratio;
          v4 w = wv[0];
          int o = koff[0];
          v4 acc = c[o] * w, acc1 = c1[o] * w, acc2 = c2[o] * w, acc3 = c3[o] * w;
          for (int k = 1; k < nk; k++) {
            w = wv[k];
            o = koff[k];
            acc += c[o] * w;
            acc1 += c1[o] * w;
            acc2 += c2[o] * w;
            acc3 += c3[o] * w;
          }
          store(row + x * 4, acc);
          store(row + x * 4 + 4, acc1);
          store(row + x * 4 + 8, acc2);
          store(row + x * 4 + 12, acc3);
        }
        for (; x < W; x++) {
          const v4* c = m + pad + x * ratio;
          v4 acc = c[koff[0]] * kw[0];
          for (int k = 1; k < nk; k++) acc += c[koff[k]] * kw[k];
          store(row + x * 4, acc);
        }
        continue;
      }
      for (int x = 0; x < W; x++) {
        float u = (x + 0.5f) / W;
        v4 acc = lerpRow(m + pad, SW, u * SW) * kTapWeight[0];
        for (int n = 1; n <= 4; n++) {
          acc += (lerpRow(m + pad, SW, (u + n * stepX) * SW) + lerpRow(m + pad, SW, (u - n * stepX) * SW)) *
                 kTapWeight[n];
        }
        store(row + x * 4, acc);
      }
      continue;
    }
    if (kind == Pipe::Blur) {
      if (stepX == 0) {
        // Taps along y: the rows they touch, merged, summed per texel.
        int rows[18];
        float ws[18];
        int nr = 0;
        for (int n = -4; n <= 4; n++) {
          float q = (v + n * stepY) * SH - 0.5f;
          int j = ifloor(q);
          float f = q - j;
          float w = kTapWeight[n < 0 ? -n : n];
          addTap(rows, ws, nr, std::clamp(j, 0, SH - 1), w * (1 - f));
          addTap(rows, ws, nr, std::clamp(j + 1, 0, SH - 1), w * f);
        }
        if (cacheLo >= 0) {
          // From the band's texels as floats, with their empty blocks.
          const v4* cp[18];
          const uint8_t* zp[18];
          v4 wv[18];
          for (int k = 0; k < nr; k++) {
            wv[k] = v4{ws[k], ws[k], ws[k], ws[k]};
            cp[k] = cache + static_cast<size_t>(rows[k] - cacheLo) * SW;
            zp[k] = blocks + static_cast<size_t>(rows[k] - cacheLo) * nb;
          }
          v4* const dst = W == SW ? nullptr : line;
#if VANTREL_KERNELS_AVX2
          uint32_t empty = 0;  // bit b % 32: every tap of block b is 0
#endif
          for (int b = 0; b < nb; b++) {
            const int x0 = b * 8, x1 = std::min(SW, x0 + 8);
            uint8_t any = 0;
#if VANTREL_KERNELS_AVX2
            if (b % 32 == 0 && b + 32 <= nb) {  // the flags of 32 blocks a row at once
              __m256i f = _mm256_setzero_si256();
              for (int k = 0; k < nr; k++) {
                f = _mm256_or_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zp[k] + b)));
              }
              empty = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(f, _mm256_setzero_si256())));
            }
            if (b + 32 - b % 32 <= nb) {
              any = (empty >> (b % 32) & 1) == 0;
            } else {
              for (int k = 0; k < nr; k++) any |= zp[k][b];
            }
#else
            for (int k = 0; k < nr; k++) any |= zp[k][b];
#endif
            if (any == 0) {  // every tap is 0: so is the sum
              if (dst != nullptr) {
                for (int x = x0; x < x1; x++) dst[x] = v4{0, 0, 0, 0};
              } else {
                std::memset(row + x0 * 4, 0, static_cast<size_t>(x1 - x0) * 4);
              }
              continue;
            }
            int x = x0;
#if VANTREL_KERNELS_AVX2
            if (dst == nullptr && x1 - x0 == 8) {  // the block's eight texels a pass over the rows
              __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
              for (int k = 0; k < nr; k++) {
                const __m256 w = _mm256_set1_ps(ws[k]);
                const float* c = reinterpret_cast<const float*>(cp[k] + x0);
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(c), w));
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(c + 8), w));
                a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(c + 16), w));
                a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(c + 24), w));
              }
              store4(row + x0 * 4, a0, a1);
              store4(row + x0 * 4 + 16, a2, a3);
              continue;
            }
#endif
            for (; x + 3 < x1; x += 4) {  // four texels a pass over the rows
              v4 acc{0, 0, 0, 0}, acc1{0, 0, 0, 0}, acc2{0, 0, 0, 0}, acc3{0, 0, 0, 0};
              for (int k = 0; k < nr; k++) {
                v4 w = wv[k];
                const v4* c = cp[k] + x;
                acc += c[0] * w;
                acc1 += c[1] * w;
                acc2 += c[2] * w;
                acc3 += c[3] * w;
              }
              if (dst != nullptr) {
                dst[x] = acc;
                dst[x + 1] = acc1;
                dst[x + 2] = acc2;
                dst[x + 3] = acc3;
              } else {
                store(row + x * 4, acc);
                store(row + x * 4 + 4, acc1);
                store(row + x * 4 + 8, acc2);
                store(row + x * 4 + 12, acc3);
              }
            }
            for (; x < x1; x++) {
              v4 acc{0, 0, 0, 0};
              for (int k = 0; k < nr; k++) acc += cp[k][x] * ws[k];
              if (dst != nullptr) {
                dst[x] = acc;
              } else {
                store(row + x * 4, acc);
              }
            }
          }
          if (dst != nullptr) {
            for (int x = 0; x < W; x++) store(row + x * 4, line[ux0[x]] * uxg[x] + line[ux1[x]] * uxf[x]);
          }
          continue;
        }
        const uint8_t* rp[18];
        for (int k = 0; k < nr; k++) rp[k] = in + static_cast<size_t>(rows[k]) * SW * 4;
        auto sum = [&](int i) {
          v4 acc{0, 0, 0, 0};
          for (int k = 0; k < nr; k++) acc += load(rp[k] + i * 4) * ws[k];
          return acc;
        };
        if (W == SW) {
          int x = 0;
          for (; x + 1 < W; x += 2) {  // two texels a pass over the rows
            v4 acc{0, 0, 0, 0}, acc2{0, 0, 0, 0};
            for (int k = 0; k < nr; k++) {
              v4 w{ws[k], ws[k], ws[k], ws[k]};
              acc += load(rp[k] + x * 4) * w;
              acc2 += load(rp[k] + x * 4 + 4) * w;
            }
            store(row + x * 4, acc);
            store(row + x * 4 + 4, acc2);
          }
          for (; x < W; x++) store(row + x * 4, sum(x));
        } else {
          for (int i = 0; i < SW; i++) line[i] = sum(i);
          for (int x = 0; x < W; x++) store(row + x * 4, line[ux0[x]] * uxg[x] + line[ux1[x]] * uxf[x]);
        }
      } else {
        for (int x = 0; x < W; x++) {
          float u = (x + 0.5f) / W;
          v4 acc{0, 0, 0, 0};
          for (int n = -4; n <= 4; n++) {
            int j0, j1;
            float f;
            rowPos(v + n * stepY, SH, j0, j1, f);
            float uu = (u + n * stepX) * SW - 0.5f;
            int i = ifloor(uu);
            float g = uu - i;
            int i0 = std::clamp(i, 0, SW - 1), i1 = std::clamp(i + 1, 0, SW - 1);
            auto px = [&](int xx, int yy) { return load(in + (static_cast<size_t>(yy) * SW + xx) * 4); };
            v4 c = (px(i0, j0) * (1 - g) + px(i1, j0) * g) * (1 - f) + (px(i0, j1) * (1 - g) + px(i1, j1) * g) * f;
            acc += c * kTapWeight[n < 0 ? -n : n];
          }
          store(row + x * 4, acc);
        }
      }
      continue;
    }
    if (W == SW && H == SH) {
      // Texel for pixel: transparent black adds nothing, in either pipeline.
      const uint8_t* texels = in + static_cast<size_t>(y) * SW * 4;
      if (kind == Pipe::Over && gain == 1) {
        // An opaque texel over anything is the texel itself (a unorm value
        // goes through load and store unchanged): runs of them are copied.
        int x = 0;
        while (x < W) {
          int e = x;
#if defined(__SSE2__)
          const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
          for (; e + 4 <= W; e += 4) {
            __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + e * 4));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(w, opaque), opaque)) != 0xffff) break;
          }
#endif
          while (e < W && texels[e * 4 + 3] == 255) e++;
          if (e > x) {
            std::memcpy(row + x * 4, texels + x * 4, static_cast<size_t>(e - x) * 4);
            x = e;
            continue;
          }
          uint32_t word;
          std::memcpy(&word, texels + x * 4, 4);
          if (word != 0) composite(kind, row + x * 4, load(texels + x * 4));
          x++;
        }
        continue;
      }
      int x = 0;
#if VANTREL_KERNELS_AVX2
      const __m256 g = _mm256_set1_ps(gain);
      const bool plain = plainGain(gain);
      for (; x + 4 <= W; x += 4) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + x * 4));
        __m128i keep = _mm_xor_si128(_mm_cmpeq_epi32(w, _mm_setzero_si128()), _mm_set1_epi32(-1));
        if (plain) {
          if (_mm_testz_si128(w, w)) continue;
          keep = _mm_set1_epi32(-1);
        } else if (_mm_movemask_ps(_mm_castsi128_ps(keep)) == 0) {
          continue;
        }
        __m256 s01 = _mm256_mul_ps(unit2(_mm256_cvtepu8_epi32(w)), g);
        __m256 s23 = _mm256_mul_ps(unit2(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(w, w))), g);
        composite4(kind, row + x * 4, s01, s23, pairOf(keep, false), pairOf(keep, true));
      }
#endif
      for (; x < W; x++) {
        uint32_t word;
        std::memcpy(&word, texels + x * 4, 4);
        if (word == 0) continue;
        composite(kind, row + x * 4, load(texels + x * 4) * gain);
      }
      continue;
    }
    int j0, j1;
    float f;
    rowPos(v, SH, j0, j1, f);
#if VANTREL_KERNELS_AVX2
    if (d.twice) {
      // Twice the source's size: the mixed row as four planes, one a
      // channel, and pixel x's texels at (x - 1) / 2 and one past it, so
      // that eight pixels read their texels from six neighbouring ones.
      float* pl = reinterpret_cast<float*>(line);
      mixPlanes(src, j0, j1, f, pl);
      auto texel = [&](int i) __attribute__((always_inline)) {
        return v4{pl[i], pl[SW + i], pl[2 * SW + i], pl[3 * SW + i]};
      };
      auto one = [&](int x) __attribute__((always_inline)) {
        v4 c = (texel(ux0[x]) * uxg[x] + texel(ux1[x]) * uxf[x]) * gain;
        if (!nothing(c)) composite(kind, row + x * 4, c);
      };
      const bool plain = plainGain(gain);
      const __m256 g = _mm256_set1_ps(gain), one1 = _mm256_set1_ps(1.0f);
      const __m256i left = _mm256_setr_epi32(0, 1, 1, 2, 2, 3, 3, 4), right = _mm256_setr_epi32(1, 2, 2, 3, 3, 4, 4, 5);
      int x = 0;
      for (; x < std::min(8, W); x++) one(x);
      for (; x + 16 <= W; x += 8) {
        const __m256 wg = _mm256_loadu_ps(uxg + x), wf = _mm256_loadu_ps(uxf + x);
        auto mix = [&](int k) __attribute__((always_inline)) {
          __m256 t = _mm256_loadu_ps(pl + k * SW + x / 2 - 1);
          __m256 l = _mm256_permutevar8x32_ps(t, left), r = _mm256_permutevar8x32_ps(t, right);
          return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(l, wg), _mm256_mul_ps(r, wf)), g);
        };
        const __m256 c[4] = {mix(0), mix(1), mix(2), mix(3)};
        __m256i keep;
        if (plain) {
          __m256i any = _mm256_castps_si256(_mm256_or_ps(_mm256_or_ps(c[0], c[1]), _mm256_or_ps(c[2], c[3])));
          if (_mm256_testz_si256(any, any)) continue;
          keep = _mm256_set1_epi32(-1);
        } else {
          const __m256 z = _mm256_setzero_ps();
          // Set unless nothing() holds.
          __m256 m01 = _mm256_or_ps(_mm256_cmp_ps(c[0], z, _CMP_NLE_UQ), _mm256_cmp_ps(c[1], z, _CMP_NLE_UQ));
          __m256 m23 = _mm256_or_ps(_mm256_cmp_ps(c[2], z, _CMP_NLE_UQ), _mm256_cmp_ps(c[3], z, _CMP_NLE_UQ));
          keep = _mm256_castps_si256(_mm256_or_ps(m01, m23));
          if (_mm256_testz_si256(keep, keep)) continue;
        }
        uint8_t* p = row + x * 4;
        __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i bytes;
        if (kind == Pipe::Over) {
          const __m256 k = _mm256_sub_ps(one1, c[3]), opaque = _mm256_cmp_ps(c[3], one1, _CMP_GE_OQ);
          auto blend = [&](int ch) __attribute__((always_inline)) {
            return overChannel(c[ch], channelOf(old, ch), k, opaque);
          };
          bytes = pixelsOf(blend(0), blend(1), blend(2), blend(3));
        } else {
          bytes = pixelsOf(_mm256_add_ps(channelOf(old, 0), c[0]), _mm256_add_ps(channelOf(old, 1), c[1]),
                           _mm256_add_ps(channelOf(old, 2), c[2]), channelOf(old, 3));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(old, bytes, keep));
      }
      for (; x < W; x++) one(x);
      continue;
    }
#endif
    mixRows(src, j0, j1, f, line);
    int x = 0;
#if VANTREL_KERNELS_AVX2
    const float* lf = reinterpret_cast<const float*>(line);
    const __m256 g = _mm256_set1_ps(gain);
    const int pairLo = d.pairLo, pairHi = d.pairHi;
    const bool plain = plainGain(gain);
    const __m256i all = _mm256_set1_epi32(-1);
    for (; x + 4 <= W; x += 4) {
      __m128 wg = _mm_loadu_ps(uxg + x), wf = _mm_loadu_ps(uxf + x);
      const bool paired = x >= pairLo && x < pairHi;
      auto two = [&](int i, bool high) __attribute__((always_inline)) {
        __m256 l = paired ? _mm256_loadu_ps(lf + ux0[i] * 4) : _mm256_loadu2_m128(lf + ux0[i + 1] * 4, lf + ux0[i] * 4);
        __m256 r = paired ? _mm256_loadu_ps(lf + ux1[i] * 4) : _mm256_loadu2_m128(lf + ux1[i + 1] * 4, lf + ux1[i] * 4);
        return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(l, pairOf(wg, high)), _mm256_mul_ps(r, pairOf(wf, high))), g);
      };
      __m256 c01 = two(x, false), c23 = two(x + 2, true);
      if (plain) {
        __m256i any = _mm256_castps_si256(_mm256_or_ps(c01, c23));
        if (!_mm256_testz_si256(any, any)) composite4(kind, row + x * 4, c01, c23, all, all);
        continue;
      }
      __m256i k01 = something(c01), k23 = something(c23);
      if (_mm256_testz_si256(_mm256_or_si256(k01, k23), _mm256_set1_epi32(-1))) continue;
      composite4(kind, row + x * 4, c01, c23, k01, k23);
    }
#endif
    for (; x < W; x++) {
      v4 c = (line[ux0[x]] * uxg[x] + line[ux1[x]] * uxf[x]) * gain;
      if (nothing(c)) continue;  // adds nothing either way
      composite(kind, row + x * 4, c);
    }
  }
}
