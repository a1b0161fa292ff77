#pragma once
// How the program writes a file: into a temporary file in the target's own folder, renamed
// over the target only when complete, so that a failed write leaves the old file as it was.
//
// A target that is a symbolic link is followed (link after link) to the file it names:
// that file is replaced and the link keeps pointing to it. The temporary name is the
// program's own and short (".quenlith-", the writer's process id, "-" and eight random
// letters or digits), so that no user's file can be taken for one and a target whose name is
// as long as the file system allows can still be written. The temporary file is held under
// an advisory lock (flock) until it is renamed or removed. The new file takes the
// permissions of the file it replaces, or those of any new file (0666 less the umask).
//
// A run ended by a signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT, while their action is the
// default one) removes the temporary files of its unfinished saves before it ends; the
// first save into a folder in a run removes what a run that could not do so left there:
// regular files of exactly the temporary naming, owned by the user, last written before
// this program started and locked by no process (a save of another instance that stands
// still keeps its file). Nothing else is touched.
#include <cstddef>
#include <string>
#include <string_view>

namespace quenlith {

// The file a write to target replaces: target itself, or the end of its chain of symbolic
// links (a relative link is taken from the link's folder). Names that are no link, or a
// chain longer than 40 links, stay as they are.
std::string ResolveWriteTarget(const std::string &target);

class TFileReplacer {
public:
  // Creates the temporary file beside the resolved target; IsOpen() tells whether it could.
  explicit TFileReplacer(const std::string &target);
  // Closes and removes the temporary file unless Commit has renamed it.
  ~TFileReplacer();
  TFileReplacer(const TFileReplacer &) = delete;
  TFileReplacer &operator=(const TFileReplacer &) = delete;

  bool IsOpen() const { return fd_ >= 0 || handedOver_; }
  int Fd() const { return fd_; }
  // Gives the descriptor to a library that closes it itself (libtiff, stdio); the
  // replacer then only renames or removes the file.
  int HandOver();
  // Writes all bytes; false on any error.
  bool Write(const void *data, std::size_t count);
  // With ok: closes the file (after fsync when sync is set), sets its permissions and
  // renames it over the resolved target; true when the target now holds the new file.
  // Without ok, or when a step fails, the temporary file is removed and false returned.
  bool Commit(bool ok = true, bool sync = false);

  const std::string &TemporaryName() const { return temp_; }
  const std::string &Target() const { return target_; }

private:
  void ReleaseLock();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int lock_ = -1;    // a second descriptor of the temporary file, holding its lock
  int pending_ = -1; // the slot of the temporary name in the table the signal handler reads
  bool handedOver_ = false;
};

// The whole file at once through a TFileReplacer.
bool WriteFileReplacing(const std::string &target, std::string_view bytes, bool sync = false);

} // namespace quenlith
