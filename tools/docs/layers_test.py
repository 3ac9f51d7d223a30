#!/usr/bin/python3
"""scripts/check-layers passes on the tree and refuses a module, or a
module's test, that includes internal/, and sdk/ or base/ files that include
a floor above their own.

Usage: layers_test.py ROOT
"""
import os
import subprocess
import sys
import tempfile


def run(script, root):
    return subprocess.run([sys.executable, script, root], capture_output=True, text=True)


def main():
    root = os.path.abspath(sys.argv[1])
    script = os.path.join(root, "scripts", "check-layers")
    got = run(script, root)
    if got.returncode != 0:
        print("check-layers fails on the tree:\n" + got.stderr, file=sys.stderr)
        return 1
    failed = 0
    cases = [  # file, what it includes
        ("modules/self/probe.cpp", "internal/kernel/bus.h"),
        ("modules/self/probe_test.cpp", "internal/kernel/bus.h"),
        ("sdk/data/filter.cpp", "modules/self/probe.h"),
        ("base/yaml.cpp", "sdk/model/record.h"),
    ]
    for name, inc in cases:
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "internal", "app", "world"))
            os.makedirs(os.path.join(tmp, os.path.dirname(name)))
            with open(os.path.join(tmp, name), "w") as f:
                f.write(f'#include "base/error.h"\n#include "{inc}"\n')
            got = run(script, tmp)
            want = f"{name}: includes {inc}"
            if got.returncode == 0 or want not in got.stderr:
                print(f"check-layers let {name} include {inc}: rc {got.returncode}\n{got.stderr}", file=sys.stderr)
                failed = 1
    if not failed:
        print("check-layers passes on the tree and refuses includes up the floors")
    return failed


if __name__ == "__main__":
    sys.exit(main())
