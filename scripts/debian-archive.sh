# Sourced by scripts that need Debian's archive as this machine's apt
# reaches it (check-fresh, check-serial): the archive's address is taken
# from the machine's apt sources, so that a mirror or proxy set there is
# used, and any release can be named on it.

# "URI COMPONENTS..." of the first binary entry of Debian's whose suite
# matches the pattern (an extended regular expression, whole suite), with
# every component this machine's apt takes from that suite there.  apt
# reads its own sources (apt-get indextargets): their one-line and deb822
# forms, options and disabled entries are its to parse.  An entry is
# Debian's when apt's lists say that it comes from Debian (other archives
# may name a suite after Debian's), or when apt has no lists of it yet.
debian_entry() { # suite-pattern
    # shellcheck disable=SC2016 # apt's fields, not the shell's
    awk -v suite="^($1)\$" '
        FILENAME == ARGV[1] { origin[$1 " " $2] = substr($0, length($1 $2) + 3); next }
        $2 !~ suite || ($1 " " $2 in origin && origin[$1 " " $2] != "Debian") { next }
        chosen == "" { chosen = $1 " " $2 }
        $1 " " $2 == chosen && !seen[$3]++ { comps = comps " " $3 }
        END { if (chosen != "") { sub(/\/? .*/, "", chosen); print chosen comps } }' \
        <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(ORIGIN)' 'Identifier: Packages') \
        <(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
            'Identifier: Packages')
}

# The sources.list of a Debian release (a code name, or testing or
# unstable) on the archive this machine uses: the release itself, and for
# a stable one its updates and security suites where the machine names a
# security archive.  Fails, saying why, when the machine names none.
debian_sources() { # suite
    local suite=$1 archive security comps
    archive=$(debian_entry '[a-z]+')
    [ -n "$archive" ] || {
        echo "this machine's apt sources name no Debian archive" >&2
        return 1
    }
    comps=${archive#* }
    [ "$comps" != "$archive" ] || comps=main
    echo "deb ${archive%% *} $suite $comps"
    case $suite in testing | unstable | sid) return ;; esac
    echo "deb ${archive%% *} $suite-updates $comps"
    security=$(debian_entry '[a-z]+-security|[a-z]+/updates')
    [ -z "$security" ] || echo "deb ${security%% *} $suite-security $comps"
}

# Options that give apt a state of its own in DIR, with the lists of one
# release (the release alone, not its updates): packages of any release
# can then be looked up and downloaded, and nothing of the machine's own
# apt state is read or changed.  Sets the array private_apt.  (chdist
# keeps such states too, but comes with devscripts and its dependencies.)
private_apt() { # suite dir
    local dir=$2 sources
    mkdir -p "$dir"/{lists/partial,archives/partial,parts,preferences}
    sources=$(debian_sources "$1") || return
    printf '%s\n' "${sources%%$'\n'*}" > "$dir/sources.list"
    : > "$dir/status"
    private_apt=(-o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts"
        -o Dir::Etc::PreferencesParts="$dir/preferences" -o Dir::Etc::Preferences="$dir/none"
        -o Dir::State::Lists="$dir/lists" -o Dir::State::Status="$dir/status"
        -o Dir::Cache="$dir" -o Dir::Cache::Archives="$dir/archives"
        -o Debug::NoLocking=1 -o Acquire::Languages=none -o APT::Architectures=amd64
        -o APT::Sandbox::User="$(id -un)")
}
