// A benchmark's server in a process of its own: this program run again with "--serve", its
// standard input and output connected to the parent, one command and one answer per line.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::bench {

// The path of this program, to run it again.
std::string own_program();

// The parent's handle on `program --serve [args...]`. The child prints "listening on
// <address>" first; it ends at the end of its input. Throws when the child cannot be started
// or its first line is not that.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& program, const std::vector<std::string>& args = {});
  ~ServerProcess();  // close()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& address() const { return address_; }  // what followed "listening on "
  void send(const std::string& line);
  // The next line, without its newline; throws when the child ended without one.
  std::string read_line();
  // Ends the child's input and waits for it: its wait status, or none when it was already
  // closed. Idempotent.
  std::optional<int> close();

 private:
  pid_t pid_ = -1;
  std::FILE* to_child_ = nullptr;
  std::FILE* from_child_ = nullptr;
  std::string address_;
};

}  // namespace kestrova::bench
