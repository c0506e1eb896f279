#!/usr/bin/env bash
# Compiles the constants' consistency checks with one base value changed and checks the
# outcome: with an expected text, the build must fail with exactly that one check's text;
# without one, it must succeed.
set -u
compiler=$1 include=$2 override=$3 expected=$4
name=${override%%=*} value=${override#*=}
src=$(mktemp --suffix=.cpp)
trap 'rm -f "$src"' EXIT
cat >"$src" <<CPP
#include "kestrova_protocol/utils/constants.hpp"
namespace u = kestrova_protocol::utils;
constexpr u::BaseValues changed = [] { u::BaseValues b{}; b.${name} = ${value}; return b; }();
static_assert(u::ConsistencyChecks<changed>::ok);
CPP
out=$("$compiler" -std=c++20 -fsyntax-only -I"$include" "$src" 2>&1)
status=$?
if [ -z "$expected" ]; then
  [ $status -eq 0 ] && exit 0
  echo "expected the checks to hold with $override, but the build failed:"; echo "$out"; exit 1
fi
[ $status -ne 0 ] || { echo "expected the build to fail with '$expected'"; exit 1; }
failures=$(grep -o 'static assertion failed: [^"]*' <<<"$out" | sort -u)
if [ "$failures" != "static assertion failed: $expected" ]; then
  echo "expected only '$expected', got:"; echo "$failures"; exit 1
fi
