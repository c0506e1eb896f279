// Instructions to a test model, carried in the item id: "<name>[.f<k>][.d<ms>][.w][/<suffix>]":
// fail at input (stream: item) k, take ms per output, wait for the item's cancellation.
#pragma once

#include <sstream>
#include <string>

namespace kestrova::testing {

struct Directives {
  int fail_at = -1;
  int delay_ms = 0;
  bool wait_abort = false;
};

// The directives of `id`, whose name is its first `name_words` dot-separated words.
inline Directives parse_directives(const std::string& id, int name_words) {
  Directives dir;
  std::stringstream in(id.substr(0, id.find('/')));
  std::string token;
  int position = 0;
  while (std::getline(in, token, '.')) {
    if (position++ < name_words || token.empty()) continue;
    if (token[0] == 'f') dir.fail_at = std::stoi(token.substr(1));
    if (token[0] == 'd') dir.delay_ms = std::stoi(token.substr(1));
    if (token == "w") dir.wait_abort = true;
  }
  return dir;
}

}  // namespace kestrova::testing
