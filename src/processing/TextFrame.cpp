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
#include <numbers>

namespace quenlith {

// ---- Settings file ----

namespace {

std::string IntegerConversionText(std::string_view text) {
  return "'" + std::string(text) + "' ist kein gültiger Integerwert";
}

std::string ColourText(TColor c) {
  return std::to_string(static_cast<std::int64_t>(c & 0xFFFFFFu));
}

const char *YesNo(bool v) {
  return v ? "ja" : "nein";
}

} // namespace

std::string FormatTextFrameSettings(const TTextFrameSettings &s) {
  const char *align = s.Align == TTextAlign::Centre ? "MitteAusrichtung"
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

bool ParseTextFrameSettings(std::string_view text, TTextFrameSettings &s, std::string &error) {
  const std::vector<std::string> lines = SplitLines(text);
  std::size_t next = 0;
  const auto line = [&](std::string &out) {
    if (next >= lines.size())
      return false;
    out = lines[next++];
    return true;
  };
  // An integer line; a size outside lo..hi is refused like a text that is no number, so
  // that a damaged file cannot ask for a giant picture.
  const auto integer = [&](int &out, std::int64_t lo, std::int64_t hi) {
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
    t.clear();
    line(t);
    *style = t == "ja";
  }
  if (!colour(s.Background) || !integer(s.TitleSize, TitleSizeMin, TitleSizeMax))
    return false;
  t.clear();
  line(t);
  s.Rounded = t == "abgerundet";
  s.BorderWidth = BorderWidthDefault;
  s.Transition = false;
  s.Align = TTextAlign::Left;
  if (next < lines.size() && !integer(s.BorderWidth, BorderWidthMin, BorderWidthMax))
    return false;
  if (line(t))
    s.Transition = t == "Uebergang";
  if (line(t))
    s.Align = !t.empty() && t[0] == 'M' ? TTextAlign::Centre : !t.empty() && t[0] == 'R' ? TTextAlign::Right
                                                                                         : TTextAlign::Left;
  return true;
}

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
  const char *key = FindHeaderKey(slot, d.Key) >= 0 || !d.AltKey ? d.Key : d.AltKey;
  return GetHeaderValue(slot, key, d.Raw);
}

std::string ExposureText(double seconds) {
  if (seconds >= 600)
    return FormatGeneral(seconds / 60, 6) + "min";
  return FormatGeneral(seconds, 15) + "s";
}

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
    temperature = TryStrToFloatAnySep(raw, t) && std::isfinite(t) ? FormatFixed(t, 1) : raw;
  }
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
  return SafeRoundToInt(static_cast<double>(points) * 96.0 / 72.0, 1, 1 << 20);
}

int TitleFontSize(const TTextFrameSettings &settings) {
  return std::max(1, settings.Font.Size * settings.TitleSize / 5);
}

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
  l.Frame = s.Frame ? s.FrameWidth : 0;
  const int B = l.Border, F = l.Frame, h = s.Font.PixelHeight;
  l.TextHeight = h;
  l.TitleHeight = titleFont.PixelHeight;
  l.LineHeight = SafeRoundToInt(1.3 * h, 0, 1 << 24);
  const bool hasTitle = !input.Title.empty();
  const int titleWidth = hasTitle ? painter.TextWidth(titleFont, input.Title) : 0;
  l.TextLeftOffset = h / 2 + (hasTitle ? titleWidth + h : 0) - F;
  l.TextLeftEdge = l.TextLeftOffset + B;
  l.MemoWidth = width - (l.TextLeftOffset + h / 2) + F;
  l.Width = width + 2 * B;
  l.Fits = l.TextLeftEdge + 10 < l.Width;
  l.RoundLimit = std::min(F, B);
  l.Shape = l.RoundLimit > 5 ? std::min(1.0, (l.RoundLimit - 6) * 0.1) : 0.0;

  int n = static_cast<int>(input.Lines.size());
  if (n > 0 && input.Lines.back().empty())
    --n;
  l.LineCount = n;
  const int L = l.LineHeight, T = l.TitleHeight;
  l.TitleBlock = hasTitle ? 2 * T : 0;
  l.TextBlock = std::max(n > 0 ? (n + 1) * L : 0, l.TitleBlock);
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
  const int top = Y0 + c - SafeRoundToInt(0.5 * n * L, 0, 1 << 30);
  for (int i = 0; i < n; ++i) {
    const std::string &text = input.Lines[static_cast<std::size_t>(i)];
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
  case 0: return ColorRed(c);
  case 1: return ColorGreen(c);
  case 2: return ColorBlue(c);
  default: return (ColorRed(c) + ColorGreen(c) + ColorBlue(c) + 1) / 3;
  }
}

inline int PixelByte(const std::uint8_t *px, int component) {
  return component >= 0 ? px[component] : (px[0] + px[1] + px[2] + 1) / 3;
}

// The value of a border pixel P and Q pixels outward of the image's edges (at least one
// of them not negative).
inline float BorderValue(const TTextFrameLayout &l, bool transition, const TPlaneColours &pc, int P, int Q) {
  if (P >= l.Frame || Q >= l.Frame)
    return pc.Background;
  if (!transition)
    return pc.Frame;
  const double p = std::max(P, 0), q = std::max(Q, 0);
  const double d = std::sqrt(p * p + q * q);
  const double u = std::clamp(d / (l.RoundLimit + 0.001), 0.0, 1.0);
  const double V = l.Shape * std::sin(u * std::numbers::pi / 2) + (1 - l.Shape) * u;
  return static_cast<float>((1 - V) * pc.Frame + V * pc.Background);
}

// The part of the frame band inside the image (when the border is narrower than the
// frame): the image fades towards the frame colour over F - B pixels.
inline void BlendBandPixel(float &v, const TTextFrameLayout &l, const TPlaneColours &pc, int depthX, int depthY) {
  const int reach = l.Frame - l.Border;
  const double ex = std::max(0, reach - depthX), ey = std::max(0, reach - depthY);
  if ((ex <= 0 && ey <= 0) || !IsValid(v))
    return;
  const double e = std::sqrt(ex * ex + ey * ey);
  const double u = std::clamp(e / (reach + 0.001), 0.0, 1.0);
  v = static_cast<float>((1 - u) * v + u * pc.Frame);
}

} // namespace

bool ComposeTextFrame(int slot, const TTextFrameLayout &l, const TTextFrameSettings &s, const Raster &text,
                      bool supersampled) {
  if (!IsUsedSlot(slot))
    return false;
  if (IsYuvImage(slot))
    YuvToRgb(slot);
  const TChannelLevels &levels = DisplaySettings[static_cast<std::size_t>(slot)].Channels[0];
  const float b0 = levels.Black, w0 = levels.White;
  const int B = l.Border, W = l.ImageWidth, H = l.ImageHeight;
  if (!AddBorder(slot, B, l.Height - H - B, B, B, b0))
    return false;
  UpdateNaxisCards(slot);
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int NW = img.Width, NH = img.Height;
  if (NW != l.Width || NH != l.Height)
    return false;
  const double scale = (static_cast<double>(w0) - b0) / 255.0;
  const auto map = [&](double byte) { return static_cast<float>(byte * scale + b0); };
  const int Y0 = l.TextTop;
  const int factor = supersampled ? 4 : 1;
  const bool haveText = !text.Empty() && text.Format == RasterFormat::Rgbx32 && text.Width >= NW * factor &&
                        text.Height >= (NH - Y0) * factor;
  const bool bandInImage = s.Transition && l.Frame > B;
  const int reach = l.Frame - B;

  for (int k = 1; k <= img.PlaneCount; ++k) {
    TPlaneColours pc;
    pc.Component = img.PlaneCount == 3 ? k - 1 : -1;
    pc.Frame = map(ByteOf(s.FrameColor, pc.Component));
    pc.Background = map(ByteOf(s.Background, pc.Component));
    float *plane = img.Planes[static_cast<std::size_t>(k)].data();
    ParallelRows(0, NH, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        float *row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(NW);
        if (y >= Y0) {
          if (!haveText)
            continue;
          const int ty = (y - Y0) * factor;
          for (int x = 0; x < NW; ++x) {
            int sum = 0;
            for (int j = 0; j < factor; ++j) {
              const std::uint8_t *px = text.Row(ty + j) + static_cast<std::size_t>(4 * x * factor);
              for (int i = 0; i < factor; ++i)
                sum += PixelByte(px + 4 * i, pc.Component);
            }
            if (sum > 0)
              row[x] = map(static_cast<double>(sum) / (factor * factor));
          }
          continue;
        }
        const int P = std::max(B - 1 - y, y - (B + H));
        const auto q = [&](int x) { return std::max(B - 1 - x, x - (B + W)); };
        if (P >= 0) {
          for (int x = 0; x < NW; ++x)
            row[x] = BorderValue(l, s.Transition, pc, P, q(x));
          continue;
        }
        for (int x = 0; x < B; ++x)
          row[x] = BorderValue(l, s.Transition, pc, P, q(x));
        for (int x = B + W; x < NW; ++x)
          row[x] = BorderValue(l, s.Transition, pc, P, q(x));
        if (!bandInImage)
          continue;
        const int depthY = -P - 1;
        if (depthY < reach) {
          for (int x = B; x < B + W; ++x)
            BlendBandPixel(row[x], l, pc, -q(x) - 1, depthY);
        } else {
          const int n = std::min(reach, W);
          for (int i = 0; i < n; ++i) {
            BlendBandPixel(row[B + i], l, pc, i, depthY);
            BlendBandPixel(row[B + W - 1 - i], l, pc, i, depthY);
          }
        }
      }
    });
  }
  return true;
}

// ---- The command ----

int GenerateTextFrameImage(int slot, TTextFrameInput input, TTextPainter &painter, bool forceSupersampling) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return -1;
  const int R = FindFreeSlot();
  if (R <= 0)
    return -1;
  if (!CopySlot(slot, R)) {
    if (IsUsedSlot(R))
      FreeSlot(R);
    return -1;
  }
  SourceSlot = slot;
  ResultSlot = R;
  const FIT &src = SlotImage[static_cast<std::size_t>(R)];
  const TTextFrameLayout l = PlanTextFrame(src.Width, src.Height, input, painter);
  if (!l.Fits)
    return R;
  const TTextFrameSettings &s = input.Settings;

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
  if (area > 0) {
    if (!text.Allocate(l.Width * factor, area * factor, RasterFormat::Rgbx32, RasterInit::Uninitialised)) {
      MessageDialog(std::string(ImageTooLargeText), DialogKind::Warning);
      return R;
    }
    const std::uint8_t r = static_cast<std::uint8_t>(ColorRed(s.Background)),
                       g = static_cast<std::uint8_t>(ColorGreen(s.Background)),
                       b = static_cast<std::uint8_t>(ColorBlue(s.Background));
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
    font.PixelHeight = l.TextHeight * factor;
    titleFont.PixelHeight = l.TitleHeight * factor;
    const auto place = [&](const TTextPainter::TItem &item) {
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
  ComposeTextFrame(R, l, s, text, supersample);
  return R;
}

} // namespace quenlith
