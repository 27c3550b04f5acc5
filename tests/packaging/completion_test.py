#!/usr/bin/env python3
"""Every option and command word a program's --help names is offered by its bash completion.

    completion_test.py COMPLETION_DIR PROGRAM=EXECUTABLE...

The usage lines of the help ("Usage: velto-notify wait NAME [--timeout SECONDS]", or the
companion's "velto rules allow|block|ask APP [--host DESTINATION] ...") say where each word
goes: a word (or words joined by "|") at its position, the options after the line's words, and
the values joined by "|" after their option. Options the help names elsewhere are offered after
the program's name alone.
"""

import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z][a-z0-9-]*")
WORDS = re.compile(r"[a-z][a-z0-9-]*(\|[a-z][a-z0-9-]*)*$")
PLACEHOLDER = re.compile(r"[A-Z][A-Z_]*(\.\.\.)?$")

failures = []


def complete(script, program, words):
    """What the completion offers for the last of `words` (the command line so far)."""
    line = " ".join([program] + words)
    shell = f"""
source {script!r}
function=$(complete -p {program} | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')
COMP_WORDS=({program} {" ".join(repr(w) for w in words)})
COMP_CWORD={len(words)}
COMP_LINE={line!r}
COMP_POINT=${{#COMP_LINE}}
"$function" {program} {words[-1]!r} {([program] + words)[-2]!r}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", shell],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0 or result.stderr:
        failures.append(f"{line!r}: the completion failed: {result.stderr.strip()}")
    return set(result.stdout.split())


def expect(script, program, words, wanted):
    offered = complete(script, program, words)
    for word in wanted:
        if word not in offered:
            failures.append(f"{program} {' '.join(words)!r}: {word} not offered "
                            f"(offered: {' '.join(sorted(offered))})")


def usage_lines(program, help_text):
    """The lines that show a command line of the program, without the program's name."""
    # "Usage: NAME ..." or an indented "NAME ...": prose that starts with the name is neither.
    shown = re.compile(r"^(\s*[Uu]sage:\s*|\s+)" + re.escape(program) + r"( |$)")
    return [line[shown.match(line).end():] for line in help_text.splitlines()
            if shown.match(line)]


def check_usage_line(script, program, line):
    """Checks the words, options and option values of one usage line."""
    tokens = re.findall(r"\[[^\]]*\]|\S+", line)
    prefix = []  # the words typed so far, placeholders filled in
    options = []  # (option, values joined by "|" or None)
    for token in tokens:
        if token.startswith("["):
            parts = token.strip("[]").split()
            if parts and parts[0].startswith("--"):
                for option in parts[0].split("|"):
                    options.append((option, parts[1] if len(parts) > 1 else None))
            continue  # optional placeholders stay out of the command line
        if token.startswith("--"):
            options.append((token, None))
        elif options and options[-1][1] is None and WORDS.match(token) and "|" in token:
            options[-1] = (options[-1][0], token)
        elif WORDS.match(token):
            expect(script, program, prefix + [""], token.split("|"))
            prefix.append(token.split("|")[0])
        elif PLACEHOLDER.match(token):
            prefix.append("x")
    if options:
        expect(script, program, prefix + ["--"], [option for option, _ in options])
    for option, values in options:
        if values and WORDS.match(values):
            expect(script, program, prefix + [option, ""], values.split("|"))


def check(script, program, executable):
    help_text = subprocess.run([executable, "--help"], capture_output=True, text=True,
                               check=True).stdout
    lines = usage_lines(program, help_text)
    in_lines = set()
    for line in lines:
        check_usage_line(script, program, line)
        in_lines.update(OPTION.findall(line))
    elsewhere = sorted(set(OPTION.findall(help_text)) - in_lines | {"--help", "--version"})
    expect(script, program, ["--"], elsewhere)
    return len(lines), len(elsewhere)


def main():
    directory = sys.argv[1]
    for argument in sys.argv[2:]:
        program, executable = argument.split("=", 1)
        lines, options = check(f"{directory}/{program}", program, executable)
        print(f"{program}: {lines} usage lines, {options} options checked")
    # A completion that offers everything everywhere would pass the above: an option of one
    # command must not be offered for another.
    if "velto" in [a.split("=", 1)[0] for a in sys.argv[2:]]:
        offered = complete(f"{directory}/velto", "velto", ["stats", "--"])
        for foreign in ("--follow", "--answer", "--host"):
            if foreign in offered:
                failures.append(f"velto stats offers {foreign}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"completions: {0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
