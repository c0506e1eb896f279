/*
 * Starts `program --serve [args...]` as a child whose standard input and output are two pipes, and
 * reads its first line to learn the address. Afterwards the parent writes commands through
 * `to_child_` and reads answers from `from_child_`, one per line. `close()` ends the child's
 * input, reaps the child, then closes the read side; the destructor calls it.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace kestrova::bench {

std::string own_program() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running executable.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find this program");
  return path.string();
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps these descriptors out of the child; dup2 gives the child clear copies on
  // standard input and output only.
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::system_error(err, std::generic_category(), "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> words{program, "--serve"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
  to_child_ = ::fdopen(to_child[1], "w");
  from_child_ = ::fdopen(from_child[0], "r");
  if (!to_child_ || !from_child_) {
    // A descriptor whose fdopen failed has no FILE to own it, so it is closed here.
    if (!to_child_) ::close(to_child[1]);
    if (!from_child_) ::close(from_child[0]);
    // A throwing constructor runs no destructor, so the child is ended and reaped here.
    close();
    throw std::runtime_error("fdopen failed");
  }
  const std::string first = read_line();
  constexpr std::string_view prefix = "listening on ";
  if (!std::string_view(first).starts_with(prefix)) {
    close();
    throw std::runtime_error("unexpected first line of the server: " + first);
  }
  address_ = first.substr(prefix.size());
}

ServerProcess::~ServerProcess() { close(); }

std::string ServerProcess::read_line() {
  std::string line;
  int ch = 0;
  while ((ch = std::fgetc(from_child_)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
  // A last line without a newline is still returned; only EOF with nothing read throws.
  if (ch == EOF && line.empty()) throw std::runtime_error("the server process ended early");
  return line;
}

void ServerProcess::send(const std::string& line) {
  // The flush sends the command now rather than leaving it in the stdio buffer.
  if (std::fprintf(to_child_, "%s\n", line.c_str()) < 0 || std::fflush(to_child_) != 0) {
    throw std::runtime_error("cannot send \"" + line + "\" to the server process");
  }
}

std::optional<int> ServerProcess::close() {
  std::optional<int> result;
  if (to_child_) {
    // The write side closes first: the child ends at end of input, so waiting before this would
    // block.
    std::fclose(to_child_);
    to_child_ = nullptr;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result = status;
    pid_ = -1;
  }
  if (from_child_) {
    std::fclose(from_child_);
    from_child_ = nullptr;
  }
  return result;
}

}  // namespace kestrova::bench
