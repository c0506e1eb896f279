#!/usr/bin/env bash
# The package surface: including kestrova_protocol.hpp gives BaseRunner, get_item_id,
# register_item_abort_callback and shutdown_abort_executor; the other modules' types are
# reached only through their own headers. The compilations run side by side: each parses the
# whole package header, which takes long on a loaded machine.
#   check_surface.sh <compiler> <include dirs...>
set -u
compiler=$1
shift
flags=(-std=c++20 -fsyntax-only)
for dir in "$@"; do flags+=(-I"$dir"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
codes=('using kestrova_protocol::BaseRunner;
std::optional<std::string> (*a)() = &kestrova_protocol::get_item_id;
void (*b)(std::function<void(const std::string&)>) = &kestrova_protocol::register_item_abort_callback;
void (*c)() = &kestrova_protocol::shutdown_abort_executor;'
       'kestrova_protocol::utils::UnbufferedStream<int>* p = nullptr;'
       'auto n = sizeof(kestrova_protocol::AutoAnnotationTask);'
       'kestrova_protocol::utils::Batcher<int>* p = nullptr;'
       'kestrova_protocol::utils::GRPCServer* p = nullptr;')
pids=()
for i in "${!codes[@]}"; do
  printf '#include "kestrova_protocol/kestrova_protocol.hpp"\n%s\n' "${codes[$i]}" >"$work/$i.cpp"
  "$compiler" "${flags[@]}" "$work/$i.cpp" 2>/dev/null &
  pids[$i]=$!
done
status=0
for i in "${!codes[@]}"; do
  compiled=0
  wait "${pids[$i]}" || compiled=$?
  if [ "$i" -eq 0 ]; then
    [ "$compiled" -eq 0 ] || { echo "the four public names are not available"; status=1; }
  elif [ "$compiled" -eq 0 ]; then
    echo "reachable without its own header: ${codes[$i]}"; status=1
  fi
done
exit $status
