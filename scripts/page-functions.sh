# shellcheck shell=bash
# Sourced by the checks of the libraries' section-3 pages (test-install,
# test-deb, debian/tests/pages-and-completion, check-interface).

# The functions a library's page names (its .Nm lines, one a function),
# from the page on standard input, one a line: each has a page of its own
# that leads to the library's.
page_functions() {
    sed -n 's/^\.Nm \([a-z_0-9]*\).*/\1/p'
}

# The variables and constants a library's page declares (its SYNOPSIS
# lines .Vt extern ... NAME ; and .Vt constexpr ... NAME = ...), from the
# page on standard input, one a line.
page_objects() {
    sed -n -e 's/^\.Vt extern .*[ *]\([A-Za-z_][A-Za-z_0-9]*\) ;$/\1/p' \
        -e 's/^\.Vt constexpr .*[ *]\([A-Za-z_][A-Za-z_0-9]*\) = .*/\1/p'
}
