/*
 * Prepares plain arrays for two 3-D views and applies key and mouse input to their states. For the
 * pixel view, LoadHeightField turns a slot and its displayed picture into normalised heights and
 * colours, from which BuildHeightMesh makes vertices, normals and quads. For the globe,
 * BuildSphereBands makes the strips, and TextureSide and TextureBytes the square texture whose
 * orientation matches their coordinates. The key functions change only the state they are given
 * and report in TKeyOutcome what is left for the caller to do. Parallel loops write only to their
 * own rows, so they need no locking.
 */
#include "display/View3D.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenlith {

namespace {

// Reads the displayed colour of any 8-bit picture format.
struct PixelReader {
  // Held by reference: the raster must outlive the reader.
  const Raster &picture;
  int bpp;
  explicit PixelReader(const Raster &p) : picture(p), bpp(BytesPerPixel(p.Format)) {}
  // Must hold before Read is called, since Read checks neither format nor position.
  bool Usable() const {
    return !picture.Empty() && picture.Width > 0 && picture.Height > 0 &&
           (picture.Format == RasterFormat::Indexed8 || picture.Format == RasterFormat::Rgb24 ||
            picture.Format == RasterFormat::Rgbx32);
  }
  void Read(int x, int y, std::uint8_t *rgb) const {
    const std::uint8_t *p = picture.Row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(bpp);
    if (picture.Format == RasterFormat::Indexed8) {
      const std::uint32_t e = picture.Palette[*p];
      rgb[0] = static_cast<std::uint8_t>(EntryRed(e));
      rgb[1] = static_cast<std::uint8_t>(EntryGreen(e));
      rgb[2] = static_cast<std::uint8_t>(EntryBlue(e));
    } else {
      rgb[0] = p[0];
      rgb[1] = p[1];
      rgb[2] = p[2];
    }
  }
};

// Nearest source index of destination index i when n source items span m destination ones.
int NearestIndex(int i, int m, int n) {
  if (m == n)
    return i;
  // Adding n / 2 aims at the middle of the destination pixel: for n = 100, m = 50, i = 10 the
  // result is (1000 + 50) / 50 = 21. The product is taken in 64 bits so that large sizes cannot
  // overflow.
  const long long s = (static_cast<long long>(i) * n + n / 2) / std::max(m, 1);
  return static_cast<int>(std::clamp<long long>(s, 0, n - 1));
}

} // namespace

bool LoadHeightField(int slot, const Raster &picture, THeightField &field) {
  // Emptied first, so that each early return below leaves no data of a previous image behind.
  field = THeightField{};
  if (!IsUsedSlot(slot))
    return false;
  const FIT &fit = SlotImage[static_cast<size_t>(slot)];
  const int w = fit.Width;
  const int h = fit.Height;
  const int planes = fit.IsColor ? 3 : 1;
  const std::size_t n = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
  if (n == 0)
    return false;
  // The loops below read the planes through raw pointers, so each plane must hold at least n
  // values.
  for (int p = 1; p <= planes; ++p)
    if (PlaneLength(slot, p) < n)
      return false;
  const PixelReader reader(picture);
  if (!reader.Usable())
    return false;

  field.Width = w;
  field.Height = h;
  field.Heights.assign(n, 0.0f);
  field.Colours.assign(n * 3, 0);
  const float *r = fit.Planes[1].data();
  // For a grey image all three pointers lead to plane 1; the weights add up to 1, so the same
  // formula returns the grey value.
  const float *g = planes == 3 ? fit.Planes[2].data() : r;
  const float *b = planes == 3 ? fit.Planes[3].data() : r;
  float *heights = field.Heights.data();
  std::uint8_t *colours = field.Colours.data();
  ParallelRows(0, h, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const int py = NearestIndex(y, h, picture.Height);
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        const float sum = 0.3f * r[i] + 0.44f * g[i] + 0.26f * b[i];
        // Infinite or NaN sums count as no data: they would spread NaN over the mesh.
        if (IsValid(r[i]) && IsValid(g[i]) && IsValid(b[i]) && std::isfinite(sum)) {
          heights[i] = sum;
          reader.Read(NearestIndex(x, w, picture.Width), py, colours + 3 * i);
        } else {
          // Kept as a marker for now: the range scan has to skip it, and only the last pass turns
          // it into -0.5. The colour stays black from the assign above.
          heights[i] = NoData;
        }
      }
    }
  });

  float lo = 0.0f;
  float hi = 0.0f;
  bool any = false;
  for (const float v : field.Heights) {
    if (!IsValid(v))
      continue;
    // The first valid value seeds both limits; without it the initial 0 would count as a pixel
    // value. With no valid pixel both stay 0.
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
  // A nearly flat field gets a fixed factor instead of a division by almost zero; differences
  // below 1e-5 times 1e5 still stay below 1. Otherwise, with lo = 100 and hi = 300, the value 150
  // becomes 50 * 0.005 - 0.5 = -0.25.
  const float k = hi - lo < 1e-5f ? 1e5f : 1.0f / (hi - lo);
  ParallelRows(0, h, [&](int first, int end) {
    for (std::size_t i = static_cast<std::size_t>(first) * static_cast<std::size_t>(w);
         i < static_cast<std::size_t>(end) * static_cast<std::size_t>(w); ++i) {
      const float v = heights[i];
      heights[i] = IsValid(v) ? (v - lo) * k - 0.5f : -0.5f;
    }
  });
  return true;
}

void BuildHeightMesh(const THeightField &field, float heightScale, THeightMesh &mesh) {
  const int w = field.Width;
  const int h = field.Height;
  const std::size_t n = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
  // A field with too few heights or colours for its size empties the mesh rather than being read
  // past its end.
  if (n == 0 || field.Heights.size() < n || field.Colours.size() < 3 * n) {
    mesh = THeightMesh{};
    return;
  }
  mesh.Positions.resize(3 * n);
  mesh.Normals.resize(3 * n);
  mesh.Colours.assign(field.Colours.begin(), field.Colours.begin() + static_cast<std::ptrdiff_t>(3 * n));
  // An image one pixel wide or high has vertices but no cells.
  const std::size_t cells = static_cast<std::size_t>(std::max(w - 1, 0)) * static_cast<std::size_t>(std::max(h - 1, 0));
  mesh.Quads.resize(4 * cells);

  const float *heights = field.Heights.data();
  const auto at = [&](int x, int y) {
    return heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  };
  // Constant because the grid spacing is the same everywhere. The differences in the normals use
  // unscaled heights, so the scale enters here as a divisor and must not be 0. The normals are not
  // of unit length.
  const float ny = 4.0f / (static_cast<float>(h) * heightScale);
  const float fh = static_cast<float>(h);
  float *pos = mesh.Positions.data();
  float *nor = mesh.Normals.data();
  std::uint32_t *quads = mesh.Quads.data();
  ParallelRows(0, h, [&](int first, int end) {
    for (int r = first; r < end; ++r) {
      // The last row and column have no lower or right neighbour: they reuse the normals of
      // the row or column before.
      const int nr = std::max(std::min(r, h - 2), 0);
      // With a single row nr and nr1 are both 0, so the difference is 0 and the normal has no tilt
      // in z.
      const int nr1 = std::min(nr + 1, h - 1);
      for (int c = 0; c < w; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c);
        // x is divided by the height as well, which keeps pixels square: a 200 x 100 image runs
        // from x = -2 to 1.98 and from z = -1 to 0.98.
        pos[3 * i] = static_cast<float>(2 * c - w) / fh;
        pos[3 * i + 1] = at(c, r) * heightScale;
        pos[3 * i + 2] = static_cast<float>(2 * r - h) / fh;
        const int nc = std::max(std::min(c, w - 2), 0);
        const int nc1 = std::min(nc + 1, w - 1);
        nor[3 * i] = at(nc, nr) - at(nc1, nr);
        nor[3 * i + 1] = ny;
        nor[3 * i + 2] = at(nc, nr) - at(nc, nr1);
      }
      if (r >= h - 1)
        continue;
      // The start follows from the row number alone, so each thread fills its own range whatever
      // the order of the rows.
      std::uint32_t *q = quads + 4 * static_cast<std::size_t>(r) * static_cast<std::size_t>(w - 1);
      for (int c = 0; c + 1 < w; ++c) {
        // For w = 4, row 1, column 2 this is vertex 6, and the quad is 6, 7, 11, 10: once around
        // the cell.
        const auto v = static_cast<std::uint32_t>(r * w + c);
        q[0] = v;
        q[1] = v + 1;
        q[2] = v + 1 + static_cast<std::uint32_t>(w);
        q[3] = v + static_cast<std::uint32_t>(w);
        q += 4;
      }
    }
  });
}

int PlanetSegments(int textureHeight) {
  // Doubling the rounded root makes the count even, as BuildSphereBands needs: height 400 gives
  // 40, while height 169 gives 26 and is raised to 28.
  const int g = 2 * static_cast<int>(std::nearbyint(std::sqrt(static_cast<double>(std::max(textureHeight, 0)))));
  return g <= 26 ? 28 : g;
}

void BuildSphereBands(int segments, float radius, float x, float y, float z, TSphereMesh &sphere) {
  sphere = TSphereMesh{};
  // Widened before the sign change, because the smallest int has no positive counterpart.
  const long long magnitude = segments < 0 ? -static_cast<long long>(segments) : segments;
  // Capped at 2^20, then rounded down to even, so -41 becomes 40.
  const int g = static_cast<int>(std::min<long long>(magnitude, 1 << 20) / 2 * 2);
  const double r = std::fabs(static_cast<double>(radius));
  sphere.Segments = g;
  if (g <= 3 || r == 0.0) {
    sphere.Positions = {x, y, z};
    return;
  }
  // Each of the g + 1 meridians gives one vertex on the lower and one on the upper edge. The last
  // meridian repeats the position of the first because the texture needs s = 0 there instead of 1.
  // With g = 28 there are 14 bands of 58 vertices.
  sphere.VerticesPerBand = 2 * (g + 1);
  const std::size_t count = static_cast<std::size_t>(g / 2) * static_cast<std::size_t>(sphere.VerticesPerBand);
  sphere.Positions.reserve(3 * count);
  sphere.Normals.reserve(3 * count);
  sphere.TexCoords.reserve(2 * count);
  const double pi = std::numbers::pi;
  for (int i = 0; i < g / 2; ++i) {
    // Bands rise from the south pole at -pi/2. The upper edge of band i uses the same angle as the
    // lower edge of band i + 1, so the strips meet without gaps.
    const double theta[2] = {2.0 * i * pi / g - pi / 2, (2.0 * i + 2) * pi / g - pi / 2};
    const double t[2] = {2.0 * i / g, (2.0 * i + 2) / g};
    for (int v = 0; v <= g; ++v) {
      const double phi = 2.0 * v * pi / g;
      for (int k = 0; k < 2; ++k) {
        const double nx = std::cos(theta[k]) * std::cos(phi);
        const double ny = std::sin(theta[k]);
        const double nz = std::cos(theta[k]) * std::sin(phi);
        sphere.Normals.insert(sphere.Normals.end(),
                              {static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(nz)});
        // s falls from 1 to 0 as phi grows, and t rises from 0 at the south pole to 1 at the north
        // pole, which fits the bottom-row-first order of TextureBytes.
        sphere.TexCoords.insert(sphere.TexCoords.end(),
                                {static_cast<float>(1.0 - static_cast<double>(v) / g), static_cast<float>(t[k])});
        sphere.Positions.insert(sphere.Positions.end(), {static_cast<float>(x + r * nx), static_cast<float>(y + r * ny),
                                                         static_cast<float>(z + r * nz)});
      }
    }
  }
}

int NextPowerOfTwo(int n) {
  int p = 1;
  // Stops at 2^30, as one more shift would leave the int range; a larger n also gets 2^30.
  while (p < n && p < (1 << 30))
    p <<= 1;
  return p;
}

int TextureSide(int width, int height, int part, const std::function<bool(int side)> &accepts) {
  const int across = part == 0 ? std::max(width, 0) / 2 + 1 : std::max(width, 0) / 4 + 1;
  // A 1000 x 500 bitmap gives max(512, 256) = 512 as a whole, and 256 for one half.
  int side = std::max(NextPowerOfTwo(across), NextPowerOfTwo(std::max(height, 0) / 2 + 1));
  // Without an accepts function the first size stands. Side 64 is taken without asking, so a
  // caller cannot rely on accepts having approved it.
  while (side > 64 && accepts && !accepts(side))
    side /= 2;
  return std::max(side, 64);
}

std::vector<std::uint8_t> TextureBytes(const Raster &bitmap, int part, int side) {
  const PixelReader reader(bitmap);
  if (side < 1 || !reader.Usable())
    return {};
  int x0 = 0;
  int sw = bitmap.Width;
  // An odd width gives the spare column to the right half: 101 splits into 50 and 51. The lower
  // limit of 1 keeps a bitmap one pixel wide readable.
  if (part == 1) {
    sw = std::max(bitmap.Width / 2, 1);
  } else if (part == 2) {
    x0 = bitmap.Width / 2;
    sw = std::max(bitmap.Width - x0, 1);
  }
  const int sh = bitmap.Height;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 3);
  // Each texel averages the source pixels its footprint covers (at least the nearest one).
  const auto span = [side](int i, int n, int &from, int &to) {
    from = static_cast<int>(static_cast<long long>(i) * n / side);
    to = static_cast<int>((static_cast<long long>(i + 1) * n + side - 1) / side);
    from = std::min(from, n - 1);
    to = std::clamp(to, from + 1, n);
  };
  std::uint8_t *out = bytes.data();
  ParallelRows(0, side, [&](int first, int end) {
    for (int ty = first; ty < end; ++ty) {
      // Texture rows run bottom row first.
      int y0 = 0;
      int y1 = 0;
      span(side - 1 - ty, sh, y0, y1);
      for (int tx = 0; tx < side; ++tx) {
        int xa = 0;
        int xb = 0;
        span(tx, sw, xa, xb);
        std::uint64_t sum[3] = {0, 0, 0};
        for (int y = y0; y < y1; ++y)
          for (int x = xa; x < xb; ++x) {
            std::uint8_t rgb[3];
            reader.Read(x0 + x, y, rgb);
            sum[0] += rgb[0];
            sum[1] += rgb[1];
            sum[2] += rgb[2];
          }
        // At least 1, because span never returns an empty range.
        const double count = static_cast<double>(y1 - y0) * static_cast<double>(xb - xa);
        std::uint8_t *o = out + (static_cast<std::size_t>(ty) * static_cast<std::size_t>(side) + tx) * 3;
        for (int k = 0; k < 3; ++k)
          o[k] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(static_cast<double>(sum[k]) / count), 0.0, 255.0));
      }
    }
  });
  return bytes;
}

Raster PlanetMapTexture(const Raster &picture, const TImageRect &map) {
  Raster texture;
  const PixelReader reader(picture);
  if (!reader.Usable())
    return texture;
  const int left = std::max(map.Left, 0);
  const int top = std::max(map.Top, 0);
  const int right = std::min(map.Right, picture.Width - 1);
  const int bottom = std::min(map.Bottom, picture.Height - 1);
  if (right < left || bottom < top)
    return texture;
  // Right and Bottom belong to the rectangle, hence the + 1. The limits are applied first: Left -5
  // and Right 99 give w = 100 and a texture 200 wide.
  const int w = right - left + 1;
  const int h = bottom - top + 1;
  if (!texture.Allocate(2 * w, h, RasterFormat::Rgb24))
    return texture;
  for (int y = 0; y < h; ++y) {
    std::uint8_t *row = texture.Row(y);
    for (int x = 0; x < w; ++x)
      reader.Read(left + x, top + y, row + 3 * static_cast<std::size_t>(x));
  }
  return texture;
}

// ---- View states ----

TKeyOutcome GraphViewKey(TGraphViewState &state, View3DKey key) {
  TKeyOutcome out;
  switch (key) {
  case View3DKey::Left:
    state.RotationY -= 1;
    break;
  case View3DKey::Right:
    state.RotationY += 1;
    break;
  case View3DKey::Up:
    state.RotationX -= 1;
    break;
  case View3DKey::Down:
    state.RotationX += 1;
    break;
  case View3DKey::L:
    out.ToggleLighting = true;
    break;
  case View3DKey::Plus:
    // The limit is tested before the step, so the scale can pass it once: from 0.5 it climbs to
    // about 4.66 and then to 5.82. Minus multiplies by 0.8, the inverse of 1.25, and so undoes a
    // Plus apart from rounding; it stays above 0.04, never reaching the 0 that BuildHeightMesh
    // cannot take.
    if (state.HeightScale < 5.0f) {
      state.HeightScale *= 1.25f;
      out.RebuildMesh = true;
    }
    break;
  case View3DKey::Minus:
    if (state.HeightScale > 0.05f) {
      state.HeightScale *= 0.8f;
      out.RebuildMesh = true;
    }
    break;
  case View3DKey::Esc:
    out.Close = true;
    // Returns early so that a closing view is not asked to redraw; other keys, even those without
    // an effect, do ask for it.
    return out;
  default:
    break;
  }
  // Whole turns change nothing; keep the angles small.
  state.RotationX %= 360;
  state.RotationY %= 360;
  out.Redraw = true;
  return out;
}

void GraphViewDrag(TGraphViewState &state, int dx, int dy, int w, bool shift) {
  if (w < 1)
    return;
  // Movement is measured in panel widths: dragging 100 pixels right and down on a panel of 400
  // adds 0.25 to X and 0.5 to Z. With shift the vertical part moves the scene up or down instead,
  // subtracted because screen rows grow downwards.
  const float fw = static_cast<float>(w);
  if (shift)
    state.TranslationY -= static_cast<float>(dy) / fw;
  else
    state.TranslationZ += 2.0f * static_cast<float>(dy) / fw;
  state.TranslationX += static_cast<float>(dx) / fw;
}

// Redraw and RebuildMesh stay false here, unlike in GraphViewKey, even when speed, tilt or view
// mode changes.
TKeyOutcome PlanetViewKey(TPlanetViewState &state, View3DKey key) {
  TKeyOutcome out;
  switch (key) {
  case View3DKey::Left:
    state.Speed = std::max(state.Speed - 1, -50);
    break;
  case View3DKey::Right:
    state.Speed = std::min(state.Speed + 1, 50);
    break;
  case View3DKey::Up:
    // The test allows the step from -89 to -90 and blocks the next one.
    if (state.Tilt > -89.5f)
      state.Tilt -= 1.0f;
    break;
  case View3DKey::Down:
    if (state.Tilt < 89.5f)
      state.Tilt += 1.0f;
    break;
  case View3DKey::L:
    out.ToggleLighting = true;
    break;
  case View3DKey::S:
    state.ViewMode = (state.ViewMode + 1) % 3;
    break;
  case View3DKey::Esc:
    out.Close = true;
    break;
  default:
    break;
  }
  return out;
}

void PlanetViewDrag(TPlanetViewState &state, int dx, int dy, int y, int h) {
  if (h < 1)
    return;
  const float fh = static_cast<float>(h);
  // Dragging over the full panel height turns the globe by 110 degrees, so 50 pixels on a panel of
  // 550 give 10. The new tilt is already used for the pole test below.
  state.Tilt = std::clamp(state.Tilt + static_cast<float>(dy) * 110.0f / fh, -90.0f, 90.0f);
  const float change = static_cast<float>(dx) * 110.0f / fh;
  bool add = true;
  // At small tilts the direction is not reversed anywhere on the panel.
  if (std::fabs(state.Tilt) >= 9.0f) {
    // Beyond the projected pole the surface under the cursor moves the other way.
    const double reach = std::nearbyint(h * std::cos(state.Tilt * std::numbers::pi / 180.0) * 0.47);
    // With h = 600 and tilt 60 the reach is 141 and the pole lies in row 159: rows below it on the
    // screen add the change, row 159 and those above subtract it. Tilt -60 mirrors this to row
    // 441.
    const double pole = state.Tilt >= 0.0f ? (h / 2) - reach : reach + (h / 2);
    add = state.Tilt >= 0.0f ? y > pole : y < pole;
  }
  state.Angle += add ? change : -change;
  // fmod keeps the sign, so the angle stays between -360 and 360 and may be negative.
  state.Angle = std::fmod(state.Angle, 360.0f);
}

void AdvancePlanet(TPlanetViewState &state) {
  // Speed counts tenths of a degree per call: speed 2 needs 1800 calls for a full turn, and a
  // negative speed turns the globe backwards.
  state.Angle = std::fmod(state.Angle + static_cast<float>(state.Speed) * 0.1f, 360.0f);
}

} // namespace quenlith

namespace quenlith {
int SnapshotToSlot(const Raster &picture) {
  const int slot = FindFreeSlot();
  // Tested before BitmapToSlot is called, so an empty picture puts no image into the slot.
  if (slot < 1 || picture.Empty())
    return -1;
  if (!BitmapToSlot(picture, slot, false))
    return -1;
  ResetDisplaySettings(slot, 255);
  CreateBasicHeader(slot);
  SlotFileName[static_cast<size_t>(slot)] = GetLangText(1052, "Grafik_") + "0.png";
  SlotImage[static_cast<size_t>(slot)].Derived = false;
  SlotImage[static_cast<size_t>(slot)].EditFlag = false;
  MakeDerivedFileName(slot, slot);
  // Comes last, when pixels, display settings, header, name and flags are all in place for the
  // window to show.
  ShowImageWindow(slot);
  return slot;
}
} // namespace quenlith
