#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the libraries' part of examples/snapcraft.yaml as snapcraft's cmake
plugin does, primes it, and checks what a snap would carry.

    snapcraft_part.py --source DIR --work DIR --cmake CMAKE --cxx CXX [--checker PATH]

The plugin configures in the part's build folder with the part's
cmake-parameters, builds, and installs into the part's install folder with
DESTDIR; the prime filter then picks what the snap holds. With --checker, the
optional gate part's override-prime runs over the primed tree too.
"""
import argparse
import fnmatch
import os
import shutil
import subprocess
import sys

try:
    import yaml
except ImportError:
    # CTest counts this exit status as skipped.
    print("skipped: python3 has no yaml module (Debian package python3-yaml)")
    sys.exit(77)

PART = "shm-marigold-wrap"
GATE = "shm-marigold-check"
# What the snap must hold of this project, and nothing else.
PRIMED = {
    "usr/lib/libshm-marigold-wrap.so",
    "usr/lib/libshm-marigold-wrap-wide.so",
    "usr/share/doc/shm-marigold-wrap/LICENSE",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def filtered(files, patterns):
    """snapcraft's file sets: entries keep what they match (a folder keeps
    what is under it), entries starting with "-" drop it; no keeping entry
    keeps everything."""
    def matches(path, pattern):
        pattern = pattern.strip("/")
        return fnmatch.fnmatchcase(path, pattern) or path.startswith(pattern + "/")

    keep = [p for p in patterns if not p.startswith("-")]
    drop = [p[1:] for p in patterns if p.startswith("-")]
    return {f for f in files
            if (not keep or any(matches(f, p) for p in keep)) and not any(matches(f, p) for p in drop)}


def run(command, **kwargs):
    print("+", " ".join(command), flush=True)
    subprocess.run(command, check=True, **kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--checker")
    args = parser.parse_args()

    with open(os.path.join(args.source, "examples", "snapcraft.yaml")) as f:
        snap = yaml.safe_load(f)
    part = snap["parts"][PART]
    check(part.get("plugin") == "cmake", "the part's plugin is not cmake")
    # Copied into a snap's project, "." would build that project instead.
    check(part.get("source") not in (None, ".", "./"), "the part's source is not this library's")
    check(part.get("build-packages"), "the part names no build-packages")
    parameters = part.get("cmake-parameters", [])
    for wanted in ("-DSHM_MARIGOLD_CHECK=OFF", "-DBUILD_TESTING=OFF"):
        check(wanted in parameters, f"cmake-parameters lack {wanted}")
    for wanted in ("-DCMAKE_INSTALL_PREFIX=", "-DCMAKE_INSTALL_LIBDIR="):
        check(any(p.startswith(wanted) for p in parameters), f"cmake-parameters set no {wanted}")

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    build, install, prime = (os.path.join(work, name) for name in ("build", "install", "prime"))
    os.makedirs(build)
    env = dict(os.environ, CXX=args.cxx)
    # The plugin's three commands.
    run([args.cmake, os.path.abspath(args.source), "-G", "Unix Makefiles", *parameters], cwd=build, env=env)
    run([args.cmake, "--build", ".", "--", f"-j{min(os.cpu_count() or 1, 8)}"], cwd=build, env=env)
    run([args.cmake, "--build", ".", "--target", "install"], cwd=build, env=dict(env, DESTDIR=install))

    installed = files_under(install)
    check(not any("shm-marigold-check" in f for f in installed),
          f"the part installs the checker: {sorted(installed)}")
    kept = filtered(installed, part.get("prime", []))
    check(kept == PRIMED, f"primed {sorted(kept)}, not {sorted(PRIMED)}")
    for path in kept:
        os.makedirs(os.path.dirname(os.path.join(prime, path)), exist_ok=True)
        shutil.copy2(os.path.join(install, path), os.path.join(prime, path))
    for path in kept:
        with open(os.path.join(prime, path), "rb") as f:
            head = f.read(4)
        if path.endswith(".so"):
            check(head == b"\x7fELF", f"{path} is not an ELF file")
    with open(os.path.join(args.source, "LICENSE"), "rb") as a, \
            open(os.path.join(prime, "usr/share/doc/shm-marigold-wrap/LICENSE"), "rb") as b:
        check(a.read() == b.read(), "the primed LICENSE is not the project's")

    # Every $SNAP path that an app preloads is in the primed tree, and the
    # example app preloads the wide library.
    preloads = []
    for name, app in snap.get("apps", {}).items():
        for entry in str(app.get("environment", {}).get("LD_PRELOAD", "")).split(":"):
            if entry.startswith("$SNAP/"):
                preloads.append(entry[len("$SNAP/"):])
                check(os.path.isfile(os.path.join(prime, preloads[-1])),
                      f"app {name} preloads {entry}, which is not primed")
    check("usr/lib/libshm-marigold-wrap-wide.so" in preloads, "no app preloads the wide library")

    gate = snap["parts"].get(GATE)
    if gate is not None:
        check(gate.get("prime") == ["-*"], "the checker's part primes something")
        check(PART in gate.get("after", []), "the checker's part does not run after the libraries' part")
        if args.checker:
            # The gate over the primed tree, with the checker where the part
            # stages it; craftctl default (the ordinary prime) is done above.
            stage = os.path.join(work, "stage")
            os.makedirs(os.path.join(stage, "usr/bin"))
            os.symlink(os.path.abspath(args.checker), os.path.join(stage, "usr/bin/shm-marigold-check"))
            script = "craftctl() { :; }\n" + gate["override-prime"]
            result = subprocess.run(["bash", "-e", "-c", script], env=dict(os.environ, CRAFT_STAGE=stage,
                                                                          CRAFT_PRIME=prime))
            check(result.returncode == 0, f"the gate fails on the primed tree (exit {result.returncode})")

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
