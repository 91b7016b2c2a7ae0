"""The agent's command line: option checks, usage, help, version, print and test modes."""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, error_messages  # noqa: E402

programs = Programs()
failures = Failures()

# Windows offers the service functions; Linux has none to offer and runs the agent with -f.
if programs.windows:
    USAGE_FORMS = ["[-c config-file]", "[-c config-file] -p", "[-c config-file] -t item-key",
                   "[-c config-file] -i [-m]", "[-c config-file] -d [-m]", "[-c config-file] -s [-m]",
                   "[-c config-file] -x [-m]", "-h", "-V"]
    HELP_LINES = [
        "A Tarvos daemon for monitoring of various server parameters.",
        "",
        "Options:",
        "  -c --config config-file        Absolute path to the configuration file",
        "                                 (default: \"C:\\tarvos_agentd.conf\")",
        "  -f --foreground                Run Tarvos agent in foreground",
        "  -p --print                     Print known items and exit",
        "  -t --test item-key             Test specified item and exit",
        "  -m --multiple-agents           For -i -d -s -x functions service name will",
        "                                 include Hostname parameter specified in",
        "                                 configuration file",
        "Functions:",
        "",
        "  -i --install                   Install Tarvos agent as service",
        "  -d --uninstall                 Uninstall Tarvos agent from service",
        "  -s --start                     Start Tarvos agent service",
        "  -x --stop                      Stop Tarvos agent service",
        "",
        "  -h --help                      Display this help message",
        "  -V --version                   Display version number",
        "",
        "Example: tarvos_agentd -c C:\\tarvos_agentd.conf",
    ]
    # The file that the print mode tries the vfs.file.* keys on, and a word in it.
    SAMPLE_FILE, SAMPLE_WORD = "c:\\windows\\win.ini", "fonts"
else:
    USAGE_FORMS = ["[-c config-file] -f", "[-c config-file] -p", "[-c config-file] -t item-key", "-h", "-V"]
    HELP_LINES = [
        "A Tarvos daemon for monitoring of various server parameters.",
        "",
        "Options:",
        "  -c --config config-file        Absolute path to the configuration file",
        "                                 (default: \"/etc/tarvos/tarvos_agentd.conf\")",
        "  -f --foreground                Run Tarvos agent in foreground",
        "  -p --print                     Print known items and exit",
        "  -t --test item-key             Test specified item and exit",
        "",
        "  -h --help                      Display this help message",
        "  -V --version                   Display version number",
        "",
        "Example: tarvos_agentd -c /etc/tarvos/tarvos_agentd.conf -f",
    ]
    SAMPLE_FILE, SAMPLE_WORD = "/etc/passwd", "root"
HELP_END = ("Report bugs to the Tarvos team at <bugs@tarvos.local>.\n"
            "Tarvos home page: <https://tarvos.local/>\n")

MISSING_CONFIG = os.path.join(tempfile.gettempdir(), "tarvos-no-such-dir", "agent.conf")


def usage_text(name):
    return "usage:\n" + "".join("  %s %s\n" % (name, form) for form in USAGE_FORMS)


# (arguments, exit status, messages expected on standard error, usage expected on standard output)
OPTION_CASES = [
    (["-p", "-t", "agent.ping"], 1, ["mutually exclusive options used"], True),
    (["-t", "agent.ping", "-p"], 1, ["mutually exclusive options used"], True),
    (["-i", "-s"], 1, ["mutually exclusive options used"], True),
    (["-x", "-d", "-m"], 1, ["mutually exclusive options used"], True),
    (["-c", "a", "-c", "b", "-p"], 1, ['option "-c" or "--config" specified multiple times'], False),
    (["-p", "-p", "-t", "k", "-t", "k"], 1, ['option "-p" or "--print" specified multiple times',
                                            'option "-t" or "--test" specified multiple times'], False),
    (["-f", "--foreground", "-p"], 1, ['option "-f" or "--foreground" specified multiple times'], False),
    (["-p", "-m"], 1, ["multiple agents option can be used only with Tarvos agent services"], False),
    (["-t", "agent.ping", "-m"], 1, ["multiple agents option can be used only with Tarvos agent services"], False),
    (["-i", "-f"], 1, ["foreground option cannot be used with Tarvos agent services"], False),
    (["-x", "-f", "-m"], 1, ["foreground option cannot be used with Tarvos agent services"], False),
    (["-p", "extra"], 1, ['invalid parameter "extra"'], False),
    (["-p", "one", "two"], 1, ['invalid parameter "one"', 'invalid parameter "two"'], False),
]


def test_option_checks():
    for args, status, messages, with_usage in OPTION_CASES:
        code, out, err = programs.run("tarvos_agentd", args)
        label = " ".join(args)
        failures.check(code == status, "%s: exit status %d, expected %d" % (label, code, status))
        failures.check(error_messages(err) == messages, "%s: messages %r, expected %r (standard error %r)"
                       % (label, error_messages(err), messages, err[:300]))
        if with_usage:
            failures.check(out.startswith("usage:\n") and "-t item-key" in out, "%s: no usage text" % label)
        else:
            failures.check(out == "", "%s: unexpected output %r" % (label, out))


def test_accepted_combinations():
    # -m alone and service actions with -m pass the option checks (what follows may fail).
    for args in (["-m", "-c", MISSING_CONFIG], ["-i", "-m", "-c", MISSING_CONFIG], ["-s", "-c", MISSING_CONFIG]):
        _, _, err = programs.run("tarvos_agentd", args)
        bad = [m for m in error_messages(err) if "option" in m or "mutually" in m]
        failures.check(not bad, "%s: refused by the option checks: %r" % (" ".join(args), bad))


def test_help_version_and_usage_precedence():
    name = "tarvos_agentd" + programs.suffix
    code, out, _ = programs.run("tarvos_agentd", ["-h", "-z", "-p"])
    failures.check(code == 0, "-h -z: exit status %d" % code)
    failures.check(out.startswith(usage_text(name) + "\nA Tarvos daemon for monitoring of various server parameters.\n"),
                   "-h: help text starts wrongly: %r" % out[:200])
    expected = usage_text(name) + "\n" + "".join(line + "\n" for line in HELP_LINES) + "\n" + HELP_END
    failures.check(out == expected, "-h: help text %r, expected %r" % (out, expected))
    if not programs.windows:
        # Nothing of the service functions or of Windows paths on Linux.
        words = set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", out))
        for word in ("-i", "-d", "-s", "-x", "-m", "--install", "--uninstall", "--start", "--stop",
                     "--multiple-agents"):
            failures.check(word not in words, "-h: Linux help offers %s" % word)
        failures.check("service" not in out and "C:\\" not in out, "-h: Linux help speaks of Windows: %r" % out)

    code, out, _ = programs.run("tarvos_agentd", ["-V", "-p"])
    first = out.splitlines()[0] if out else ""
    platform = "tarvos_agentd Win64 (service)" if programs.windows else "tarvos_agentd Linux x86_64"
    failures.check(code == 0, "-V: exit status %d" % code)
    failures.check(first == platform + " (SOLENTA TRV) 3.0.15-1", "-V: first line %r" % first)
    failures.check(out.splitlines()[1].startswith("Revision 78010 26 February 2018, compilation time: "),
                   "-V: revision line %r" % out.splitlines()[1:2])

    # An unknown option before -h wins; so does a missing option argument.
    for args in (["-z", "-h"], ["-t"], ["--no-such-option"]):
        code, out, err = programs.run("tarvos_agentd", args)
        failures.check(code == 1, "%s: exit status %d" % (" ".join(args), code))
        failures.check(out == usage_text(name), "%s: usage text %r" % (" ".join(args), out))
        failures.check(err != "", "%s: no diagnostic from the option parser" % " ".join(args))


def test_usage_wraps_long_lines():
    # A long program name pushes the words past column 79.
    with tempfile.TemporaryDirectory() as folder:
        name = "agent_" + "x" * 44 + programs.suffix
        copy = os.path.join(folder, name)
        shutil.copy(programs.path("tarvos_agentd"), copy)
        code, out, _ = programs.run(copy, ["-z"])
        lines = out.splitlines()
        failures.check(code == 1, "wrapped usage: exit status %d" % code)
        pad = " " * 15
        expected_third = ["  %s [-c config-file]" % name, pad + " -t item-key"]
        failures.check(lines[3:5] == expected_third, "wrapped usage: %r" % lines[3:5])
        failures.check(all(len(line) <= 79 for line in lines), "wrapped usage: a line is longer than 79")


def test_print_and_test_modes():
    config = ["-c", programs.native_path(MISSING_CONFIG)]
    cases = [
        (["-t", "agent.ping"], "agent.ping" + " " * 35 + " [u|1]\n"),
        (["-t", "agent.ping[]"], "agent.ping[]" + " " * 33 + " [m|TRV_NOTSUPPORTED] [Item does not allow parameters.]\n"),
        (["--test=agent.version"], "agent.version" + " " * 32 + " [s|3.0.15-1]\n"),
        (["-t", "no.such.key"], "no.such.key" + " " * 34 + " [m|TRV_NOTSUPPORTED] [Unsupported item key.]\n"),
        (["-t", "bad key"], "bad key" + " " * 38 + " [m|TRV_NOTSUPPORTED] [Invalid item key format.]\n"),
        (["-t", "system.run[echo a]"], "system.run[echo a]" + " " * 27 + " [m|TRV_NOTSUPPORTED] [Remote commands are not enabled.]\n"),
        (["-t", "log[x]"], "log[x]" + " " * 39 + " [m|TRV_NOTSUPPORTED] [Accessible only as active check.]\n"),
    ]
    for args, expected in cases:
        for extra in ([], config, ["--config=" + programs.native_path(MISSING_CONFIG)]):
            code, out, _ = programs.run("tarvos_agentd", extra + args)
            label = " ".join(extra + args)
            failures.check(code == 0, "%s: exit status %d" % (label, code))
            failures.check(out == expected, "%s: output %r, expected %r" % (label, out, expected))

    code, out, _ = programs.run("tarvos_agentd", ["-p"] + config)
    # A key may hold spaces (system.run[echo test]) and a text value may span lines
    # (vfs.file.contents): only lines that start a result count, and the key ends
    # where the value begins.
    keys = [m.group(1) for m in (re.match(r"^(\S.*?) +\[[udstm]\|", line) for line in out.splitlines()) if m]
    failures.check(code == 0, "-p: exit status %d" % code)
    failures.check(keys[:3] == ["agent.hostname", "agent.ping", "agent.version"], "-p: first keys %r" % keys[:3])
    failures.check(keys[-1] == "system.hostname", "-p: last key %r" % keys[-1:])
    # The common table in its order; a build lists those it registers, one after another.
    sample = "[" + SAMPLE_FILE
    common_table = ["system.localtime[utc]", "system.run[echo test]", "web.page.get[localhost,,80]",
                    "web.page.perf[localhost,,80]", "web.page.regexp[localhost,,80,OK]",
                    "vfs.file.size" + sample + "]", "vfs.file.time" + sample + ",modify]",
                    "vfs.file.exists" + sample + "]", "vfs.file.contents" + sample + "]",
                    "vfs.file.regexp" + sample + "," + SAMPLE_WORD + "]",
                    "vfs.file.regmatch" + sample + "," + SAMPLE_WORD + "]",
                    "vfs.file.md5sum" + sample + "]", "vfs.file.cksum" + sample + "]",
                    "net.dns[,tarvos.com]", "net.dns.record[,tarvos.com]", "net.tcp.dns[,tarvos.com]",
                    "net.tcp.dns.query[,tarvos.com]",
                    "net.tcp.port[,80]", "system.users.num", "log[logfile]", "logrt[logfile]",
                    "eventlog[system]", "eventlog_ext[system]"]
    common = [key for key in common_table if key in keys]
    for key in ["system.run[echo test]", "vfs.file.size" + sample + "]", "log[logfile]", "logrt[logfile]"] + \
            (["eventlog[system]", "eventlog_ext[system]"] if programs.windows else []):
        failures.check(key in common, "-p: %s is not listed" % key)
    failures.check(keys[3:3 + len(common)] == common, "-p: common keys %r" % keys[3:3 + len(common)])
    failures.check(len(keys) == len(set(keys)), "-p: a key is listed twice")
    # The sample file is there, and its word is in it (Wine's win.ini is a stub without
    # the fonts section that Windows writes there).
    sample_keys = ["vfs.file.exists" + sample + "]"]
    if not programs.windows:
        sample_keys.append("vfs.file.regmatch" + sample + "," + SAMPLE_WORD + "]")
    for key in sample_keys:
        failures.check(re.search(r"^%s +\[u\|1\]$" % re.escape(key), out, re.M) is not None,
                       "-p: %s is not [u|1]" % key)
    # The platform table keeps its order too; test parameters differ by platform, so
    # only names are compared.
    platform_table = ["vfs.fs.size", "vfs.fs.discovery", "net.tcp.listen", "net.if.in", "net.if.out",
                      "net.if.total", "net.if.discovery", "net.if.list", "vm.memory.size", "proc.num",
                      "system.cpu.util", "system.cpu.load", "system.cpu.num", "system.cpu.discovery",
                      "system.sw.arch", "system.swap.size", "vm.vmemory.size", "system.uptime", "system.uname",
                      "service.discovery", "service.info", "service_state", "services", "perf_counter",
                      "proc_info", "wmi.get"]
    names = [key.split("[", 1)[0] for key in keys]
    listed = [name for name in names if name in platform_table]
    for name in ["vm.memory.size", "system.sw.arch", "system.swap.size", "vm.vmemory.size", "system.uptime",
                 "system.uname", "proc.num", "proc_info"]:
        failures.check(name in listed, "-p: %s is not listed" % name)
    services = ["service.discovery", "service.info", "service_state", "services"]
    for name in services:
        failures.check((name in listed) == programs.windows, "-p: %s listed: %s" % (name, name in listed))
    failures.check(listed == [name for name in platform_table if name in listed],
                   "-p: platform keys out of order %r" % listed)


test_option_checks()
test_accepted_combinations()
test_help_version_and_usage_precedence()
test_usage_wraps_long_lines()
test_print_and_test_modes()
failures.finish()
