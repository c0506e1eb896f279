// Where the programs that subprocess tests run are found.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestrova::testing {

// The path of the program `name` in KP_TEST_HELPER_DIR or, when that is unset, in the
// directory of the running test executable.
inline std::string helper_program(const std::string& name) {
  const char* dir = std::getenv("KP_TEST_HELPER_DIR");
  std::string base;
  if (dir != nullptr && *dir != '\0') {
    base = dir;
  } else {
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    base = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(".");
    base = base.substr(0, base.rfind('/'));
  }
  return base + "/" + name;
}

}  // namespace kestrova::testing
