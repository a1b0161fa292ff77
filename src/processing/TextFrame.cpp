/*
 * Builds a copy of an image with a frame, a border and a text area below it that holds a title and
 * lines of text. Settings come from a text file read by position, and header values can supply the
 * title and lines. PlanTextFrame clamps the settings and fixes all sizes and positions, so it has
 * to run before any drawing or composing. GenerateTextFrameImage then draws the text into a
 * raster, and ComposeRow turns raster bytes and colours into image values with the black and white
 * levels of display channel 0. Both ways of composing share ComposeRow; they differ in whether the
 * image is grown in place or from the source slot.
 */
#include "processing/TextFrame.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NumberText.h"
#include "core/ProgramFiles.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/TextLines.h"
#include "processing/Borders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>

namespace quenlith {

// ---- Settings file ----

namespace {

std::string IntegerConversionText(std::string_view text) {
  return std::string("'").append(text).append("' ist kein gültiger Integerwert");
}

// Masked to 24 bits, so the number lies in 0..16777215 and fits the int that the parser reads it
// back into.
std::string ColourText(TColor c) {
  return std::to_string(static_cast<std::int64_t>(c & 0xFFFFFFu));
}

const char *YesNo(bool v) {
  return v ? "ja" : "nein";
}

} // namespace

// The order of the lines is the file format: ParseTextFrameSettings knows a value by its position
// alone, so a new setting can only go at the end.
std::string FormatTextFrameSettings(const TTextFrameSettings &s) {
  const char *align = s.Align == TTextAlign::Centre  ? "MitteAusrichtung"
                      : s.Align == TTextAlign::Right ? "RechtsAusrichtung"
                                                     : "LinksAusrichtung";
  const std::string lines[16] = {s.Frame ? "Rahmen" : "Keinen Rahmen",
                                 ColourText(s.FrameColor),
                                 std::to_string(s.FrameWidth),
                                 s.Font.Name,
                                 std::to_string(s.Font.Size),
                                 ColourText(s.Font.Color),
                                 YesNo(s.Font.Bold),
                                 YesNo(s.Font.Italic),
                                 YesNo(s.Font.Underline),
                                 YesNo(s.Font.StrikeOut),
                                 ColourText(s.Background),
                                 std::to_string(s.TitleSize),
                                 s.Rounded ? "abgerundet" : "nicht abgerundet",
                                 std::to_string(s.BorderWidth),
                                 s.Transition ? "Uebergang" : "kein Uebergang",
                                 align};
  std::string out;
  for (const std::string &line : lines)
    out += line + "\r\n";
  return out;
}

// Values go into s as they are read, so a refusal halfway leaves s partly changed; error then
// holds the text for the user.
bool ParseTextFrameSettings(std::string_view text, TTextFrameSettings &s, std::string &error) {
  const std::vector<std::string> lines = SplitLines(text);
  std::size_t next = 0;
  // Past the last line out keeps its old value. Callers therefore clear the string first, preset a
  // default or test the return value.
  const auto line = [&](std::string &out) {
    if (next >= lines.size())
      return false;
    out = lines[next++];
    return true;
  };
  // An integer line; a size outside lo..hi is refused like a text that is no number, so
  // that a damaged file cannot ask for a giant picture.
  const auto integer = [&](int &out, std::int64_t lo, std::int64_t hi) {
    // Starts empty, so a missing line is tested and reported as an empty text and not as the line
    // before it.
    std::string t;
    line(t);
    int v = 0;
    if (!TryStrToInt(t, v) || v < lo || v > hi) {
      error = IntegerConversionText(t);
      return false;
    }
    out = v;
    return true;
  };
  // Takes the whole int range and keeps the low 24 bits, so -1 is read as 16777215 and is not
  // refused.
  const auto colour = [&](TColor &out) {
    int v = 0;
    if (!integer(v, INT32_MIN, INT32_MAX))
      return false;
    out = static_cast<TColor>(v) & 0xFFFFFFu;
    return true;
  };
  std::string t;
  line(t);
  s.Frame = t == "Rahmen";
  if (!colour(s.FrameColor) || !integer(s.FrameWidth, FrameWidthMin, FrameWidthMax))
    return false;
  line(s.Font.Name);
  if (!integer(s.Font.Size, FontSizeMin, FontSizeMax) || !colour(s.Font.Color))
    return false;
  for (bool *style : {&s.Font.Bold, &s.Font.Italic, &s.Font.Underline, &s.Font.StrikeOut}) {
    // Without this a file that ends early would give the style the answer of the line before.
    t.clear();
    line(t);
    *style = t == "ja";
  }
  if (!colour(s.Background) || !integer(s.TitleSize, TitleSizeMin, TitleSizeMax))
    return false;
  t.clear();
  line(t);
  s.Rounded = t == "abgerundet";
  // The last three settings are optional: when the lines run out after the rounding line, these
  // defaults stand and the file still counts as good.
  s.BorderWidth = BorderWidthDefault;
  s.Transition = false;
  s.Align = TTextAlign::Left;
  // The check for a remaining line comes first because integer would report a missing line as an
  // error.
  if (next < lines.size() && !integer(s.BorderWidth, BorderWidthMin, BorderWidthMax))
    return false;
  if (line(t))
    s.Transition = t == "Uebergang";
  // The first letter decides: M is centred, R is right, and other or empty text is left.
  if (line(t))
    s.Align = !t.empty() && t[0] == 'M'   ? TTextAlign::Centre
              : !t.empty() && t[0] == 'R' ? TTextAlign::Right
                                          : TTextAlign::Left;
  return true;
}

// False with an empty error means that the file was not found or could not be opened; false with a
// text means that its content was refused.
bool LoadTextFrameSettings(const std::string &programDir, TTextFrameSettings &settings, std::string &error) {
  error.clear();
  const std::string path = FindProgramFile(programDir, TextFrameSettingsFile);
  if (path.empty())
    return false;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  std::string text;
  char buf[4096];
  // The file has 16 short lines; anything past 64 KB is not ours.
  while (text.size() < 65536) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0)
      break;
    text.append(buf, n);
  }
  std::fclose(f);
  return ParseTextFrameSettings(text, settings, error);
}

bool SaveTextFrameSettings(const std::string &programDir, const TTextFrameSettings &settings) {
  // An empty return from the write counts as failure and leads to the message.
  if (!WriteProgramFile(programDir, TextFrameSettingsFile, FormatTextFrameSettings(settings)).empty())
    return true;
  MessageDialog("Die Datei " + std::string(TextFrameSettingsFile) + " konnte nicht geschrieben werden.",
                DialogKind::Error);
  return false;
}

// ---- Header boxes ----

const std::array<THeaderBoxDef, HeaderBoxCount> HeaderBoxes = {{
    {"OBJECT", "OBJECT", nullptr, false},
    {"TELESCOP", "TELESCOP", nullptr, false},
    {"EXPOSURE", "EXPOSURE", "EXPTIME", true},
    {"DATE(-OBS)", "DATE-OBS", "DATE    ", false},
    {"TIME(-OBS) (UT)", "TIME-OBS", "TIME    ", false},
    {"OBSERVER", "OBSERVER", nullptr, false},
    {"ORIGIN", "ORIGIN", nullptr, false},
    {"INSTRUME(nt)", "CAMERA", "INSTRUME", false},
    {"RA", "RA   ", "OBJCTRA", false},
    {"DEC", "DEC  ", "OBJCTDEC", false},
    {"CCD-TEMP", "CCD-TEMP", nullptr, true},
    {"FILTERS", "FILTERS", nullptr, false},
}};

// The box number indexes HeaderBoxes, so the order of that table has to match the Hb constants
// used in ComposeHeaderText.
bool HeaderBoxAvailable(int slot, int box) {
  if (box < 0 || box >= HeaderBoxCount || !IsSlotNumber(slot))
    return false;
  const THeaderBoxDef &d = HeaderBoxes[static_cast<std::size_t>(box)];
  return FindHeaderKey(slot, d.Key) >= 0 || (d.AltKey && FindHeaderKey(slot, d.AltKey) >= 0);
}

std::string HeaderBoxValue(int slot, int box) {
  if (box < 0 || box >= HeaderBoxCount || !IsSlotNumber(slot))
    return {};
  const THeaderBoxDef &d = HeaderBoxes[static_cast<std::size_t>(box)];
  // The main keyword wins when both are in the header. The alternative is asked only when the main
  // one is missing and the box has an alternative.
  const char *key = FindHeaderKey(slot, d.Key) >= 0 || !d.AltKey ? d.Key : d.AltKey;
  return GetHeaderValue(slot, key, d.Raw);
}

// From 600 seconds on the text is in minutes: 900 becomes 900 / 60 = 15 with "min", while 599
// stays in seconds.
std::string ExposureText(double seconds) {
  if (seconds >= 600)
    return FormatGeneral(seconds / 60, 6) + "min";
  return FormatGeneral(seconds, 15) + "s";
}

// title is replaced only when the object box is checked, whereas memo is added to: text already in
// it stays and is followed by a comma or, before coordinates, a line break.
void ComposeHeaderText(int slot, const std::array<bool, HeaderBoxCount> &checked, std::string &title,
                       std::string &memo) {
  const auto on = [&](int box) { return checked[static_cast<std::size_t>(box)]; };
  const auto value = [&](int box) { return HeaderBoxValue(slot, box); };
  const auto append = [&](const std::string &text) {
    if (!memo.empty())
      memo += ", ";
    memo += text;
  };
  if (on(HbObject))
    title = value(HbObject);
  for (int box : {HbTelescope, HbFilters})
    if (on(box))
      append(value(box));
  std::string temperature;
  if (on(HbCcdTemp)) {
    const std::string raw = value(HbCcdTemp);
    double t = 0;
    // A header value that is no finite number is shown as it stands instead of being dropped.
    temperature = TryStrToFloatAnySep(raw, t) && std::isfinite(t) ? FormatFixed(t, 1) : raw;
  }
  // The temperature joins the instrument in one entry; without the instrument it gets an entry of
  // its own that starts with "CCD".
  if (on(HbInstrument))
    append(value(HbInstrument) + (on(HbCcdTemp) ? " @ " + temperature + "°C" : std::string()));
  else if (on(HbCcdTemp))
    append("CCD @ " + temperature + "°C");
  if (on(HbExposure)) {
    const std::string raw = value(HbExposure);
    double t = 0;
    append(TryStrToFloatAnySep(raw, t) && std::isfinite(t) ? ExposureText(t) : raw + "s");
  }
  for (int box : {HbDate, HbTime, HbObserver, HbOrigin})
    if (on(box))
      append(value(box));
  // Collected apart from the other parts because the coordinates get their own line in the memo,
  // not a comma.
  std::string coordinates;
  if (on(HbRa)) {
    coordinates = "RA: " + value(HbRa);
    if (on(HbDec))
      coordinates += "  DEC: " + value(HbDec);
  } else if (on(HbDec)) {
    coordinates = "DEC: " + value(HbDec);
  }
  if (!coordinates.empty())
    memo += (memo.empty() ? "" : "\n") + coordinates;
}

// ---- Layout ----

int FontPixelHeight(int points) {
  // Points to pixels at 96 dpi: 12 points give 12 * 96 / 72 = 16 pixels. The lower limit of 1
  // keeps a height from becoming zero.
  return SafeRoundToInt(static_cast<double>(points) * 96.0 / 72.0, 1, 1 << 20);
}

// TitleSize counts fifths of the text size, cut to whole points: size 9 with TitleSize 7 gives 63
// / 5 = 12.
int TitleFontSize(const TTextFrameSettings &settings) {
  return std::max(1, settings.Font.Size * settings.TitleSize / 5);
}

// Looks for a colour byte between 0 and 255 in the first 31 rows, which only tells smoothing apart
// if the probe is drawn in pure black and white. The fourth byte of a pixel is ignored.
bool ProbeIsAntiAliased(const Raster &probe) {
  if (probe.Empty() || probe.Format != RasterFormat::Rgbx32)
    return false;
  const int rows = std::min(probe.Height, 31);
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t *row = probe.Row(y);
    for (int x = 0; x < probe.Width; ++x)
      for (int k = 0; k < 3; ++k) {
        const std::uint8_t v = row[4 * x + k];
        if (v != 0 && v != 255)
          return true;
      }
  }
  return false;
}

// Clamps input.Settings in place and sets its PixelHeight, so the caller goes on with the same
// values the layout was made from. Positions are pixels of the new image, before any
// supersampling.
TTextFrameLayout PlanTextFrame(int width, int height, TTextFrameInput &input, TTextPainter &painter) {
  TTextFrameSettings &s = input.Settings;
  s.FrameWidth = std::clamp(s.FrameWidth, FrameWidthMin, FrameWidthMax);
  s.BorderWidth = std::clamp(s.BorderWidth, BorderWidthMin, BorderWidthMax);
  s.TitleSize = std::clamp(s.TitleSize, TitleSizeMin, TitleSizeMax);
  s.Font.Size = std::clamp(s.Font.Size, FontSizeMin, FontSizeMax);
  s.Font.PixelHeight = FontPixelHeight(s.Font.Size);
  TTextFont titleFont = s.Font;
  titleFont.PixelHeight = FontPixelHeight(TitleFontSize(s));

  TTextFrameLayout l;
  l.ImageWidth = width;
  l.ImageHeight = height;
  l.Border = s.BorderWidth;
  // A frame that is switched off is a frame of width 0, so the formulas below need no separate
  // case.
  l.Frame = s.Frame ? s.FrameWidth : 0;
  const int B = l.Border, F = l.Frame, h = s.Font.PixelHeight;
  l.TextHeight = h;
  l.TitleHeight = titleFont.PixelHeight;
  l.LineHeight = SafeRoundToInt(1.3 * h, 0, 1 << 24);
  const bool hasTitle = !input.Title.empty();
  const int titleWidth = hasTitle ? painter.TextWidth(titleFont, input.Title) : 0;
  // Without a title the text starts h / 2 + B - F from the left, and the right margin comes out
  // equal. With h = 16, B = 20 and F = 10 both are 18. A title pushes the text right by its width
  // plus h.
  l.TextLeftOffset = h / 2 + (hasTitle ? titleWidth + h : 0) - F;
  l.TextLeftEdge = l.TextLeftOffset + B;
  l.MemoWidth = width - (l.TextLeftOffset + h / 2) + F;
  l.Width = width + 2 * B;
  // The text needs more than 10 pixels of width to the right of its left edge. Otherwise the
  // layout is returned without text items and GenerateTextFrameImage leaves the copy unframed.
  l.Fits = l.TextLeftEdge + 10 < l.Width;
  l.RoundLimit = std::min(F, B);
  // Shape is the share of the sine curve in the fade of BorderValue: 0 up to a limit of 6, 0.5 at
  // 11 and 1 from 16 on.
  l.Shape = l.RoundLimit > 5 ? std::min(1.0, (l.RoundLimit - 6) * 0.1) : 0.0;

  // One empty line at the end is not counted; further empty lines before it keep their space.
  int n = static_cast<int>(input.Lines.size());
  if (n > 0 && input.Lines.back().empty())
    --n;
  l.LineCount = n;
  const int L = l.LineHeight, T = l.TitleHeight;
  l.TitleBlock = hasTitle ? 2 * T : 0;
  // The text gets one line height more than it has lines, and the larger of text and title sets
  // the area. With h = 16 a line is 21 high, so two lines need 63; a title of height 24 needs 48
  // and the area is 63.
  l.TextBlock = std::max(n > 0 ? (n + 1) * L : 0, l.TitleBlock);
  // With text and B >= F the area replaces the outer part of the lower border and starts right
  // below the frame. For height 100, B = 20, F = 10 and a text block of 63 it starts at row 130
  // and the image ends at 193. With B < F the area follows the full border.
  l.Height = B >= F && l.TextBlock > 0 ? height + B + F + l.TextBlock : 2 * B + height + l.TextBlock;
  l.TextTop = B < F ? 2 * B + height : height + B + F;
  l.TextCentre = l.TextBlock / 2 - 1;
  if (s.Transition)
    l.TextCentre += n > 0 ? L / 8 : T / 8;
  if (!l.Fits)
    return l;

  const int Y0 = l.TextTop, c = l.TextCentre;
  if (hasTitle)
    l.TitleItem = {input.Title, h / 2 + B - F, Y0 + c - SafeRoundToInt(0.66666667 * T, 0, 1 << 24)};
  const int right = l.MemoWidth + l.TextLeftEdge;
  const int centre = (right + l.TextLeftEdge) / 2;
  // Centres the n lines on TextCentre: with a block of 63, c = 30 and two lines of 21 they start 9
  // and 30 pixels below TextTop.
  const int top = Y0 + c - SafeRoundToInt(0.5 * n * L, 0, 1 << 30);
  for (int i = 0; i < n; ++i) {
    const std::string &text = input.Lines[static_cast<std::size_t>(i)];
    // An empty line yields no item, but i still counts it, so the lines below keep their distance.
    if (text.empty())
      continue;
    int x = l.TextLeftEdge;
    if (s.Align != TTextAlign::Left) {
      const int w = painter.TextWidth(s.Font, text);
      x = s.Align == TTextAlign::Right ? right - w : centre - w / 2;
    }
    l.LineItems.push_back({text, x, top + i * L});
  }
  return l;
}

int TextFrameMemoWidth(int width, int height, TTextFrameInput input, TTextPainter &painter) {
  // The width does not depend on the lines, so dropping them saves measuring each one. input is a
  // copy, so neither this nor the clamping reaches the caller.
  input.Lines.clear();
  return PlanTextFrame(width, height, input, painter).MemoWidth;
}

// ---- Composition ----

namespace {

struct TPlaneColours {
  float Frame = 0, Background = 0; // image values
  int Component = 0;               // 0 R, 1 G, 2 B, -1 grey (mean of the three)
};

inline int ByteOf(TColor c, int component) {
  switch (component) {
  case 0:
    return ColorRed(c);
  case 1:
    return ColorGreen(c);
  case 2:
    return ColorBlue(c);
  default:
    // The added 1 rounds the mean to the nearest integer: a sum of 2 gives 1, a sum of 1 gives 0.
    return (ColorRed(c) + ColorGreen(c) + ColorBlue(c) + 1) / 3;
  }
}

inline int PixelByte(const std::uint8_t *px, int component) {
  return component >= 0 ? px[component] : (px[0] + px[1] + px[2] + 1) / 3;
}

// The value of a border pixel P and Q pixels outward of the image's edges (at least one
// of them not negative).
inline float BorderValue(const TTextFrameLayout &l, bool transition, const TPlaneColours &pc, int P, int Q) {
  // Being past the frame width in one direction is enough for the background, so the frame's outer
  // outline stays rectangular.
  if (P >= l.Frame || Q >= l.Frame)
    return pc.Background;
  if (!transition)
    return pc.Frame;
  // A negative distance means the pixel lies beside the image in that direction and counts as 0.
  // In the corners both distances count, which makes the fade round there.
  const double p = std::max(P, 0), q = std::max(Q, 0);
  const double d = std::sqrt(p * p + q * q);
  const double u = std::clamp(d / (l.RoundLimit + 0.001), 0.0, 1.0);
  // V is the share of the background, a mix of a sine and a straight line. At distance 5 with
  // limit 10, u is about 0.5 and Shape is 0.4, so V is about 0.4 * 0.707 + 0.6 * 0.5 = 0.58.
  const double V = l.Shape * std::sin(u * std::numbers::pi / 2) + (1 - l.Shape) * u;
  return static_cast<float>((1 - V) * pc.Frame + V * pc.Background);
}

// The part of the frame band inside the image (when the border is narrower than the
// frame): the image fades towards the frame colour over F - B pixels.
inline void BlendBandPixel(float &v, const TTextFrameLayout &l, const TPlaneColours &pc, int depthX, int depthY) {
  // Depth 0 is the outermost image pixel and takes almost the full frame colour. With a reach of
  // 5, a pixel at depth 2 from one edge and far from the others gets 3 / 5 of it.
  const int reach = l.Frame - l.Border;
  const double ex = std::max(0, reach - depthX), ey = std::max(0, reach - depthY);
  // No-data pixels keep their mark instead of being mixed into a number.
  if ((ex <= 0 && ey <= 0) || !IsValid(v))
    return;
  const double e = std::sqrt(ex * ex + ey * ey);
  const double u = std::clamp(e / (reach + 0.001), 0.0, 1.0);
  v = static_cast<float>((1 - u) * v + u * pc.Frame);
}

} // namespace

namespace {

// Everything one plane's rows need.
struct TComposePlane {
  // The three pointers are borrowed: layout, settings and raster have to outlive the composing of
  // the plane's rows.
  const TTextFrameLayout *L = nullptr;
  const TTextFrameSettings *S = nullptr;
  const Raster *Text = nullptr; // nullptr: no text area drawn
  TPlaneColours Colours;
  // Raster pixels per image pixel in each direction.
  int Factor = 1;
  float Black = 0;
  // A byte v of a colour or of the raster becomes the image value v * Scale + Black.
  double Scale = 1;
};

// Row y of the new image. fresh: out holds nothing yet, the image row comes from source
// (nullptr outside the image) and text-area pixels without ink get the black point, as
// the border fill would have given them; otherwise out is the row AddBorder made.
void ComposeRow(const TComposePlane &c, int y, float *out, const float *source, bool fresh) {
  const TTextFrameLayout &l = *c.L;
  const int B = l.Border, W = l.ImageWidth, H = l.ImageHeight, NW = l.Width;
  const TPlaneColours &pc = c.Colours;
  const bool transition = c.S->Transition;
  if (y >= l.TextTop) {
    if (fresh)
      std::fill(out, out + NW, c.Black);
    if (!c.Text)
      return;
    // Each image pixel is the mean of a block of f x f raster pixels. With f = 4 and half of the
    // 16 samples at 255, the sum 2040 gives the byte value 127.5, whose fraction is kept.
    const int f = c.Factor, ty = (y - l.TextTop) * f;
    for (int x = 0; x < NW; ++x) {
      int sum = 0;
      for (int j = 0; j < f; ++j) {
        const std::uint8_t *px = c.Text->Row(ty + j) + static_cast<std::size_t>(4 * x * f);
        for (int i = 0; i < f; ++i)
          sum += PixelByte(px + 4 * i, pc.Component);
      }
      // A sum of 0 would give the black point, which the pixel already holds, so it can be
      // skipped.
      if (sum > 0)
        out[x] = static_cast<float>(static_cast<double>(sum) / (f * f) * c.Scale + c.Black);
    }
    return;
  }
  // P is negative on image rows and counts from 0 outward on both sides: with B = 20 and H = 100,
  // row 19 gives 0, rows 20 and 119 give -1, and row 120 gives 0.
  const int P = std::max(B - 1 - y, y - (B + H));
  const auto q = [&](int x) { return std::max(B - 1 - x, x - (B + W)); };
  if (P >= 0) {
    for (int x = 0; x < NW; ++x)
      out[x] = BorderValue(l, transition, pc, P, q(x));
    return;
  }
  for (int x = 0; x < B; ++x)
    out[x] = BorderValue(l, transition, pc, P, q(x));
  for (int x = B + W; x < NW; ++x)
    out[x] = BorderValue(l, transition, pc, P, q(x));
  if (fresh && source)
    std::copy(source, source + W, out + B);
  // Positive only when the frame is wider than the border; the rest of its fade then has to lie on
  // the image itself.
  const int reach = l.Frame - B;
  if (!transition || reach <= 0)
    return;
  // Turns P into the distance from the nearer of the top and bottom edges, 0 for the outermost
  // image row.
  const int depthY = -P - 1;
  if (depthY < reach) {
    for (int x = B; x < B + W; ++x)
      BlendBandPixel(out[x], l, pc, -q(x) - 1, depthY);
  } else {
    // Away from the top and bottom only the columns near the two sides can change, so the middle
    // of the row is left out.
    const int n = std::min(reach, W);
    for (int i = 0; i < n; ++i) {
      BlendBandPixel(out[B + i], l, pc, i, depthY);
      BlendBandPixel(out[B + W - 1 - i], l, pc, i, depthY);
    }
  }
}

// The levels of channel 0 serve all planes, so a colour keeps its balance between them.
TComposePlane PlaneSetup(int slot, int plane, int planes, const TTextFrameLayout &l, const TTextFrameSettings &s,
                         const Raster &text, bool supersampled) {
  const TChannelLevels &levels = DisplaySettings[static_cast<std::size_t>(slot)].Channels[0];
  TComposePlane c;
  c.L = &l;
  c.S = &s;
  c.Factor = supersampled ? 4 : 1;
  c.Black = levels.Black;
  c.Scale = (static_cast<double>(levels.White) - levels.Black) / 255.0;
  const int area = l.Height - l.TextTop;
  // The raster is used only when it covers the whole text area at this factor; ComposeRow reads it
  // without checking bounds.
  if (!text.Empty() && text.Format == RasterFormat::Rgbx32 && text.Width >= l.Width * c.Factor &&
      text.Height >= area * c.Factor)
    c.Text = &text;
  // Planes are numbered from 1, so with three of them 1..3 become R, G, B. Any other count takes
  // the grey mean.
  c.Colours.Component = planes == 3 ? plane - 1 : -1;
  c.Colours.Frame = static_cast<float>(ByteOf(s.FrameColor, c.Colours.Component) * c.Scale + c.Black);
  c.Colours.Background = static_cast<float>(ByteOf(s.Background, c.Colours.Component) * c.Scale + c.Black);
  return c;
}

// Makes sure that each plane holds width times height values, because ComposeTextFrameFrom reads
// the rows by pointer.
bool PlanesComplete(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.PlaneCount < 1 || img.PlaneCount > 3 || img.Width < 1 || img.Height < 1)
    return false;
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (PlaneLength(slot, p) != static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height))
      return false;
  return true;
}

} // namespace

bool ComposeTextFrame(int slot, const TTextFrameLayout &l, const TTextFrameSettings &s, const Raster &text,
                      bool supersampled) {
  if (!IsUsedSlot(slot))
    return false;
  // Has to come before the colours are worked out: planes 1 to 3 are filled as R, G and B.
  if (IsYuvImage(slot))
    YuvToRgb(slot);
  const float b0 = DisplaySettings[static_cast<std::size_t>(slot)].Channels[0].Black;
  const int B = l.Border, H = l.ImageHeight;
  // The bottom border takes all the remaining height, text area included. The fill is the black
  // point, on which ComposeRow relies for pixels without ink.
  if (!AddBorder(slot, B, l.Height - H - B, B, B, b0))
    return false;
  UpdateNaxisCards(slot);
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // The rows below are written with the layout's width and height, so a slot of another size would
  // be overrun.
  if (img.Width != l.Width || img.Height != l.Height)
    return false;
  for (int k = 1; k <= img.PlaneCount; ++k) {
    const TComposePlane c = PlaneSetup(slot, k, img.PlaneCount, l, s, text, supersampled);
    float *plane = img.Planes[static_cast<std::size_t>(k)].data();
    ParallelRows(0, l.Height, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        ComposeRow(c, y, plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(l.Width), nullptr, false);
    });
  }
  return true;
}

bool ComposeTextFrameFrom(int source, int result, const TTextFrameLayout &l, const TTextFrameSettings &s,
                          const Raster &text, bool supersampled) {
  if (!IsUsedSlot(source) || !IsUsedSlot(result) || source == result || IsYuvImage(source) || !PlanesComplete(source))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(source)];
  // The layout has to be planned for exactly this image, since ComposeRow copies ImageWidth values
  // per row.
  if (src.Width != l.ImageWidth || src.Height != l.ImageHeight || l.Width > MaxImageSide || l.Height > MaxImageSide) {
    if (l.Width > MaxImageSide || l.Height > MaxImageSide)
      MessageDialog(std::string(ImageTooLargeText), DialogKind::Warning);
    return false;
  }
  const std::size_t NW = static_cast<std::size_t>(l.Width), NH = static_cast<std::size_t>(l.Height);
  // Every new plane before the first is replaced: out of memory leaves the result as it was.
  std::array<Plane, 4> grown;
  for (int p = 1; p <= src.PlaneCount; ++p) {
    ReservePlane(grown[static_cast<std::size_t>(p)], NW * NH);
    grown[static_cast<std::size_t>(p)].resize(NW * NH);
  }
  const int B = l.Border;
  for (int k = 1; k <= src.PlaneCount; ++k) {
    const TComposePlane c = PlaneSetup(source, k, src.PlaneCount, l, s, text, supersampled);
    const float *in = src.Planes[static_cast<std::size_t>(k)].data();
    float *out = grown[static_cast<std::size_t>(k)].data();
    // Each row writes only its own part of out and reads the source, so the rows can run in
    // parallel in any order.
    ParallelRows(0, l.Height, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const int sy = y - B;
        const float *row = sy >= 0 && sy < l.ImageHeight ? in + static_cast<std::size_t>(sy) * src.Width : nullptr;
        ComposeRow(c, y, out + static_cast<std::size_t>(y) * NW, row, true);
      }
    });
  }
  // The result is touched only from here on, when all planes are finished.
  FIT &dst = SlotImage[static_cast<std::size_t>(result)];
  for (int p = 1; p <= src.PlaneCount; ++p)
    dst.Planes[static_cast<std::size_t>(p)].swap(grown[static_cast<std::size_t>(p)]);
  dst.Width = l.Width;
  dst.Height = l.Height;
  dst.PlaneCount = src.PlaneCount;
  UpdateNaxisCards(result);
  return true;
}

// ---- The command ----

namespace {

// The result's state without its pixels: CopySlot of the source while the source's planes
// are set aside (they are put back on every exit path).
bool CopyWithoutPlanes(int source, int result) {
  FIT &src = SlotImage[static_cast<std::size_t>(source)];
  std::array<Plane, 4> saved;
  for (std::size_t p = 1; p <= 3; ++p)
    saved[p].swap(src.Planes[p]);
  // Done by a destructor so that the source also gets its planes back when CopySlot throws.
  struct Restore {
    FIT &Src;
    std::array<Plane, 4> &Saved;
    ~Restore() {
      for (std::size_t p = 1; p <= 3; ++p)
        Saved[p].swap(Src.Planes[p]);
    }
  } restore{src, saved};
  return CopySlot(source, result);
}

} // namespace

// Returns the new slot, or -1 on failure. Slot 0 is refused as a source. input is a copy because
// planning changes its settings.
int GenerateTextFrameImage(int slot, TTextFrameInput input, TTextPainter &painter, bool forceSupersampling) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return -1;
  const int R = FindFreeSlot();
  if (R <= 0)
    return -1;
  const FIT &source = SlotImage[static_cast<std::size_t>(slot)];
  const TTextFrameLayout l = PlanTextFrame(source.Width, source.Height, input, painter);
  // The grown image is made in one pass from the source where it can be; a YUV image is
  // first copied and turned into RGB.
  const bool onePass =
      l.Fits && !IsYuvImage(slot) && PlanesComplete(slot) && l.Width <= MaxImageSide && l.Height <= MaxImageSide;
  const bool copied = onePass ? CopyWithoutPlanes(slot, R) : CopySlot(slot, R);
  if (!copied) {
    if (IsUsedSlot(R))
      FreeSlot(R);
    return -1;
  }
  SourceSlot = slot;
  ResultSlot = R;
  if (!l.Fits)
    return R;
  const TTextFrameSettings &s = input.Settings;

  // Smooth letters come from the painter if a probe shows that it can deliver them, first without
  // and then with smoothing requested. If neither probe has grey levels, the text is drawn four
  // times as large and averaged down.
  bool supersample = forceSupersampling;
  bool antiAlias = false;
  if (s.Rounded && !supersample) {
    Raster probe;
    painter.DrawProbe(s.Font, false, probe);
    antiAlias = ProbeIsAntiAliased(probe);
    if (!antiAlias) {
      painter.DrawProbe(s.Font, true, probe);
      antiAlias = ProbeIsAntiAliased(probe);
    }
    supersample = !antiAlias;
  }
  if (supersample)
    antiAlias = false; // the reduction smooths the letters

  Raster text;
  const int factor = supersample ? 4 : 1;
  const int area = l.Height - l.TextTop;
  // The area is empty when there is no text and the border is not wider than the frame. With a
  // wider border and no text it is the background strip outside the frame.
  if (area > 0) {
    if (!text.Allocate(l.Width * factor, area * factor, RasterFormat::Rgbx32, RasterInit::Uninitialised)) {
      MessageDialog(std::string(ImageTooLargeText), DialogKind::Warning);
      FreeSlot(R);
      return -1;
    }
    const std::uint8_t r = static_cast<std::uint8_t>(ColorRed(s.Background)),
                       g = static_cast<std::uint8_t>(ColorGreen(s.Background)),
                       b = static_cast<std::uint8_t>(ColorBlue(s.Background));
    // The raster is allocated uninitialised, so each pixel has to be set before the letters are
    // drawn over it.
    for (int y = 0; y < text.Height; ++y) {
      std::uint8_t *row = text.Row(y);
      for (int x = 0; x < text.Width; ++x) {
        row[4 * x] = r;
        row[4 * x + 1] = g;
        row[4 * x + 2] = b;
        row[4 * x + 3] = 255;
      }
    }
    TTextFont font = s.Font;
    TTextFont titleFont = s.Font;
    // Letter heights and positions grow by the same factor, so averaging brings the text back to
    // the planned size.
    font.PixelHeight = l.TextHeight * factor;
    titleFont.PixelHeight = l.TitleHeight * factor;
    const auto place = [&](const TTextPainter::TItem &item) {
      // Layout positions count from the top of the new image, while the raster starts at TextTop.
      return TTextPainter::TItem{item.Text, item.X * factor, (item.Y - l.TextTop) * factor};
    };
    if (!l.TitleItem.Text.empty())
      painter.DrawTexts(text, titleFont, {place(l.TitleItem)}, antiAlias);
    std::vector<TTextPainter::TItem> lines;
    for (const auto &item : l.LineItems)
      lines.push_back(place(item));
    if (!lines.empty())
      painter.DrawTexts(text, font, lines, antiAlias);
  }
  try {
    if (onePass && !ComposeTextFrameFrom(slot, R, l, s, text, supersample)) {
      FreeSlot(R); // the result has no pixels yet
      return -1;
    }
    if (!onePass)
      ComposeTextFrame(R, l, s, text, supersample);
  } catch (const std::bad_alloc &) {
    // Gives the slot back before passing the exception on, so no half-made result stays in use.
    FreeSlot(R);
    throw;
  }
  return R;
}

} // namespace quenlith
