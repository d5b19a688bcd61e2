# Sourced by the scripts that need one of the lists the top CMakeLists.txt
# keeps (the six programs, the product folders): each is one line there,
# set(NAME word...), and read from there alone.
cmake_list() { # NAME: prints its words on one line
    local top words
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    words=$(sed -n "s/^set($1 \\(.*\\))\$/\\1/p" "$top/CMakeLists.txt")
    [ -n "$words" ] || { echo "${0##*/}: CMakeLists.txt has no line set($1 ...)" >&2; return 1; }
    echo "$words"
}
