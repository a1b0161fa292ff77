#pragma once
// The settings file "quenlith.ini", the option bytes and the packed parameter string.
//
// The file holds one line per key in a fixed order of 73 keys ("key: value"), then the
// lines of the previous file that matched no key, then a line holding one blank. A value
// equal to its key's default text (ignoring case) is skipped on reading; a value that does
// not convert leaves its global unchanged. The file is written as UTF-8 with CR LF; files
// of older versions in Windows-1252 are read as well. Writing goes to a temporary file that
// replaces the old one only when complete, so a failed write keeps the previous file.
//
// The globals below are the settings in force; many modules read them directly. Start
// values are set by ResetSettings() (and hold at program start). The key "Interpolation"
// is the program-wide InterpolationMethod (core/Interpolation.h).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

inline constexpr int SettingsKeyCount = 73;
// Key and default text of each line, in file order.
extern const std::array<std::string_view, SettingsKeyCount> SettingsKeys;
extern const std::array<std::string_view, SettingsKeyCount> SettingsDefaults;

// ---- Option bytes ----
inline constexpr int OptionFlagCount = 48;
extern const std::array<std::uint8_t, OptionFlagCount> DefaultOptionFlags;
// Check boxes of the settings dialog store 0/1, radio groups their item index.
extern std::array<std::uint8_t, OptionFlagCount> OptionFlags;
// The option byte of a settings-dialog control's Tag: Tag mod 10 + (Tag div 10) * 8;
// -1 when the Tag names no byte.
int OptionIndexForTag(int tag);

// ---- The packed parameter string (value of "Fparam3"), 1-based positions ----
inline constexpr std::string_view Fparam3Default = "0A32104511020110072515080801408020";
inline constexpr std::size_t Fparam3MaxLength = 255;
extern std::string Fparam3Text;
// Writes value (clamped to 0..99) as two decimal digits at position and position + 1;
// nothing when position is not below the current length.
void SetFparam3Digits(int position, int value);
// The two decimal digits at position and position + 1; a non-digit is left out (a single
// digit is read alone); 0 when neither is a digit or position is not below the length.
int GetFparam3Digits(int position);
// The two characters at position and position + 1 as a hexadecimal number; a pair that is
// not hexadecimal (or lies outside the string) reads as the default string's pair.
int GetFparam3Hex(int position);
// Completes Fparam3Text from the default string, cuts it to 255 characters and replaces
// every digit or hexadecimal field that does not hold one by the default's characters.
void CompleteFparam3Text();
// The fields of Fparam3Text into their globals (after CompleteFparam3Text).
void TakeFparam3Fields();
// The globals back into the fields of Fparam3Text (before writing).
void StoreFparam3Fields();

// ---- Settings in force ----
struct TBounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool operator==(const TBounds &) const = default;
};

extern std::string ProgramDir;                 // folder of the program file, no trailing '/'
extern bool SaveSettingsOnClose;               // set by a normal close; only then the file is written
extern int FitsSaveFormat;                     // -32 float, 32 or 16 integer
extern int JpegQuality;                        // 1..100
extern bool HistogramItemChecked;              // menu item "&Histogramm"
extern bool FitsHeaderItemChecked;             // menu item "&Fits-Header"
extern std::array<std::string, 9> RecentFiles; // entries 1..8, 1 the newest
extern TBounds MainWindowBounds;               // the main window: its frame's corner, its client size
extern TBounds HistWinBounds;                  // histogram window; -1 = not yet known
extern std::string FitsExtension;              // ".fit" or ".fts"
extern double HistoMinPercent;
extern double HistoMaxPercent;
extern bool InfoPanelItemChecked; // menu item "&Info/Werkzeugleiste"
extern std::string TextFontName;  // the text tool's font
extern int FontOptions;           // text size * 16 + flags
extern bool FontOptionsRead;
extern int TextColour; // 0x00BBGGRR
extern std::string TextToolText;
extern int TextFontStyle;  // bits: 1 bold, 2 italic, 4 underline, 8 strike-out
extern int PngCompression; // 0..9
extern bool KeepFrequencyCurve;
extern std::string NNFolder;
extern int ZoomSetting; // stored zoom preset value -3..8 (ZoomPresetPercent)
extern int BlinkTime;   // blink interval in 50 ms steps
extern int TextTransparency;
extern std::array<std::string, 7> LastFunctionNames; // entries 1..6
extern int DebayerAlgorithm;                         // -1 none, 0..5
extern std::string Fparam1Text;                      // generic filter presets 1..11
extern std::string Fparam2Text;                      // generic filter presets 12..21
extern std::string PaletteFileName;
extern bool HistWindowTransparent;
extern double NetInitRandom;
extern int CropWidth;
extern std::string CropHeightText;
extern double HotPixelSigma;
extern int TiffSaveFormat;
extern double ResizeValue1;
extern double ResizeValue2;
// Lines of the previous file that matched no key, in the order read.
extern std::vector<std::string> ExtraSettingsLines;
// Settings of this program beyond the 73 keys travel among those lines as "key: value":
// the value of the first such line ("" when there is none), and setting it (the line is
// replaced in its place, or appended).
std::string ExtraSetting(std::string_view key);
void SetExtraSetting(std::string_view key, const std::string &value);
// The width of the info panel at the main window's right edge ("Infobreite"; no key of the table begins it).
inline constexpr std::string_view InfoPanelWidthKey = "Infobreite";

// Fields of Fparam3Text.
extern int PsfBackgroundOffset;   // -128..127, characters 24-25
extern int PsfOverexposureOffset; // -128..127, characters 26-27
extern double AutoFilterSigma;    // 0.1..15.9 in tenths, characters 28-29
extern int FFTOuterMargin;        // 0..99, characters 30-31
extern int ShiftMethodChoice;     // character 32
extern int ResizeKernelChoice;    // character 33
extern int ResizeModeBits;        // character 34

// ---- Zoom presets of the "Zoom" key ----
// The percentage of a stored zoom value: 0 for Autozoom (values 0 and 6), -1 outside -3..8.
int ZoomPresetPercent(int storedValue);
// The value stored for a percentage (0 = Autozoom gives 6); -1 for an unknown percentage.
int ZoomStoredValue(int percent);

// ---- Reading and writing ----
// All settings globals to their start values; Fparam3Text to its default string.
void ResetSettings();
// Applies the lines of a settings file to the globals (the reading rules).
void ApplySettingsLines(const std::vector<std::string> &lines);
// Reads the file at path; false when it cannot be read (globals unchanged) or is absurdly large.
bool ReadSettingsFile(const std::string &path);
// The work after reading: Fparam3Text completed and its fields taken, a stored demosaicing
// algorithm 5 turned into -1, and option byte 16 set from the interpolation method.
void FinishSettingsAfterRead();
// The lines of the file to write, without line ends (stores the Fparam3 fields first).
std::vector<std::string> BuildSettingsLines();
// Writes the file through a temporary file in the same folder; false (old file kept) on
// any error.
bool WriteSettingsFile(const std::string &path);

// ---- Where the file lives ----
inline constexpr std::string_view SettingsFileName = "quenlith.ini";
// $XDG_CONFIG_HOME/quenlith, else ~/.config/quenlith; empty when neither is known.
std::string SettingsConfigDir();
// The file to read: the program folder's, else the config folder's; empty when neither exists.
std::string FindSettingsFile(const std::string &programDir);
// Start-up: finds and reads the file, then FinishSettingsAfterRead. True when a file was read.
bool LoadSettings(const std::string &programDir);
// Normal close: writes into the program folder when it is writable, else into the config
// folder (created when missing). Returns the path written, empty when nothing could be written.
std::string SaveSettings(const std::string &programDir);

} // namespace quenlith
