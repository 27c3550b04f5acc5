#!/usr/bin/env python3
"""`cmake --install` into a staging directory puts exactly the expected files in place.

    install_test.py CMAKE BUILD_DIR SOURCE_DIR UNIT_DIR MAN_PAGES(ON|OFF) PROGRAM=EXECUTABLE...

Checks the layout (daemons in sbin, tools in bin, manual pages, completions, units, tmpfiles.d
and sysusers.d entries, and nothing else), that each manual page names every option its
program's --help names, and, as root, that systemd-sysusers and systemd-tmpfiles make the group
and directories with the modes the programs and the GUI rely on.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

failures = []


def fail(message):
    failures.append(message)


def installed_files(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def check_layout(root, source, unit_dir, man_pages):
    unit_dir = unit_dir.lstrip("/") if unit_dir.startswith("/") else "usr/" + unit_dir
    expected = {"usr/sbin/flowsieve", "usr/sbin/namesieve", "usr/bin/velto", "usr/bin/velto-notify",
                "usr/lib/tmpfiles.d/velto.conf", "usr/lib/sysusers.d/velto.conf"}
    expected |= {f"usr/share/bash-completion/completions/{p}"
                 for p in ("flowsieve", "namesieve", "velto", "velto-notify")}
    expected |= {f"{unit_dir}/{u.name}" for u in (source / "packaging/systemd").glob("*.service")}
    if man_pages:
        expected |= {"usr/share/man/man8/flowsieve.8", "usr/share/man/man8/namesieve.8",
                     "usr/share/man/man1/velto.1", "usr/share/man/man1/velto-notify.1"}
    found = installed_files(root)
    for missing in sorted(expected - found):
        fail(f"not installed: /{missing}")
    for extra in sorted(found - expected):
        fail(f"installed but not expected: /{extra}")
    for program in ("usr/sbin/flowsieve", "usr/sbin/namesieve", "usr/bin/velto",
                    "usr/bin/velto-notify"):
        path = root / program
        if path.exists() and stat.S_IMODE(path.stat().st_mode) != 0o755:
            fail(f"/{program} has mode {stat.S_IMODE(path.stat().st_mode):o}, not 755")
    return len(expected)


def check_man_page(root, program, executable, section):
    page = root / f"usr/share/man/man{section}/{program}.{section}"
    if not page.exists():
        return
    text = page.read_text().replace("\\-", "-")
    help_text = subprocess.run([executable, "--help"], capture_output=True, text=True,
                               check=True).stdout
    for option in sorted(set(re.findall(r"--[a-z][a-z0-9-]*", help_text))):
        if option not in text:
            fail(f"{page.name} does not name {option}")
    for mention in (f".TH {program.upper()} \"{section}\"", ".SH NAME", ".SH FILES",
                    "/var/lib/velto", ".SH \"SEE ALSO\""):
        if mention.replace("\\-", "-") not in text:
            fail(f"{page.name} lacks {mention}")


def check_made_at_boot(root):
    """As root: the sysusers.d and tmpfiles.d entries, applied to the staging directory."""
    (root / "etc").mkdir()
    for name in ("passwd", "group"):
        shutil.copy(f"/etc/{name}", root / "etc" / name)
    # The staging copy may hold a group velto already (when the package is installed here).
    groups = [line for line in (root / "etc/group").read_text().splitlines()
              if not line.startswith("velto:")]
    (root / "etc/group").write_text("\n".join(groups) + "\n")
    subprocess.run(["systemd-sysusers", f"--root={root}"], check=True)
    velto = [line for line in (root / "etc/group").read_text().splitlines()
             if line.startswith("velto:")]
    if len(velto) != 1:
        fail("systemd-sysusers made no group velto")
        return
    gid = int(velto[0].split(":")[2])
    subprocess.run(["systemd-tmpfiles", f"--root={root}", "--create"], check=True)
    for path, mode, group in (("run/velto", 0o755, 0), ("run/velto/notify", 0o2770, gid),
                              ("var/lib/velto", 0o2770, gid)):
        info = (root / path).stat()
        if (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) != (mode, 0, group):
            fail(f"/{path}: mode {stat.S_IMODE(info.st_mode):o} owner {info.st_uid}:"
                 f"{info.st_gid}, expected {mode:o} 0:{group}")


def main():
    cmake, build, source, unit_dir, man = sys.argv[1:6]
    programs = dict(a.split("=", 1) for a in sys.argv[6:])
    root = Path(tempfile.mkdtemp(prefix="velto-install-"))
    try:
        subprocess.run([cmake, "--install", build, "--prefix", "/usr"], check=True,
                       env=dict(os.environ, DESTDIR=str(root)), stdout=subprocess.DEVNULL)
        count = check_layout(root, Path(source), unit_dir, man == "ON")
        for program, section in (("flowsieve", 8), ("namesieve", 8), ("velto", 1),
                                 ("velto-notify", 1)):
            check_man_page(root, program, programs[program], section)
        version = subprocess.run([root / "usr/sbin/flowsieve", "--version"],
                                 capture_output=True, text=True, check=False)
        if not version.stdout.startswith("flowsieve (Velto) "):
            fail(f"the installed flowsieve --version says {version.stdout!r}")
        if os.geteuid() == 0:
            check_made_at_boot(root)
        else:
            print("install: not root, the group and directories made at boot are not checked")
        print(f"install: {count} files expected, man pages {man}")
    finally:
        shutil.rmtree(root)
    for failure in failures:
        print("FAILED:", failure)
    print(f"install: {0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
