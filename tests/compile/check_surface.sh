#!/usr/bin/env bash
# The package surface: including kestrova_protocol.hpp gives BaseRunner, get_item_id,
# register_item_abort_callback and shutdown_abort_executor; the other modules' types are
# reached only through their own headers.
#   check_surface.sh <compiler> <include dirs...>
set -u
compiler=$1
shift
flags=(-std=c++20 -fsyntax-only)
for dir in "$@"; do flags+=(-I"$dir"); done
src=$(mktemp --suffix=.cpp)
trap 'rm -f "$src"' EXIT
compile() { printf '#include "kestrova_protocol/kestrova_protocol.hpp"\n%s\n' "$1" >"$src"; "$compiler" "${flags[@]}" "$src" 2>/dev/null; }
status=0
if ! compile 'using kestrova_protocol::BaseRunner;
std::optional<std::string> (*a)() = &kestrova_protocol::get_item_id;
void (*b)(std::function<void(const std::string&)>) = &kestrova_protocol::register_item_abort_callback;
void (*c)() = &kestrova_protocol::shutdown_abort_executor;'; then
  echo "the four public names are not available"; status=1
fi
for hidden in 'kestrova_protocol::utils::UnbufferedStream<int>* p = nullptr;' \
              'auto n = sizeof(kestrova_protocol::AutoAnnotationTask);' \
              'kestrova_protocol::utils::Batcher* p = nullptr;' \
              'kestrova_protocol::utils::GRPCServer* p = nullptr;'; do
  if compile "$hidden"; then echo "reachable without its own header: $hidden"; status=1; fi
done
exit $status
