// Which dropped file names the main window opens.
#include "formats/OpenableFiles.h"

#include <gtest/gtest.h>

using namespace quenlith;

// A name is openable when its whole last extension, in either case, is in the global list
// OpenableExtensions. Unlike the loader's key, a name that is just a dot and letters has no
// extension here, and neither has one with a closing dot.
TEST(OpenableFiles, KnownImageAndCameraRawExtensionsOnly) {
  // The list is shared by the whole process, so it is reset first in case another test has
  // extended it.
  ResetOpenableExtensions();
  struct Case {
    const char *name;
    bool openable;
  };
  const Case cases[] = {
      {"/data/m31.fts", true},
      {"/data/m31.FITS", true},
      {"/data/m31.fit", true},
      {"/data/scan.tiff", true},
      {"/data/scan.Tif", true},
      {"/data/photo.jpeg", true},
      {"/data/a.png", true},
      {"/data/a.ppm", true},
      {"/data/a.bmp", true},
      {"/data/Bild mit Ümlaut und Leerzeichen.fts", true},
      {"/data/notes.txt", false},
      {"/data/noextension", false},
      {"/data/folder.fts/noextension", false},
      {"/data/ends with dot.", false},
      {"/data/.fts", false},
      // Pieces of a longer extension are no extension of their own.
      {"/data/cut.fi", false},
      {"/data/cut.ti", false},
      {"/data/cut.f", false},
      {"/data/a.ts", false},
      {"/data/a.raw", true},
      {"/data/IMG_0001.CR2", true},
      {"/data/-dark frame [1].dng", true},
      {"/data/a.nef", true},
      {"/data/a.xyz", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOpenableFileName(c.name), c.openable);
  }
}

TEST(OpenableFiles, EnabledUserRawExtensionsJoin) {
  ResetOpenableExtensions();
  AddOpenableExtension("dat");
  // The leading dot, the trailing blank and the mixed case are all normalised, and the entry
  // becomes .CR9.
  AddOpenableExtension(".Cr9 ");
  AddOpenableExtension("DAT"); // already listed
  AddOpenableExtension("raw"); // a camera RAW extension, listed already
  AddOpenableExtension("");
  AddOpenableExtension("a.b"); // would be two entries
  // New entries join at the end in the order of the calls. Duplicates, the empty text and the text
  // with an inner dot leave no trace.
  EXPECT_EQ(OpenableExtensions, std::string(DefaultOpenableExtensions) + std::string(CameraRawExtensions) + ".DAT.CR9");
  EXPECT_TRUE(IsOpenableFileName("/x/frame.dat"));
  EXPECT_TRUE(IsOpenableFileName("/x/frame.cr9"));
  // .DA is the beginning of the added .DAT and must not match, just as with the built-in entries.
  EXPECT_FALSE(IsOpenableFileName("/x/frame.da"));
  // Resetting drops the user's entries and leaves the list clean for later tests.
  ResetOpenableExtensions();
  EXPECT_FALSE(IsOpenableFileName("/x/frame.dat"));
}

// The extension keeps its full length, only the last one counts, and a dot in a folder name is
// ignored.
TEST(OpenableFiles, UpperExtensionOfTheLastComponent) {
  EXPECT_EQ(UpperExtension("/a.b/c.fTs"), ".FTS");
  EXPECT_EQ(UpperExtension("/a.b/c"), "");
  EXPECT_EQ(UpperExtension("c.tar.gz"), ".GZ");
  EXPECT_EQ(UpperExtension(""), "");
}
