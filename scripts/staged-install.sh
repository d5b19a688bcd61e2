# shellcheck shell=bash
# Sourced by the tests that install the build tree into a temporary DESTDIR
# (test-install, test-libraries).  cmake --install writes its manifest into
# the build tree: the one of a real installation there is put back on exit,
# and the DESTDIR removed with every file named after it.

# staged_install BUILD PREFIX [COMPONENT...]: installs BUILD under PREFIX
# into a new temporary folder, named in $staged, and each COMPONENT that
# the install leaves out (camsim) beside it.
staged_install() {
    staged_build=$1
    local prefix=$2 manifest component
    shift 2
    staged_manifests=(install_manifest.txt)
    for component; do
        staged_manifests+=("install_manifest_$component.txt")
    done
    staged=$(mktemp -d)
    for manifest in "${staged_manifests[@]}"; do
        if [ -f "$staged_build/$manifest" ]; then
            cp "$staged_build/$manifest" "$staged.$manifest"
        fi
    done
    trap staged_restore EXIT
    DESTDIR=$staged cmake --install "$staged_build" --prefix "$prefix" > /dev/null
    for component; do
        DESTDIR=$staged cmake --install "$staged_build" --prefix "$prefix" --component "$component" > /dev/null
    done
}

staged_restore() {
    local manifest
    for manifest in "${staged_manifests[@]}"; do
        if [ -f "$staged.$manifest" ]; then
            mv "$staged.$manifest" "$staged_build/$manifest"
        else
            rm -f "$staged_build/$manifest"
        fi
    done
    rm -rf "$staged" "$staged".*
}

# The library folder under the prefix, as the build's pkg-config modules have it.
installed_libdir() { # build
    sed -n 's/^libdir=${prefix}\///p' "$1/camlink.pc.in"
}
