#pragma once
// Captioned copies of an image: a border of a background colour around a copy of the
// image, an optional frame line of a frame colour along the image edge (optionally fading
// into the border), and below the image a title and lines of text.
//
// The engine lays the text out, composes the new image and keeps the settings file
// "qn_text.ini"; the letters themselves are drawn by a TTextPainter of the user interface
// into a Raster of the engine. Byte values of the drawing map to image values between the
// display black and white point of the source (v = byte (w0 - b0) / 255 + b0); the border
// starts at the black point b0. A YUV copy is turned into RGB first. No-data pixels of the
// image stay no-data, also where the frame band reaches into the image.
#include "display/Raster.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// ---- Settings (the dialog's controls and qn_text.ini) ----
inline constexpr int FrameWidthMin = 0, FrameWidthMax = 200, FrameWidthDefault = 2;
inline constexpr int BorderWidthMin = 0, BorderWidthMax = 300, BorderWidthDefault = 10;
inline constexpr int TitleSizeMin = 6, TitleSizeMax = 16, TitleSizeDefault = 8;
// The font dialog's size range (points).
inline constexpr int FontSizeMin = 1, FontSizeMax = 200;

enum class TTextAlign { Left = 0, Centre = 1, Right = 2 };

struct TTextFont {
  std::string Name = "Arial";
  int Size = 10; // points
  TColor Color = MakeColor(255, 255, 255);
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
  // Pixels of the font's height (|Height| at 96 dots per inch); set by the layout.
  int PixelHeight = 0;
};

struct TTextFrameSettings {
  bool Frame = true;
  TColor FrameColor = MakeColor(255, 255, 255);
  int FrameWidth = FrameWidthDefault;
  TTextFont Font;
  TColor Background = MakeColor(0, 0, 0);
  int TitleSize = TitleSizeDefault;
  bool Rounded = false; // "Abgerundet (im Bild)": anti-aliased letters
  int BorderWidth = BorderWidthDefault;
  bool Transition = false;
  TTextAlign Align = TTextAlign::Left;
};

// The settings file's name, next to the program (core/ProgramFiles.h).
inline constexpr std::string_view TextFrameSettingsFile = "qn_text.ini";

// The 16 lines of the file (CR LF after each).
std::string FormatTextFrameSettings(const TTextFrameSettings &settings);
// Reads the lines in order into settings. A line that should hold an integer and does not,
// or a size outside the dialog's range, stops the reading: settings keeps the lines read so
// far and error gets the conversion message; false. Lines 14..16 are optional (missing:
// border 10, no transition, left alignment).
bool ParseTextFrameSettings(std::string_view text, TTextFrameSettings &settings, std::string &error);
// From the program folder, else the config folder. False (settings untouched) when neither
// file exists; false with error set as above.
bool LoadTextFrameSettings(const std::string &programDir, TTextFrameSettings &settings, std::string &error);
// Writes the file by the rule for the program's own files; false (with the message shown)
// when the write failed.
bool SaveTextFrameSettings(const std::string &programDir, const TTextFrameSettings &settings);

// ---- The header boxes and "&Header-Infos einfügen" ----
enum THeaderBox {
  HbObject, HbTelescope, HbExposure, HbDate, HbTime, HbObserver, HbOrigin, HbInstrument, HbRa, HbDec, HbCcdTemp,
  HbFilters, HeaderBoxCount
};
struct THeaderBoxDef {
  const char *Caption;
  const char *Key;
  const char *AltKey; // nullptr: none
  bool Raw;
};
extern const std::array<THeaderBoxDef, HeaderBoxCount> HeaderBoxes;

// True when the box's keyword or its alternative is in the slot's header.
bool HeaderBoxAvailable(int slot, int box);
// The box's value: the keyword's, else the alternative's (raw or de-quoted as the table says).
std::string HeaderBoxValue(int slot, int box);
// The title and memo after "&Header-Infos einfügen" with the checked boxes; memo is
// extended at its end (lines separated by "\n").
void ComposeHeaderText(int slot, const std::array<bool, HeaderBoxCount> &checked, std::string &title,
                       std::string &memo);
// "15min" for 900, "45s" for 45 (exposure texts of the header composition).
std::string ExposureText(double seconds);

// ---- Layout ----
// Pixels of a font of size points: |Height| = size * 96 / 72 rounded.
int FontPixelHeight(int points);
// The title font's size: font size * title size / 5 (integer division), at least 1.
int TitleFontSize(const TTextFrameSettings &settings);

// Measures and draws text; the user interface implements it with its font engine.
class TTextPainter {
public:
  virtual ~TTextPainter() = default;
  // Advance width of text in font (PixelHeight set).
  virtual int TextWidth(const TTextFont &font, std::string_view text) = 0;
  // The letter "Y" white on black into a 16 x 32 Rgbx32 raster; antiAliasQuality asks the
  // font engine for anti-aliased letters.
  virtual void DrawProbe(const TTextFont &font, bool antiAliasQuality, Raster &probe) = 0;
  struct TItem {
    std::string Text;
    int X = 0; // left edge
    int Y = 0; // top of the text cell
  };
  // Draws the items with a clear background into target (Rgbx32).
  virtual void DrawTexts(Raster &target, const TTextFont &font, const std::vector<TItem> &items, bool antiAlias) = 0;
};

// Some pixel of rows 0..30 of the probe neither black nor white: the font is drawn smooth.
bool ProbeIsAntiAliased(const Raster &probe);

struct TTextFrameInput {
  TTextFrameSettings Settings;
  std::string Title;
  std::vector<std::string> Lines; // the memo's lines
};

// Everything of the layout in pixels of the new image.
struct TTextFrameLayout {
  int ImageWidth = 0, ImageHeight = 0; // W, H
  int Border = 0, Frame = 0;           // B, F (0 when the frame is off)
  int TextHeight = 0;                  // h
  int TitleHeight = 0;                 // T
  int LineHeight = 0;                  // L
  int TextLeftOffset = 0;
  int TextLeftEdge = 0;
  int MemoWidth = 0;
  bool Fits = false; // text left edge + 10 inside the bitmap; else only a copy is made
  int LineCount = 0; // n
  int TitleBlock = 0, TextBlock = 0;
  int Width = 0, Height = 0; // the new image
  int TextTop = 0;           // Y0
  int TextCentre = 0;        // c
  int RoundLimit = 0;        // r = min(F, B)
  double Shape = 0;          // s
  TTextPainter::TItem TitleItem;
  std::vector<TTextPainter::TItem> LineItems;
};

// Text left offset, memo width, ... of the image size and the texts, with the fonts'
// pixel heights filled in. Text widths come from the painter.
TTextFrameLayout PlanTextFrame(int width, int height, TTextFrameInput &input, TTextPainter &painter);
// Memo width in the dialog for the image size (the layout's MemoWidth).
int TextFrameMemoWidth(int width, int height, TTextFrameInput input, TTextPainter &painter);

// Composes the new image in place of slot R (a copy of the source): AddBorder by the layout,
// the frame band (with its transition), and the text area from text (Width x (Height - Y0)
// Rgbx32 pixels, or 4 x that in each direction when supersampled). False when the border
// cannot be added.
bool ComposeTextFrame(int slot, const TTextFrameLayout &layout, const TTextFrameSettings &settings,
                      const Raster &text, bool supersampled);
// The same result in one pass: result's planes are made from source (not YUV) without the
// intermediate copy and border fill. False, result untouched, when the source does not
// match the layout or a side would reach 32768. Extremes are the caller's (ComputeHistogram).
bool ComposeTextFrameFrom(int source, int result, const TTextFrameLayout &layout, const TTextFrameSettings &settings,
                          const Raster &text, bool supersampled);

// "&Generier Bild": a copy of slot (the dialog's image, as DuplicateActiveImage makes it
// of the focused window; SourceSlot and ResultSlot set) grown by the layout and captioned.
// Returns the new slot, -1 when no copy could be made; an image too narrow for the text
// gives the unchanged copy. forceSupersampling draws the text 4 x larger and reduces it
// even for a smooth font (tests).
int GenerateTextFrameImage(int slot, TTextFrameInput input, TTextPainter &painter, bool forceSupersampling = false);

} // namespace quenlith
