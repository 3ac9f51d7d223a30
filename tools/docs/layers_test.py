#!/usr/bin/python3
"""scripts/check-layers passes on the tree and refuses a module, or a
module's test, that includes internal/.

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
    for name in ("probe.cpp", "probe_test.cpp"):
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "internal", "app", "world"))
            os.makedirs(os.path.join(tmp, "modules", "self"))
            with open(os.path.join(tmp, "modules", "self", name), "w") as f:
                f.write('#include "sdk/model/record.h"\n#include "internal/kernel/bus.h"\n')
            got = run(script, tmp)
            want = f"modules/self/{name}: includes internal/kernel/bus.h"
            if got.returncode == 0 or want not in got.stderr:
                print(f"check-layers let {name} include internal/: rc {got.returncode}\n{got.stderr}", file=sys.stderr)
                failed = 1
    if not failed:
        print("check-layers passes on the tree and refuses modules/ -> internal/")
    return failed


if __name__ == "__main__":
    sys.exit(main())
