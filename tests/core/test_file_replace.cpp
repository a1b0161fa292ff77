// Replacing a file: the temporary file beside the target, renamed over it only when
// complete; symbolic links followed to the file they name; names as long as the file
// system allows; the permissions of the replaced file; a signal during a save; leftovers
// of killed runs removed while another instance's save and a user's files stay.
#include "core/FileReplace.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// A run stopped from outside in the middle of a save: the signal removes the temporary
// file and the program still ends by that signal; the old target stays as it was.
TEST(FileReplace, ASignalDuringASaveRemovesTheTemporaryFileAndStillEndsTheProgram) {
  TempDir dir("quenlith_replace_");
  const fs::path target = dir.path / "summe.fit";
  WriteBytes(target, "alt");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      TFileReplacer file(target.string());
      const std::string part(1 << 20, 'x');
      const bool written = file.IsOpen() && file.Write(part.data(), part.size());
      const char byte = written ? '1' : '0';
      if (::write(ready[1], &byte, 1) != 1)
        ::_exit(3);
      for (;;)
        ::pause(); // the save never finishes
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, '1');
    EXPECT_EQ(Entries(dir.path), 2u); // the target and the temporary file
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Entries(dir.path), 1u);
    EXPECT_EQ(Content(target), "alt");
  }
}

namespace {

// Sets a file's times (not following a link) to `age` seconds before now.
void Age(const fs::path &p, std::time_t age) {
  const timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The temporary files in a folder: names of the program's own form.
std::vector<std::string> Temporaries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".quenlith-", 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

} // namespace

// What a run that could not clean up (SIGKILL, a power cut) left: the first save into the
// folder removes the program's own temporary files from before this program started, and
// nothing else: a user's dot files that begin like them, names near the form, links and
// folders of the form all stay.
TEST(FileReplace, TheFirstSaveIntoAFolderRemovesOldLeftoversOfTheTemporaryNamingOnly) {
  TempDir dir("quenlith_replace_");
  TempDir other("quenlith_replace_");
  const auto make = [](const fs::path &p, std::time_t age) {
    WriteBytes(p, "rest");
    Age(p, age);
  };
  struct Case {
    const char *Name;
    std::time_t Age; // seconds before now
    bool Removed;
  };
  const Case cases[] = {
      {".quenlith-4711-Ab3xYz09", 3600, true},
      {".quenlith-1-00000000", 86400 * 400, true},
      {".quenlith-4294967295-zzzzZZZZ", 3600, true},
      {".quenlith-4711-NeuNeuNe", -5, false}, // written now
      // A user's own files and other names near the form.
      {".qnbackup", 3600, false},
      {".qnconfig", 3600, false},
      {".qnAb3xYz", 3600, false},
      {".quenlith-4711-Ab3xYz0", 3600, false},
      {".quenlith-4711-Ab3xYz09x", 3600, false},
      {".quenlith-4711-Ab3x-z09", 3600, false},
      {".quenlith-04711-Ab3xYz09", 3600, false},
      {".quenlith--Ab3xYz09", 3600, false},
      {".quenlith-12345678901-Ab3xYz09", 3600, false},
      {".quenlith-47a1-Ab3xYz09", 3600, false},
      {".quenlith-4711-Ab3xYz09.tmp", 3600, false},
      {"quenlith-4711-Ab3xYz09", 3600, false},
      {".quenlith", 3600, false},
      {"bild.fit", 3600, false},
  };
  for (const Case &c : cases) {
    make(dir.path / c.Name, c.Age);
    make(other.path / c.Name, c.Age);
  }
  fs::create_directory(dir.path / ".quenlith-4711-Ordner00"); // a folder of that name stays
  Age(dir.path / ".quenlith-4711-Ordner00", 3600);
  fs::create_symlink("bild.fit", dir.path / ".quenlith-4711-Verweis0"); // so does a link
  Age(dir.path / ".quenlith-4711-Verweis0", 3600);
  ASSERT_TRUE(WriteFileReplacing((dir.path / "neu.fit").string(), "neu"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(fs::exists(dir.path / c.Name), !c.Removed);
    EXPECT_TRUE(fs::exists(other.path / c.Name)); // no save went there
  }
  EXPECT_TRUE(fs::is_directory(dir.path / ".quenlith-4711-Ordner00"));
  EXPECT_TRUE(fs::is_symlink(dir.path / ".quenlith-4711-Verweis0"));
  EXPECT_EQ(Content(dir.path / "bild.fit"), "rest");
  EXPECT_EQ(Content(dir.path / "neu.fit"), "neu");
}

// Saves of another instance: one that stands still in the middle (stopped, as a stalled
// writer or one on a share whose clock lags, its temporary file older than this run) keeps
// its temporary file through this instance's cleanup and completes afterwards; the leftover
// of one that was killed is removed by the next save into the folder.
TEST(FileReplace, AnotherInstancesSaveKeepsItsTemporaryWhileAKilledOnesLeftoverGoes) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    TempDir dir("quenlith_replace_");
    const fs::path target = dir.path / "summe.fit";
    WriteBytes(target, "alt");
    const std::string first(1 << 16, 'a'), second(1 << 16, 'b');
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      TFileReplacer file(target.string());
      const char byte = file.IsOpen() && file.Write(first.data(), first.size()) ? '1' : '0';
      if (::write(ready[1], &byte, 1) != 1)
        ::_exit(3);
      if (killed)
        for (;;)
          ::pause();
      ::raise(SIGSTOP); // stands still in the middle of the save
      const bool ok = file.Write(second.data(), second.size()) && file.Commit();
      ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, '1');
    int status = 0;
    if (killed) {
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    } else {
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      ASSERT_TRUE(WIFSTOPPED(status));
    }
    const std::vector<std::string> temporaries = Temporaries(dir.path);
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(temporaries[0].rfind(".quenlith-" + std::to_string(child) + "-", 0), 0u) << temporaries[0];
    Age(dir.path / temporaries[0], 3600); // as old as a leftover of an earlier run

    ASSERT_TRUE(WriteFileReplacing((dir.path / "neu.fit").string(), "neu"));
    EXPECT_EQ(fs::exists(dir.path / temporaries[0]), !killed);
    if (!killed) {
      ASSERT_EQ(::kill(child, SIGCONT), 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(Content(target), first + second);
    } else {
      EXPECT_EQ(Content(target), "alt");
    }
    EXPECT_TRUE(Temporaries(dir.path).empty());
    EXPECT_EQ(Entries(dir.path), 2u);
  }
}
