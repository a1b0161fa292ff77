#pragma once
// The engine side of the two 3-D views: the pixel view's height field and its mesh, the
// planet view's sphere bands and texture, and the view states with their key and mouse
// rules. Nothing here touches OpenGL; the render window turns these arrays into display
// lists and draws them.
#include "core/Slots.h"
#include "display/Raster.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quenlith {

// Largest image the pixel view shows (either side).
inline constexpr int MaxHeightFieldSide = 1024;

// One height per pixel, row-major, normalised to -0.5 .. 0.5 (no-data pixels at -0.5), and
// the pixel's displayed colour (R, G, B bytes; black for no-data).
struct THeightField {
  int Width = 0;
  int Height = 0;
  std::vector<float> Heights;
  std::vector<std::uint8_t> Colours;
};

// Fills the field from the slot's planes (0.3 R + 0.44 G + 0.26 B, a grey plane counting as
// all three) and the colours from picture, the slot's display bitmap (Indexed8 through its
// palette, Rgb24 or Rgbx32; a picture of another size is sampled at the nearest pixel).
// False, field emptied, for an unused slot, missing planes or an empty picture.
bool LoadHeightField(int slot, const Raster &picture, THeightField &field);

// The pixel view's mesh: one vertex per pixel, x = (2c - W)/H, y = height * scale,
// z = (2r - H)/H, with the pixel's colour and the normal
// (h(c,r) - h(c+1,r), 4/(H scale), h(c,r) - h(c,r+1)); the last column and row, which have
// no right or lower neighbour, take the normal of the column or row before. Quads list
// (c,r), (c+1,r), (c+1,r+1), (c,r+1) for every cell, cells row by row.
struct THeightMesh {
  std::vector<float> Positions; // x, y, z per vertex
  std::vector<float> Normals;   // x, y, z per vertex
  std::vector<std::uint8_t> Colours;
  std::vector<std::uint32_t> Quads; // four vertex numbers per cell
};
void BuildHeightMesh(const THeightField &field, float heightScale, THeightMesh &mesh);

// Segments of the planet sphere for a texture bitmap of that height: 2 round(sqrt(h)),
// 28 when that is 26 or less.
int PlanetSegments(int textureHeight);

// The sphere as quad strips, one per band of latitude. Each vertex has its normal,
// texture coordinate and position. A segment count (its magnitude rounded down to even)
// of 3 or less, or a zero radius, gives no band and a single point at the centre.
struct TSphereMesh {
  int Segments = 0;             // g
  std::vector<float> Positions; // x, y, z per vertex
  std::vector<float> Normals;   // x, y, z per vertex
  std::vector<float> TexCoords; // s, t per vertex
  int VerticesPerBand = 0;      // 2 (g + 1); 0 for the single point
  bool SinglePoint() const { return VerticesPerBand == 0; }
};
void BuildSphereBands(int segments, float radius, float x, float y, float z, TSphereMesh &sphere);

// The smallest power of two >= n (1 for n <= 1).
int NextPowerOfTwo(int n);
// Side of the square texture for a bitmap: the larger of NextPowerOfTwo(width div 2 + 1)
// (part 0; width div 4 + 1 for a half) and NextPowerOfTwo(height div 2 + 1); halved while
// above 64 and refused by accepts (the driver's proxy test); at least 64.
int TextureSide(int width, int height, int part, const std::function<bool(int side)> &accepts);
// The texture's bytes: the bitmap (all of it for part 0, its left half for part 1, its right
// half for part 2) stretched to side x side with averaging, RGB, bottom row first.
std::vector<std::uint8_t> TextureBytes(const Raster &bitmap, int part, int side);

// The field-distortion dialog's globe texture: a black Rgb24 picture twice the map's width
// with the map rectangle of picture (right and bottom included, limited to the picture)
// copied into its left half. Empty for an empty rectangle.
Raster PlanetMapTexture(const Raster &picture, const TImageRect &map);

// ---- View states ----
enum class View3DKey { Left, Right, Up, Down, L, Plus, Minus, S, Esc, Other };

struct TKeyOutcome {
  bool ToggleLighting = false;
  bool RebuildMesh = false;
  bool Close = false; // pixel view: close the window; planet view: stop the loop
  bool Redraw = false;
};

struct TGraphViewState {
  int RotationX = 30;
  int RotationY = 0;
  float TranslationX = 0.0f;
  float TranslationZ = -3.0f;
  float TranslationY = 0.0f;
  float HeightScale = 0.5f;
};
TKeyOutcome GraphViewKey(TGraphViewState &state, View3DKey key);
// A drag with the left button by dx, dy over a panel w pixels wide.
void GraphViewDrag(TGraphViewState &state, int dx, int dy, int w, bool shift);

struct TPlanetViewState {
  float Angle = 70.0f;
  float Tilt = 0.0f;
  int Speed = 2;
  int ViewMode = 0; // 0 mono, 1 red/cyan, 2 red/blue
};
TKeyOutcome PlanetViewKey(TPlanetViewState &state, View3DKey key);
// A drag with the left button by dx, dy with the cursor in row y of a panel h pixels high.
void PlanetViewDrag(TPlanetViewState &state, int dx, int dy, int y, int h);
// One frame of the running globe.
void AdvancePlanet(TPlanetViewState &state);

} // namespace quenlith

namespace quenlith {
// "Snapshot machen": the rendered picture becomes a new image "Grafik_0.png" in the first
// free slot, shown in its window. The slot, or -1 (no free slot, empty picture).
int SnapshotToSlot(const Raster &picture);
} // namespace quenlith
