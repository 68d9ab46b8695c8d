#!/usr/bin/python3
"""Checks the manual pages against the programs they describe:
    check_man_pages.py BIN_DIR MAN_DIR VERSION
For each program: the options its --help lists (with every subcommand's, for ulx_cpc) are
the options its page's OPTIONS section names, no more and no fewer; the page has the sections
a manual has, its source and its text at 80 columns stay within 80 columns, and man finds
nothing to warn about; the usage line names the program, not the path it was started by; and
--version prints the program's name and the package's version."""
import gzip
import os
import re
import subprocess
import sys

PROGRAMS = ["ulx_cpc", "ulx_bridge", "ulx_board_sim", "ulx_pkulx"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
            "FILES", "EXAMPLES", "SEE ALSO"]
# An option in a help line ("  -d,--device DEVICE", "  -h, --help  show") or in a sentence.
HELP_LINE = re.compile(r"^ {2,}(-[^\s,]+(?:, ?-[^\s,]+)*)")
SHORT_FORM = re.compile(r"(-\w+) is --")
OPTION = re.compile(r"(?<![\w\-/])--?[A-Za-z][\w\-]*")


def run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout + done.stderr


def help_options(text):
    found = set()
    for line in text.splitlines():
        match = HELP_LINE.match(line)
        if match:
            for name in re.split(r", ?", match.group(1)):
                found.add(re.sub(r"[=:\[].*$", "", name))
        found.update(SHORT_FORM.findall(line))
    return found


def subcommands(text):
    lines = text.splitlines()
    if "Subcommands:" not in lines:
        return []
    names = []
    for line in lines[lines.index("Subcommands:") + 1:]:
        if not re.match(r"^ {2}\w", line):
            break
        names.append(line.split()[0])
    return names


def page_text(path):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read()


def page_options(source):
    # The OPTIONS section up to the next section, font changes and escapes taken out.
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", source, re.M | re.S)
    text = section.group(1) if section else ""
    text = re.sub(r"\\f[BIRP]|\\c|\\&", "", text).replace("\\-", "-").replace("\\e", "\\")
    return set(OPTION.findall(text))


def check(bin_dir, man_dir, version):
    faults = []
    for name in PROGRAMS:
        program = os.path.join(bin_dir, name)
        page = os.path.join(man_dir, name + ".1.gz")
        status, top = run(program, "--help")
        if status != 0:
            faults.append(f"{name} --help: status {status}")
        usage = [line for line in top.splitlines() if line.startswith("Usage:")]
        if not usage or not usage[0].startswith(f"Usage: {name} "):
            faults.append(f"{name} --help: the usage line does not name the program: {usage}")
        options = help_options(top)
        for sub in subcommands(top):
            _, text = run(program, sub, "--help")
            options |= help_options(text)
        status, text = run(program, "--version")
        if status != 0 or text.strip() != f"{name} {version}":
            faults.append(f"{name} --version: status {status}, {text.strip()!r}")

        source = page_text(page)
        named = page_options(source)
        for option in sorted(options - named):
            faults.append(f"{name}(1) does not name {option}, which --help lists")
        for option in sorted(named - options):
            faults.append(f"{name}(1) names {option}, which --help does not list")
        present = re.findall(r"^\.SH (.*)$", source, re.M)
        for section in SECTIONS:
            if section not in present:
                faults.append(f"{name}(1) has no {section} section")
        for number, line in enumerate(source.splitlines(), 1):
            if len(line) > 80:
                faults.append(f"{name}(1) source line {number} is {len(line)} columns wide")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                               text=True, env=dict(os.environ, MANWIDTH="80"), timeout=30)
        if shown.stderr.strip():
            faults.append(f"{name}(1): man warns: {shown.stderr.strip()}")
        for line in shown.stdout.splitlines():
            if len(line) > 80:
                faults.append(f"{name}(1) shows a line of {len(line)} columns: {line.strip()}")
        if f"ulx_cpc {version}" not in source:
            faults.append(f"{name}(1) does not carry the version {version}")
    return faults


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(*sys.argv[1:])
    for fault in faults:
        print("man: " + fault, file=sys.stderr)
    if faults:
        return 1
    print(f"man: {len(PROGRAMS)} pages match their programs' options")
    return 0


if __name__ == "__main__":
    sys.exit(main())
