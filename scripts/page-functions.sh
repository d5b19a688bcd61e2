# shellcheck shell=bash
# Sourced by the build, which makes a page for each name (CMakeLists.txt),
# and by the checks of the libraries' section-3 pages (test-install,
# test-deb, debian/tests/pages-and-completion, check-interface).

# The functions a library's page names (its .Nm lines, one a function),
# from the page on standard input, one a line: each has a page of its own
# that leads to the library's.
page_functions() {
    sed -n 's/^\.Nm \([a-z_0-9]*\).*/\1/p'
}

# The variables and constants a library's page declares (its SYNOPSIS
# lines .Vt extern ... NAME ; with .Vt extern ... (*NAME)(...) ; for a
# pointer to a function, and .Vt constexpr ... NAME = ...), from the page
# on standard input, one a line.
page_objects() {
    sed -n -e 's/^\.Vt extern .*(\*\([A-Za-z_][A-Za-z_0-9]*\))(.*) ;$/\1/p' \
        -e 's/^\.Vt extern .*[ *]\([A-Za-z_][A-Za-z_0-9]*\) ;$/\1/p' \
        -e 's/^\.Vt constexpr .*[ *]\([A-Za-z_][A-Za-z_0-9]*\) = .*/\1/p'
}

# Every name of a library's interface its page declares, from the page on
# standard input, one a line: its functions and objects (above), its
# macros (.Fd #define NAME, and one the program defines, .Fd #ifdef NAME)
# and its types (.Vt struct NAME).  man 3 finds the page by each.
page_names() {
    local page
    page=$(cat)
    {
        page_functions <<<"$page"
        page_objects <<<"$page"
        sed -n -e 's/^\.Fd #define \([A-Za-z_][A-Za-z_0-9]*\).*/\1/p' \
            -e 's/^\.Fd #ifn\{0,1\}def \([A-Za-z_][A-Za-z_0-9]*\)$/\1/p' \
            -e 's/^\.Vt struct \([A-Za-z_][A-Za-z_0-9]*\) .*/\1/p' <<<"$page"
    } | awk '!seen[$0]++'
}

# page_stubs PAGE...: "NAME LIBRARY" for each name of the libraries'
# pages (each PAGE is LIBRARY.3, with .in or .gz after it or not), the
# page each name leads to: the first of them that declares it, as the
# version's macros, which both declare.
page_stubs() {
    local page library
    for page; do
        library=${page##*/}
        library=${library%%.3*}
        zcat -f "$page" | page_names | sed "s/\$/ $library/"
    done | awk '!seen[$1]++'
}
