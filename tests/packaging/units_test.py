#!/usr/bin/env python3
"""The systemd units: systemd-analyze verify finds nothing to say about them (run against the
built daemons), they start the installed daemons, and the exposure score systemd-analyze security
gives each stays at or below its floor, so that no change loosens their confinement unnoticed.

usage: units_test.py UNIT_DIR flowsieve=PATH namesieve=PATH
"""
import pathlib
import re
import subprocess
import sys
import tempfile

# The exposure each unit reaches today (0 is the best, 10 the worst); lower them when a change
# tightens a unit, never raise them.
FLOORS = {
    "velto-flowsieve.service": 2.6,
    "velto-namesieve.service": 2.4,
}
INSTALLED = {"flowsieve": "/usr/sbin/flowsieve", "namesieve": "/usr/sbin/namesieve"}


def main():
    unit_dir = pathlib.Path(sys.argv[1])
    built = dict(argument.split("=", 1) for argument in sys.argv[2:])
    failures = []
    units = sorted(unit_dir.glob("*.service"))
    if sorted(unit.name for unit in units) != sorted(FLOORS):
        failures.append(f"units {[u.name for u in units]}, floors for {sorted(FLOORS)}")

    with tempfile.TemporaryDirectory() as scratch:
        copies = []
        for unit in units:
            text = unit.read_text()
            for program, path in INSTALLED.items():
                if unit.name == f"velto-{program}.service" and f"ExecStart={path}" not in text:
                    failures.append(f"{unit.name}: ExecStart does not start {path}")
                # verify checks that each command is executable: the built one stands in.
                text = text.replace(path, built[program])
            copy = pathlib.Path(scratch) / unit.name
            copy.write_text(text)
            copies.append(str(copy))
        # The manual pages are checked where the package installs them.
        verify = subprocess.run(["systemd-analyze", "verify", "--man=no", *copies],
                                capture_output=True, text=True)
        said = (verify.stdout + verify.stderr).strip()
        if verify.returncode != 0 or said:
            failures.append(f"systemd-analyze verify ({verify.returncode}): {said}")

    for unit in units:
        security = subprocess.run(
            ["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)],
            capture_output=True, text=True)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", security.stdout)
        if not found:
            failures.append(f"{unit.name}: no exposure level in {security.stdout!r}"
                            f" {security.stderr!r}")
            continue
        score = float(found.group(1))
        print(f"{unit.name}: exposure {score} {found.group(2)} (floor {FLOORS.get(unit.name)})")
        if unit.name in FLOORS and score > FLOORS[unit.name]:
            failures.append(f"{unit.name}: exposure {score} is above its floor "
                            f"{FLOORS[unit.name]}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
