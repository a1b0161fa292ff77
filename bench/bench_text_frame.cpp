// "&Generier Bild" of the text-and-frame dialog on a 4096 x 4096 colour image with a
// title and three lines, beside AddBorder alone growing the same image by the same
// margins (the peer: the least any captioned copy must do). Ours makes the copy, lays the
// text out, draws it, grows the copy and writes frame band, transition and text area; the
// aim is within 3 x of the peer, and within 5 x with the 4 x supersampled letters.
// Letters are drawn by a plain glyph painter (solid boxes); the font engine's drawing of a
// few words into the text band is not what is timed here.
#include "BenchSupport.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "processing/Borders.h"
#include "processing/TextFrame.h"

using namespace quenlith;

namespace {

class GlyphPainter : public TTextPainter {
public:
  int TextWidth(const TTextFont &font, std::string_view text) override {
    return static_cast<int>(text.size()) * font.PixelHeight * 3 / 5;
  }
  void DrawProbe(const TTextFont &, bool, Raster &probe) override { probe.Allocate(16, 32, RasterFormat::Rgbx32); }
  void DrawTexts(Raster &target, const TTextFont &font, const std::vector<TItem> &items, bool) override {
    // Each letter a box with a gap, so the area has edges like text.
    const int h = font.PixelHeight, w = h * 3 / 5;
    for (const TItem &item : items)
      for (std::size_t c = 0; c < item.Text.size(); ++c)
        for (int y = std::max(0, item.Y + h / 5); y < std::min(target.Height, item.Y + h); ++y)
          for (int x = std::max(0, item.X + int(c) * w); x < std::min(target.Width, item.X + int(c + 1) * w - 1); ++x)
            target.Row(y)[4 * x] = target.Row(y)[4 * x + 1] = target.Row(y)[4 * x + 2] = 255;
  }
};

constexpr int Side = 4096;

TTextFrameInput Caption() {
  TTextFrameInput in;
  in.Settings.Frame = true;
  in.Settings.FrameWidth = 6;
  in.Settings.BorderWidth = 40;
  in.Settings.Transition = true;
  in.Settings.Font.Size = 24;
  in.Title = "M 42";
  in.Lines = {"C14, Ha, ST-10 @ -15.0°C, 15min, 2024-01-05", "Observer, Origin", "RA: 05 35 17  DEC: -05 23 28"};
  return in;
}

void Prepare() {
  bench::FillRandomSlot(1, Side, Side, 3, 42);
  for (TChannelLevels &c : DisplaySettings[1].Channels) {
    c.Black = 0;
    c.White = 65535;
  }
  if (SlotHeader[1].empty())
    CreateBasicHeader(1);
}

void BM_GenerateTextFrame(benchmark::State &state) {
  const bool super = state.range(0) != 0;
  bench::Workers workers(state.range(1));
  Prepare();
  GlyphPainter painter;
  TTextFrameInput in = Caption();
  TTextFrameInput probe = in;
  const TTextFrameLayout l = PlanTextFrame(Side, Side, probe, painter);
  const int B = l.Border, bottom = l.Height - Side - B;
  int ours = -1;
  const int peerSlot = 3;
  const auto prepare = [&] {
    if (ours > 0)
      FreeSlot(ours);
    ours = -1;
    CopySlot(1, peerSlot);
  };
  // Both must hold the image at the same place; the peer's margins are its fill value.
  prepare();
  ours = GenerateTextFrameImage(1, in, painter, super);
  AddBorder(peerSlot, B, bottom, B, B, 0.0f);
  if (ours <= 0 || SlotImage[ours].Width != SlotImage[peerSlot].Width ||
      SlotImage[ours].Height != SlotImage[peerSlot].Height) {
    state.SkipWithError("the captioned copy has another size than the grown image");
    return;
  }
  const int NW = SlotImage[ours].Width;
  for (int p = 1; p <= 3; ++p)
    for (int y = B + l.Frame; y < B + Side - l.Frame; y += 97)
      if (!std::equal(SlotImage[ours].Planes[p].begin() + std::size_t(y) * NW + B + l.Frame,
                      SlotImage[ours].Planes[p].begin() + std::size_t(y) * NW + B + Side - l.Frame,
                      SlotImage[peerSlot].Planes[p].begin() + std::size_t(y) * NW + B + l.Frame)) {
        state.SkipWithError("the image inside the frame differs");
        return;
      }
  bench::RunBesidePeer(
      state,
      [&] {
        ours = GenerateTextFrameImage(1, in, painter, super);
        return ours > 0;
      },
      [&] { return AddBorder(peerSlot, B, bottom, B, B, 0.0f); }, prepare);
  prepare();
  FreeSlot(peerSlot);
  state.SetBytesProcessed(state.iterations() * std::int64_t{Side} * Side * 3 * 4);
}
BENCHMARK(BM_GenerateTextFrame)
    ->ArgNames({"supersampled", "one_core"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
