# Sourced by scripts that need Debian's archive as this machine's apt
# reaches it (check-fresh, check-serial): the archive's address is taken
# from the machine's apt sources, so that a mirror or proxy set there is
# used, and any release can be named on it.

# "TYPE URI SUITE COMPONENTS..." for every entry of this machine's apt
# sources, one-line (.list) and deb822 (.sources) alike.
apt_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed 's/#.*//' "$f" | awk '
            $1 == "deb" || $1 == "deb-src" {
                i = 2
                if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                line = $1
                for (; i <= NF; i++) line = line " " $i
                print line
            }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush(   n, m, i, j, t, u, s) {
                if (enabled != "no") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    split(types, t, " ")
                    for (k in t) for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                        print t[k], u[i], s[j], comps
                }
                types = uris = suites = comps = enabled = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { next }
            {
                key = tolower(substr($0, 1, index($0, ":") - 1))
                value = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "components") comps = value
                else if (key == "enabled") enabled = tolower(value)
            }
            END { flush() }' "$f"
    done
}

# Whether apt's lists say that URI's SUITE comes from Debian (other
# archives may name a suite after Debian's); yes when there are no lists.
debian_origin() { # uri suite
    local f
    f=/var/lib/apt/lists/$(sed -E 's|^[a-z+]+://||; s|/+$||; s|/|_|g' <<<"$1")_dists_$2
    if [ -f "${f}_InRelease" ]; then
        grep -q '^Origin: Debian$' "${f}_InRelease"
    elif [ -f "${f}_Release" ]; then
        grep -q '^Origin: Debian$' "${f}_Release"
    fi
}

# "URI COMPONENTS..." of the first binary entry of Debian's whose suite
# matches the pattern (an extended regular expression, whole suite).
debian_entry() { # suite-pattern
    local type uri suite comps
    while read -r type uri suite comps; do
        uri=${uri%/}
        if [ "$type" = deb ] && [[ $suite =~ ^($1)$ ]] && debian_origin "$uri" "$suite"; then
            echo "$uri $comps"
            return
        fi
    done < <(apt_sources)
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
# apt state is read or changed.  Sets the array private_apt.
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
