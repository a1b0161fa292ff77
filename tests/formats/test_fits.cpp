// FITS files: round trips of every written BITPIX, grey and colour, with and without
// no-data pixels, checked against cfitsio and fitsverify; files written by cfitsio with
// BZERO/BSCALE/BLANK; display cards; damaged files; previews; safe writes.
#include "formats/Fits.h"

#include "core/AsciiText.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include "crafted_files.h"
#include <fitsio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Expected start of the loader's complaint. DamagedFilesGiveTheHeaderMessage compares the whole
// text, this line plus a newline and the path, so a reworded message in the loader has to be
// changed here too.
const std::string HeaderMessage = "Der Header konnte nicht erkannt werden!";

// Switches the process-wide row order setting that the writer, the reader and the preview all
// consult. On means the first row in the file is the top row of the image, off means it is the
// bottom row. The fixture's ResetSettings undoes it after the test.
void SetFlipRows(bool on) {
  OptionFlags[OptionFitsFlipRows] = on ? 1 : 0;
}

// ---------------------------------------------------------------- fixtures

struct Recorder {
  // Texts the code under test passed to the message dialog hook, in order of arrival. Tests
  // compare the count as well as the content, so an extra or a missing message is a failure.
  std::vector<std::string> messages;
  // Texts put to the yes/no/cancel hook; an empty list proves that nothing was asked.
  std::vector<std::string> questions;
  // Reply the hook gives to a question. A test sets it before the save, because the hook reads it
  // at the moment of the call.
  DialogAnswer answer = DialogAnswer::No;
};

// Slots, hooks and settings are globals shared by the whole process, so the fixture resets them
// both before and after a test. Without that, an image or option left by one test would change the
// result of the next.
class FitsTest : public ::testing::Test {
protected:
  // The resets run before the hooks are installed, since a later ResetShellHooks would drop the
  // recording lambdas again. Both lambdas capture this and are valid only while the fixture object
  // lives.
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    ResetSettings();
    // The pattern has the same shape as the date 01.01.2001 that ProcessingCommentOncePerDay puts
    // into a card by hand.
    ShortDateFormat = "dd.mm.yyyy";
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      rec.messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().yesNoCancel = [this](const std::string &, const std::string &text) {
      rec.questions.push_back(text);
      return rec.answer;
    };
    // Process id and test name together keep test processes that run at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("quenlith_fits_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a folder under the same process id. Tests that count directory
    // entries need to start from an empty one.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // The hooks go first because they point into this object, which is destroyed right after. The
  // folder is removed last, when no test code uses it any more.
  void TearDown() override {
    ResetShellHooks();
    ResetSettings();
    ResetAllSlots();
    fs::remove_all(dir);
  }
  // The name may hold a subfolder, as in "missing/x.fit"; it is joined as given and nothing is
  // created.
  std::string Path(const std::string &name) const { return (dir / name).string(); }

  Recorder rec;
  fs::path dir;
};

// A deterministic generator (fixed seed) for test images.
struct Lcg {
  // The unsigned multiplication wraps modulo 2^64, which the language defines, so the same seed
  // gives the same sequence on every platform.
  std::uint64_t state;
  explicit Lcg(std::uint64_t seed) : state(seed) {}
  double Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly. Division by 2^53
    // then gives a value from 0 up to, but not including, 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

// Fills a slot with values in lo..hi (both occurring), no-data pixels at every 7th
// position when asked, and a basic header.
void MakeImage(int slot, int w, int h, bool color, bool noData, double lo, double hi, std::uint64_t seed = 1) {
  // Starting from a fresh FIT drops what an earlier case left in the slot, such as a colour model
  // or a dark noise value. Planes are numbered from 1, and the generator runs on from plane to
  // plane, so colour planes hold different data.
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  img.IsColor = color;
  img.PlaneCount = color ? 3 : 1;
  Lcg rng(seed);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<size_t>(p)];
    plane.resize(n);
    for (size_t i = 0; i < n; ++i)
      plane[i] = static_cast<float>(lo + (hi - lo) * rng.Next());
    // The random values alone would hardly ever hit the ends of the range, so they are planted: lo
    // at index 1, hi at index 3 in plane 1 and 4 in plane 2. The modulo keeps the index inside
    // very small images. Tests of scaling and of the automatic range rely on these exact extremes.
    plane[1 % n] = static_cast<float>(lo);
    plane[(2 + static_cast<size_t>(p)) % n] = static_cast<float>(hi);
    // This comes last, so pixels 5, 12, 19 and so on are no-data whatever was written there
    // before. Tests that name a no-data pixel use this pattern.
    if (noData)
      for (size_t i = 5; i < n; i += 7)
        plane[i] = NoData;
  }
  SlotUsed[static_cast<size_t>(slot)] = true;
  // The old cards must go before the basic header is made; they may describe another size, colour
  // or BITPIX.
  SlotHeader[static_cast<size_t>(slot)].clear();
  CreateBasicHeader(slot);
}

// A file that cannot be opened gives an empty vector rather than an error, so callers compare
// sizes or contents.
std::vector<unsigned char> ReadBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Truncates an existing file, which lets a test put a damaged version in place of the good one
// under the same name.
void WriteBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------- cfitsio and fitsverify

struct CfitsImage {
  // Holds what cfitsio, as an independent reader, finds in a file. Samples are in file order,
  // plane after plane, with no regard to the row order option, so pixel i of plane p is at (p - 1)
  // * n + i when the file has its top row first.
  int bitpix = 0;
  std::vector<long> naxes;
  std::vector<double> values; // physical values, or stored ones when raw
  // Set to non-zero by cfitsio for undefined pixels. After a raw read the entries stay zero,
  // because that read does not look for them.
  std::vector<char> nulls;
  std::map<std::string, double> keys; // BZERO, BSCALE, BLANK when present
  // Stays false if the file could not be opened or a later cfitsio call failed. Tests check it
  // before they trust the values.
  bool ok = false;
};

// Reads through cfitsio what our writer produced, or what our reader is to be measured against. A
// cfitsio call does nothing once status holds an error, so the single check at the end covers the
// whole chain.
CfitsImage ReadWithCfitsio(const std::string &path, bool raw = false) {
  CfitsImage img;
  fitsfile *f = nullptr;
  int status = 0;
  if (fits_open_file(&f, path.c_str(), READONLY, &status))
    return img;
  int naxis = 0;
  // Asked with room for no axis, this call only yields BITPIX and the number of axes. The second
  // call fills in the lengths once the vector has that size.
  fits_get_img_param(f, 0, &img.bitpix, &naxis, nullptr, &status);
  img.naxes.resize(static_cast<size_t>(naxis));
  fits_get_img_param(f, naxis, &img.bitpix, &naxis, img.naxes.data(), &status);
  for (const char *key : {"BZERO", "BSCALE", "BLANK"}) {
    double v = 0;
    // A missing keyword is normal here and sets an error code. A status of its own keeps that code
    // from stopping the calls that follow.
    int s = 0;
    if (fits_read_key(f, TDOUBLE, key, &v, nullptr, &s) == 0)
      img.keys[key] = v;
  }
  // Scale 1 and zero 0 override the file's BSCALE and BZERO in memory, so the stored integers
  // arrive unchanged.
  if (raw)
    fits_set_bscale(f, 1.0, 0.0, &status);
  long n = 1;
  for (long a : img.naxes)
    n *= a;
  img.values.resize(static_cast<size_t>(n));
  img.nulls.resize(static_cast<size_t>(n));
  // cfitsio counts pixels from 1 on each axis, hence a start vector of ones.
  std::vector<long> first(img.naxes.size(), 1);
  int anynul = 0;
  if (raw) // stored samples as they are, no-data ones included
    fits_read_img(f, TDOUBLE, 1, n, nullptr, img.values.data(), &anynul, &status);
  else
    fits_read_pixnull(f, TDOUBLE, first.data(), n, img.values.data(), img.nulls.data(), &anynul, &status);
  fits_close_file(f, &status);
  img.ok = status == 0;
  return img;
}

// fitsverify's summary line of a file.
std::string FitsVerify(const std::string &path) {
  // The quotes keep a path with spaces in one piece. Error output is merged in, so if the program
  // is absent the shell's complaint ends up in the returned text and shows in the failed
  // comparison.
  const std::string cmd = "fitsverify '" + path + "' 2>&1";
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p)
    return "fitsverify did not start";
  std::string out;
  char buf[4096];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, got);
  ::pclose(p);
  // Without a summary line the whole output is returned, which differs from VerifyClean and tells
  // the reader why. If the line has no newline after it, the length becomes huge and substr stops
  // at the end of the text.
  const size_t at = out.find("**** Verification found");
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

// The whole line is compared, so a mere warning about a written file fails a test just as an error
// does.
const std::string VerifyClean = "**** Verification found 0 warning(s) and 0 error(s). ****";

// Writes a file with cfitsio: stored samples as given, scaling and BLANK keywords.
template <typename T>
void WriteWithCfitsio(const std::string &path, int bitpix, std::vector<long> naxes, const std::vector<T> &stored,
                      int datatype, std::map<std::string, double> keys, long blank = 0, bool withBlank = false) {
  fitsfile *f = nullptr;
  int status = 0;
  // The leading exclamation mark tells cfitsio to replace an existing file instead of failing.
  const std::string name = "!" + path;
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, bitpix, static_cast<int>(naxes.size()), naxes.data(), &status);
  for (auto &[k, v] : keys)
    fits_write_key(f, TDOUBLE, k.c_str(), &v, nullptr, &status);
  if (withBlank)
    fits_write_key(f, TLONG, "BLANK", &blank, nullptr, &status);
  // The scaling keywords are in the header by now, and cfitsio would apply them in reverse to the
  // samples. Scale 1 and zero 0 switch that off: a stored 100 is written as 100 even with a BZERO
  // of 32768.
  fits_set_bscale(f, 1.0, 0.0, &status);
  if (withBlank)
    fits_set_imgnull(f, 0, &status);
  // cfitsio takes a pointer to non-const data although it only reads from it here.
  fits_write_img(f, datatype, 1, static_cast<LONGLONG>(stored.size()), const_cast<T *>(stored.data()), &status);
  fits_close_file(f, &status);
  // One check covers the calls above, since status keeps the first error. A failing ASSERT leaves
  // this helper only, not the test that called it.
  ASSERT_EQ(status, 0);
}

// ---------------------------------------------------------------- round trips

TEST_F(FitsTest, RoundTripEveryBitpixGreyAndColourAgainstCfitsio) {
  // The value range is part of the case because the integer formats derive their scale from it;
  // -32 files hold the floats themselves.
  struct Case {
    const char *name;
    int bitpix;
    bool color;
    bool noData;
    double lo, hi;
  };
  // The ranges include negative values, a span of 0.9, a span of 4 million and values a little
  // above 100, where the offset is large against the spread.
  const Case cases[] = {
      {"16 grey", 16, false, false, 0, 65530},     {"16 grey no-data", 16, false, true, -3.5, 1200.25},
      {"16 colour", 16, true, false, 0.001, 0.9},  {"16 colour no-data", 16, true, true, -40000, 90000},
      {"32 grey", 32, false, false, -1e6, 3e6},    {"32 grey no-data", 32, false, true, 0, 1},
      {"32 colour", 32, true, false, -7, 7},       {"32 colour no-data", 32, true, true, 100, 101},
      {"-32 grey", -32, false, false, -1e-3, 5e4}, {"-32 grey no-data", -32, false, true, 0, 1},
      {"-32 colour", -32, true, false, 1e3, 1e9},  {"-32 colour no-data", -32, true, true, 100.0005, 101.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 37, h = 23;
    MakeImage(1, w, h, c.color, c.noData, c.lo, c.hi);
    const std::string path =
        Path(std::string("rt_") + std::to_string(c.bitpix) + (c.color ? "c" : "g") + (c.noData ? "n" : "") + ".fit");
    ASSERT_TRUE(SaveFits(1, c.bitpix, path, false, false));
    EXPECT_EQ(SlotFileName[1], path);
    EXPECT_EQ(FitsVerify(path), VerifyClean);

    const CfitsImage ref = ReadWithCfitsio(path);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.bitpix, c.bitpix);
    ASSERT_EQ(ref.naxes.size(), c.color ? 3u : 2u);
    EXPECT_EQ(ref.naxes[0], w);
    EXPECT_EQ(ref.naxes[1], h);

    // The file is read into slot 2, so the source pixels in slot 1 stay available for the
    // comparison.
    ASSERT_TRUE(ReadFits(2, path, false));
    EXPECT_TRUE(rec.messages.empty());
    const FIT &src = SlotImage[1];
    const FIT &dst = SlotImage[2];
    ASSERT_EQ(dst.Width, w);
    ASSERT_EQ(dst.Height, h);
    ASSERT_EQ(dst.PlaneCount, c.color ? 3 : 1);
    EXPECT_EQ(dst.IsColor, c.color);
    // Integer files hold each value to within half a scale step.
    const double bscale = ref.keys.count("BSCALE") ? ref.keys.at("BSCALE") : 0;
    // Half a scale step plus a few float rounding errors. For -40000 to 90000 in 16 bits, a step
    // of 130000 / 65530 is about 1.984, so 0.992 is allowed for the step and 4 epsilon times
    // 90000, about 0.043, for the float arithmetic.
    const double tol = 0.5 * bscale * (1 + 1e-9) +
                       4 * std::numeric_limits<float>::epsilon() * std::max(std::fabs(c.lo), std::fabs(c.hi));
    const size_t n = static_cast<size_t>(w * h);
    for (int p = 1; p <= dst.PlaneCount; ++p)
      for (size_t i = 0; i < n; ++i) {
        const float in = src.Planes[p][i];
        const float out = dst.Planes[p][i];
        // Index of the same pixel in cfitsio's flat array. With 37 x 23 = 851 pixels per plane,
        // pixel 10 of plane 2 is at 861.
        const size_t k = static_cast<size_t>(p - 1) * n + i;
        if (!IsValid(in)) {
          ASSERT_EQ(out, NoData) << "plane " << p << " pixel " << i;
          // Integer files mark such pixels with the BLANK keyword, which cfitsio understands. A
          // float file announces its blank value in a COMMENT card, which means nothing to
          // cfitsio, so it is not asked there.
          if (c.bitpix > 0) {
            ASSERT_TRUE(ref.nulls[k]) << "cfitsio sees no null at " << i;
          }
          continue;
        }
        ASSERT_FALSE(ref.nulls[k]);
        // Our reader and cfitsio agree on every pixel.
        ASSERT_EQ(out, static_cast<float>(ref.values[k])) << "plane " << p << " pixel " << i;
        // Floats pass through the file unscaled and must return bit for bit in value; a tolerance
        // would hide a needless conversion.
        if (c.bitpix == -32) {
          ASSERT_EQ(out, in);
        } else {
          ASSERT_NEAR(out, in, tol);
        }
      }
    if (c.bitpix > 0) {
      // BLANK appears exactly when the image has no-data pixels. A BLANK in a file without any
      // would make readers drop valid samples that happen to hold that integer.
      EXPECT_EQ(ref.keys.count("BLANK"), c.noData ? 1u : 0u);
      // The darkest valid pixel is never stored as the blank value.
      const CfitsImage rawRef = ReadWithCfitsio(path, true);
      if (c.noData)
        for (size_t k = 0; k < rawRef.values.size(); ++k)
          if (IsValid(src.Planes[k / n + 1][k % n])) {
            // Turns the flat index back into plane and pixel: with n = 851, k = 900 is pixel 49 of
            // plane 2. A valid pixel stored as the blank integer would be lost on the next read.
            ASSERT_NE(rawRef.values[k], ref.keys.at("BLANK"));
          }
    } else {
      EXPECT_EQ(ref.keys.count("BLANK"), 0u);
      // This looks at slot 2, whose header came from the file, so it proves that the card was
      // written and not just set in the saving slot.
      EXPECT_EQ(FindHeaderKey(2, "COMMENT BLANK ") > 0, c.noData);
    }
  }
}

// Pins the scaling numbers themselves, which the round trip would not notice: a different zero
// point could still bring the same pixels back.
TEST_F(FitsTest, SixteenBitScalingOfTheDefinition) {
  // 0..65530 without no-data: BSCALE 1, BZERO 65530 - 32766, stored -32764..32766.
  MakeImage(1, 16, 8, false, false, 0, 65530);
  for (float &v : SlotImage[1].Planes[1])
    v = std::nearbyint(v);
  const std::string path = Path("scale.fit");
  ASSERT_TRUE(SaveFits(1, 16, path, false, false));
  const CfitsImage raw = ReadWithCfitsio(path, true);
  EXPECT_EQ(raw.keys.at("BSCALE"), 1.0);
  EXPECT_EQ(raw.keys.at("BZERO"), 32764.0);
  EXPECT_EQ(*std::min_element(raw.values.begin(), raw.values.end()), -32764.0);
  EXPECT_EQ(*std::max_element(raw.values.begin(), raw.values.end()), 32766.0);
  ASSERT_TRUE(ReadFits(2, path, false));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
}

// Pins when a 16-bit file may use BSCALE 1: the data are whole numbers, they fit the signed or
// unsigned 16-bit range, and one stored integer is left for BLANK if there are no-data pixels.
TEST_F(FitsTest, SixteenBitIntegerDataComeBackExactly) {
  // Where the range scaling of 16-bit files (BSCALE = range / 65530) would round them,
  // integer data of 16 bits are stored with BSCALE 1; other data keep the range scaling.
  struct Case {
    const char *name;
    double lo, hi;
    bool integers;
    bool noData;
    double bzero; // expected; NaN: the range scaling (BSCALE not 1)
  };
  // NaN serves as the marker for "not exact". It compares unequal even to itself, so the loop has
  // to test it with isnan.
  const double scaled = std::numeric_limits<double>::quiet_NaN();
  // With no-data pixels the span matters at its edge. From 1 to 65535 the stored samples start at
  // 1 - 32768 = -32767 and leave -32768 free; from 0 to 65535 all 65536 integers are taken, so the
  // range scaling has to serve.
  const Case cases[] = {
      {"camera 16 bit", 0, 65535, true, false, 32768},
      {"camera 12 bit", 0, 4095, true, false, 32768},
      {"one above zero with no-data", 1, 65535, true, true, 32768},
      {"signed", -1000, 1000, true, false, 0},
      {"signed full range", -32768, 32767, true, false, 0},
      {"signed with no-data", -32767, 20000, true, true, 0},
      {"full range with no-data has no free blank", 0, 65535, true, true, scaled},
      {"halves", 0, 100, false, false, scaled},
      {"beyond 16 bits", 0, 70000, true, false, scaled},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 31, 17, false, c.noData, c.lo, c.hi);
    // Rounding makes whole numbers, and the added 0.5 makes sure that no value of the "halves"
    // case is one. No-data pixels are skipped, because a changed marker would turn into a valid
    // value.
    for (float &v : SlotImage[1].Planes[1])
      if (IsValid(v))
        v = std::nearbyint(v) + (c.integers ? 0.0f : 0.5f);
    const std::string path = Path("exact.fit");
    ASSERT_TRUE(SaveFits(1, 16, path, false, false));
    EXPECT_EQ(FitsVerify(path), VerifyClean);
    const CfitsImage raw = ReadWithCfitsio(path, true);
    const CfitsImage ref = ReadWithCfitsio(path);
    ASSERT_TRUE(ref.ok);
    ASSERT_TRUE(ReadFits(2, path, false));
    const Plane &in = SlotImage[1].Planes[1];
    const Plane &out = SlotImage[2].Planes[1];
    // Under the range scaling the values may be rounded, so nothing beyond the scale is checked
    // for these cases.
    if (std::isnan(c.bzero)) {
      EXPECT_NE(raw.keys.at("BSCALE"), 1.0);
      continue;
    }
    EXPECT_EQ(raw.keys.at("BSCALE"), 1.0);
    EXPECT_EQ(raw.keys.at("BZERO"), c.bzero);
    EXPECT_EQ(raw.keys.count("BLANK"), c.noData ? 1u : 0u);
    if (c.noData) {
      EXPECT_EQ(raw.keys.at("BLANK"), -32768.0);
    }
    // Our reader and cfitsio must both return the source exactly, including which pixels are
    // missing. Agreement between writer and reader alone could hide an error they share.
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(out[i], in[i]) << "pixel " << i;
      ASSERT_EQ(static_cast<bool>(ref.nulls[i]), !IsValid(in[i])) << "pixel " << i;
      if (IsValid(in[i])) {
        ASSERT_EQ(ref.values[i], in[i]) << "cfitsio, pixel " << i;
      }
    }
  }
}

// With all pixels equal the range is 0, and a scale derived from it would be 0 as well. The
// integer formats need a usable scale here and must still give back exactly 5.
TEST_F(FitsTest, ConstantImageReadsBackUnchanged) {
  for (int bitpix : {16, 32, -32}) {
    SCOPED_TRACE(bitpix);
    MakeImage(1, 5, 4, false, false, 5, 5);
    const std::string path = Path("const" + std::to_string(bitpix) + ".fit");
    ASSERT_TRUE(SaveFits(1, bitpix, path, false, false));
    EXPECT_EQ(FitsVerify(path), VerifyClean);
    const CfitsImage ref = ReadWithCfitsio(path);
    ASSERT_TRUE(ref.ok); // cfitsio refuses a BSCALE of 0
    ASSERT_TRUE(ReadFits(2, path, false));
    for (float v : SlotImage[2].Planes[1])
      ASSERT_EQ(v, 5.0f);
  }
}

// Saves one slot in turn as 16-bit, float and 16-bit. SaveFits rewrites the cards of the slot
// itself, so a card that belongs to the previous format must vanish from slot 1 with the next
// save.
TEST_F(FitsTest, NoDataCardsPerBitpix) {
  MakeImage(1, 9, 9, false, true, 10, 20);
  ASSERT_TRUE(SaveFits(1, 16, Path("nd16.fit"), false, false));
  // The padded keyword with its equals sign matches the real BLANK card and not the COMMENT card
  // that also contains the word. FindHeaderKey gives -1 when there is no match.
  EXPECT_GT(FindHeaderKey(1, "BLANK   ="), 0);
  EXPECT_EQ(FindHeaderKey(1, "COMMENT BLANK "), -1);
  // The BLANK card names the stored integer of the no-data pixels.
  const CfitsImage raw = ReadWithCfitsio(Path("nd16.fit"), true);
  // Pixel 5 is the first no-data pixel in MakeImage's pattern. It lies in the top row, which comes
  // first in the file under the row order these tests start with.
  EXPECT_EQ(raw.values[5], raw.keys.at("BLANK"));
  ASSERT_TRUE(SaveFits(1, -32, Path("nd32.fit"), false, false));
  EXPECT_EQ(FindHeaderKey(1, "BLANK   ="), -1);
  EXPECT_EQ(FindHeaderKey(1, "BZERO"), -1);
  EXPECT_EQ(FindHeaderKey(1, "BSCALE"), -1);
  EXPECT_GT(FindHeaderKey(1, "COMMENT BLANK "), 0);
  // Saving the same image as 16 bits again drops the float blank card.
  ASSERT_TRUE(SaveFits(1, 16, Path("nd16b.fit"), false, false));
  EXPECT_EQ(FindHeaderKey(1, "COMMENT BLANK "), -1);
  EXPECT_GT(FindHeaderKey(1, "BLANK   ="), 0);
}

TEST_F(FitsTest, NaNPixelsAreWrittenAsNoData) {
  MakeImage(1, 6, 6, false, false, 0, 10);
  // Pixel 7 becomes NaN; its neighbour 8 is checked below, so a writer that spoils more than the
  // one pixel is noticed.
  SlotImage[1].Planes[1][7] = std::numeric_limits<float>::quiet_NaN();
  for (int bitpix : {16, -32}) {
    SCOPED_TRACE(bitpix);
    const std::string path = Path("nan" + std::to_string(bitpix) + ".fit");
    ASSERT_TRUE(SaveFits(1, bitpix, path, false, false));
    ASSERT_TRUE(ReadFits(2, path, false));
    EXPECT_EQ(SlotImage[2].Planes[1][7], NoData);
    EXPECT_TRUE(IsValid(SlotImage[2].Planes[1][8]));
  }
}

// Size, colour and sample type come from the planes, not from the cards in the slot. A writer that
// trusted the header would produce a file whose axes do not match its data.
TEST_F(FitsTest, AxisCardsFollowThePlanes) {
  MakeImage(1, 21, 13, false, false, 0, 100);
  // A header that claims colour, another size and 8 bits, with stray axis cards.
  SlotHeader[1] = {"SIMPLE  =                    T",
                   "BITPIX  =                    8",
                   "NAXIS   =                    3",
                   "NAXIS1  =                  999",
                   "NAXIS2  =                    1",
                   "NAXIS3  =                    3",
                   "CTYPE3  = 'RGB     '",
                   "OBJECT  = 'M 42'",
                   "NAXIS4  =                    1",
                   "BZERO   =                 1000",
                   "END"};
  ASSERT_TRUE(SaveFits(1, -32, Path("axes.fit"), false, false));
  EXPECT_EQ(FitsVerify(Path("axes.fit")), VerifyClean);
  const CfitsImage ref = ReadWithCfitsio(Path("axes.fit"));
  ASSERT_TRUE(ref.ok);
  // The true size replaces the claimed 999 x 1 x 3. The stray axis cards and the BZERO, which has
  // no place in an unscaled float file, are gone, while OBJECT, which says nothing about the
  // layout, survives.
  EXPECT_EQ(ref.naxes, (std::vector<long>{21, 13}));
  EXPECT_EQ(ref.keys.count("BZERO"), 0u);
  EXPECT_EQ(GetHeaderValue(1, "OBJECT"), "M 42");
  EXPECT_EQ(FindHeaderKey(1, "CTYPE3"), -1);
  EXPECT_EQ(FindHeaderKey(1, "NAXIS4"), -1);
  // And a colour slot with a grey header gets its third axis.
  MakeImage(3, 8, 6, true, false, 0, 1);
  // A colour model other than the default must travel through the file, so it is set here and
  // checked after the read into slot 4.
  SlotImage[3].ColorModel = 1;
  SlotHeader[3] = {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
                   "NAXIS1  =                    8", "NAXIS2  =                    6", "END"};
  ASSERT_TRUE(SaveFits(3, 16, Path("axes3.fit"), false, false));
  EXPECT_EQ(FitsVerify(Path("axes3.fit")), VerifyClean);
  EXPECT_EQ(ReadWithCfitsio(Path("axes3.fit")).naxes, (std::vector<long>{8, 6, 3}));
  ASSERT_TRUE(ReadFits(4, Path("axes3.fit"), false));
  EXPECT_EQ(SlotImage[4].ColorModel, 1);
  // A slot that never had a header gets a whole one.
  SlotHeader[3].clear();
  ASSERT_TRUE(SaveFits(3, 32, Path("axes4.fit"), false, false));
  EXPECT_EQ(FitsVerify(Path("axes4.fit")), VerifyClean);
  EXPECT_EQ(ReadWithCfitsio(Path("axes4.fit")).naxes, (std::vector<long>{8, 6, 3}));
}

// Names ending in .fit or .fts keep their ending in either case. Another ending, .fits included,
// is replaced by the one from the settings, and a name without one gets it appended. A dot in a
// folder name does not count as an extension.
TEST_F(FitsTest, FileNameExtensionRules) {
  struct Case {
    const char *given;
    const char *setting;
    const char *written;
  };
  const Case cases[] = {{"a.fit", ".fit", "a.fit"},
                        {"b.FTS", ".fit", "b.FTS"},
                        {"c.fits", ".fit", "c.fit"},
                        {"d", ".fts", "d.fts"},
                        {"e.tif", ".fts", "e.fts"},
                        {"dot.dir/f", ".fit", "dot.dir/f.fit"},
                        {"Bild mit Leerzeichen \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x98\x85.png", ".fit",
                         "Bild mit Leerzeichen \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x98\x85.fit"}};
  fs::create_directories(dir / "dot.dir");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    // The default ending is a global setting, so it is set per case, before the save that consults
    // it.
    FitsExtension = c.setting;
    MakeImage(1, 4, 3, false, false, 0, 1);
    ASSERT_TRUE(SaveFits(1, -32, Path(c.given), false, false));
    // The slot must carry the name really written, not the one asked for; the read below goes by
    // that name too.
    EXPECT_EQ(SlotFileName[1], Path(c.written));
    EXPECT_TRUE(fs::exists(Path(c.written)));
    ASSERT_TRUE(ReadFits(2, Path(c.written), false));
    EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  }
  // No temporary files are left behind.
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// Two saves on one day leave a single dated card; a card with another date stays and today's is
// added next to it.
TEST_F(FitsTest, ProcessingCommentOncePerDay) {
  MakeImage(1, 4, 4, false, false, 0, 1);
  ASSERT_TRUE(SaveFits(1, -32, Path("c.fit"), false, false));
  ASSERT_TRUE(SaveFits(1, -32, Path("c.fit"), false, false));
  // Counts the cards before END that begin with the text. Calling rfind with position 0 tests the
  // start of the card only, so the same words further along in a card do not count.
  auto count = [] {
    int n = 0;
    for (int i = 0; i < FindEndCard(1); ++i)
      n += SlotHeader[1][static_cast<size_t>(i)].rfind("COMMENT Bearbeitet mit Quenlith am ", 0) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(), 1);
  // Another day: a card of that day is added.
  const int at = FindHeaderKey(1, "COMMENT Bearbeitet");
  ASSERT_GT(at, 0);
  SlotHeader[1][static_cast<size_t>(at)] = "COMMENT Bearbeitet mit Quenlith am 01.01.2001";
  ASSERT_TRUE(SaveFits(1, -32, Path("c.fit"), false, false));
  EXPECT_EQ(count(), 2);
}

TEST_F(FitsTest, MasterDarkNoiseRoundTrip) {
  MakeImage(1, 4, 4, false, false, 0, 1);
  // The value has an exact binary form and a short decimal one, so it can be compared without
  // tolerance. The file is 16-bit to show that the scaling of the pixels leaves it alone.
  SlotImage[1].MasterDarkRms = 3.25;
  ASSERT_TRUE(SaveFits(1, 16, Path("md.fit"), false, false));
  ASSERT_TRUE(ReadFits(2, Path("md.fit"), false));
  EXPECT_EQ(SlotImage[2].MasterDarkRms, 3.25);
}

// The last argument of SaveFits allows the question, which the other tests switch off. Yes raises
// the file to 32 bits, while No and Cancel both still write it with 16.
TEST_F(FitsTest, SixteenBitQuestionForHighDynamicRange) {
  struct Case {
    const char *name;
    double hi;
    DialogAnswer answer;
    bool asked;
    int bitpix;
  };
  const Case cases[] = {{"low range not asked", 1000, DialogAnswer::Yes, false, 16},
                        {"high range, yes", 1e9, DialogAnswer::Yes, true, 32},
                        {"high range, no", 1e9, DialogAnswer::No, true, 16},
                        {"high range, cancel keeps 16", 1e9, DialogAnswer::Cancel, true, 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec.questions.clear();
    rec.answer = c.answer;
    // Noise of about 0.3 and a range of hi.
    MakeImage(1, 64, 64, false, false, 0, 1);
    // A single bright pixel stretches the range while the noise stays near 0.3. Up to 1000 a
    // 16-bit step is 1000 / 65530, about 0.015, and keeps the noise; up to 1e9 it is about 15260
    // and would wipe it out.
    SlotImage[1].Planes[1][100] = static_cast<float>(c.hi);
    ASSERT_TRUE(SaveFits(1, 16, Path("q.fit"), false, true));
    EXPECT_EQ(rec.questions.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(ReadWithCfitsio(Path("q.fit")).bitpix, c.bitpix);
  }
}

TEST_F(FitsTest, RowOrderOption) {
  MakeImage(1, 5, 4, false, false, 0, 100);
  // The option is changed between writing and reading on purpose. With the same setting on both
  // sides two wrong flips would cancel out, so cfitsio's view of the file is checked as well.
  SetFlipRows(true);
  ASSERT_TRUE(SaveFits(1, -32, Path("rows.fit"), false, false));
  const CfitsImage onFile = ReadWithCfitsio(Path("rows.fit"));
  EXPECT_EQ(static_cast<float>(onFile.values[0]), SlotImage[1].Planes[1][0]); // top row first
  SetFlipRows(false);
  ASSERT_TRUE(ReadFits(2, Path("rows.fit"), false));
  // The file holds the top row first but is read as if the bottom row came first, so the image
  // arrives upside down: row 0 of slot 2 is row 3 of slot 1.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      ASSERT_EQ(SlotImage[2].Planes[1][static_cast<size_t>(y * 5 + x)],
                SlotImage[1].Planes[1][static_cast<size_t>((3 - y) * 5 + x)]);
  // Written with the option off, the file holds the bottom row first.
  ASSERT_TRUE(SaveFits(1, -32, Path("rows2.fit"), false, false));
  // Index 15 is row 3, column 0 of the 5 x 4 image, the start of its bottom row.
  EXPECT_EQ(static_cast<float>(ReadWithCfitsio(Path("rows2.fit")).values[0]), SlotImage[1].Planes[1][15]);
  ASSERT_TRUE(ReadFits(3, Path("rows2.fit"), false));
  EXPECT_EQ(SlotImage[3].Planes[1], SlotImage[1].Planes[1]);
}

TEST_F(FitsTest, PlanesLargerThanOneReadPiece) {
  // 700 x 500 samples cross the borders of the pieces the reader and writer work in.
  for (int bitpix : {16, -32})
    for (bool flip : {true, false}) {
      SCOPED_TRACE(std::to_string(bitpix) + (flip ? " top row first" : " bottom row first"));
      SetFlipRows(flip);
      MakeImage(1, 700, 500, true, true, -10, 10);
      const std::string path = Path("big" + std::to_string(bitpix) + (flip ? "t" : "b") + ".fit");
      ASSERT_TRUE(SaveFits(1, bitpix, path, false, false));
      const CfitsImage ref = ReadWithCfitsio(path);
      ASSERT_TRUE(ReadFits(2, path, false));
      // 350000 samples per plane, with three planes to the file, so the planes' offsets are put to
      // the test as well as the borders inside one plane.
      const size_t n = 700 * 500;
      for (int p = 1; p <= 3; ++p)
        for (size_t i = 0; i < n; ++i) {
          const size_t row = i / 700, col = i % 700;
          // Position of the slot's pixel in the file. With the bottom row first, pixel 1400 (row
          // 2, column 0) is in file row 497, at 497 * 700 = 347900 within its plane.
          const size_t fileIndex = static_cast<size_t>(p - 1) * n + (flip ? row : 499 - row) * 700 + col;
          const float got = SlotImage[2].Planes[p][i];
          if (!IsValid(SlotImage[1].Planes[p][i]))
            ASSERT_EQ(got, NoData);
          else if (bitpix > 0)
            ASSERT_EQ(got, static_cast<float>(ref.values[fileIndex]));
          else
            ASSERT_EQ(got, SlotImage[1].Planes[p][i]);
        }
    }
}

// ---------------------------------------------------------------- safe writes

TEST_F(FitsTest, FailedWriteKeepsOldFileAndNamesIt) {
  // A save must replace the old file as a whole or leave it alone. The first image takes 300 * 300
  // * 4 = 360000 bytes of data and is written before the limit is set, as the file to be
  // preserved.
  MakeImage(1, 300, 300, false, false, 0, 1);
  const std::string path = Path("old.fit");
  ASSERT_TRUE(SaveFits(1, -32, path, false, false));
  const std::vector<unsigned char> before = ReadBytes(path);
  // A file size limit makes the write of a bigger image fail half-way.
  MakeImage(1, 600, 600, false, false, 0, 1);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // The second image needs 1440000 bytes, so the write breaks off part of the way. Only the soft
  // limit is lowered, as an ordinary process may raise that one again afterwards.
  small.rlim_cur = 500000;
  // By default the signal for exceeding the limit ends the process. Once it is ignored, the write
  // call returns an error, which is the path under test.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later. Limit and signal handler have to be restored first,
  // because a failing ASSERT would leave the test and the next ones would run under the limit.
  const bool ok = SaveFits(1, -32, path, false, false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_NE(rec.messages[0].find(path), std::string::npos);
  EXPECT_EQ(ReadBytes(path), before);
  // One entry means that the half-written data were cleaned up and just the old file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A target that cannot be replaced, and a folder that does not exist.
  rec.messages.clear();
  // A folder stands where the file should go, so the finished data cannot take over that name. The
  // folder must survive the attempt.
  fs::create_directories(dir / "taken.fit");
  EXPECT_FALSE(SaveFits(1, -32, Path("taken.fit"), false, false));
  EXPECT_FALSE(SaveFits(1, -32, Path("missing/x.fit"), false, false));
  ASSERT_EQ(rec.messages.size(), 2u);
  EXPECT_NE(rec.messages[1].find("missing/x.fit"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "taken.fit"));
  // The two entries are old.fit and the folder taken.fit; neither failed save added anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(FitsTest, SaveRefusesSlotsWithoutProperImage) {
  EXPECT_FALSE(SaveFits(1, -32, Path("none.fit"), false, false));
  MakeImage(1, 4, 4, false, false, 0, 1);
  // Ten samples for a 4 x 4 image: the writer has to compare the plane's length with width times
  // height before it reads, or it would run past the end. The first call covers an empty slot, and
  // each refusal gives one message.
  SlotImage[1].Planes[1].resize(10);
  EXPECT_FALSE(SaveFits(1, -32, Path("short.fit"), false, false));
  EXPECT_FALSE(fs::exists(Path("short.fit")));
  EXPECT_EQ(rec.messages.size(), 2u);
}

// ---------------------------------------------------------------- display cards

TEST_F(FitsTest, DisplayCardsRoundTrip) {
  // The three channels get different settings, so that a mix-up of channels or of their cards
  // shows. The values include a negative gamma, a negative black point and fractions that the
  // readable HistPar card cannot hold.
  MakeImage(1, 10, 10, true, false, 0, 4000);
  TDisplaySettings &d = DisplaySettings[1];
  d = TDisplaySettings{};
  d.Channels[0].Gamma = 1.7f;
  d.Channels[0].Black = 12.5f;
  d.Channels[0].White = 3000.25f;
  d.Channels[0].Rounded = true;
  d.Channels[1].Gamma = -0.4f;
  d.Channels[1].Black = -3.0f;
  d.Channels[1].White = 2000.0f;
  // The only channel here with curve points. Five of them are set, from X 700 to 3100 and Y 0.15
  // to 0.75, and this gamma must come back unchanged together with them.
  d.Channels[2].Gamma = -10.0f;
  d.Channels[2].Black = 100.0f;
  d.Channels[2].White = 3900.0f;
  d.Channels[2].Rounded = true;
  for (int j = 0; j < 5; ++j)
    d.Channels[2].CurvePoints[static_cast<size_t>(j)] = {100.0f + 600.0f * (j + 1), 0.15f * (j + 1)};
  d.SeparateChannel = 2;
  d.LumaOnly = true;
  d.SqrtAxis = false;
  d.RangeFollowsLevels = true;
  d.PaletteMode = 9;
  ASSERT_TRUE(SaveFits(1, -32, Path("disp.fit"), true, false));
  EXPECT_EQ(FitsVerify(Path("disp.fit")), VerifyClean);
  // The readable card rounds 12.5 to 12 and 3000.25 to 3000. Its text is 58 characters long, and
  // 22 blanks fill it up to the 80 of a FITS card. The exact levels checked below must therefore
  // come from the other cards.
  EXPECT_EQ(SlotHeader[1][static_cast<size_t>(FindHeaderKey(1, "COMMENT QNHistPar"))],
            "COMMENT QNHistPar Min       12 Max     3000 Gam 1.70 Typ 1" + std::string(22, ' ')); // 12.5 to even

  // A fresh record makes sure that the values found afterwards come from the file and not from
  // earlier use of the slot.
  DisplaySettings[2] = TDisplaySettings{};
  ASSERT_TRUE(ReadFits(2, Path("disp.fit"), false));
  const TDisplaySettings &r = DisplaySettings[2];
  // Slot 1 had 2 here. After a read, 1 says that the channels have their own settings; which
  // channel was chosen is not restored. A file with common settings reads as 0.
  EXPECT_EQ(r.SeparateChannel, 1);
  EXPECT_EQ(r.PaletteMode, 9);
  EXPECT_TRUE(r.LumaOnly);
  EXPECT_FALSE(r.SqrtAxis);
  EXPECT_TRUE(r.RangeFollowsLevels);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(r.Channels[c].Black, d.Channels[c].Black);
    EXPECT_EQ(r.Channels[c].White, d.Channels[c].White);
    EXPECT_EQ(r.Channels[c].Rounded, d.Channels[c].Rounded);
  }
  // Gamma is stored as a 16-bit fraction of a range, so half a step may be lost: 4.8 / 65535 / 2
  // is about 0.00004. The next check uses a range of width 1 in the same way.
  EXPECT_NEAR(r.Channels[0].Gamma, 1.7, 4.8 / 65535 / 2 + 1e-6);
  EXPECT_NEAR(r.Channels[1].Gamma, -0.4, 1.0 / 65535 / 2 + 1e-6);
  EXPECT_EQ(r.Channels[2].Gamma, -10.0f);
  for (int j = 0; j < 5; ++j) {
    // X is stored as a fraction of black to white, 3900 - 100 = 3800 wide here. A step is about
    // 0.058, so half of it, 0.029, may be lost, plus a little float rounding.
    EXPECT_NEAR(r.Channels[2].CurvePoints[j].X, d.Channels[2].CurvePoints[j].X, 3800.0 / 65535 / 2 + 1e-3);
    EXPECT_NEAR(r.Channels[2].CurvePoints[j].Y, d.Channels[2].CurvePoints[j].Y, 1.0 / 65535 / 2 + 1e-6);
  }
  EXPECT_EQ(r.Channels[2].CurveStart.X, 100.0f);
  EXPECT_EQ(r.Channels[2].CurveEnd.X, 3900.0f);
  // The axis spans the data (0..4000) and every level.
  EXPECT_EQ(r.RangeHigh, 4000.0f);
  // The lowest level is channel 1's black point of -3, below the smallest pixel, so the axis
  // reaches past the data on this side.
  EXPECT_EQ(r.RangeLow, -3.0f);

  // Saved again without display cards, the old ones are gone from file and header.
  ASSERT_TRUE(SaveFits(2, -32, Path("disp2.fit"), false, false));
  EXPECT_EQ(FindHeaderKey(2, "COMMENT QNH"), -1);
}

TEST_F(FitsTest, CommonDisplayCardsAndOlderHistParCard) {
  MakeImage(1, 6, 6, false, false, 0, 100);
  DisplaySettings[1] = TDisplaySettings{};
  // The values are gamma, black, white, the rounded flag and then the curve, which is left empty.
  // Reordering the members of the struct would silently change what this line means.
  DisplaySettings[1].Channels[0] = {2.5f, 1.0f, 90.0f, false, {}, {}, {}};
  DisplaySettings[1].PaletteMode = 3;
  ASSERT_TRUE(SaveFits(1, 16, Path("one.fit"), true, false));
  EXPECT_EQ(FindHeaderKey(1, "COMMENT QNHP4"), -1);
  DisplaySettings[2] = TDisplaySettings{};
  ASSERT_TRUE(ReadFits(2, Path("one.fit"), false));
  const TDisplaySettings &r = DisplaySettings[2];
  EXPECT_EQ(r.SeparateChannel, 0);
  EXPECT_EQ(r.PaletteMode, 3);
  // Common settings are written once, and the reader copies them to the channels, so all three
  // must match.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(r.Channels[c].Black, 1.0f);
    EXPECT_EQ(r.Channels[c].White, 90.0f);
    EXPECT_FALSE(r.Channels[c].Rounded);
  }

  // Only the older card: channel 0 from it, copied to the others.
  const int at = FindHeaderKey(1, "COMMENT QNHP3");
  ASSERT_GT(at, 0);
  // With this card gone, only the readable HistPar card still holds levels. Its numbers are then
  // changed from those saved, so that the result can be traced to it.
  DeleteHeaderCard(1, at);
  ASSERT_GT(FindHeaderKey(1, "COMMENT QNHistPar"), 0);
  SlotHeader[1][static_cast<size_t>(FindHeaderKey(1, "COMMENT QNHistPar"))] =
      "COMMENT QNHistPar Min       10 Max       90 Gam 1.50 Typ 1";
  // Write the header as it stands (the writer would replace the display cards).
  std::vector<unsigned char> bytes = ReadBytes(Path("one.fit"));
  std::string header;
  // Runs up to and including the END card, and pads each card to the 80 bytes it takes in a file.
  for (int i = 0; i <= FindEndCard(1); ++i) {
    std::string card = SlotHeader[1][static_cast<size_t>(i)];
    card.resize(80, ' ');
    header += card;
  }
  // Rounds the header up to whole 2880-byte blocks: 12 cards are 960 bytes, and (960 + 2879) /
  // 2880 gives 1 block.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  size_t dataAt = 0;
  // Looks for END in the file as saved, whose header may differ in length from the new one. The
  // data start at the next block border: with END at byte 960 that is (0 + 1) * 2880 = 2880.
  for (size_t i = 0; i < bytes.size(); i += 80)
    if (std::string(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i) + 8) == "END     ") {
      dataAt = (i / 2880 + 1) * 2880;
      break;
    }
  std::vector<unsigned char> out(header.begin(), header.end());
  out.insert(out.end(), bytes.begin() + static_cast<long>(dataAt), bytes.end());
  WriteBytes(Path("older.fit"), out);
  DisplaySettings[3] = TDisplaySettings{};
  ASSERT_TRUE(ReadFits(3, Path("older.fit"), false));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(DisplaySettings[3].Channels[c].Black, 10.0f);
    EXPECT_EQ(DisplaySettings[3].Channels[c].White, 90.0f);
    EXPECT_EQ(DisplaySettings[3].Channels[c].Gamma, 1.5f);
    EXPECT_TRUE(DisplaySettings[3].Channels[c].Rounded);
  }
}

TEST_F(FitsTest, DamagedDisplayCardKeepsWhatDecoded) {
  // The display cards are decoded value by value, so one unreadable number costs only that number.
  // Black point and palette still come from the file.
  MakeImage(1, 6, 6, false, false, 0, 100);
  DisplaySettings[1] = TDisplaySettings{};
  DisplaySettings[1].Channels[0] = {2.0f, 5.0f, 50.0f, true, {}, {}, {}};
  DisplaySettings[1].PaletteMode = 4;
  ASSERT_TRUE(SaveFits(1, -32, Path("dmg.fit"), true, false));
  std::vector<unsigned char> bytes = ReadBytes(Path("dmg.fit"));
  // Break the white point's hexadecimal digits of the QNHP3 card.
  for (size_t i = 0; i < bytes.size(); i += 80)
    if (std::memcmp(bytes.data() + i, "COMMENT QNHP3 ", 14) == 0)
      bytes[i + 27] = 'Z';
  WriteBytes(Path("dmg.fit"), bytes);
  DisplaySettings[2] = TDisplaySettings{};
  ASSERT_TRUE(ReadFits(2, Path("dmg.fit"), false));
  EXPECT_EQ(DisplaySettings[2].PaletteMode, 4);
  EXPECT_EQ(DisplaySettings[2].Channels[0].Black, 5.0f);
  // The white point stays at its reset value, the image maximum.
  EXPECT_EQ(DisplaySettings[2].Channels[0].White, 100.0f);
}

TEST_F(FitsTest, ReadWithoutDisplayCardsTakesAutomaticLevels) {
  // Mostly dark: fewer than half the pixels above a fifth of the range.
  MakeImage(1, 10, 10, false, false, 0, 1);
  // 70 pixels get 0 to 6 and 30 get 170 to 199. A fifth of the range is 39.8, and 30 percent lie
  // above it, less than the half that would rule out the square-root axis.
  for (size_t i = 0; i < 100; ++i)
    SlotImage[1].Planes[1][i] = i < 70 ? static_cast<float>(i % 7) : 100.0f + static_cast<float>(i);
  ASSERT_TRUE(SaveFits(1, -32, Path("auto.fit"), false, false));
  ASSERT_TRUE(ReadFits(2, Path("auto.fit"), false));
  const TDisplaySettings &d = DisplaySettings[2];
  EXPECT_TRUE(d.SqrtAxis);
  EXPECT_EQ(SlotImage[2].MinValue, 0.0f);
  EXPECT_EQ(SlotImage[2].MaxValue, 199.0f);
  EXPECT_GE(d.Channels[0].Black, 0.0f);
  EXPECT_LE(d.Channels[0].White, 199.0f);
  EXPECT_LT(d.Channels[0].Black, d.Channels[0].White);
  // With display cards the file's levels stand; the axis flag comes from the card.
  DisplaySettings[1] = TDisplaySettings{};
  DisplaySettings[1].Channels[0] = {1.0f, 3.0f, 150.0f, true, {}, {}, {}};
  DisplaySettings[1].SqrtAxis = false;
  ASSERT_TRUE(SaveFits(1, -32, Path("cards.fit"), true, false));
  ASSERT_TRUE(ReadFits(3, Path("cards.fit"), false));
  EXPECT_FALSE(DisplaySettings[3].SqrtAxis);
  EXPECT_EQ(DisplaySettings[3].Channels[0].Black, 3.0f);
  EXPECT_EQ(DisplaySettings[3].Channels[0].White, 150.0f);
}

// The display statistics of a read come from the sample counts or the converted values and
// fused passes; they must be what the separate steps give on the same planes: reset,
// share above a fifth of the range, histogram and automatic levels.
TEST_F(FitsTest, ReadStatisticsEqualTheSeparateSteps) {
  // The odd sizes give 2623 pixels per plane, which no small power of two divides, so loops that
  // work in groups have a remainder to handle.
  const long w = 61, h = 43;
  const size_t n = static_cast<size_t>(w * h);
  struct Case {
    const char *name;
    int bitpix;
    bool colour, yuv, histPar, autoGamma;
  };
  const Case cases[] = {
      {"8 bit", BYTE_IMG, false, false, false, false},
      {"16 bit scaled with blank", SHORT_IMG, false, false, false, true},
      {"16 bit colour", SHORT_IMG, true, false, false, false},
      {"16 bit with HistPar card", SHORT_IMG, false, false, true, false},
      {"32 bit", LONG_IMG, false, false, false, false},
      {"float colour with NaN", FLOAT_IMG, true, false, false, true},
      {"float YUV colour", FLOAT_IMG, true, true, false, false},
      {"float grey with HistPar card", FLOAT_IMG, false, false, true, false},
      {"double grey", DOUBLE_IMG, false, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the read because the automatic levels depend on it; both the reader and the
    // separate steps below then run under the same setting.
    OptionFlags[OptionAutoGamma] = c.autoGamma ? 1 : 0;
    const std::string path = Path(std::string("stats_") + std::to_string(c.bitpix) + (c.colour ? "c" : "g") +
                                  (c.yuv ? "y" : "") + (c.histPar ? "h" : "") + ".fits");
    const size_t count = c.colour ? 3 * n : n;
    const std::vector<long> naxes = c.colour ? std::vector<long>{w, h, 3} : std::vector<long>{w, h};
    Lcg rng(static_cast<std::uint64_t>(c.bitpix + 100));
    // Mostly dark data with a bright tail, so that the square-root axis is taken.
    const auto sample = [&](size_t i) { return i % 9 == 0 ? 0.2 + 0.8 * rng.Next() : 0.15 * rng.Next(); };
    std::map<std::string, double> keys;
    if (c.bitpix == BYTE_IMG) {
      std::vector<unsigned char> raw(count);
      for (size_t i = 0; i < count; ++i)
        raw[i] = static_cast<unsigned char>(255 * sample(i));
      WriteWithCfitsio(path, c.bitpix, naxes, raw, TBYTE, keys);
    } else if (c.bitpix == SHORT_IMG) {
      // The usual way to store unsigned 16-bit data: a stored -32768 stands for 0 and 32767 for
      // 65535.
      keys = {{"BZERO", 32768.0}, {"BSCALE", 1.0}};
      std::vector<short> raw(count);
      // Every 13th sample, from index 5 on, is the blank integer. The others start at -32768 + 1
      // and end below 32234, so none of them is taken for blank or leaves the range of a short.
      for (size_t i = 0; i < count; ++i)
        raw[i] = static_cast<short>(i % 13 == 5 ? -32768 : static_cast<int>(65000 * sample(i)) - 32768 + 1);
      WriteWithCfitsio(path, c.bitpix, naxes, raw, TSHORT, keys, -32768, true);
    } else if (c.bitpix == LONG_IMG) {
      std::vector<int> raw(count);
      for (size_t i = 0; i < count; ++i)
        raw[i] = static_cast<int>(2e9 * sample(i)) - 1000000000;
      WriteWithCfitsio(path, c.bitpix, naxes, raw, TINT, keys);
    } else if (c.bitpix == FLOAT_IMG) {
      std::vector<float> raw(count);
      // NaN at every 17th sample from index 3 on; the reader turns them into no-data, and the
      // statistics must leave them out. The valid values lie between -100 and 4900.
      for (size_t i = 0; i < count; ++i)
        raw[i] = i % 17 == 3 ? NAN : static_cast<float>(5000 * sample(i) - 100);
      WriteWithCfitsio(path, c.bitpix, naxes, raw, TFLOAT, keys);
    } else {
      std::vector<double> raw(count);
      for (size_t i = 0; i < count; ++i)
        raw[i] = 1e-3 * sample(i);
      WriteWithCfitsio(path, c.bitpix, naxes, raw, TDOUBLE, keys);
    }
    // The finished file is opened again to add the card. cfitsio puts COMMENT in front of the
    // text, which gives the card the form that our writer uses.
    if (c.yuv || c.histPar) {
      fitsfile *f = nullptr;
      int status = 0;
      fits_open_file(&f, path.c_str(), READWRITE, &status);
      if (c.yuv)
        fits_write_key(f, TSTRING, "CTYPE3", const_cast<char *>("YUV"), nullptr, &status);
      if (c.histPar)
        fits_write_comment(f, "QNHistPar Min      100 Max     3000 Gam 1.40 Typ 1", &status);
      fits_close_file(f, &status);
      ASSERT_EQ(status, 0);
    }
    DisplaySettings[1] = TDisplaySettings{};
    ASSERT_TRUE(ReadFits(1, path, false));

    // The same planes, name and colour model in slot 2, and the separate steps.
    SlotImage[2] = SlotImage[1];
    SlotUsed[2] = true;
    SlotFileName[2] = SlotFileName[1];
    DisplaySettings[2] = TDisplaySettings{};
    ResetDisplaySettings(2, 0);
    TDisplaySettings &d = DisplaySettings[2];
    // The same numbers as in the card written above, entered by hand for channel 0 and then copied
    // to the other channels.
    if (c.histPar) {
      d.Channels[0].White = 3000;
      d.Channels[0].Black = 100;
      d.Channels[0].Gamma = 1.4f;
      d.Channels[0].Rounded = true;
      CopyDisplayChannelSettings(2);
    }
    const FIT &img = SlotImage[2];
    // For colour images the share of bright pixels is taken from the second plane, for grey ones
    // from the single plane.
    const Plane &plane = img.Planes[img.IsColor ? 2 : 1];
    const TChannelLevels &ch = d.Channels[0];
    // The threshold lies a fifth of the way from black to white: for the levels 100 and 3000 it is
    // 100 + 0.2 * 2900 = 680. The levels must be final before this line.
    d.SqrtAxis =
        PercentAbove(plane.data(), static_cast<int>(plane.size()), ch.Black + 0.2f * (ch.White - ch.Black)) < 50;
    CopyDisplayChannelSettings(2);
    // The histogram has to exist before AutoLevels runs. With a HistPar card the file's levels
    // stand, so that last step is left out.
    ComputeHistogram(2, false, false);
    if (!c.histPar)
      AutoLevels(2, false);

    EXPECT_EQ(img.ColorModel, c.yuv ? 1 : 0);
    // A comparison of raw bytes covers each member of the record, including ones added later, and
    // accepts no rounding difference.
    EXPECT_EQ(std::memcmp(&DisplaySettings[1], &DisplaySettings[2], sizeof(TDisplaySettings)), 0);
    EXPECT_EQ(SlotImage[1].MinValue, img.MinValue);
    EXPECT_EQ(SlotImage[1].MaxValue, img.MaxValue);
    EXPECT_EQ(SlotImage[1].PlaneMin, img.PlaneMin);
    EXPECT_EQ(SlotImage[1].PlaneMax, img.PlaneMax);
    if (!c.histPar) {
      EXPECT_TRUE(d.SqrtAxis) << "the case should take the square-root axis";
    }
  }
  OptionFlags[OptionAutoGamma] = 0;
}

// Files, planes and display records do not depend on the number of workers.
TEST_F(FitsTest, SameBytesOnOneTwoAndEightWorkers) {
  // 257 rows divided among 2 or 8 workers leave one over, so the shares are uneven. Colour and
  // no-data pixels bring the writer's scaling and blank handling into play as well.
  MakeImage(1, 301, 257, true, true, -20.0, 60000.0);
  // Each save rewrites the slot's cards: every one starts from the same header.
  const TFitsCardList header = SlotHeader[1];
  for (const int bitpix : {16, 32, -32}) {
    SCOPED_TRACE(bitpix);
    std::vector<std::vector<unsigned char>> files;
    std::vector<FIT> reads;
    std::vector<TDisplaySettings> records;
    for (const int workers : {1, 2, 8}) {
      // The count applies to the save and to the read that follows, so both are compared across
      // worker numbers.
      SetParallelWorkerCount(workers);
      const std::string path = Path("workers" + std::to_string(workers) + ".fit");
      SlotHeader[1] = header;
      ASSERT_TRUE(SaveFits(1, bitpix, path, false, false));
      files.push_back(ReadBytes(path));
      ASSERT_TRUE(ReadFits(2, path, false));
      reads.push_back(SlotImage[2]);
      records.push_back(DisplaySettings[2]);
    }
    SetParallelWorkerCount(0);
    for (size_t k = 1; k < files.size(); ++k) {
      // The sizes must agree first: mismatch is given the end of the first file only and would run
      // past the end of a shorter second one.
      ASSERT_EQ(files[0].size(), files[k].size());
      const auto diff = std::mismatch(files[0].begin(), files[0].end(), files[k].begin());
      // The k in the message is a position in the list 1, 2, 8 and not the count itself: k = 2
      // means 8 workers. The file from a single worker is the reference.
      EXPECT_TRUE(diff.first == files[0].end())
          << "workers " << k << " differ at byte " << (diff.first - files[0].begin());
      for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(std::memcmp(reads[0].Planes[p].data(), reads[k].Planes[p].data(), reads[0].Planes[p].size() * 4), 0);
      EXPECT_EQ(std::memcmp(&records[0], &records[k], sizeof(TDisplaySettings)), 0) << k;
    }
    // Equal files could still be equally wrong, so one of them also goes through cfitsio and
    // fitsverify.
    const CfitsImage ref = ReadWithCfitsio(Path("workers8.fit"));
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(FitsVerify(Path("workers8.fit")), VerifyClean);
  }
}

// Covers the two number forms of the display cards: eight digits for the exact bits of a float,
// and four digits for a value as a fraction of a given range.
TEST_F(FitsTest, HexPieces) {
  EXPECT_EQ(FloatBitsToHex(1.0f), "3F800000");
  EXPECT_EQ(FloatBitsToHex(-2.5f), "C0200000");
  float f = 0;
  // Small letters are accepted on reading although writing uses capitals. A wrong length or a
  // character that is no hexadecimal digit is refused.
  ASSERT_TRUE(HexToFloatBits("3f800000", f));
  EXPECT_EQ(f, 1.0f);
  EXPECT_FALSE(HexToFloatBits("3F80000", f));
  EXPECT_FALSE(HexToFloatBits("3F80000G", f));
  EXPECT_EQ(RangeValueToHex(0.2, 0.2, 5.0), "0000");
  EXPECT_EQ(RangeValueToHex(5.0, 0.2, 5.0), "FFFF");
  // Values outside the range are held at its ends, since wrapping around would turn a gamma
  // slightly too high into the lowest one.
  EXPECT_EQ(RangeValueToHex(9.0, 0.2, 5.0), "FFFF");
  EXPECT_EQ(RangeValueToHex(-1.0, 0.2, 5.0), "0000");
  EXPECT_EQ(RangeValueToHex(0.5, 0, 1), "8000"); // 32767.5 rounds to even
  // An empty range would mean a division by zero; it gives 0000 instead.
  EXPECT_EQ(RangeValueToHex(1, 3, 3), "0000");
  double v = 0;
  // The range may run downwards: the full value FFFF stands for its second end, -1 here, although
  // that is the smaller number.
  ASSERT_TRUE(HexToRangeValue("FFFF", 0, -1, v));
  EXPECT_EQ(v, -1.0);
  EXPECT_FALSE(HexToRangeValue("FFF", 0, 1, v));
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
}

// ---------------------------------------------------------------- files from cfitsio

TEST_F(FitsTest, ReadsCfitsioFilesWithScalingAndBlank) {
  const long w = 7, h = 5;
  const size_t n = static_cast<size_t>(w * h);
  struct Case {
    const char *name;
    int bitpix;
    double bzero, bscale;
    bool blank;
  };
  // The first and the last case have no scaling cards at all, so the reader must take BZERO 0 and
  // BSCALE 1 by itself.
  const Case cases[] = {
      {"8 bit", BYTE_IMG, 0, 1, false},           {"8 bit blank", BYTE_IMG, 0, 1, true},
      {"16 unsigned", SHORT_IMG, 32768, 1, true}, {"16 scaled", SHORT_IMG, -12.5, 0.25, true},
      {"32 scaled", LONG_IMG, 1000, 0.001, true}, {"32 plain", LONG_IMG, 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("cf_") + c.name + ".fits");
    std::map<std::string, double> keys;
    if (c.bzero != 0 || c.bscale != 1)
      keys = {{"BZERO", c.bzero}, {"BSCALE", c.bscale}};
    std::vector<double> stored(n);
    long blank = 0;
    if (c.bitpix == BYTE_IMG) {
      blank = 255;
      std::vector<unsigned char> raw(n);
      // The remainder by 255 is at most 254, so no ordinary sample equals the blank value 255.
      for (size_t i = 0; i < n; ++i)
        raw[i] = static_cast<unsigned char>(c.blank && i % 6 == 0 ? 255 : (i * 37) % 255);
      std::copy(raw.begin(), raw.end(), stored.begin());
      WriteWithCfitsio(path, c.bitpix, {w, h}, raw, TBYTE, keys, blank, c.blank);
    } else if (c.bitpix == SHORT_IMG) {
      blank = -32768;
      std::vector<short> raw(n);
      // Ordinary samples begin at -32767, one above the blank value, so only every sixth pixel is
      // blank.
      for (size_t i = 0; i < n; ++i)
        raw[i] = static_cast<short>(c.blank && i % 6 == 0 ? -32768 : static_cast<int>(i * 1871 % 65535) - 32767);
      std::copy(raw.begin(), raw.end(), stored.begin());
      WriteWithCfitsio(path, c.bitpix, {w, h}, raw, TSHORT, keys, blank, c.blank);
    } else {
      blank = -7;
      std::vector<int> raw(n);
      for (size_t i = 0; i < n; ++i)
        raw[i] = c.blank && i % 6 == 0 ? -7 : static_cast<int>(i * 123456789u % 2000000000u) - 1000000000;
      std::copy(raw.begin(), raw.end(), stored.begin());
      WriteWithCfitsio(path, c.bitpix, {w, h}, raw, TINT, keys, blank, c.blank);
    }
    const CfitsImage ref = ReadWithCfitsio(path);
    ASSERT_TRUE(ref.ok);
    ASSERT_TRUE(ReadFits(1, path, false));
    EXPECT_TRUE(rec.messages.empty());
    for (size_t i = 0; i < n; ++i) {
      const float got = SlotImage[1].Planes[1][i];
      if (ref.nulls[i]) {
        ASSERT_EQ(got, NoData) << i;
      } else {
        // The expected value is worked out in double and rounded to float once at the end. For "16
        // scaled", pixel 1 is stored as 1871 - 32767 = -30896 and gives -30896 * 0.25 - 12.5 =
        // -7736.5. Scaling in float could differ in the last digit.
        ASSERT_EQ(got, static_cast<float>(stored[i] * c.bscale + c.bzero)) << i;
        ASSERT_EQ(got, static_cast<float>(ref.values[i])) << i;
      }
    }
  }
}

TEST_F(FitsTest, ReadsFloatFilesWithNaNAndHugeValues) {
  const long w = 4, h = 3;
  // Unusual values are brought into the range that the program works with: NaN and the very large
  // negative value become no-data, while 3e20 and infinity are capped at 1e17.
  std::vector<float> singles = {1.5f, NAN, -2.0f, 3e20f, -1e30f, 0, 1, 2, 3, 4, 5, INFINITY};
  WriteWithCfitsio(Path("f32.fits"), FLOAT_IMG, {w, h}, singles, TFLOAT, {});
  ASSERT_TRUE(ReadFits(1, Path("f32.fits"), false));
  const std::vector<float> expect32 = {1.5f, NoData, -2.0f, 1e17f, NoData, 0, 1, 2, 3, 4, 5, 1e17f};
  EXPECT_EQ(std::vector<float>(SlotImage[1].Planes[1]), expect32);

  // The limits apply after scaling, not before: 0.25 becomes 0.25 * 2 + 1 = 1.5, and the stored
  // 1e17 doubles to more than the cap and is held at 1e17.
  std::vector<double> doubles = {1e30, NAN, -1e30, 0.25, 1e17, 2e17, -5, 6, 7, 8, 9, 10};
  WriteWithCfitsio(Path("f64.fits"), DOUBLE_IMG, {w, h}, doubles, TDOUBLE, {{"BZERO", 1.0}, {"BSCALE", 2.0}});
  ASSERT_TRUE(ReadFits(2, Path("f64.fits"), false));
  const std::vector<float> expect64 = {1e17f, NoData, NoData, 1.5f, 1e17f, 1e17f, -9, 13, 15, 17, 19, 21};
  EXPECT_EQ(std::vector<float>(SlotImage[2].Planes[1]), expect64);
}

TEST_F(FitsTest, ColourFilesWithTwoPlanesAndYuv) {
  const long w = 3, h = 2;
  std::vector<float> data(static_cast<size_t>(w * h * 2));
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<float>(i);
  WriteWithCfitsio(Path("two.fits"), FLOAT_IMG, {w, h, 2}, data, TFLOAT, {});
  ASSERT_TRUE(ReadFits(1, Path("two.fits"), false));
  EXPECT_TRUE(SlotImage[1].IsColor);
  // A file with two planes is taken as colour and gets a third plane filled with no-data, so code
  // that expects three planes finds them. Sample 5 of plane 2 is number 6 + 5 = 11 of the file.
  EXPECT_EQ(SlotImage[1].PlaneCount, 3);
  EXPECT_EQ(SlotImage[1].Planes[2][5], 11.0f);
  EXPECT_EQ(std::vector<float>(SlotImage[1].Planes[3]), std::vector<float>(6, NoData));
  EXPECT_EQ(SlotImage[1].ColorModel, 0);
}

// ---------------------------------------------------------------- damaged files

// Replaces the card with the given key by text (padded to 80).
void SetCard(std::vector<unsigned char> &bytes, const std::string &key8, const std::string &text) {
  // Goes through the bytes in steps of one card and changes only the first match. The card is
  // overwritten in place with exactly 80 bytes, so the file length and the start of the data stay
  // as they were.
  for (size_t i = 0; i + 80 <= bytes.size(); i += 80)
    if (std::memcmp(bytes.data() + i, key8.data(), 8) == 0) {
      std::string card = text;
      card.resize(80, ' ');
      std::memcpy(bytes.data() + i, card.data(), 80);
      return;
    }
  // A mutation that found nothing would leave a good file behind and make its case meaningless, so
  // this counts as a test failure.
  ADD_FAILURE() << "no card " << key8;
}

TEST_F(FitsTest, DamagedFilesGiveTheHeaderMessage) {
  // The mutations below cut at fixed positions, so the layout is asserted first: one header block,
  // and 2400 bytes of samples padded to a second block of 2880.
  MakeImage(1, 40, 30, false, true, 0, 1000);
  ASSERT_TRUE(SaveFits(1, 16, Path("good.fit"), false, false));
  const std::vector<unsigned char> good = ReadBytes(Path("good.fit"));
  ASSERT_EQ(good.size() % 2880, 0u);
  const size_t headerBytes = 2880;
  ASSERT_EQ(good.size(), headerBytes + 2880); // 40 x 30 x 2 bytes fit one block

  using Mutation = std::vector<unsigned char> (*)(std::vector<unsigned char>);
  struct Case {
    const char *name;
    Mutation mutate;
  };
  const Case cases[] = {
      {"empty file", [](std::vector<unsigned char>) { return std::vector<unsigned char>(); }},
      {"79 bytes",
       [](std::vector<unsigned char> b) {
         // One byte short of a single card.
         b.resize(79);
         return b;
       }},
      {"cut in the header",
       [](std::vector<unsigned char> b) {
         b.resize(1000);
         return b;
       }},
      {"header without data",
       [](std::vector<unsigned char> b) {
         b.resize(2880);
         return b;
       }},
      {"cut in the data",
       [](std::vector<unsigned char> b) {
         // Leaves 1000 of the 2400 bytes of samples, so the header is fine and only the data are
         // incomplete.
         b.resize(2880 + 1000);
         return b;
       }},
      {"65536 x 65537",
       [](std::vector<unsigned char> b) {
         // The product is 4295032832, which is 2^32 + 65536. Worked out in 32 bits it would shrink
         // to 65536 and pass for a small image.
         SetCard(b, "NAXIS1  ", "NAXIS1  =                65536");
         SetCard(b, "NAXIS2  ", "NAXIS2  =                65537");
         return b;
       }},
      {"20001 x 20000",
       [](std::vector<unsigned char> b) {
         SetCard(b, "NAXIS1  ", "NAXIS1  =                20001");
         SetCard(b, "NAXIS2  ", "NAXIS2  =                20000");
         return b;
       }},
      {"20000 x 20000 without the data",
       [](std::vector<unsigned char> b) {
         // 400 million samples of two bytes need 800 million bytes, while the file has 2880 after
         // its header. The claim has to be checked against the file's length.
         SetCard(b, "NAXIS1  ", "NAXIS1  =                20000");
         SetCard(b, "NAXIS2  ", "NAXIS2  =                20000");
         return b;
       }},
      {"width beyond 32 bits",
       [](std::vector<unsigned char> b) {
         // The width is 2^32 + 1. Cut to 32 bits it would be 1, and together with a height of 1 it
         // would look like a valid image of one pixel.
         SetCard(b, "NAXIS1  ", "NAXIS1  =           4294967297");
         SetCard(b, "NAXIS2  ", "NAXIS2  =                    1");
         return b;
       }},
      {"width not a number",
       [](std::vector<unsigned char> b) {
         SetCard(b, "NAXIS1  ", "NAXIS1  = 'wide'");
         return b;
       }},
      {"negative width",
       [](std::vector<unsigned char> b) {
         SetCard(b, "NAXIS1  ", "NAXIS1  =                   -5");
         return b;
       }},
      {"width overflowing",
       [](std::vector<unsigned char> b) {
         // More digits than a 64-bit integer can hold, so the conversion itself has to report the
         // overflow.
         SetCard(b, "NAXIS1  ", "NAXIS1  = 99999999999999999999999");
         return b;
       }},
      {"BITPIX 24",
       [](std::vector<unsigned char> b) {
         SetCard(b, "BITPIX  ", "BITPIX  =                   24");
         return b;
       }},
      {"BITPIX -16",
       [](std::vector<unsigned char> b) {
         // FITS defines negative BITPIX values for floating point only with 32 and 64 bits.
         SetCard(b, "BITPIX  ", "BITPIX  =                  -16");
         return b;
       }},
      {"BITPIX 0",
       [](std::vector<unsigned char> b) {
         SetCard(b, "BITPIX  ", "BITPIX  =                    0");
         return b;
       }},
      {"NAXIS 0",
       [](std::vector<unsigned char> b) {
         SetCard(b, "NAXIS   ", "NAXIS   =                    0");
         return b;
       }},
      {"no NAXIS",
       [](std::vector<unsigned char> b) {
         SetCard(b, "NAXIS   ", "COMMENT was NAXIS");
         return b;
       }},
      {"colour without planes",
       [](std::vector<unsigned char> b) {
         // Needs two changes: the third axis is declared, and the first COMMENT card is turned
         // into its length of 0, which keeps the number of cards the same.
         SetCard(b, "NAXIS   ", "NAXIS   =                    3");
         SetCard(b, "COMMENT ", "NAXIS3  =                    0");
         return b;
       }},
      {"no END",
       [](std::vector<unsigned char> b) {
         SetCard(b, "END     ", "COMMENT was END");
         return b;
       }},
      {"no SIMPLE first",
       [](std::vector<unsigned char> b) {
         SetCard(b, "SIMPLE  ", "XIMPLE  =                    T");
         return b;
       }},
      {"large file without END",
       [](std::vector<unsigned char> b) {
         // The cut removes the data first, so no END can be found after the card is replaced. The
         // file then grows to 12 MiB of letters, through which a search for END would find
         // nothing.
         b.resize(2880);
         SetCard(b, "END     ", "COMMENT was END");
         b.resize(12 << 20, 'A');
         return b;
       }},
  };
  const TFitsCardList sentinel = {"SENTINEL"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("bad.fit"), c.mutate(good));
    rec.messages.clear();
    ResetAllSlots();
    // Set after the slots are reset, which would wipe it out. A refused file must leave the slot
    // as it was: same header, not in use, no pixels.
    SlotHeader[2] = sentinel;
    EXPECT_FALSE(ReadFits(2, Path("bad.fit"), false));
    // Comparing the whole list also proves that there was exactly one message. The preview below
    // has to refuse the same files with the same words.
    EXPECT_EQ(rec.messages, std::vector<std::string>{HeaderMessage + "\n" + Path("bad.fit")});
    EXPECT_FALSE(SlotUsed[2]);
    EXPECT_EQ(SlotHeader[2], sentinel);
    EXPECT_TRUE(SlotImage[2].Planes[1].empty());
    rec.messages.clear();
    EXPECT_FALSE(ReadFitsThumbnail(0, Path("bad.fit")));
    EXPECT_EQ(rec.messages, std::vector<std::string>{HeaderMessage + "\n" + Path("bad.fit")});
  }
}

// A missing file, a folder or a pipe is refused without a dialog, unlike a file with damaged
// content. Opening a pipe for reading waits for a writer, so a loader that tried it would hang
// this test instead of failing it.
TEST_F(FitsTest, MissingFileFailsSilently) {
  EXPECT_FALSE(ReadFits(1, Path("nothing.fit"), false));
  EXPECT_FALSE(ReadFits(1, Path("nothing.fit"), true));
  EXPECT_FALSE(ReadFitsThumbnail(0, Path("nothing.fit")));
  EXPECT_FALSE(ReadFits(1, dir.string(), false)); // a folder
  ASSERT_EQ(::mkfifo(Path("pipe.fit").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFits(1, Path("pipe.fit"), false)); // returns at once, no writer needed
  EXPECT_FALSE(ReadFitsThumbnail(0, Path("pipe.fit")));
  EXPECT_TRUE(rec.messages.empty());
}

TEST_F(FitsTest, HeaderOnlyReadOfDamagedFile) {
  MakeImage(1, 40, 30, false, false, 0, 1000);
  InsertHeaderCard(1, "DATE-OBS= '2005-03-14T22:10:05'");
  ASSERT_TRUE(SaveFits(1, 16, Path("h.fit"), false, false));
  std::vector<unsigned char> bytes = ReadBytes(Path("h.fit"));
  // Keeps the header block and 120 bytes of data. A full read would refuse this file; a read of
  // the header alone does not need the samples.
  bytes.resize(3000);
  WriteBytes(Path("h.fit"), bytes);
  ASSERT_TRUE(ReadFits(0, Path("h.fit"), true));
  EXPECT_TRUE(rec.messages.empty());
  double dt = 0;
  EXPECT_TRUE(GetObservationTime(0, dt));
  EXPECT_NEAR(dt, EncodeDateTime(2005, 3, 14, 22, 10, 5), 1e-9);
  // A header read fills in the cards but must not mark the slot as holding an image.
  EXPECT_FALSE(SlotUsed[0]);
  // Not FITS at all: nothing.
  WriteBytes(Path("n.fit"), std::vector<unsigned char>(5000, 'x'));
  // With the header alone requested, content that is not FITS is refused without the message that
  // a full read would show.
  EXPECT_FALSE(ReadFits(0, Path("n.fit"), true));
  EXPECT_TRUE(rec.messages.empty());
}

TEST_F(FitsTest, UnicodeFileNames) {
  fs::create_directories(dir / "Ordner mit \xC3\xBCmlaut");
  // Folder and file name both hold spaces and multi-byte characters. Save, read and preview must
  // pass the bytes of the path on unchanged.
  const std::string path = Path("Ordner mit \xC3\xBCmlaut/M 42 \xE2\x80\x93 \xE6\x98\x9F.fts");
  MakeImage(1, 12, 9, true, true, 0, 10);
  ASSERT_TRUE(SaveFits(1, 32, path, false, false));
  ASSERT_TRUE(ReadFits(2, path, false));
  EXPECT_EQ(SlotFileName[2], path);
  ASSERT_TRUE(ReadFitsThumbnail(0, path));
}

// ---------------------------------------------------------------- thumbnails

TEST_F(FitsTest, ThumbnailSamplesTheRowsAndColumnsOfTheDefinition) {
  struct Case {
    const char *name;
    int w, h;
    bool color;
    int bitpix;
    bool flip;
    int tw, th;
  };
  // The preview must fit into 280 x 186. At 300 x 200 the ratio 1.5 is just below 280 / 186, about
  // 1.505, so the height decides: 186 / 200 = 0.93 gives a width of 279.
  const Case cases[] = {
      {"wide colour -32", 700, 300, true, -32, true, 280, 120},
      {"tall grey 16", 90, 400, false, 16, true, 42, 186},
      {"small enlarged 32", 20, 10, false, 32, true, 280, 140},
      {"row order off", 300, 200, true, -32, false, 279, 186},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written with the top row first in each case. The option under test is set only
    // afterwards, for the preview.
    SetFlipRows(true);
    MakeImage(1, c.w, c.h, c.color, false, -50, 3000);
    const std::string path = Path(std::string("th_") + std::to_string(c.w) + ".fit");
    ASSERT_TRUE(SaveFits(1, c.bitpix, path, false, false));
    // The raw samples are the reference because the preview shows the stored numbers, without
    // BZERO and BSCALE applied.
    const CfitsImage raw = ReadWithCfitsio(path, true); // stored samples, file order
    SetFlipRows(c.flip);
    ASSERT_TRUE(ReadFitsThumbnail(0, path));
    EXPECT_EQ(PreviewSourceWidth, c.w);
    EXPECT_EQ(PreviewSourceHeight, c.h);
    const FIT &t = SlotImage[0];
    ASSERT_EQ(t.Width, c.tw);
    ASSERT_EQ(t.Height, c.th);
    ASSERT_EQ(t.PlaneCount, c.color ? 3 : 1);
    EXPECT_TRUE(SlotUsed[0]);
    const double factor = static_cast<double>(c.w) / c.h <= 280.0 / 186.0 ? 186.0 / c.h : 280.0 / c.w;
    // Distance between sampled source pixels. The factor 0.999 keeps the last one inside the
    // image: at 700 columns the step is 0.999 / 0.4 = 2.4975, and column 279 of the preview takes
    // source column 696.
    const double step = 0.999 / factor;
    for (int p = 1; p <= t.PlaneCount; ++p)
      for (int r = 0; r < t.Height; ++r)
        for (int col = 0; col < t.Width; ++col) {
          const int pr = std::min(static_cast<int>(r * step), c.h - 1);
          const int pc = std::min(static_cast<int>(col * step), c.w - 1);
          // With the option off the last file row is the top of the picture: for 200 rows, preview
          // row 0 comes from file row 199.
          const int fileRow = c.flip ? pr : c.h - 1 - pr;
          const double expected = raw.values[static_cast<size_t>((p - 1) * c.w * c.h + fileRow * c.w + pc)];
          ASSERT_EQ(t.Planes[p][static_cast<size_t>(r * t.Width + col)], static_cast<float>(expected))
              << p << " " << r << " " << col;
        }
  }
}

TEST_F(FitsTest, ThumbnailShiftsNegativeMinimumWhenAsked) {
  // The 50 x 40 image is enlarged for the preview, so each source pixel is sampled, including the
  // planted -20 and 80. The shift by 20 therefore gives exactly 0 to 100.
  MakeImage(1, 50, 40, false, false, -20, 80);
  ASSERT_TRUE(SaveFits(1, -32, Path("neg.fit"), false, false));
  OptionFlags[OptionBlackAlwaysZero] = 1;
  ASSERT_TRUE(ReadFitsThumbnail(0, Path("neg.fit")));
  const FIT &t = SlotImage[0];
  EXPECT_EQ(t.MinValue, 0.0f);
  EXPECT_EQ(t.MaxValue, 100.0f);
  EXPECT_EQ(*std::min_element(t.Planes[1].begin(), t.Planes[1].end()), 0.0f);
  // The display range must be derived from the shifted pixels; with the old minimum it would still
  // begin at -20.
  EXPECT_EQ(DisplaySettings[0].RangeLow, 0.0f);
  EXPECT_GE(DisplaySettings[0].Channels[0].Black, 0.0f);
  EXPECT_TRUE(DisplaySettings[0].Channels[0].Rounded);
}

} // namespace

// A plain TEST and not a TEST_F: the resets, the recording hooks and the temporary folder of
// FitsTest are not in place here.
TEST(FitsCraftedFiles, AreRefusedByLoaderAndPreviewWithinTheMemoryCeiling) {
  crafted::ExpectCraftedFilesRefused({".fits"});
}
