// Replacing a file: the temporary file beside the target, renamed over it only when
// complete; symbolic links followed to the file they name; names as long as the file
// system allows; the permissions of the replaced file.
#include "core/FileReplace.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::TempDir;
using quenlith::testing_support::WriteBytes;

namespace {

std::string Content(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t Entries(const fs::path &dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

} // namespace

TEST(FileReplace, ANameOfTheLongestLegalLengthIsWrittenAndNothingElseStays) {
  TempDir dir("quenlith_replace_");
  for (std::size_t length : {248u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const fs::path target = dir.path / std::string(length, 'x');
    ASSERT_TRUE(WriteFileReplacing(target.string(), "new"));
    EXPECT_EQ(Content(target), "new");
    EXPECT_TRUE(WriteFileReplacing(target.string(), "newer"));
    EXPECT_EQ(Content(target), "newer");
    fs::remove(target);
    EXPECT_EQ(Entries(dir.path), 0u);
  }
}

TEST(FileReplace, ALinkKeepsPointingToTheFileWhichGetsTheNewContent) {
  struct Case {
    const char *name;
    const char *link;  // link in folder "links", pointing to this text
    bool targetExists; // the file at the end of the chain exists before
  };
  const Case cases[] = {
      {"absolute link", "", true},
      {"relative link", "../daten/bild.fits", true},
      {"link to a link", "zweiter", true},
      {"dangling link", "../daten/neu.fits", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quenlith_link_");
    const fs::path data = dir.path / "daten";
    const fs::path links = dir.path / "links";
    fs::create_directories(data);
    fs::create_directories(links);
    const fs::path real = data / (c.targetExists ? "bild.fits" : "neu.fits");
    if (c.targetExists)
      WriteBytes(real, "old");
    const fs::path link = links / "verweis.fits";
    std::string pointsTo = c.link;
    if (pointsTo.empty())
      pointsTo = real.string();
    if (pointsTo == "zweiter") {
      fs::create_symlink(real, links / "zweiter");
    }
    fs::create_symlink(pointsTo, link);

    EXPECT_EQ(ResolveWriteTarget(link.string()), pointsTo == "zweiter"     ? real.string()
                                                 : pointsTo.front() == '/' ? pointsTo
                                                                           : (links / pointsTo).string());
    ASSERT_TRUE(WriteFileReplacing(link.string(), "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Content(real), "new");
    EXPECT_EQ(Content(link), "new");
    EXPECT_EQ(Entries(data), 1u);
    EXPECT_EQ(Entries(links), pointsTo == "zweiter" ? 2u : 1u);
  }
}

TEST(FileReplace, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir("quenlith_fail_");
  const fs::path target = dir.path / "bild.fits";
  WriteBytes(target, "old");
  {
    TFileReplacer out(target.string());
    ASSERT_TRUE(out.IsOpen());
    ASSERT_TRUE(out.Write("half", 4));
    EXPECT_EQ(Entries(dir.path), 2u);
    EXPECT_FALSE(out.Commit(false));
  }
  {
    // Gone out of scope without Commit.
    TFileReplacer out(target.string());
    ASSERT_TRUE(out.Write("half", 4));
  }
  EXPECT_EQ(Content(target), "old");
  EXPECT_EQ(Entries(dir.path), 1u);
  // A folder that does not exist gives no file at all.
  EXPECT_FALSE(WriteFileReplacing((dir.path / "fehlt" / "x.fits").string(), "new"));
}

TEST(FileReplace, TheReplacedFileKeepsItsPermissionsAndANewOneFollowsTheUmask) {
  TempDir dir("quenlith_mode_");
  const fs::path old = dir.path / "alt.fits";
  WriteBytes(old, "old");
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileReplacing(old.string(), "new"));
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const mode_t mask = ::umask(022);
  const fs::path fresh = dir.path / "neu.fits";
  ASSERT_TRUE(WriteFileReplacing(fresh.string(), "new"));
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FileReplace, AHandedOverDescriptorIsClosedByItsNewOwner) {
  TempDir dir("quenlith_handover_");
  const fs::path target = dir.path / "bild.tif";
  TFileReplacer out(target.string());
  const int fd = out.HandOver();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(out.Commit());
  EXPECT_EQ(Content(target), "abc");
  EXPECT_EQ(Entries(dir.path), 1u);
}
