# shellcheck shell=bash
# Sourced by the checks that build programs of someone else's against an
# installed camkit (check-examples, check-interface): the camkit that
# pkg-config and CMake find (PKG_CONFIG_PATH and CMAKE_PREFIX_PATH name
# one that is not installed where they look), the compiler CXX names when
# set, and the flags of a target or of sanitizers in CAMKIT_EXAMPLE_FLAGS.
# Everything is built in $consumer_work, removed on exit.
consumer_flags="-Wall -Wextra -Wpedantic ${CAMKIT_EXAMPLE_FLAGS:-}"
consumer_work=$(mktemp -d "${TMPDIR:-/tmp}/${0##*/}.XXXXXX")
trap 'rm -rf "$consumer_work"' EXIT

# consumer_cxx ARG...: the compiler with those flags, warnings as errors.
consumer_cxx() {
    # shellcheck disable=SC2086 # the flags are words
    "${CXX:-c++}" $consumer_flags -Werror "$@"
}

# consumer_cmake SOURCE BUILD [OPTION...]: configures SOURCE in BUILD and
# builds it, warnings as errors by CMake's own switch: -Werror among the
# flags would fail the compiler checks CMake makes first (a 32-bit target
# then passes for a 64-bit one).  Its output goes to BUILD.log, for the
# caller to show when it fails.
consumer_cmake() {
    local src=$1 build=$2
    shift 2
    { cmake -S "$src" -B "$build" -DCMAKE_CXX_FLAGS="$consumer_flags" \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" && cmake --build "$build"; } > "$build.log" 2>&1
}
