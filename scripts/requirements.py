"""Prints, one a line, what running the modules from the source tree needs:
the build requirements and the dependencies of both distributions, with the
test extra, as their pyproject.toml files name them (scripts/test --quick
installs them). Usage: python scripts/requirements.py [extra...] (default: test)"""
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # before 3.11: the same parser, from PyPI
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[1]


def requirements(extras):
    server = tomllib.loads((ROOT / "pyproject.toml").read_text())
    standins = tomllib.loads((ROOT / "standins" / "pyproject.toml").read_text())
    named = server["build-system"]["requires"] + server["project"]["dependencies"]
    for extra in extras:
        try:
            named += server["project"]["optional-dependencies"][extra]
        except KeyError:
            sys.exit(f"pyproject.toml has no extra {extra!r}")
    return named + standins["project"]["dependencies"]


if __name__ == "__main__":
    print("\n".join(requirements(sys.argv[1:] or ["test"])))
