/*
 * Starts the helper with both output streams on one pipe, reads that pipe to its end and only then
 * reaps the child, which could otherwise block on a full pipe.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/ambervale-watcher/process.h"

extern char** environ;

namespace app {

base::Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copies made on 1 and 2 stay
  // open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(base::Wrapf(base::Error::FromErrorCode({errno, std::generic_category()}), "pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // These pointers reach into argv_storage, which must not change before the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds this write end, the read loop would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected(base::Error::WithCause(
        fmt::format("exec: {}: {}", program, std::generic_category().message(rc)),
        base::Error::FromErrorCode({rc, std::generic_category()})));
  }
  ProcessOutput result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 yields 128 + 9 = 137, as in shells.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace app
