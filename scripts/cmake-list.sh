# Sourced by the scripts that need one of the lists the top CMakeLists.txt
# keeps (the programs, the converters, those with a completion, the
# libraries, the product folders): each is one line there, set(NAME
# word...), and read from there alone.  The tree is found where this file
# is sourced, so that a caller may change its folder afterwards.
cmake_list_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmake_list() { # NAME: prints its words on one line
    local words
    words=$(sed -n "s/^set($1 \\(.*\\))\$/\\1/p" "$cmake_list_top/CMakeLists.txt")
    [ -n "$words" ] || { echo "${0##*/}: CMakeLists.txt has no line set($1 ...)" >&2; return 1; }
    echo "$words"
}
