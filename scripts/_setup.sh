# shellcheck shell=bash
# Sourced by the scripts: the set-up steps they share.

# Makes a fresh virtual environment for one interpreter and installs into
# it, as a user would, this interpreter's vexlo-server wheel from dist/
# (scripts/wheels) with the test extras, and the stand-ins' wheel beside it:
# the package from its wheel only, with no compiler usable. A fresh one, so
# that nothing left by an earlier install hides a dependency the metadata
# dropped. --reuse keeps an existing one and replaces only our two packages:
# only for a venv whose path is keyed by everything else it installs
# (scripts/test_arm64's, whose emulated install takes many minutes).
# Usage: vexlo_venv <python> <venv dir> [--reuse]
vexlo_venv() {
    local python="$1" venv="$2" reuse="${3:-}" tag wheel standins
    # The wheel of this Python's version and machine (x86_64 or aarch64).
    tag="$("$python" -c 'import platform, sys; print("cp%d%d-cp%d%d-manylinux_*_%s" % (sys.version_info[:2] * 2 + (platform.machine(),)))')" || return 1
    wheel="$(vexlo_one_file "dist/vexlo_server-*-$tag.whl")" || return 1
    standins="$(vexlo_one_file "dist/vexlo_standins-*-py3-none-any.whl")" || return 1
    if [ "$reuse" = --reuse ] && [ -x "$venv/bin/python" ]; then
        "$venv/bin/python" -m pip uninstall -q -y vexlo-server vexlo-standins >/dev/null 2>&1 || true
    else
        "$python" -m venv --clear "$venv" || return 1
    fi
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip || return 1
    CC=false CXX=false "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --only-binary vexlo-server "${wheel}[test]" "$standins"
}

# Prints the one file that matches a glob pattern; fails, naming them, when
# none or several do (dist/ holding two versions of a wheel, say): a run
# must not pick one of them by the order of their names.
# Usage: vexlo_one_file <pattern>
vexlo_one_file() {
    local matches
    # shellcheck disable=SC2206
    matches=($1)
    if [ ! -e "${matches[0]}" ]; then
        echo "no $1: run scripts/wheels first" >&2
        return 1
    fi
    if [ ${#matches[@]} -gt 1 ]; then
        echo "${#matches[@]} files match $1, where one must: ${matches[*]}; remove the stale ones (or rerun scripts/wheels)" >&2
        return 1
    fi
    echo "${matches[0]}"
}

# The Debian mirror the scripts fetch roots and packages from: $VEXLO_DEBIAN_MIRROR,
# else the one this machine's apt uses for its own release (the first enabled
# "deb" source, deb822 .sources or one-line .list, whose suite is the
# release's codename or stable, testing, unstable, sid), so a machine set up
# with a local mirror or a caching proxy is followed. Fails, saying so, when
# apt names none. APT_CONFIG (apt's own variable) points at another setup.
vexlo_debian_mirror() {
    if [ -n "${VEXLO_DEBIAN_MIRROR:-}" ]; then
        echo "${VEXLO_DEBIAN_MIRROR%/}"
        return 0
    fi
    local list parts codename="" mirror
    if ! command -v apt-config >/dev/null; then
        echo "no apt here to take the Debian mirror from: set VEXLO_DEBIAN_MIRROR" >&2
        return 1
    fi
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    # shellcheck disable=SC1091
    [ -r /etc/os-release ] && codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    mirror="$(
        shopt -s nullglob
        {
            for file in "$list" "$parts"*.list; do
                [ ! -r "$file" ] || awk '{ sub(/#.*/, "") } $1 == "deb" { print "list", $0 }' "$file"
            done
            for file in "$parts"*.sources; do
                awk '{ print "deb822", $0 } END { print "deb822" }' "$file"
            done
        } | awk -v codename="$codename" '
            function release(suite) {
                return suite == codename || suite ~ /^(stable|testing|unstable|sid)$/
            }
            function stanza(   i, n, s) {
                if (types ~ /(^| )deb( |$)/ && enabled != "no") {
                    n = split(suites, s, " ")
                    for (i = 1; i <= n; i++) if (release(s[i])) { split(uris, s, " "); print s[1]; exit }
                }
                types = uris = suites = enabled = ""
            }
            $1 == "list" {
                i = 3
                if ($i ~ /^\[/) { while ($i !~ /\]$/ && i < NF) i++; i++ }
                if (release($(i + 1))) { print $i; exit }
                next
            }
            { sub(/^deb822 ?/, "") }
            /^#/ { next }
            /^[ \t]*$/ { stanza(); next }
            /^[^ \t]/ {
                field = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                if (field == "types:") types = value
                else if (field == "uris:") uris = value
                else if (field == "suites:") suites = value
                else if (field == "enabled:") enabled = tolower(value)
            }'
    )"
    if [ -z "$mirror" ]; then
        echo "apt's sources ($list, ${parts}*) name no Debian mirror of this release: set VEXLO_DEBIAN_MIRROR" >&2
        return 1
    fi
    echo "${mirror%/}"
}

# The Debian programs the tests and benchmarks use as real peers:
# rclone and FUSE for the dataset mount, pigz and libdeflate-gzip for the
# writer benchmark; and the libraries the build links (found by pkg-config).
vexlo_debian_packages() {
    local missing=()
    command -v rclone >/dev/null || missing+=(rclone)
    command -v fusermount3 >/dev/null || missing+=(fuse3)
    command -v pigz >/dev/null || missing+=(pigz)
    command -v g++ >/dev/null || missing+=(g++)
    command -v libdeflate-gzip >/dev/null || missing+=(libdeflate-tools)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    [ -e /usr/include/zlib.h ] || missing+=(zlib1g-dev)
    [ -e /usr/include/libdeflate.h ] || missing+=(libdeflate-dev)
    vexlo_apt_install "${missing[@]}"
}

# The browsers of the suite's browser tests, headless: Firefox ESR (driven over
# its built-in Marionette) and Chromium with its chromedriver.
vexlo_browsers() {
    local missing=()
    command -v firefox-esr >/dev/null || missing+=(firefox-esr)
    command -v chromium >/dev/null || missing+=(chromium)
    command -v chromedriver >/dev/null || missing+=(chromium-driver)
    vexlo_apt_install "${missing[@]}"
}

# Install Debian packages by name; without root the tests that need them skip.
# Usage: vexlo_apt_install [package...]
vexlo_apt_install() {
    [ $# -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        if [ -z "${_vexlo_apt_updated:-}" ]; then
            apt-get update -qq && _vexlo_apt_updated=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
    else
        echo "not installed (needs root and apt-get): $*" >&2
    fi
}

# The interpreter of CPython 3.<minor>: python3.<minor> on PATH, else pyenv's.
# Usage: vexlo_python <minor>
vexlo_python() {
    local minor="$1" candidate
    for candidate in "python3.$minor" "$(pyenv root 2>/dev/null)"/versions/3."$minor".*/bin/python3."$minor"; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c "import sys; assert sys.version_info[:2] == (3, $minor)" 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}
