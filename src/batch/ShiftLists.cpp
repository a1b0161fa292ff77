/*
 * Converts a registered series between the list globals and its text form, and applies the rules
 * by which the batch dialog and quality window use it. ReadShiftList parses into locals and
 * replaces the list globals only once the required lines have proved valid; WriteRunShiftList goes
 * the other way through WriteShiftList and ShiftListText. A loaded list can then be thinned:
 * QualityStatistics ranks the files, the threshold functions translate between quality, file count
 * and plot row, and AcceptQualitySelection has CompactShiftList shorten the parallel vectors.
 * Those vectors share one index per file, so they must change together.
 */
#include "batch/ShiftLists.h"

#include "batch/BatchControl.h"
#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/Encoding.h"
#include "core/FileReplace.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "formats/FileDate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace quenlith {

// Decides which vector describes the current list: below 3 it is ShiftRecords, at 3 ShiftPoints.
// Loading one kind leaves the other vector with its former content, so test this before using
// either.
int ShiftListMarkCount = 0;
int StackFileCount = 0;
std::vector<TShiftRecord> ShiftRecords;
std::vector<std::vector<TShiftPoint>> ShiftPoints;
// Like StackFileList, this may hold more entries than the list has files; ShiftListCount is the
// limit, not size().
std::vector<float> ImageQuality;
bool ShiftListChanged = false;
bool AlignFirstListFile = false;
bool DriftMeasureRun = false;
int FirstMarkRunSize = 0;

namespace {

// Smallest quality range the plot works with. It keeps the divisor in QualityPlotRow above zero
// when all files have the same quality.
constexpr float MinQualitySpan = 0.0001f;

// The result is a view into s, so the caller must copy it if the text behind s does not outlive
// it.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The dot counts only behind the last slash: "/run.1/list" gives an empty string, "/run/a.avi"
// gives ".AVI". Only ASCII letters are raised, so the result does not depend on a locale.
std::string UpperExtension(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  std::string ext(name.substr(dot));
  for (char &c : ext)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return ext;
}

// Reads lines with CR LF or LF ends, each at most MaxShiftListLine characters.
class TLineReader {
public:
  explicit TLineReader(std::istream &in) : in_(in) {}
  // False at the end of the file or for an overlong line (Overlong() tells which).
  bool Next(std::string &line) {
    line.clear();
    // peek also reports the end when the stream never opened or the previous line ended without
    // LF, so an exhausted file leaves the line number at the last line read.
    if (in_.peek() == std::char_traits<char>::eof())
      return false;
    ++number_;
    char buf[MaxShiftListLine + 2]; // the line, its CR and the terminating zero
    in_.getline(buf, sizeof buf);
    // getline sets failbit without eofbit when the buffer is full before LF. A last line without
    // LF sets only eofbit and is still a valid line.
    if (in_.fail() && !in_.eof()) {
      overlong_ = true; // the buffer filled before the line end
      return false;
    }
    // gcount counts the '\n' taken, when there was one.
    auto length = static_cast<std::size_t>(in_.gcount());
    if (!in_.eof() && length > 0)
      --length;
    if (length > 0 && buf[length - 1] == '\r')
      --length;
    // The buffer has room for a CR, so a line of 4201 characters with no CR passes getline and has
    // to be caught here.
    if (length > MaxShiftListLine) {
      overlong_ = true;
      return false;
    }
    line.assign(buf, length);
    return true;
  }
  int Number() const { return number_; }
  bool Overlong() const { return overlong_; }

private:
  std::istream &in_;
  int number_ = 0;
  bool overlong_ = false;
};

// Reads one fixed-width field of 21 characters at the zero-based position start. A line that ends
// at or before start has no such field and fails.
bool ParseField(std::string_view line, std::size_t start, float &value) {
  if (line.size() <= start)
    return false;
  double v = 0;
  if (!TryStrToFloatAnySep(line.substr(start, 21), v))
    return false;
  value = static_cast<float>(v);
  // Checked after narrowing, so that a number which fits a double but becomes infinite as a float
  // is refused too.
  return std::isfinite(value);
}

} // namespace

std::string FormatShiftNumber(float value) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.13E", static_cast<double>(value));
  return buf;
}

// A number with a two-digit exponent takes 19 characters, or 20 with a minus sign, so the padding
// always leaves a blank before b. ParseField's second field starts at index 21, on that last
// blank, and its 21 characters still cover a signed number.
std::string FormatShiftLine(float a, float b) {
  std::string line = FormatShiftNumber(a);
  if (line.size() < 22)
    line.append(22 - line.size(), ' ');
  line += FormatShiftNumber(b);
  return line;
}

std::string DeriveFileName(const std::string &name, const std::function<bool(const std::string &)> &exists) {
  std::string candidate = name;
  for (int tries = 0; tries < DerivedNameTries; ++tries) {
    if (!exists(candidate))
      return candidate;
    // Each name is derived from the one just refused, not from the original, so the search moves
    // along a chain.
    candidate = NextDerivedFileName(candidate);
  }
  return {};
}

std::string ShiftListFileName(std::string_view folder, int marks, int files) {
  std::string name(folder);
  // Stops at one character so that the root folder "/" is not reduced to an empty name.
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  return name + "/VList_" + std::to_string(marks) + "Stars_" + std::to_string(files) + "files.qvl";
}

bool ShiftListText(std::string_view trailer, std::string &text) {
  text.clear();
  const int n = ShiftListCount;
  const int m = ShiftListMarkCount;
  const auto count = static_cast<std::size_t>(std::max(n, 0));
  // All sizes are checked before the loop indexes the vectors. Only the vector that belongs to the
  // mark count has to be long enough; the other may be stale or empty.
  if (n < 1 || n > MaxShiftListFiles || m < 0 || m > MaxShiftListMarks || StackFileList.size() < count ||
      ImageQuality.size() < count || (m < 3 ? ShiftRecords.size() : ShiftPoints.size()) < count)
    return false;
  // Built apart from text, so a bad point count halfway through the list still leaves the caller
  // with an empty text.
  std::string out;
  const auto line = [&out](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  line(std::to_string(n));
  line(std::to_string(m));
  for (std::size_t i = 0; i < count; ++i) {
    line(Utf8ToCp1252(StackFileList[i]));
    if (m < 3) {
      const TShiftRecord &r = ShiftRecords[i];
      line(FormatShiftLine(r.RefX1, r.ImageX1));
      line(FormatShiftLine(r.RefY1, r.ImageY1));
      // With 0 or 1 marks only the first pair is written. ReadShiftList branches on the same
      // counts, so both must change together.
      if (m == 2) {
        line(FormatShiftLine(r.RefX2, r.ImageX2));
        line(FormatShiftLine(r.RefY2, r.ImageY2));
      }
    } else {
      const std::vector<TShiftPoint> &points = ShiftPoints[i];
      if (points.empty() || points.size() > static_cast<std::size_t>(MaxShiftListPoints))
        return false;
      line(std::to_string(points.size()));
      for (const TShiftPoint &p : points) {
        line(FormatShiftLine(p.RefX, p.ImageX));
        line(FormatShiftLine(p.RefY, p.ImageY));
      }
    }
    line(FormatShiftNumber(ImageQuality[i]));
  }
  if (!trailer.empty())
    line(Utf8ToCp1252(trailer));
  text = std::move(out);
  return true;
}

bool WriteShiftList(const std::string &fileName, std::string_view trailer, std::string *writtenName) {
  std::string text;
  if (!ShiftListText(trailer, text))
    return false;
  const std::string name = DeriveFileName(fileName, [](const std::string &candidate) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target counts as taken. So
    // does a name whose status cannot be determined; if that holds for all names tried,
    // DeriveFileName returns an empty name and nothing is written.
    return std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found;
  });
  if (name.empty() || !WriteFileReplacing(name, text))
    return false;
  if (writtenName)
    *writtenName = name;
  return true;
}

TShiftListReadResult ReadShiftList(const std::string &fileName) {
  // Cleared before the file is opened, so after any failure the list counts as not loaded,
  // although the vectors and counts of the former list are still in place.
  ShiftListLoaded = false;
  ShiftListChanged = false;
  AlignFirstListFile = false;
  BatchDialogControls.ShiftListChecked = false;
  TShiftListReadResult result;
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  TLineReader reader(in);
  const auto fail = [&](const std::string &why) {
    result.Message = "Die Verschiebungsliste \"" + fileName + "\" kann nicht gelesen werden: " + why;
    // The number is 0 until a line has been read, so a file that does not open gets a message
    // without a line.
    if (reader.Number() > 0)
      result.Message += " (Zeile " + std::to_string(reader.Number()) + ")";
    result.Message += ".";
    return result;
  };
  if (!in)
    return fail("die Datei lässt sich nicht öffnen");
  const auto nextLine = [&]() { return reader.Next(line); };
  // A false from nextLine has two causes; the reader's flag tells an overlong line from the end of
  // the file.
  const auto missing = [&]() { return fail(reader.Overlong() ? "Zeile zu lang" : "Datei zu kurz"); };

  int n = 0;
  int m = 0;
  if (!nextLine())
    return missing();
  if (!TryStrToInt(line, n) || n < 1 || n > MaxShiftListFiles)
    return fail("ungültige Anzahl Dateien");
  if (!nextLine())
    return missing();
  if (!TryStrToInt(line, m) || m < 0 || m > MaxShiftListMarks)
    return fail("ungültige Anzahl Markierungen");

  const auto count = static_cast<std::size_t>(n);
  std::vector<std::string> names(count);
  std::vector<TShiftRecord> records;
  std::vector<std::vector<TShiftPoint>> points;
  std::vector<float> quality(count);
  // One default element more than there are files, as with StackFileList and ImageQuality below.
  if (m < 3)
    records.resize(count + 1);
  else
    points.resize(count + 1);

  // Tells pairFail whether the line itself was missing or overlong, or was there but held a bad
  // number.
  bool ended = false;
  const auto pair = [&](float &a, float &b) {
    if (!nextLine()) {
      ended = true;
      return false;
    }
    return ParseField(line, 0, a) && ParseField(line, 21, b);
  };
  const auto pairFail = [&]() { return ended ? missing() : fail("ungültige Zahl"); };
  for (std::size_t i = 0; i < count; ++i) {
    if (!nextLine())
      return missing();
    names[i] = Cp1252ToUtf8(line);
    if (m < 3) {
      TShiftRecord &r = records[i];
      if (!pair(r.RefX1, r.ImageX1) || !pair(r.RefY1, r.ImageY1))
        return pairFail();
      // For 0 or 1 marks the second pair keeps the zeros of TShiftRecord.
      if (m == 2 && (!pair(r.RefX2, r.ImageX2) || !pair(r.RefY2, r.ImageY2)))
        return pairFail();
    } else {
      int k = 0;
      if (!nextLine())
        return missing();
      if (!TryStrToInt(line, k) || k < 1 || k > MaxShiftListPoints)
        return fail("ungültige Anzahl Punkte");
      std::vector<TShiftPoint> &list = points[i];
      list.resize(static_cast<std::size_t>(k));
      for (TShiftPoint &p : list)
        if (!pair(p.RefX, p.ImageX) || !pair(p.RefY, p.ImageY))
          return pairFail();
    }
    if (!nextLine())
      return missing();
    if (!ParseField(line, 0, quality[i]))
      return fail("ungültige Zahl");
  }
  // The trailer is optional: its absence, another extension or an overlong line does not make the
  // list fail.
  if (reader.Next(line) && UpperExtension(line) == ".AVI")
    result.AviFile = Cp1252ToUtf8(line);
  if (reader.Overlong())
    result.AviFile.clear();

  // From here on nothing is refused, so the globals change from one consistent list to the next.
  ShiftListCount = n;
  StackFileCount = n;
  ShiftListMarkCount = m;
  // The vector only grows. After a longer list the old names stay behind index n, out of reach as
  // long as ShiftListCount is respected.
  if (StackFileList.size() < count + 1)
    StackFileList.resize(count + 1);
  std::copy(names.begin(), names.end(), StackFileList.begin());
  if (ImageQuality.size() < count + 1)
    ImageQuality.resize(count + 1);
  std::copy(quality.begin(), quality.end(), ImageQuality.begin());
  if (m < 3)
    ShiftRecords = std::move(records);
  else
    ShiftPoints = std::move(points);
  if (!result.AviFile.empty() && BatchSteps.size() > 1)
    BatchSteps[1].Values[0] = result.AviFile;
  ShiftListLoaded = true;
  BatchDialogControls.ShiftListChecked = true;
  result.Loaded = true;
  result.MarkCount = m;
  return result;
}

TShiftListHooks &ShiftListHooks() {
  // Created at the first call and shared by all callers, so hooks installed through the returned
  // reference stay until they are replaced or reset.
  static TShiftListHooks hooks;
  return hooks;
}

void ResetShiftListHooks() {
  ShiftListHooks() = {};
}

TShiftListReadResult ShiftListBoxClick(bool checked, const std::string &fileName) {
  if (!checked || fileName.empty()) {
    ShiftListLoaded = false;
    ShiftListChanged = false;
    AlignFirstListFile = false;
    BatchDialogControls.ShiftListChecked = false;
    return {};
  }
  // A failed read has already cleared the flags and the box, so only the message is left to show.
  TShiftListReadResult result = ReadShiftList(fileName);
  if (!result.Loaded) {
    MessageDialog(result.Message, DialogKind::Error);
    return result;
  }
  // With two files there is nothing to choose, since the threshold limit SecondBest keeps both.
  if (ShiftListCount > 2 && ShiftListHooks().showQualityWindow)
    ShiftListHooks().showQualityWindow(ShiftListCount);
  return result;
}

// ShiftListText takes its file count from ShiftListCount while the name uses StackFileCount, so
// the run must have set both before this call.
bool WriteRunShiftList(const std::string &startFile, int marks, bool crossCorrelation, std::string *writtenName) {
  if (!ShiftListChanged || marks < 1 || DriftMeasureRun)
    return false;
  ShiftListMarkCount = std::min(marks, MaxShiftListMarks);
  // The reference gets a value just above the second file's: with 200 for the second file it
  // becomes 202.
  if (crossCorrelation && StackFileCount > 1 && ImageQuality.size() > 1)
    ImageQuality[0] = 1.01f * ImageQuality[1];
  const std::size_t slash = startFile.find_last_of('/');
  // "run.avi" gives "."; "/run.avi" gives an empty folder, which the call below turns into "/".
  const std::string folder = slash == std::string::npos ? std::string(".") : startFile.substr(0, slash);
  const bool aviFrames = !StackFileList.empty() && StackFileList[0].starts_with("Frame");
  const std::string trailer = aviFrames && UpperExtension(startFile) == ".AVI" ? startFile : std::string();
  std::string written;
  if (!WriteShiftList(ShiftListFileName(folder.empty() ? "/" : folder, ShiftListMarkCount, StackFileCount), trailer,
                      &written))
    return false;
  // The next "VListe" opens where this list went, with it chosen: the series' folder, not
  // the program's working folder.
  const std::size_t cut = written.find_last_of('/');
  // Taken from the name actually written, which may be a derived one.
  BatchDialogControls.ShiftListDialogFolder = cut == std::string::npos ? std::string(".") : written.substr(0, cut);
  if (BatchDialogControls.ShiftListDialogFolder.empty())
    BatchDialogControls.ShiftListDialogFolder = "/";
  BatchDialogControls.ShiftListDialogFileName = written;
  if (writtenName)
    *writtenName = written;
  return true;
}

int MarkCount(int slot) {
  if (slot < 1 || slot > SlotLimit || !SlotHasWindow[static_cast<std::size_t>(slot)])
    return 0;
  const TSlotMarks &marks = SlotMarks[static_cast<std::size_t>(slot)];
  if (MultiShapeMode)
    return static_cast<int>(marks.Extra.size());
  // A rectangle and a cross mark with the same number count once, so the result is at most 2.
  return int{marks.Shape1Visible || marks.Point1Visible} + int{marks.Shape2Visible || marks.Point2Visible};
}

bool DriftMeasureClick() {
  const std::string start = BatchSteps.size() > 1 ? std::string(Trimmed(BatchSteps[1].Values[0])) : std::string();
  std::error_code ec;
  if (start.empty() || !std::filesystem::is_regular_file(start, ec)) {
    MessageDialog(GetLangText(135200, "Bitte zuerst im 1. Bearbeitungs Schritt die Anfangsdatei auswählen."));
    return false;
  }
  // Runs before any state changes, so a refused preparation leaves DriftMeasureRun and the star
  // check as they were.
  if (!ShiftListHooks().prepareRun || !ShiftListHooks().prepareRun())
    return false;
  MessageDialog(GetLangText(69664, "Es wird jetzt die Liste für 2 Bilder durchlaufen, bitte den Anweisungen folgen!"));
  // Set before startRun so the run finds it; it also keeps WriteRunShiftList from saving a list
  // for this run.
  DriftMeasureRun = true;
  StarCheck.NoMoreChecksVisible = false;
  StarCheck.SkipVisible = false;
  FirstMarkRunSize = 40;
  if (ShiftListHooks().startRun)
    ShiftListHooks().startRun();
  return true;
}

// ---- The comet drift per minute ----

TTimestampDriftView TimestampDriftClick(bool checked, bool userEditingDrift) {
  TTimestampDriftView view;
  view.Checked = checked;
  const auto showDrift = [&view](double x, double y) {
    view.EditsSet = true;
    view.XText = FormatFixed(x, 8);
    view.YText = FormatFixed(y, 8);
  };
  // A measured drift needs no recording time because the per-minute values already exist.
  // Otherwise the time is only checked for here, and the edit fields stay as they are.
  if (checked && userEditingDrift) {
    if (DriftComputed) {
      showDrift(CometDrift.XPerMinute, CometDrift.YPerMinute);
    } else {
      const std::string start = BatchSteps.size() > 1 ? std::string(BatchSteps[1].Values[0]) : std::string();
      double dateTime = -1;
      int quality = 0;
      if (!start.empty())
        GetImageFileDate(start, dateTime, quality);
      // A refusal returns through a second call with checked false. That call cannot enter this
      // branch again, and it sets the label, the box state and the timer itself.
      bool refused = false;
      if (quality == 1) {
        refused = MessageDialog(GetLangText(134944, "In der Anfangsdatei ist nur eine Dateiänderungszeit gefunden "
                                                    "worden, soll diese verwendet werden?"),
                                DialogKind::Confirmation, DialogButtons::YesNo) != DialogAnswer::Yes;
      } else if (quality <= 0) {
        MessageDialog(GetLangText(200480, "In der Anfangsdatei ist leider keine Aufnahmezeit gefunden worden."));
        refused = true;
      }
      // Unchecking the box runs its handler again, as the dialog's control does.
      if (refused)
        return TimestampDriftClick(false, userEditingDrift);
    }
  }
  if (checked) {
    view.LabelText = GetLangText(
        68640, "Komet/Asteroid:   Zusätzliche Verschiebung pro Minute, wenn auf Stern(en) nachgeführt wird:");
  } else {
    if (DriftComputed && userEditingDrift)
      showDrift(CometDrift.XPerImage, CometDrift.YPerImage);
    view.LabelText = GetLangText(
        3104, "Komet/Asteroid:   Zusätzliche Verschiebung pro Serienbild, wenn auf Stern(en) nachgeführt wird:");
  }
  BatchDialogControls.TimestampChecked = view.Checked;
  RestartBatchTimer();
  return view;
}

// ---- The quality window's rules ----

TQualityStatistics QualityStatistics(const std::vector<float> &quality, int count) {
  TQualityStatistics s;
  // Limits count to the entries present, so the loops below stay inside the vector; zero or a
  // negative count returns the default statistics.
  count = std::clamp(count, 0, static_cast<int>(std::min<std::size_t>(quality.size(), MaxShiftListFiles)));
  s.FileCount = count;
  if (count == 0)
    return s;
  s.QualityMin = quality[0];
  s.QualityMax = quality[0];
  for (int i = 1; i < count; ++i) {
    const float q = quality[static_cast<std::size_t>(i)];
    if (q < s.QualityMin)
      s.QualityMin = q;
    else if (q > s.QualityMax)
      s.QualityMax = q;
  }
  s.QualityMax = std::max(s.QualityMax, s.QualityMin + MinQualitySpan);
  std::vector<std::int32_t> index(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    index[static_cast<std::size_t>(i)] = i;
  SortIndexByValues(count, quality.data(), index.data());
  s.SortedIndex.assign(index.begin(), index.end());
  // Second from the top of the ascending order. For qualities 100, 250, 180, 200 the order is 0,
  // 2, 3, 1, so SecondBest is 200 and PlotTop is min(220, 250) = 220.
  s.SecondBest =
      count > 1 ? quality[static_cast<std::size_t>(s.SortedIndex[static_cast<std::size_t>(count - 2)])] : s.QualityMin;
  // With negative qualities 1.1 x SecondBest lies below the minimum: keep the span positive.
  s.PlotTop = std::max(std::min(1.1f * s.SecondBest, s.QualityMax), s.QualityMin + MinQualitySpan);
  return s;
}

namespace {
// PlotTop - QualityMin, kept positive (the sum QualityMin + 0.0001 rounds in a float).
double PlotSpan(const TQualityStatistics &s) {
  const double span = static_cast<double>(s.PlotTop) - s.QualityMin;
  // At a minimum of 5000 neighbouring floats lie about 0.0005 apart, so adding 0.0001 gives 5000
  // again and the difference is 0.
  return span > 0 ? span : MinQualitySpan;
}
} // namespace

// The upper limit keeps at least two files of a longer list, since files equal to the threshold
// are kept.
float LimitKeepThreshold(const TQualityStatistics &s, float threshold) {
  return std::max(std::min(threshold, s.SecondBest), s.QualityMin);
}

float ThresholdForBestCount(const TQualityStatistics &s, const std::vector<float> &quality, int count) {
  if (s.FileCount < 1)
    return s.QualityMin;
  count = std::clamp(count, std::min(2, s.FileCount), s.FileCount);
  // Keeping the best 3 of qualities 100, 250, 180, 200 reads sorted position 4 - 3 = 1, which is
  // 180. Files that tie with this value pass as well, so more than count may be kept.
  return quality[static_cast<std::size_t>(s.SortedIndex[static_cast<std::size_t>(s.FileCount - count)])];
}

int BestCountForThreshold(const TQualityStatistics &s, const std::vector<float> &quality, float threshold) {
  int kept = 0;
  // Walks down from the best file and can stop at the first one below, because the order is
  // ascending. With 100, 250, 180, 200 and a threshold of 190 it counts 2.
  for (int k = s.FileCount - 1; k >= 0; --k) {
    if (quality[static_cast<std::size_t>(s.SortedIndex[static_cast<std::size_t>(k)])] < threshold)
      break;
    ++kept;
  }
  return kept;
}

float ThresholdFromPlotRow(const TQualityStatistics &s, int y, int h) {
  const double span = PlotSpan(s);
  // At least 1, so a plot no higher than its two 16-row margins does not divide by zero.
  const double rows = std::max(h - 32, 1);
  // Inverse of QualityPlotRow. With h = 232, minimum 100 and PlotTop 220, row 116 gives 100 + 100
  // / 200 x 120 = 160.
  const double t = s.QualityMin + (static_cast<double>(h) - y - 16) / rows * span;
  return static_cast<float>(
      std::clamp(t, static_cast<double>(s.QualityMin) - 0.001, static_cast<double>(s.SecondBest)));
}

int QualityPlotRow(const TQualityStatistics &s, float value, int h) {
  const double span = PlotSpan(s);
  double y = h - 16 - (h - 32) * ((static_cast<double>(value) - s.QualityMin) / span);
  // clamp lets NaN through and lround has no defined result for it, so such a value is drawn on
  // the row of the minimum.
  if (std::isnan(y))
    y = h - 16;
  y = std::clamp(y, -1e6, 1e6);
  return static_cast<int>(std::lround(y));
}

int CompactShiftList(float threshold) {
  const int n = std::min<int>(ShiftListCount, static_cast<int>(std::min(StackFileList.size(), ImageQuality.size())));
  const bool multipoint = ShiftListMarkCount >= 3;
  // Also leaves the list untouched when the vector for its mark count is too short to be compacted
  // alongside the names.
  if (n <= 1 || (multipoint ? ShiftPoints.size() : ShiftRecords.size()) < static_cast<std::size_t>(n))
    return ShiftListCount;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    // Written as a negation so that a NaN quality is dropped as well.
    if (!(ImageQuality[i] >= threshold)) {
      // Nothing kept so far means that file 0 was dropped. The flag is not cleared here, so it
      // survives a second compaction until a list is read or the box is cleared.
      if (kept == 0)
        AlignFirstListFile = true;
      continue;
    }
    // kept never exceeds i, so a move never overwrites an entry still to be examined; skipping
    // equal indexes avoids moving a string or vector onto itself.
    if (kept != i) {
      StackFileList[kept] = std::move(StackFileList[i]);
      if (multipoint)
        ShiftPoints[kept] = std::move(ShiftPoints[i]);
      else
        ShiftRecords[kept] = ShiftRecords[i];
      ImageQuality[kept] = ImageQuality[i];
    }
    ++kept;
  }
  // The vectors are not shortened; entries from kept onwards are leftovers.
  ShiftListCount = static_cast<int>(kept);
  StackFileCount = static_cast<int>(kept);
  ShiftListLoaded = kept > 1;
  return static_cast<int>(kept);
}

int AcceptQualitySelection(float threshold) {
  if (ShiftListCount <= 1)
    return ShiftListCount;
  const int kept = CompactShiftList(threshold);
  // With one file or none left there is nothing to stack as a list, so the start file and the
  // input list stay as they are.
  if (kept > 1) {
    if (!StackFileList[0].starts_with("Frame") && BatchSteps.size() > 1)
      BatchSteps[1].Values[0] = StackFileList[0];
    InputListEntries.clear();
    InputListActive = false;
    if (ShiftListHooks().inputListCleared)
      ShiftListHooks().inputListCleared();
  }
  return kept;
}

void QualityWindowHidden() {
  // Brings the box in line with the list after the window closes, for instance unchecking it when
  // a selection kept fewer than two files.
  BatchDialogControls.ShiftListChecked = ShiftListLoaded;
}

} // namespace quenlith
