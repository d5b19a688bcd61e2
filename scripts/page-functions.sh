# shellcheck shell=bash
# Sourced by the checks of the libraries' section-3 pages (test-install,
# test-deb, debian/tests/pages-and-completion).

# The functions a library's page names (its .Nm lines, one a function),
# from the page on standard input, one a line: each has a page of its own
# that leads to the library's.
page_functions() {
    sed -n 's/^\.Nm \([a-z_0-9]*\).*/\1/p'
}
