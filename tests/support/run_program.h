#pragma once
// Runs a program of the test oracles (ffmpeg, ffprobe, ...) with its arguments as given, no
// shell in between, so that file names with blanks, brackets or umlauts pass unchanged.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace quenlith::testing_support {

// The exit status (-1 when the program could not be started). Standard output goes to
// outputFile when one is given, else it is dropped with standard error.
inline int RunProgram(const std::vector<std::string> &args, const std::string &outputFile = {}) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// What the program printed on standard output ("" when it failed).
inline std::string ProgramOutput(const std::vector<std::string> &args, const std::string &scratchFile) {
  if (RunProgram(args, scratchFile) != 0)
    return {};
  std::ifstream in(scratchFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace quenlith::testing_support
