# shellcheck shell=bash
# Sourced by the tests that install the build tree into a temporary DESTDIR
# (test-install, test-libraries).  cmake --install writes its manifest into
# the build tree: the one of a real installation there is put back on exit,
# and the DESTDIR removed with every file named after it.

# staged_install BUILD PREFIX: installs BUILD under PREFIX into a new
# temporary folder, named in $staged.
staged_install() {
    staged_build=$1
    staged=$(mktemp -d)
    if [ -f "$staged_build/install_manifest.txt" ]; then
        cp "$staged_build/install_manifest.txt" "$staged.manifest"
    fi
    trap staged_restore EXIT
    DESTDIR=$staged cmake --install "$staged_build" --prefix "$2" > /dev/null
}

staged_restore() {
    if [ -f "$staged.manifest" ]; then
        mv "$staged.manifest" "$staged_build/install_manifest.txt"
    else
        rm -f "$staged_build/install_manifest.txt"
    fi
    rm -rf "$staged" "$staged".*
}

# The library folder under the prefix, as the build's pkg-config modules have it.
installed_libdir() { # build
    sed -n 's/^libdir=${prefix}\///p' "$1/camlink.pc.in"
}
