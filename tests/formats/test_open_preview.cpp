// The open dialog's preview: JPEG scale choice, scaled decoding, damaged files, shell links.
#include "core/Settings.h"
#include "display/Raster.h"
#include "formats/Bmp.h"
#include "formats/OpenPreview.h"
#include "formats/Png.h"

#include <gtest/gtest.h>

#include "image_file_fixtures.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <jpeglib.h>

using namespace quenlith;

namespace {

using fixtures::MakeJpeg;

// Adds a one-step file writer to the shared temporary directory. Most preview tests build bytes in
// memory, write them here under a telling name and hand the returned path to MakeFilePreview,
// which must report the size stored in the file and a picture that may be smaller.
struct TempDir : testing_support::TempDir {
  TempDir() : testing_support::TempDir("quenlith_preview_") {}
  std::string Write(const std::string &name, const std::vector<std::uint8_t> &bytes) const {
    const std::filesystem::path p = path / name;
    // The temporary stream closes with the statement, so the file is complete when its name is
    // returned. An empty vector still creates an empty file.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
};

} // namespace

// The scale is the largest of 1, 2, 4 and 8 that leaves the deciding side at least as long as the
// box's. By height, 371 / 2 is below 186, so the scale stays 1, while 372 / 2 is exactly 186 and
// gives 2.
TEST(OpenPreview, JpegScaleByHeightOrWidth) {
  struct Case {
    int w, h, scale;
  };
  // Up to the box's proportion 280:186 by the height (371, 743, 1487), beyond by the width
  // (559, 1119, 2239).
  const Case cases[] = {{280, 186, 1},   {371, 371, 1},   {372, 372, 2},   {743, 743, 2},  {744, 744, 4},
                        {1487, 1487, 4}, {1488, 1488, 8}, {6000, 4000, 8}, {559, 100, 1},  {560, 100, 2},
                        {1119, 100, 2},  {1120, 100, 4},  {2239, 100, 4},  {2240, 100, 8}, {281, 186, 1},
                        {558, 371, 1},   {559, 371, 1},   {560, 372, 2},   {100, 5000, 8}, {1, 1, 1}};
  // The pairs sit on both sides of each limit. 558 x 371 is just narrower than the box's
  // proportion and goes by its height, 559 x 371 just wider and goes by its width; both stay at 1.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    EXPECT_EQ(JpegPreviewScale(c.w, c.h), c.scale);
  }
}

TEST(OpenPreview, LargeJpegIsDecodedAtAnEighth) {
  TempDir dir;
  const std::string name = dir.Write("gross bild.jpg", MakeJpeg(6000, 4000, 1));
  TOpenPreview p;
  ASSERT_TRUE(MakeFilePreview(name, p));
  // Width and Height keep the size in the file for the label, while Picture has the decoded size:
  // 6000 / 8 = 750 and 4000 / 8 = 500.
  EXPECT_EQ(p.Width, 6000);
  EXPECT_EQ(p.Height, 4000);
  EXPECT_EQ(p.Picture.Width, 750);
  EXPECT_EQ(p.Picture.Height, 500);
  EXPECT_EQ(PreviewLabelText(p.Width, p.Height), "6000 x 4000 Pixel");
  // Grey arrives as equal R, G, B; the ramp runs dark to bright.
  const std::uint8_t *first = p.Picture.Rgb.data();
  // The last pixel of the first row, at 3 bytes per pixel. The limits 10 and 245 leave room for
  // JPEG's losses.
  const std::uint8_t *last = first + 3 * 749;
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(first[1], first[2]);
  EXPECT_LT(first[0], 10);
  EXPECT_GT(last[0], 245);
}

TEST(OpenPreview, ColourJpegKeepsItsChannels) {
  std::vector<std::uint8_t> bytes = MakeJpeg(300, 200, 3);
  TPreviewImage pic;
  int w = 0, h = 0;
  // The decoder is called directly with scale 2; w and h return the full size and pic is half of
  // it.
  ASSERT_TRUE(DecodeJpegPreview(bytes.data(), bytes.size(), 2, pic, w, h));
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  EXPECT_EQ(pic.Width, 150);
  EXPECT_EQ(pic.Height, 100);
  // Rows follow each other without padding, 45000 bytes in all.
  ASSERT_EQ(pic.Rgb.size(), 150u * 100u * 3u);
  EXPECT_FALSE(DecodeJpegPreview(bytes.data(), bytes.size(), 3, pic, w, h)); // no such scale
}

TEST(OpenPreview, DamagedFilesGiveNoPreview) {
  TempDir dir;
  const std::vector<std::uint8_t> good = MakeJpeg(640, 480, 3);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated.jpg", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)});
  // 200 bytes are far too few for the picture data, so a readable start alone must not count as a
  // preview.
  cases.push_back({"header only.jpg", std::vector<std::uint8_t>(good.begin(), good.begin() + 200)});
  std::vector<std::uint8_t> noise(5000);
  // The bytes look random but come from the index alone, so a failure repeats in the next run.
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  // FF D8 is JPEG's start marker; it gets the noise past a check of the first bytes and into the
  // decoder.
  noise[0] = 0xFF;
  noise[1] = 0xD8;
  cases.push_back({"noise.jpg", noise});
  cases.push_back({"empty.jpg", {}});
  cases.push_back({"noise.png", noise});
  // A BMP start with a claimed file size of 0x7FFFFFFF, cut off after 18 bytes, before the width
  // and height.
  cases.push_back({"noise.bmp", {'B', 'M', 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0}});
  cases.push_back({"text.fts", {'S', 'I', 'M', 'P', 'L', 'E'}});
  // A good JPEG under an unknown extension gives nothing: the name chooses the reader, not the
  // content.
  cases.push_back({"bild.xyz", good});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir.Write(c.name, c.bytes);
    TOpenPreview p;
    EXPECT_FALSE(MakeFilePreview(name, p));
    // A failed preview must leave the result empty, with no size left over from a partly read
    // header.
    EXPECT_EQ(p.Width, 0);
    EXPECT_TRUE(p.Picture.Empty());
  }
  TOpenPreview p;
  EXPECT_FALSE(MakeFilePreview((dir.path / "fehlt.jpg").string(), p));
  EXPECT_EQ(PreviewLabelText(0, 0), "Keine Vorschau");
}

namespace {
// A shell link whose marker bytes lie apart, with the target after them.
std::vector<std::uint8_t> MakeLink(const std::string &target, std::size_t padding) {
  std::vector<std::uint8_t> bytes(padding, 0x41);
  const std::uint8_t marker[8] = {0x60, 0x5F, 0xA4, 0x10, 0, 0, 0, 0};
  // The finder has to match the eight marker bytes in order while skipping others between them; a
  // search for one unbroken run would miss this link.
  for (std::uint8_t b : marker) {
    bytes.push_back(0x33); // something between the marker bytes
    bytes.push_back(b);
  }
  bytes.insert(bytes.end(), target.begin(), target.end());
  bytes.push_back(0);
  // A byte after the closing null shows that the target ends at the null and not at the end of the
  // file.
  bytes.push_back('x');
  return bytes;
}
} // namespace

TEST(OpenPreview, ShellLinkLeadsToItsTarget) {
  TempDir dir;
  const std::string jpeg = dir.Write("ziel bild.jpg", MakeJpeg(400, 300, 3));
  const std::string link = dir.Write("verweis.lnk", MakeLink(jpeg, 17));
  EXPECT_EQ(ShellLinkTarget(link), jpeg);
  TOpenPreview p;
  // The link is followed, so the size reported is that of the JPEG it points to.
  ASSERT_TRUE(MakeFilePreview(link, p));
  EXPECT_EQ(p.Width, 400);
  EXPECT_EQ(p.Height, 300);
  // The scan is bounded: a marker beyond the first MaxShellLinkScan bytes is not found.
  const std::string far = dir.Write("weit.lnk", MakeLink(jpeg, MaxShellLinkScan));
  // The padding alone fills the whole scanned range, so the first marker byte already lies outside
  // it.
  EXPECT_EQ(ShellLinkTarget(far), "");
  EXPECT_FALSE(MakeFilePreview(far, p));
  // A link without a marker names nothing.
  const std::string none = dir.Write("leer.lnk", std::vector<std::uint8_t>(100, 7));
  EXPECT_EQ(ShellLinkTarget(none), "");
}

TEST(OpenPreview, PngAndBmpAreShownAtTheirSize) {
  TempDir dir;
  Raster picture;
  ASSERT_TRUE(picture.Allocate(900, 600, RasterFormat::Rgb24));
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 900; ++x) {
      std::uint8_t *p = picture.Row(y) + 3 * x;
      p[0] = 200; // red
      p[1] = static_cast<std::uint8_t>(y / 3);
      p[2] = 10;
    }
  const std::string png = (dir.path / "bild.png").string();
  const std::string bmp = (dir.path / "bild.bmp").string();
  ASSERT_TRUE(WritePng(picture, png, PngWriteOptions{}));
  ASSERT_TRUE(WriteBmp(picture, bmp));
  // Both files hold the same pixels, so one set of expectations serves both readers.
  for (const std::string &name : {png, bmp}) {
    SCOPED_TRACE(name);
    TOpenPreview p;
    ASSERT_TRUE(MakeFilePreview(name, p));
    EXPECT_EQ(p.Width, 900);
    EXPECT_EQ(p.Height, 600);
    // Kept no larger than twice the box, in proportion.
    EXPECT_EQ(p.Picture.Width, 558);
    // Twice the 280 x 186 box is 560 x 372. The height decides: 600 shrinks to 372, and 900 * 372
    // / 600 = 558 stays within 560.
    EXPECT_EQ(p.Picture.Height, 372);
    // Red and blue are constant over the picture, so shrinking can't change them, and a swap of
    // the two would show as 10 and 200.
    EXPECT_EQ(p.Picture.Rgb[0], 200);
    EXPECT_EQ(p.Picture.Rgb[2], 10);
  }
}
