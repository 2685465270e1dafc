"""The build scripts' shell functions (scripts/_setup.sh, _roots.sh, _debs.sh,
scripts/wheels, scripts/test_arm64), run in bash against temporary folders
with fake commands first on PATH: what they install, fetch, remove and skip.
Nothing here touches the checkout, the machine's caches or a real mirror;
the mount checks bind temporary folders in a private mount namespace."""
import os
import shutil
import subprocess
import sys

import pytest

from native_build import ROOT

SCRIPTS = ROOT / "scripts"
MIRROR = "http://mirror.test/debian"


def run(tmp_path, snippet, *args, fakes=None, env=None, source=("_setup.sh",), prefix=()):
    """bash -c `snippet` (arguments in $1...) in tmp_path after sourcing
    `source` from scripts/, with each of `fakes` ({name: bash body}) first on
    PATH; `prefix` wraps the bash (unshare, say)."""
    bin_dir = tmp_path / "fake-bin"
    bin_dir.mkdir(exist_ok=True)
    for name, body in (fakes or {}).items():
        (bin_dir / name).write_text("#!/bin/bash\n" + body)
        (bin_dir / name).chmod(0o755)
    sourced = "".join(f'. "{SCRIPTS / name}" || exit 99\n' for name in source)
    # CI only where a case sets it: the scripts act on it.
    full_env = {name: value for name, value in os.environ.items() if name != "CI"}
    full_env.update(PATH=f"{bin_dir}:{os.environ['PATH']}", **(env or {}))
    return subprocess.run([*prefix, "bash", "-c", sourced + snippet, "bash", *map(str, args)], cwd=tmp_path,
                          env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def functions_of(script, *names):
    """The text of the named top-level functions of a script that cannot be
    sourced (it runs when sourced)."""
    lines, keep = [], False
    for line in script.read_text().splitlines():
        keep = keep or any(line.startswith(f"{name}() {{") for name in names)
        if keep:
            lines.append(line)
            keep = line != "}"
    return "\n".join(lines) + "\n"


# A python that runs -c for real (the wheel tag), makes venvs the way venv
# does (--clear empties the folder first) and records every pip call.
FAKE_PYTHON = f"""
echo "$0 $* CC=$CC CXX=$CXX" >>"$LOG"
case "$1 $2" in
    "-c "*) exec "{sys.executable}" "$@" ;;
    "-m venv") dir="${{@: -1}}"; [[ " $* " != *" --clear "* ]] || rm -rf "$dir"
        mkdir -p "$dir/bin" && cp "$0" "$dir/bin/python" ;;
esac
"""


@pytest.mark.parametrize("servers, fault", [
    (["0.1.0"], None),
    (["0.1.0", "0.2.0"], "2 files match"),
    ([], "run scripts/wheels first"),
])
def test_vexlo_venv_installs_the_one_wheel_into_a_fresh_venv(tmp_path, servers, fault):
    tag = subprocess.check_output([sys.executable, "-c", "import platform, sys; print('cp%d%d-cp%d%d' % "
                                   "(sys.version_info[:2] * 2) + '-manylinux_2_28_' + platform.machine())"],
                                  universal_newlines=True).strip()
    (tmp_path / "dist").mkdir()
    for version in servers:
        (tmp_path / "dist" / f"vexlo_server-{version}-{tag}.whl").touch()
    (tmp_path / "dist" / "vexlo_standins-0.1.0-py3-none-any.whl").touch()
    leftover = tmp_path / "venv" / "lib" / "left-by-an-earlier-install"
    leftover.parent.mkdir(parents=True)
    leftover.touch()
    log = tmp_path / "log"
    done = run(tmp_path, 'vexlo_venv python venv', fakes={"python": FAKE_PYTHON}, env={"LOG": str(log)})
    calls = log.read_text().splitlines()
    if fault:
        assert done.returncode != 0 and fault in done.stderr, done.stderr
        assert all(" venv " not in call for call in calls), calls
        assert leftover.exists()
        return
    assert done.returncode == 0, done.stderr
    assert not leftover.exists(), "the venv of an earlier install was reused"
    install = calls[-1]
    assert f"--only-binary vexlo-server dist/vexlo_server-0.1.0-{tag}.whl[test] " \
           "dist/vexlo_standins-0.1.0-py3-none-any.whl CC=false CXX=false" in install, calls


# apt-get as the private-state calls use it: update, --print-uris download
# (the file names of the versions listed now: $VERSION) and download (which
# fails with $DOWNLOAD_RC); dpkg-deb -x records what it unpacks.
FAKE_APT = """
echo "apt-get $*" >>"$LOG"
case " $* " in
    *" update "*) exit "${UPDATE_RC:-0}" ;;
    *" --print-uris download "*) for p in "${@: -$COUNT}"; do [ "$p" = missing ] || echo "'$p.deb' ${p}_${VERSION}_arm64.deb 1 SHA256:0"; done ;;
    *" download "*) [ "${DOWNLOAD_RC:-0}" = 0 ] || exit "$DOWNLOAD_RC"; for p in "${@: -$COUNT}"; do touch "${p}_${VERSION}_arm64.deb"; done ;;
esac
"""


@pytest.mark.parametrize("case, fault", [
    ("fresh", None),
    ("offline", "downloading zlib1g-dev of bookworm/arm64 from " + MIRROR + " failed"),
    ("no list", "apt-get update of bookworm/arm64 from " + MIRROR + " failed"),
    ("unknown package", "does not have all of: zlib1g-dev missing"),
])
def test_debs_extract_unpacks_the_listed_version_or_fails(tmp_path, case, fault):
    packages = ["zlib1g-dev", "missing"] if case == "unknown package" else ["zlib1g-dev"]
    archives = tmp_path / "cache" / "debs" / "bookworm-arm64" / "archives"
    archives.mkdir(parents=True)
    # An older version kept from an earlier run, touched later than any download.
    (archives / "zlib1g-dev_1.0_arm64.deb").touch()
    os.utime(archives / "zlib1g-dev_1.0_arm64.deb", (4e9, 4e9))
    env = {"LOG": str(tmp_path / "log"), "VEXLO_CACHE": str(tmp_path / "cache"), "VEXLO_DEBIAN_MIRROR": MIRROR,
           "VERSION": "2.0", "COUNT": str(len(packages)), "DOWNLOAD_RC": "100" if case == "offline" else "0",
           "UPDATE_RC": "100" if case == "no list" else "0"}
    fakes = {"apt-get": FAKE_APT, "dpkg-deb": 'echo "dpkg-deb $*" >>"$LOG"'}
    done = run(tmp_path, 'vexlo_debs_extract arm64 bookworm "$PWD/dest" "$@"', *packages, fakes=fakes, env=env,
               source=("_setup.sh", "_debs.sh"))
    unpacked = [line.split()[2] for line in (tmp_path / "log").read_text().splitlines() if line.startswith("dpkg-deb")]
    sources = (tmp_path / "cache" / "debs" / "bookworm-arm64" / "sources.list").read_text()
    assert f" {MIRROR} bookworm main" in sources
    if fault:
        assert done.returncode != 0 and fault in done.stderr, done.stderr
        assert unpacked == []
    else:
        assert done.returncode == 0, done.stderr
        assert unpacked == [str(archives / "zlib1g-dev_2.0_arm64.deb")]


@pytest.mark.parametrize("fetched, fails", [("nothing", True), ("headers only", True), ("all", False)])
def test_cross_python_fails_when_setting_up_the_headers_fails(tmp_path, fetched, fails):
    # vexlo_debs_extract stands in: it fails, or unpacks part or all of the package.
    fake_extract = {
        "nothing": "return 100",
        "headers only": 'mkdir -p "$3/usr/include/python3.13"',
        "all": 'mkdir -p "$3/usr/include/python3.13" "$3/usr/include/aarch64-linux-gnu/python3.13" && '
               'touch "$3/usr/include/aarch64-linux-gnu/python3.13/pyconfig.h"',
    }[fetched]
    snippet = (functions_of(SCRIPTS / "wheels", "has_python_headers", "cross_python")
               + "declare -A arm64_python_suites=([13]=trixie)\ntools=$PWD/tools\n"
               + f"vexlo_debs_extract() {{ {fake_extract}; }}\n"
               + 'has_python_headers aarch64 12 && echo "headers for 3.12"\n'
               + 'has_python_headers aarch64 13 || exit 9\n'
               + 'cross_python aarch64 13 || exit 3\necho "${cross[0]}"')
    done = run(tmp_path, snippet, fakes={"uname": 'echo x86_64'})
    assert "headers for 3.12" not in done.stdout
    assert done.returncode == (3 if fails else 0), done.stderr
    if not fails:
        assert done.stdout.strip() == f"VEXLO_WHEEL_PYTHON_INCLUDE={tmp_path}/tools/python3.13/include"


def _namespace():
    """The command that runs a bash in a private mount namespace, or None."""
    prefix = ["unshare", "--mount", "--propagation", "private"] if os.geteuid() == 0 else ["unshare", "-rm"]
    if not shutil.which("unshare") or subprocess.run([*prefix, "true"], stderr=subprocess.DEVNULL).returncode:
        return None
    return prefix


@pytest.mark.parametrize("name", ["plain", "with space", "with\ttab", "back\\slash"])
def test_a_folder_with_a_mount_inside_is_never_removed(tmp_path, name):
    namespace = _namespace()
    if namespace is None:
        pytest.skip("cannot make a private mount namespace here (unshare)")
    victim, outside = tmp_path / name, tmp_path / "outside"
    (victim / "deep" / "inner").mkdir(parents=True)
    outside.mkdir()
    (outside / "sentinel").write_text("kept")
    snippet = ('mount --bind "$2" "$1/deep/inner" || exit 9\n'
               'vexlo_root_remove "$1" && exit 8\n'
               'umount "$1/deep/inner" && vexlo_root_remove "$1"')
    done = run(tmp_path, snippet, victim, outside, source=("_setup.sh", "_roots.sh"), prefix=namespace)
    assert (outside / "sentinel").exists(), "the removal went into the bound folder"
    assert done.returncode == 0, done.stderr
    assert f"not removing {victim}: mounted inside it: {victim}/deep/inner" in done.stderr
    assert not victim.exists()


def test_the_prune_takes_only_old_entries_no_run_holds(tmp_path):
    cache = tmp_path / "roots"
    entries = {name: cache / name for name in ("sid-amd64-0123456789abcdef", "venv-trixie-arm64-0123456789abcdef",
                                               "bullseye-amd64-fedcba9876543210", "trixie-arm64-aaaaaaaaaaaaaaaa",
                                               "sid-amd64-1111111111111111.partial.x1y2z3")}
    for path in entries.values():
        path.mkdir(parents=True)
        os.utime(path, (0, 0))
    held, used, unused, fresh, partial = entries.values()
    os.utime(fresh, None)
    # One run holds `held` throughout; another used `used` and has ended.
    snippet = ('{ vexlo_cache_use "$1" && (vexlo_cache_use "$2") && touch ready && until [ -e done ]; do sleep 0.1; done; } &\n'
               'for _ in $(seq 100); do [ -e ready ] && break; sleep 0.1; done; _vexlo_roots_prune; touch done; wait')
    done = run(tmp_path, snippet, held, used, env={"VEXLO_ROOTS_CACHE": str(cache)},
               source=("_setup.sh", "_roots.sh"))
    assert done.returncode == 0, done.stderr
    assert (held.exists(), used.exists(), unused.exists(), fresh.exists(), partial.exists()) == \
        (True, True, False, True, False)


@pytest.mark.parametrize("ci, code, says", [(None, 0, "SKIPPED: needs root"),
                                            ("true", 1, "FAILED: cannot run under CI: needs root")])
def test_test_arm64_fails_under_ci_where_it_cannot_run(tmp_path, ci, code, says):
    done = run(tmp_path, '"$1"', SCRIPTS / "test_arm64", source=(), fakes={"id": "echo 1000"},
               env={"CI": ci} if ci else {})
    assert done.returncode == code and says in done.stdout + done.stderr, (done.stdout, done.stderr)


@pytest.mark.parametrize("sources, mirror", [
    ({"sources.list.d/a.sources": "Types: deb\nURIs: http://security.test/debian-security\nSuites: stable-security\n"
                                  "\nTypes: deb\nEnabled: no\nURIs: http://off.test/debian\nSuites: stable\n"
                                  "\n# the archive\nTypes: deb-src deb\n# the nearest\nURIs: " + MIRROR + "/ "
                                  "http://other.test/debian\nSuites: stable stable-updates\nComponents: main\n"},
     MIRROR),
    ({"sources.list": "deb http://vendor.test/apt cloud-sdk main\n# deb http://old.test/debian sid main\n"
                      "deb [arch=amd64 signed-by=/k.gpg] " + MIRROR + " unstable main\n",
      "sources.list.d/b.sources.disabled": "Types: deb\nURIs: http://off.test/debian\nSuites: stable\n"},
     MIRROR),
    ({"sources.list.d/c.list": "deb http://vendor.test/node nodistro main\n"}, None),
])
def test_the_debian_mirror_is_the_one_apt_uses(tmp_path, sources, mirror):
    if not shutil.which("apt-config"):
        pytest.skip("no apt here")
    etc = tmp_path / "etc" / "apt"
    (etc / "apt.conf.d").mkdir(parents=True)
    for name, text in sources.items():
        (etc / name).parent.mkdir(parents=True, exist_ok=True)
        (etc / name).write_text(text)
    (tmp_path / "apt.conf").write_text(f'Dir::Etc "{etc}/";\n')
    env = {"APT_CONFIG": str(tmp_path / "apt.conf")}
    done = run(tmp_path, "vexlo_debian_mirror", env=env)
    if mirror:
        assert (done.returncode, done.stdout) == (0, mirror + "\n"), done.stderr
    else:
        assert done.returncode != 0 and "set VEXLO_DEBIAN_MIRROR" in done.stderr
    # The override wins, and a root is unpacked from the mirror found.
    if mirror:
        done = run(tmp_path, 'VEXLO_DEBIAN_MIRROR=http://override.test/d/ vexlo_debian_mirror', env=env)
        assert done.stdout == "http://override.test/d\n"
        done = run(tmp_path, '_vexlo_root_build sid "$(dpkg --print-architecture)" "$PWD/roots/sid-x"; cat args', source=(
            "_setup.sh", "_roots.sh"), fakes={"id": "echo 0", "debootstrap": 'echo "$*" >args; exit 1'},
                   env=dict(env, VEXLO_ROOTS_CACHE=str(tmp_path / "roots")))
        assert done.stdout.split()[-1] == mirror, done.stdout
