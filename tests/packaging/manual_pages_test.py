"""The manual pages: each documents exactly the options its program's help lists,
and each renders without a single formatter warning."""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs  # noqa: E402

programs = Programs()
failures = Failures()
MAN_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "man")
PAGES = {"tarvos_agentd": "tarvos_agentd.8", "tarvos_sender": "tarvos_sender.1", "tarvos_get": "tarvos_get.1"}

# A short option ("-c") or a long one ("--config") standing as a word of its own.
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z-]*[a-z]|-[A-Za-z])(?![\w-])")


def help_options(program):
    status, out, err = programs.run(program, ["-h"])
    failures.check(status == 0, "%s -h exits with 0, not %d" % (program, status))
    return set(OPTION.findall(out))


def plain(roff):
    """Roff text without font changes and with its escaped hyphens as plain ones."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    return text.replace("\\-", "-")


def section(roff, name):
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH )" % name, roff, re.S | re.M)
    return match.group(1) if match else ""


def documented_options(roff):
    """The options named in the tags (the line after each .TP) of the OPTIONS section."""
    lines = section(roff, "OPTIONS").split("\n")
    tags = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]
    return set(OPTION.findall(plain("\n".join(tags))))


def check_rendering(page, path):
    groff = shutil.which("groff")
    failures.check(groff is not None, "groff is installed (groff-base) to check %s" % page)
    if groff is None:
        return
    result = subprocess.run([groff, "-man", "-ww", "-z", path], capture_output=True, text=True, timeout=60)
    failures.check(result.returncode == 0 and result.stderr == "",
                   "%s renders without warnings: %s" % (page, result.stderr.strip()))


for program, page in PAGES.items():
    path = os.path.join(MAN_DIR, page)
    with open(path, encoding="utf-8") as f:
        roff = f.read()
    from_help = help_options(program)
    documented = documented_options(roff)
    failures.check(len(from_help) > 4, "%s -h lists its options (%s)" % (program, sorted(from_help)))
    for option in sorted(from_help - documented):
        failures.check(False, "%s: option %s of the help is not documented in %s" % (program, option, page))
    for option in sorted(documented - from_help):
        failures.check(False, "%s: option %s documented in %s is not in the help" % (program, option, page))
    # Every option of the help also appears in the synopsis or the text around it.
    synopsis = set(OPTION.findall(plain(section(roff, "SYNOPSIS"))))
    short_in_help = {o for o in from_help if not o.startswith("--")}
    for option in sorted(short_in_help - synopsis):
        failures.check(False, "%s: short option %s is missing from the synopsis of %s" % (program, option, page))
    for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
        failures.check(section(roff, name).strip() != "", "%s has a %s section" % (page, name))
    check_rendering(page, path)

failures.finish()
