# shellcheck shell=bash
# Sourced by scripts/wheels: Debian packages of any architecture and suite,
# unpacked into a folder rather than installed. apt runs with a private
# state of its own per architecture and suite, so the machine's dpkg never
# learns a foreign architecture and its own apt lists stay as they are.

# Where the private apt states and the downloaded packages live between runs.
vexlo_debs_cache="${VEXLO_CACHE:-/var/cache/vexlo}/debs"

# Unpacks the named packages of one architecture and suite into a folder, as
# they would lie under / (usr/include/..., usr/lib/<triplet>/...).
# Usage: vexlo_debs_extract <arch> <suite> <dest> <package...>
vexlo_debs_extract() {
    local arch="$1" suite="$2" dest="$3" state mirror file files
    shift 3
    mirror="$(vexlo_debian_mirror)" || return 1
    state="$vexlo_debs_cache/$suite-$arch"
    mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/parts" "$state/prefs" "$dest" || return 1
    [ -e "$state/status" ] || : >"$state/status" || return 1
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        >"$state/sources.list.new" || return 1
    # A list fetched from another mirror is fetched again from this one.
    cmp -s "$state/sources.list.new" "$state/sources.list" || rm -f "$state/lists/"*Packages*
    mv "$state/sources.list.new" "$state/sources.list" || return 1
    # sid's Release file may be older than its Valid-Until: the packages are
    # still the signed ones.
    local apt=(-o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
        -o Dir::Cache="$state" -o Dir::Cache::archives="$state/archives"
        -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts="$state/parts"
        -o Dir::Etc::PreferencesParts="$state/prefs" -o APT::Architecture="$arch"
        -o APT::Architectures::="$arch" -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
    # A day-old list is good enough; a fresh machine fetches it once.
    if [ -z "$(find "$state/lists" -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null)" ]; then
        apt-get -qq "${apt[@]}" update || {
            echo "apt-get update of $suite/$arch from $mirror failed" >&2
            return 1
        }
    fi
    # The files of the versions the list names now, so that an older one
    # kept in the archives folder is never taken for them.
    files="$(apt-get -qq "${apt[@]}" --print-uris download "$@" | awk '{ print $2 }')" || files=
    if [ "$(printf '%s' "$files" | grep -c .)" != $# ]; then
        echo "Debian $suite/$arch ($mirror) does not have all of: $*" >&2
        return 1
    fi
    (cd "$state/archives" && apt-get -qq "${apt[@]}" download "$@") || {
        echo "downloading $* of $suite/$arch from $mirror failed" >&2
        return 1
    }
    for file in $files; do
        dpkg-deb -x "$state/archives/$file" "$dest" || return 1
    done
}
