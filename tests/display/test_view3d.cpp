// The engine side of the 3-D views: heights and colours of the pixel view, its mesh worked
// out by hand, the sphere bands, the texture rules and the key and mouse rules.
#include "display/View3D.h"

#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// The slots are process-wide tables, so the tests that load or create a slot image run on this
// fixture. The sphere, texture and key tests work on local values only and use plain TEST.
class View3DTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    // The snapshot test installs a hook that holds a reference to a local vector. That vector is
    // gone by the time TearDown runs, so the hook must not stay installed for later tests.
    ResetShellHooks();
    ResetAllSlots();
  }
};

// Fills an indexed picture with one index and keeps the palette that Allocate sets up. The
// flat-image test relies on that palette being a grey ramp, since it expects index 77 to come out
// as colour 77.
Raster GreyPicture(int w, int h, std::uint8_t value) {
  Raster r;
  r.Allocate(w, h, RasterFormat::Indexed8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      r.Row(y)[x] = value;
  return r;
}

// Calls f once per pixel and stores its three bytes in red, green, blue order. Rows are reached
// through Row(y), so nothing here assumes that they follow each other without padding.
Raster RgbPicture(int w, int h, const std::function<std::array<std::uint8_t, 3>(int, int)> &f) {
  Raster r;
  r.Allocate(w, h, RasterFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto c = f(x, y);
      std::copy(c.begin(), c.end(), r.Row(y) + 3 * x);
    }
  return r;
}

} // namespace

// ---- Heights and colours ----

TEST_F(View3DTest, FlatImageGivesFlatFieldAtMinusHalf) {
  // With equal values the maximum minus the minimum is 0, so the usual normalisation would divide
  // by zero. The agreed result is the bottom level, -0.5, whatever the constant is.
  MakeImage(1, 5, 4, 1, [](int, int, int) { return 123.0f; });
  THeightField field;
  ASSERT_TRUE(LoadHeightField(1, GreyPicture(5, 4, 77), field));
  ASSERT_EQ(field.Heights.size(), 20u);
  for (const float h : field.Heights)
    EXPECT_FLOAT_EQ(h, -0.5f);
  for (const auto c : field.Colours)
    EXPECT_EQ(c, 77);
  // The scale is applied when the mesh is built, not in the field: y is the second of a vertex's
  // three floats, and -0.5 * 0.5 = -0.25.
  THeightMesh mesh;
  BuildHeightMesh(field, 0.5f, mesh);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_FLOAT_EQ(mesh.Positions[3 * i + 1], -0.25f);
}

TEST_F(View3DTest, NoDataPixelsLieAtTheBottomInBlack) {
  // Colour source: one missing channel makes the pixel no-data; a NaN or infinite sum too.
  MakeImage(1, 4, 1, 3, [](int x, int, int p) {
    // Plane numbers start at 1 here, so p == 2 is the green plane. The other two planes of this
    // pixel hold valid zeros.
    if (x == 1 && p == 2)
      return NoData;
    if (x == 3)
      return std::numeric_limits<float>::infinity();
    return x == 2 ? 10.0f : 0.0f;
  });
  THeightField field;
  ASSERT_TRUE(LoadHeightField(1,
                              RgbPicture(4, 1,
                                         [](int, int) {
                                           return std::array<std::uint8_t, 3>{9, 8, 7};
                                         }),
                              field));
  // Only pixels 0 and 2 set the range, so they land on -0.5 and 0.5. Had the infinity at pixel 3
  // counted as the maximum, pixel 2 would have been pressed down to the bottom as well.
  EXPECT_FLOAT_EQ(field.Heights[0], -0.5f);
  EXPECT_FLOAT_EQ(field.Heights[1], -0.5f);
  EXPECT_FLOAT_EQ(field.Heights[2], 0.5f);
  EXPECT_FLOAT_EQ(field.Heights[3], -0.5f);
  // Pixel 0 lies as low as the no-data pixels but keeps its picture colour. Black therefore marks
  // missing data, not low height. Colours holds three bytes per pixel, so 3 to 5 belong to pixel 1
  // and 9 starts pixel 3.
  EXPECT_EQ(field.Colours[0], 9);
  EXPECT_EQ(field.Colours[3], 0);
  EXPECT_EQ(field.Colours[4], 0);
  EXPECT_EQ(field.Colours[5], 0);
  EXPECT_EQ(field.Colours[9], 0);
}

TEST_F(View3DTest, HeightsWeighTheColourPlanesAndGreyCountsAsAllThree) {
  // Colour: (1,0,0) -> 0.3, (0,1,0) -> 0.44, (0,0,0) -> 0; normalised over 0 .. 0.44.
  MakeImage(1, 3, 1, 3, [](int x, int, int p) { return (x == 0 && p == 1) || (x == 1 && p == 2) ? 1.0f : 0.0f; });
  THeightField colour;
  ASSERT_TRUE(LoadHeightField(1,
                              RgbPicture(3, 1,
                                         [](int, int) {
                                           return std::array<std::uint8_t, 3>{1, 2, 3};
                                         }),
                              colour));
  // The largest weighted sum is 0.44 and the smallest 0, so the red pixel gets 0.3 / 0.44 - 0.5,
  // about 0.18. The brightest and darkest pixels take the two ends of the range.
  EXPECT_NEAR(colour.Heights[0], 0.3 / 0.44 - 0.5, 1e-6);
  EXPECT_NEAR(colour.Heights[1], 0.5, 1e-6);
  EXPECT_NEAR(colour.Heights[2], -0.5, 1e-6);
  // Grey: the height is the value itself; a palette picture gives its entries' colours.
  MakeImage(2, 3, 1, 1, [](int x, int, int) { return static_cast<float>(x * x); });
  // The values 0, 1, 4 normalise to 0, 0.25, 1 before 0.5 is taken off. A constant weight on grey
  // would cancel out in that step.
  Raster palette = GreyPicture(3, 1, 5);
  // Entry 5 is made different from its index, so a loader that copied the raw index instead of
  // looking it up would give 5, 5, 5.
  palette.Palette[5] = PaletteEntry(200, 100, 50);
  THeightField grey;
  ASSERT_TRUE(LoadHeightField(2, palette, grey));
  EXPECT_NEAR(grey.Heights[0], -0.5, 1e-6);
  EXPECT_NEAR(grey.Heights[1], -0.25, 1e-6);
  EXPECT_NEAR(grey.Heights[2], 0.5, 1e-6);
  EXPECT_EQ(grey.Colours[3], 200);
  EXPECT_EQ(grey.Colours[4], 100);
  EXPECT_EQ(grey.Colours[5], 50);
}

TEST_F(View3DTest, LoadRefusesMissingDataAndSamplesSmallerPictures) {
  THeightField field;
  EXPECT_FALSE(LoadHeightField(1, GreyPicture(2, 2, 0), field)); // unused slot
  MakeImage(1, 4, 4, 1, [](int x, int, int) { return static_cast<float>(x); });
  EXPECT_FALSE(LoadHeightField(1, Raster{}, field));
  // The slot still claims 4 x 4 pixels but plane 1 now has 3 values. Loading must compare the
  // plane's length with the size first, or it would read past the end.
  SlotImage[1].Planes[1].resize(3);
  EXPECT_FALSE(LoadHeightField(1, GreyPicture(4, 4, 0), field));
  EXPECT_TRUE(field.Heights.empty());
  // A picture rendered at half size still colours every pixel.
  MakeImage(1, 4, 4, 1, [](int x, int, int) { return static_cast<float>(x); });
  ASSERT_TRUE(LoadHeightField(
      1,
      RgbPicture(
          2, 2,
          [](int x, int y) {
            return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(20 + y), 0};
          }),
      field));
  // Pixel 15 is (3, 3) in the image. At half size it maps to picture pixel (1, 1), which gives red
  // 10 + 1 and green 20 + 1.
  EXPECT_EQ(field.Colours[3 * 15], 11);
  EXPECT_EQ(field.Colours[3 * 15 + 1], 21);
  EXPECT_EQ(field.Colours[0], 10);
}

// ---- Mesh ----

TEST_F(View3DTest, MeshOfThreeByTwoImageWorkedOutByHand) {
  // Values 0 1 2 / 4 3 1 normalise to -0.5 -0.25 0 / 0.5 0.25 -0.25.
  const float values[2][3] = {{0, 1, 2}, {4, 3, 1}};
  // The range is 0 to 4, so a value v becomes v / 4 - 0.5, for example 3 gives 0.25. Vertices are
  // numbered row by row: vertex r * 3 + c.
  MakeImage(1, 3, 2, 1, [&](int x, int y, int) { return values[y][x]; });
  THeightField field;
  ASSERT_TRUE(LoadHeightField(1, GreyPicture(3, 2, 0), field));
  THeightMesh mesh;
  BuildHeightMesh(field, 0.5f, mesh);
  ASSERT_EQ(mesh.Positions.size(), 18u);
  // x = (2c - W)/H, y = h s, z = (2r - H)/H.
  const float positions[6][3] = {{-1.5f, -0.25f, -1.0f}, {-0.5f, -0.125f, -1.0f}, {0.5f, 0.0f, -1.0f},
                                 {-1.5f, 0.25f, 0.0f},   {-0.5f, 0.125f, 0.0f},   {0.5f, -0.125f, 0.0f}};
  // (h(c,r) - h(c+1,r), 4/(H s), h(c,r) - h(c,r+1)); the last column and row reuse the one before.
  const float normals[6][3] = {{-0.25f, 4.0f, -1.0f}, {-0.25f, 4.0f, -0.5f}, {-0.25f, 4.0f, -0.5f},
                               {-0.25f, 4.0f, -1.0f}, {-0.25f, 4.0f, -0.5f}, {-0.25f, 4.0f, -0.5f}};
  for (int v = 0; v < 6; ++v)
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(mesh.Positions[3 * v + k], positions[v][k], 1e-6) << "vertex " << v << " axis " << k;
      // The normals are not unit length and use the unscaled heights. Vertex 2, in the last
      // column, takes vertex 1's whole normal: its z is -0.25 - 0.25 = -0.5, where its own column
      // would give 0 + 0.25 = 0.25.
      EXPECT_NEAR(mesh.Normals[3 * v + k], normals[v][k], 1e-6) << "vertex " << v << " axis " << k;
    }
  // One quad per cell, in the order (r, c), (r, c+1), (r+1, c+1), (r+1, c). The two cells share
  // the edge 1-4, and both run round the same way, so they face the same side.
  const std::vector<std::uint32_t> quads = {0, 1, 4, 3, 1, 2, 5, 4};
  EXPECT_EQ(mesh.Quads, quads);
}

TEST_F(View3DTest, MeshIsTheSameOnOneOrManyThreadsAndHandlesSingleRows) {
  MakeImage(1, 37, 29, 1, [](int x, int y, int) { return std::sin(0.3f * x) * std::cos(0.2f * y); });
  THeightField field;
  ASSERT_TRUE(LoadHeightField(1, GreyPicture(37, 29, 1), field));
  SetParallelWorkerCount(1);
  THeightMesh one;
  BuildHeightMesh(field, 1.25f, one);
  SetParallelWorkerCount(8);
  THeightMesh many;
  BuildHeightMesh(field, 1.25f, many);
  // The fixture does not reset the worker count, so it is set back to 0 here for the tests that
  // follow.
  SetParallelWorkerCount(0);
  // Compared exactly, without a tolerance: each vertex has to depend on its own row and column
  // alone, not on a running sum or on how the rows are shared out.
  EXPECT_EQ(one.Positions, many.Positions);
  EXPECT_EQ(one.Normals, many.Normals);
  EXPECT_EQ(one.Quads, many.Quads);
  // One row or one column: vertices but no quads, finite normals.
  MakeImage(2, 5, 1, 1, [](int x, int, int) { return static_cast<float>(x); });
  ASSERT_TRUE(LoadHeightField(2, GreyPicture(5, 1, 0), field));
  // The mesh still holds the 37 x 29 result, so building must replace the old content. With one
  // row there is no neighbour below and no earlier row to borrow a normal from, which is where a
  // non-finite value could arise.
  BuildHeightMesh(field, 0.5f, one);
  EXPECT_EQ(one.Positions.size(), 15u);
  EXPECT_TRUE(one.Quads.empty());
  for (const float n : one.Normals)
    EXPECT_TRUE(std::isfinite(n));
}

// ---- Sphere ----

TEST(View3DSphere, SegmentRule) {
  // The expected counts fit twice the rounded square root of the height, with a minimum of 28: 225
  // gives 30, while 169 would give 26 and is raised. For 2000 the root 44.7 counts as 45, so the
  // result stays even.
  const struct {
    int height;
    int segments;
  } cases[] = {{10, 28}, {0, 28}, {169, 28}, {196, 28}, {225, 30}, {1024, 64}, {2000, 90}};
  for (const auto &c : cases)
    EXPECT_EQ(PlanetSegments(c.height), c.segments) << c.height;
}

TEST(View3DSphere, FourSegmentBandsWorkedOutByHand) {
  TSphereMesh s;
  // Four segments give two bands of 2 * (4 + 1) vertices. The extra pair closes the ring: vertices
  // 1 and 9 share a place but have texture u 1 and 0, so the picture does not run backwards across
  // the seam.
  BuildSphereBands(5, 2.0f, 1.0f, 0.0f, 0.0f, s); // 5 rounds down to 4
  ASSERT_EQ(s.Segments, 4);
  ASSERT_EQ(s.VerticesPerBand, 10);
  ASSERT_EQ(s.Positions.size(), 3u * 20u);
  // Band 0 runs from the south pole (theta -90) to the equator, band 1 from there to the
  // north pole; each step of v turns the longitude by 90 degrees.
  const struct {
    int vertex;
    float n[3];
    float t[2];
  } cases[] = {{0, {0, -1, 0}, {1, 0}},       {1, {1, 0, 0}, {1, 0.5f}},      {3, {0, 0, 1}, {0.75f, 0.5f}},
               {5, {-1, 0, 0}, {0.5f, 0.5f}}, {9, {1, 0, 0}, {0, 0.5f}},      {10, {1, 0, 0}, {1, 0.5f}},
               {13, {0, 1, 0}, {0.75f, 1}},   {16, {0, 0, -1}, {0.25f, 0.5f}}};
  for (const auto &c : cases) {
    // Within a band, even vertices lie on the southern edge and odd ones on the northern. Vertex
    // 13 is the fourth of band 1: northern edge, longitude step 1, hence the north pole with u = 1
    // - 1/4.
    const std::size_t i = static_cast<std::size_t>(c.vertex);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(s.Normals[3 * i + k], c.n[k], 1e-6) << c.vertex;
      // A position is the centre plus the radius times the normal. The centre is (1, 0, 0), so
      // only x is shifted.
      EXPECT_NEAR(s.Positions[3 * i + k], (k == 0 ? 1.0f : 0.0f) + 2.0f * c.n[k], 1e-6) << c.vertex;
    }
    EXPECT_NEAR(s.TexCoords[2 * i], c.t[0], 1e-6) << c.vertex;
    EXPECT_NEAR(s.TexCoords[2 * i + 1], c.t[1], 1e-6) << c.vertex;
  }
  // Every normal has unit length and every vertex lies on the sphere.
  BuildSphereBands(-28, -7.5f, 0, 0, 0, s);
  EXPECT_EQ(s.Segments, 28);
  for (std::size_t i = 0; i < s.Normals.size() / 3; ++i) {
    const double len = std::hypot(s.Normals[3 * i], s.Normals[3 * i + 1], s.Normals[3 * i + 2]);
    const double r = std::hypot(s.Positions[3 * i], s.Positions[3 * i + 1], s.Positions[3 * i + 2]);
    EXPECT_NEAR(len, 1.0, 1e-6);
    EXPECT_NEAR(r, 7.5, 1e-5);
  }
}

TEST(View3DSphere, FewSegmentsOrNoRadiusGiveASinglePoint) {
  // Counts that end up below 4 after rounding to even, whatever their sign, and a zero radius
  // leave just the centre as the one position.
  for (const auto &[segments, radius] : {std::pair{3, 1.0f}, {2, 1.0f}, {-3, 1.0f}, {0, 1.0f}, {40, 0.0f}}) {
    TSphereMesh s;
    BuildSphereBands(segments, radius, 1.0f, 2.0f, 3.0f, s);
    EXPECT_TRUE(s.SinglePoint()) << segments;
    EXPECT_EQ(s.Positions, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  }
}

// ---- Textures ----

TEST(View3DTexture, NextPowerOfTwoAndTextureSide) {
  const std::pair<int, int> powers[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 4}, {64, 64}, {65, 128}, {1025, 2048}};
  for (const auto &[n, p] : powers)
    EXPECT_EQ(NextPowerOfTwo(n), p) << n;
  const auto all = [](int) { return true; };
  // The results fit half the smallest power of two that covers the longer side: 1000 gives 1024 /
  // 2 = 512. With one half chosen the width counts as 500, which gives 256.
  EXPECT_EQ(TextureSide(100, 50, 0, all), 64);
  EXPECT_EQ(TextureSide(1000, 500, 0, all), 512);
  EXPECT_EQ(TextureSide(1000, 300, 1, all), 256);
  EXPECT_EQ(TextureSide(10, 3000, 0, all), 2048);
  // The callback tells whether a side is acceptable. Here 512 is too large and the side drops to
  // 128. The floor of 64 is returned even when the callback refuses it, so the caller gets a
  // usable number but no sign of failure.
  EXPECT_EQ(TextureSide(1000, 500, 0, [](int side) { return side <= 128; }), 128);
  EXPECT_EQ(TextureSide(1000, 500, 0, [](int) { return false; }), 64);
  EXPECT_EQ(TextureSide(2, 2, 0, [](int) { return false; }), 64);
}

TEST(View3DTexture, BytesRunBottomRowFirstAndTakeTheChosenHalf) {
  // Left half red over green, right half blue over white.
  const Raster picture = RgbPicture(4, 2, [](int x, int y) {
    if (x < 2)
      return y == 0 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 255, 0};
    return y == 0 ? std::array<std::uint8_t, 3>{0, 0, 255} : std::array<std::uint8_t, 3>{255, 255, 255};
  });
  // Row 0 of the bytes is the bottom of the picture, and rows are packed at exactly 3 * side bytes
  // with no padding.
  const auto pixel = [](const std::vector<std::uint8_t> &b, int side, int x, int y) {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + x);
    return std::array<int, 3>{b[i], b[i + 1], b[i + 2]};
  };
  const auto whole = TextureBytes(picture, 0, 2);
  EXPECT_EQ(pixel(whole, 2, 0, 0), (std::array<int, 3>{0, 255, 0})); // bottom left
  EXPECT_EQ(pixel(whole, 2, 1, 1), (std::array<int, 3>{0, 0, 255})); // top right
  const auto right = TextureBytes(picture, 2, 4);
  EXPECT_EQ(pixel(right, 4, 0, 0), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(pixel(right, 4, 3, 3), (std::array<int, 3>{0, 0, 255}));
  const auto left = TextureBytes(picture, 1, 4);
  EXPECT_EQ(pixel(left, 4, 3, 3), (std::array<int, 3>{255, 0, 0}));
  // Shrinking averages: the whole picture into one texel.
  const auto one = TextureBytes(picture, 0, 1);
  // Each channel is 255 in four of the eight pixels: red, for instance, in the red and the white
  // ones. The mean is 127.5, rounded up to 128.
  EXPECT_EQ(pixel(one, 1, 0, 0), (std::array<int, 3>{128, 128, 128}));
  EXPECT_TRUE(TextureBytes(Raster{}, 0, 64).empty());
}

TEST(View3DTexture, PlanetMapGoesIntoTheLeftHalfOfADoubleWidthPicture) {
  const Raster picture = RgbPicture(5, 4, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 1), 9};
  });
  // The rectangle's edges are inclusive. Columns 1 to 3 make a width of 3, doubled to 6; rows 2 to
  // 9 are cut to 2 and 3, the last ones the picture has.
  const Raster t = PlanetMapTexture(picture, TImageRect{1, 2, 3, 9}); // bottom beyond the picture
  ASSERT_EQ(t.Width, 6);
  ASSERT_EQ(t.Height, 2);
  EXPECT_EQ(t.Row(0)[0], 2);
  EXPECT_EQ(t.Row(0)[1], 3);
  // The third pixel of row 1 comes from picture pixel (3, 3), so both of its coordinates plus one
  // are 4.
  EXPECT_EQ(t.Row(1)[3 * 2], 4);
  EXPECT_EQ(t.Row(1)[3 * 2 + 1], 4);
  for (int x = 3; x < 6; ++x)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(t.Row(1)[3 * x + k], 0);
  // A left edge beyond the right one, or beyond the picture, leaves nothing to copy and gives an
  // empty texture.
  EXPECT_TRUE(PlanetMapTexture(picture, TImageRect{4, 0, 2, 3}).Empty());
  EXPECT_TRUE(PlanetMapTexture(picture, TImageRect{7, 0, 9, 3}).Empty());
}

// ---- Keys and mouse ----

TEST(View3DKeys, HeightScaleLimits) {
  TGraphViewState s;
  // The limit is tested before the step of 1.25, so one press may carry the scale past it: 4.9
  // becomes 6.125 and only the next press is refused. Minus does the same downwards with a factor
  // of 0.8.
  s.HeightScale = 4.9f;
  EXPECT_TRUE(GraphViewKey(s, View3DKey::Plus).RebuildMesh);
  EXPECT_NEAR(s.HeightScale, 6.125f, 1e-5);
  const TKeyOutcome again = GraphViewKey(s, View3DKey::Plus);
  EXPECT_FALSE(again.RebuildMesh);
  EXPECT_TRUE(again.Redraw);
  EXPECT_NEAR(s.HeightScale, 6.125f, 1e-5);
  s.HeightScale = 0.06f;
  EXPECT_TRUE(GraphViewKey(s, View3DKey::Minus).RebuildMesh);
  EXPECT_NEAR(s.HeightScale, 0.048f, 1e-6);
  EXPECT_FALSE(GraphViewKey(s, View3DKey::Minus).RebuildMesh);
  EXPECT_NEAR(s.HeightScale, 0.048f, 1e-6);
}

TEST(View3DKeys, PixelViewKeysAndDrags) {
  TGraphViewState s;
  EXPECT_EQ(s.RotationX, 30);
  EXPECT_FLOAT_EQ(s.TranslationZ, -3.0f);
  GraphViewKey(s, View3DKey::Left);
  GraphViewKey(s, View3DKey::Left);
  GraphViewKey(s, View3DKey::Down);
  EXPECT_EQ(s.RotationY, -2);
  EXPECT_EQ(s.RotationX, 31);
  EXPECT_TRUE(GraphViewKey(s, View3DKey::L).ToggleLighting);
  EXPECT_TRUE(GraphViewKey(s, View3DKey::S).Redraw);
  const TKeyOutcome esc = GraphViewKey(s, View3DKey::Esc);
  EXPECT_TRUE(esc.Close);
  EXPECT_FALSE(esc.Redraw);
  // Sideways, 20 of 200 pixels move x by 0.1. Without the flag a vertical drag moves z at twice
  // that rate, 2 * 10 / 200 = 0.1; with it, y moves by 10 / 200 instead and z stays put.
  GraphViewDrag(s, 20, 10, 200, false);
  EXPECT_FLOAT_EQ(s.TranslationX, 0.1f);
  EXPECT_FLOAT_EQ(s.TranslationZ, -2.9f);
  GraphViewDrag(s, 0, 10, 200, true);
  EXPECT_FLOAT_EQ(s.TranslationY, -0.05f);
  EXPECT_FLOAT_EQ(s.TranslationZ, -2.9f);
  GraphViewDrag(s, 5, 5, 0, true); // an empty panel moves nothing
  EXPECT_FLOAT_EQ(s.TranslationX, 0.1f);
}

TEST(View3DKeys, PlanetTiltSpeedAndStereoModes) {
  TPlanetViewState s;
  EXPECT_FLOAT_EQ(s.Angle, 70.0f);
  EXPECT_EQ(s.Speed, 2);
  s.Tilt = -89.0f;
  PlanetViewKey(s, View3DKey::Up);
  EXPECT_FLOAT_EQ(s.Tilt, -90.0f);
  PlanetViewKey(s, View3DKey::Up);
  EXPECT_FLOAT_EQ(s.Tilt, -90.0f);
  // As with the height scale, the limit is tested before the one-degree step, so 89.4 may end at
  // 90.4 but goes no further.
  s.Tilt = 89.4f;
  PlanetViewKey(s, View3DKey::Down);
  EXPECT_FLOAT_EQ(s.Tilt, 90.4f);
  PlanetViewKey(s, View3DKey::Down);
  EXPECT_FLOAT_EQ(s.Tilt, 90.4f);
  for (int i = 0; i < 60; ++i)
    PlanetViewKey(s, View3DKey::Right);
  EXPECT_EQ(s.Speed, 50);
  // From 50, 120 presses would reach -70; the speed stops at -50. Negative speeds are valid.
  for (int i = 0; i < 120; ++i)
    PlanetViewKey(s, View3DKey::Left);
  EXPECT_EQ(s.Speed, -50);
  for (int mode : {1, 2, 0}) {
    PlanetViewKey(s, View3DKey::S);
    EXPECT_EQ(s.ViewMode, mode);
  }
  EXPECT_TRUE(PlanetViewKey(s, View3DKey::Esc).Close);
  EXPECT_FALSE(PlanetViewKey(s, View3DKey::Plus).RebuildMesh);
  // One step turns the planet by a tenth of the speed: 359.8 + 0.5 = 360.3, which wraps to 0.3.
  s.Speed = 5;
  s.Angle = 359.8f;
  AdvancePlanet(s);
  EXPECT_NEAR(s.Angle, 0.3f, 1e-4);
}

TEST(View3DKeys, PlanetDragKeepsTiltAndTurnsWithThePole) {
  TPlanetViewState s;
  // A drag clamps the tilt to exactly 90 or -90, unlike the keys, which can overshoot by a
  // fraction.
  PlanetViewDrag(s, 0, 10000, 50, 100);
  EXPECT_FLOAT_EQ(s.Tilt, 90.0f);
  PlanetViewDrag(s, 0, -30000, 50, 100);
  EXPECT_FLOAT_EQ(s.Tilt, -90.0f);
  // Panel 100 high, drag 10 right = 11 degrees. Tilt 30: the pole projects to row
  // 50 - round(100 cos 30 0.47) = 9; tilt -30: to row 91.
  const struct {
    float tilt;
    int y;
    float change;
  } cases[] = {{0.0f, 5, 11.0f},   {5.0f, 95, 11.0f},   {30.0f, 20, 11.0f},
               {30.0f, 5, -11.0f}, {-30.0f, 20, 11.0f}, {-30.0f, 95, -11.0f}};
  // Beyond the projected pole the far side faces the pointer, so the turn changes sign: at tilt
  // 30, row 5 lies above the pole's row 9 and gives -11, row 20 gives +11. The angle is set afresh
  // each time because drags add up.
  for (const auto &c : cases) {
    s.Tilt = c.tilt;
    s.Angle = 100.0f;
    PlanetViewDrag(s, 10, 0, c.y, 100);
    EXPECT_NEAR(s.Angle, 100.0f + c.change, 1e-4) << c.tilt << " " << c.y;
  }
}

// ---- Snapshot ----

TEST_F(View3DTest, SnapshotBecomesANewShownImage) {
  std::vector<int> shown;
  Hooks().showImageWindow = [&](int slot) { shown.push_back(slot); };
  MakeImage(1, 2, 2, 1, [](int, int, int) { return 0.0f; });
  // Slot 1 is taken, so the snapshot goes to slot 2. Planes[1] is red, and its element 5 is pixel
  // (5, 0), 5 * 40 = 200.
  const int slot = SnapshotToSlot(RgbPicture(6, 4, [](int x, int) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 40), 0, 255};
  }));
  ASSERT_EQ(slot, 2);
  EXPECT_EQ(SlotImage[2].Width, 6);
  EXPECT_EQ(SlotImage[2].Height, 4);
  EXPECT_TRUE(SlotImage[2].IsColor);
  EXPECT_FLOAT_EQ(SlotImage[2].Planes[1][5], 200.0f);
  EXPECT_FALSE(SlotImage[2].Derived);
  // "Grafik_0.png" made into a name of its own by the derived-name rule.
  EXPECT_EQ(SlotFileName[2].rfind("Grafik_", 0), 0u) << SlotFileName[2];
  EXPECT_EQ(shown, std::vector<int>{2});
  // An empty picture gives -1 in place of a slot number.
  EXPECT_EQ(SnapshotToSlot(Raster{}), -1);
}
