#pragma once
// Runs an oracle program of the tests (dcraw_emu, raw-identify, netpbm tools) with its
// arguments passed as they are (no shell, so names with blanks, brackets and a leading
// "-" reach it unchanged), standard output optionally kept or sent into a file.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

extern char **environ;

namespace quenlith::testing_support {

// The exit status; -1 when the program could not be started. stdoutFile, when not empty,
// receives its standard output; output, when given, too (read back from that file or a
// temporary one).
inline int RunProgram(const std::vector<std::string> &args, std::string *output = nullptr,
                      const std::string &stdoutFile = std::string()) {
  if (args.empty())
    return -1;
  std::string outPath = stdoutFile;
  if (outPath.empty() && output) {
    char pattern[] = "/tmp/quenlith_out_XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0)
      return -1;
    ::close(fd);
    outPath = pattern;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (started == 0)
    ::waitpid(pid, &status, 0);
  if (output && !outPath.empty()) {
    output->clear();
    if (FILE *f = std::fopen(outPath.c_str(), "rb")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        output->append(buffer, n);
      std::fclose(f);
    }
    if (stdoutFile.empty())
      std::remove(outPath.c_str());
  }
  if (started != 0)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace quenlith::testing_support
