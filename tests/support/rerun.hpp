// Runs the current test again in a child process of the same test program, with some
// environment variables set: for settings the library reads once, when it is loaded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrova::testing {

struct RerunResult {
  int status = -1;     // the wait status
  std::string output;  // standard output and standard error together
  bool passed() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
  }
};

// `env` holds "NAME=value" texts; they replace variables of the same name.
inline RerunResult rerun_current_test_with(const std::vector<std::string>& env) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Everything the child needs is made before the fork: it only redirects and execs.
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_texts = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view text(*e);
    bool replaced = text.starts_with("GTEST_");
    for (const auto& own : env) replaced = replaced || text.starts_with(own.substr(0, own.find('=') + 1));
    if (!replaced) env_texts.emplace_back(text);
  }
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  RerunResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execle("/proc/self/exe", "rerun", filter.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

}  // namespace kestrova::testing
