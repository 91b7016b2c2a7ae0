"""The agent's configuration file, run against the real tarvos_agentd.

Each case writes its files into a fresh folder, runs the agent with -c on the main
file in test (-t agent.ping), print (-p) or run mode, and compares the exit status
and the messages on standard error with the expected ones, exactly and in order.
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, error_messages  # noqa: E402

programs = Programs()
failures = Failures()
SEP = "\\" if programs.windows else "/"

TEST = ["-t", "agent.ping"]
PRINT = ["-p"]
# Run mode without -f validates the configuration and then, outside a service
# manager, only says how to run in the foreground; the run cases log to a file.
RUN = []
RUN_IN_BACKGROUND = RUN
FOREGROUND_HINT = "use foreground option to run Tarvos agent as console application"

RUNNABLE = "Server=127.0.0.1\nHostname=h\n"


class Case:
    def __init__(self, name, files, mode, status, messages, stdout_check=None):
        self.name = name
        self.files = files if isinstance(files, dict) else {"agent.conf": files}
        conf = self.files.get("agent.conf")
        if mode is RUN and isinstance(conf, str) and "LogType" not in conf and "LogFile" not in conf:
            self.files["agent.conf"] = conf + "\nLogFile={dir}{sep}agent.log\n"
        self.mode = mode
        self.status = status
        self.messages = messages
        self.stdout_check = stdout_check


def printed_keys(out):
    """Keys of the -p lines (the text before the padding)."""
    return {line.split(" ", 1)[0] for line in out.splitlines() if line}


def keys_present(present, absent=()):
    return lambda out: all(k in printed_keys(out) for k in present) and not any(k in printed_keys(out) for k in absent)


LONG_VALUE = "x" * (2048 - len("SyslogFacility="))
H128 = "h" * 128
META255 = "\u00e9" * 255

CASES = [
    # The reader.
    Case("comments only", "# comment\n\n   \n\t# indented\n", TEST, 0, []),
    Case("line of 2048 bytes", "SyslogFacility=" + LONG_VALUE + "\n", TEST, 0, []),
    Case("line of 2048 bytes, CRLF", "SyslogFacility=" + LONG_VALUE + "\r\nTimeout=5\r\n", TEST, 0, []),
    Case("line of 2049 bytes", "# first\nSyslogFacility=" + LONG_VALUE + "y\n", TEST, 1,
         ['line 2 exceeds 2048 byte length limit in config file "{conf}"']),
    Case("spaces around name and equals", "  Timeout \t=  5\nHostMetadata=a=b\n", TEST, 0, []),
    Case("name with a space", "Time out=5\n", TEST, 1, ['unknown parameter "Time out" in config file "{conf}", line 1']),
    Case("unknown parameter", "Timeout=5\n# c\nFoo=1\n", TEST, 1,
         ['unknown parameter "Foo" in config file "{conf}", line 3']),
    Case("name is case-sensitive", "timeout=5\n", PRINT, 1, ['unknown parameter "timeout" in config file "{conf}", line 1']),
    Case("no equals sign", "\nTimeout 5\n", TEST, 1,
         ['invalid entry "Timeout 5" (not following "parameter=value" notation) in config file "{conf}", line 2']),
    Case("non-UTF-8 line", b"HostMetadata=\xc3\x28\n", TEST, 1,
         ['non-UTF-8 character at line 1 "HostMetadata=\ufffd(" in config file "{conf}"']),
    Case("suffix K", "BufferSize=1K\n", TEST, 0, []),
    Case("lower-case suffix", "BufferSize=1k\n", TEST, 1, ['wrong value of "BufferSize" in config file "{conf}", line 1']),
    Case("suffix beyond range", "Timeout=1K\n", TEST, 1, ['wrong value of "Timeout" in config file "{conf}", line 1']),
    Case("empty number", "Timeout=\n", TEST, 1, ['wrong value of "Timeout" in config file "{conf}", line 1']),
    Case("negative number", "Timeout=-1\n", TEST, 1, ['wrong value of "Timeout" in config file "{conf}", line 1']),
    Case("below range", "Timeout=0\n", TEST, 1, ['wrong value of "Timeout" in config file "{conf}", line 1']),
    Case("above range", "Timeout=31\n", TEST, 1, ['wrong value of "Timeout" in config file "{conf}", line 1']),
    Case("range ends", "Timeout=30\nListenPort=1024\nBufferSize=65535\nLogFileSize=0\nDebugLevel=5\n"
         "RefreshActiveChecks=3600\nMaxLinesPerSecond=1000\nStartAgents=100\nBufferSend=3600\n", TEST, 0, []),
    Case("ListenPort below range", "ListenPort=1023\n", TEST, 1, ['wrong value of "ListenPort" in config file "{conf}", line 1']),
    Case("LogFileSize above range", "LogFileSize=1025\n", TEST, 1,
         ['wrong value of "LogFileSize" in config file "{conf}", line 1']),
    Case("DebugLevel above range", "DebugLevel=6\n", TEST, 1, ['wrong value of "DebugLevel" in config file "{conf}", line 1']),
    Case("EnableRemoteCommands above range", "EnableRemoteCommands=2\n", TEST, 1,
         ['wrong value of "EnableRemoteCommands" in config file "{conf}", line 1']),
    Case("every text parameter", "LogType=console\nLogFile=x.log\nSyslogFacility=LOG_USER\nListenIP=127.0.0.1\n"
         "TLSConnect=unencrypted\nTLSAccept=unencrypted\nTLSCAFile=a\nTLSCRLFile=b\nTLSServerCertIssuer=c\n"
         "TLSServerCertSubject=d\nTLSCertFile=e\nTLSKeyFile=f\nTLSPSKIdentity=g\nTLSPSKFile=h\n"
         "HostMetadataItem=agent.ping\nUnsafeUserParameters=1\nLogRemoteCommands=1\n", TEST, 0, []),
    Case("missing required file", {}, RUN, 1, ['cannot open config file "{conf}": [2] No such file or directory']),
    Case("missing optional file", {}, TEST, 0, []),
    Case("missing optional file, print", {}, PRINT, 0, [], keys_present(["agent.ping"])),

    # Includes.
    Case("include of itself", {"agent.conf": "Include={dir}{sep}agent.conf\n"}, TEST, 1,
         ["Recursion detected! Skipped processing of '{dir}{sep}agent.conf'."]),
    Case("include nine levels deep", {
        "agent.conf": "Include={dir}{sep}l1.conf\n",
        **{"l%d.conf" % i: "Include={dir}{sep}l%d.conf\n" % (i + 1) for i in range(1, 9)},
        "l9.conf": "UserParameter=deep,echo\n"}, PRINT, 0, [], keys_present(["deep"])),
    Case("include ten levels deep", {
        "agent.conf": "Include={dir}{sep}l1.conf\n",
        **{"l%d.conf" % i: "Include={dir}{sep}l%d.conf\n" % (i + 1) for i in range(1, 10)},
        "l10.conf": "UserParameter=deep,echo\n"}, PRINT, 1, ["Recursion detected! Skipped processing of '{dir}{sep}l10.conf'."]),
    Case("include of a directory", {
        "agent.conf": "Include={dir}{sep}d\n", "d/a.conf": "UserParameter=ua,echo a\n",
        "d/b.txt": "UserParameter=ub,echo b\n", "d/sub/c.conf": "UserParameter=uc,echo c\n"},
         PRINT, 0, [], keys_present(["ua", "ub"], ["uc"])),
    Case("include of a directory with separator", {
        "agent.conf": "Include={dir}{sep}d{sep}\n", "d/a.conf": "UserParameter=ua,echo a\n",
        "d/sub/c.conf": "UserParameter=uc,echo c\n"}, PRINT, 0, [], keys_present(["ua"], ["uc"])),
    Case("include of a pattern", {
        "agent.conf": "Include={dir}{sep}d{sep}*.conf\n", "d/a.conf": "UserParameter=ua,echo a\n",
        "d/B.CONF": "UserParameter=ub,echo b\n", "d/c.conf.bak": "UserParameter=uc,echo c\n",
        "d/e.txt": "UserParameter=ue,echo e\n", "d/sub.conf/f.conf": "UserParameter=uf,echo f\n"},
         PRINT, 0, [], keys_present(["ua", "ub"], ["uc", "ue", "uf"])),
    Case("include of a pattern, prefix", {
        "agent.conf": "Include={dir}{sep}d{sep}AGENT*\n", "d/agent.a": "UserParameter=ua,echo a\n",
        "d/Agent.b": "UserParameter=ub,echo b\n", "d/xagent.c": "UserParameter=uc,echo c\n"},
         PRINT, 0, [], keys_present(["ua", "ub"], ["uc"])),
    Case("pattern not in the last component", {"agent.conf": "Include={dir}{sep}*{sep}x.conf\n"}, TEST, 1,
         ["{dir}{sep}*{sep}x.conf: glob pattern should be the last component of the path"]),
    Case("pattern without a path", {"agent.conf": "Include=*.conf\n"}, TEST, 1, ["*.conf: path should be absolute"]),
    Case("pattern under a file", {"agent.conf": "Include={dir}{sep}agent.conf{sep}*.conf\n"}, TEST, 1,
         ["{dir}{sep}agent.conf{sep}*.conf: base path is not a directory"]),
    Case("include of a missing path", {"agent.conf": "Include={dir}{sep}none.conf\n"}, TEST, 1,
         ["{dir}{sep}none.conf: [2] No such file or directory"]),
    Case("error inside an included file", {
        "agent.conf": "Include={dir}{sep}part.conf\n", "part.conf": "# x\nTimeout=99\n"}, TEST, 1,
         ['wrong value of "Timeout" in config file "{dir}{sep}part.conf", line 2']),

    # Validation for running.
    Case("runnable", RUNNABLE, RUN, 0, [], lambda out: out == ""),
    Case("console log without -f", RUNNABLE + "LogType=console\n", RUN_IN_BACKGROUND, 1,
         ['ERROR: "LogType" "console" parameter can only be used with the -f (--foreground) command line option']),
    Case("file log without LogFile", RUNNABLE + "LogType=file\n", RUN, 1,
         ['ERROR: "LogType" "file" parameter requires "LogFile" parameter to be set']),
    Case("file log is the default", RUNNABLE + "LogFile=\n", RUN_IN_BACKGROUND, 1,
         ['ERROR: "LogType" "file" parameter requires "LogFile" parameter to be set']),
    Case("file log with LogFile", RUNNABLE + "LogType=file\nLogFile=agent.log\n", RUN_IN_BACKGROUND, 0, []),
    Case("unknown log type", RUNNABLE + "LogType=File\n", RUN, 1,
         ["ERROR: invalid \"LogType\" configuration parameter: 'File'"]),
    Case("console log in test mode", "LogType=console\n", TEST, 0, []),
    Case("no Server", "Hostname=h\n", RUN, 1, ["ERROR: StartAgents is not 0, parameter Server must be defined"]),
    Case("no Server, print mode is not validated", "Hostname=h\n", PRINT, 0, []),
    Case("empty Server is defined", "Server=\nHostname=h\n", RUN, 0, []),
    Case("hostname of 128", "Server=127.0.0.1\nHostname=" + H128 + "\n", RUN, 0, []),
    Case("hostname of 129", "Server=127.0.0.1\nHostname=" + H128 + "x\n", RUN, 1,
         ["ERROR: invalid \"Hostname\" configuration parameter: '" + H128 + "x': name is too long (max 128 characters)"]),
    Case("hostname with a space", "Server=127.0.0.1\nHostname=my host.example-1_a\n", RUN, 0, []),
    Case("hostname with a slash", "Server=127.0.0.1\nHostname=a/b\\c\n", RUN, 1,
         ["ERROR: invalid \"Hostname\" configuration parameter: 'a/b\\c': name contains invalid character '/'"]),
    Case("empty hostname", "Server=127.0.0.1\nHostname=\n", RUN, 1,
         ["ERROR: invalid \"Hostname\" configuration parameter: '': name is empty"]),
    Case("hostname item fails", "Server=127.0.0.1\nHostnameItem=no.such.key\n", RUN, 1,
         ["Warning: failed to get system hostname from [no.such.key])",
          "ERROR: \"Hostname\" configuration parameter is not defined"]),
    Case("hostname item", "Server=127.0.0.1\nHostnameItem=agent.ping\n", RUN, 0, []),
    Case("hostname and hostname item", "Hostname=h\nHostnameItem=agent.ping\n", TEST, 0,
         ["Warning: both Hostname and HostnameItem defined, using [h]"]),
    Case("host metadata and item", RUNNABLE + "HostMetadata=m\nHostMetadataItem=agent.ping\n", RUN, 0,
         ["Warning: both HostMetadata and HostMetadataItem defined, using [m]"]),
    Case("host metadata of 255 characters", RUNNABLE + "HostMetadata=" + META255 + "\n", RUN, 0, []),
    Case("host metadata of 256 characters", RUNNABLE + "HostMetadata=" + META255 + "a\n", RUN, 1,
         ['ERROR: the value of "HostMetadata" configuration parameter cannot be longer than 255 characters']),
    Case("no checks enabled", "Hostname=h\nStartAgents=0\n", RUN, 1, ["ERROR: either active or passive checks must be enabled"]),
    Case("active checks only", "Hostname=h\nStartAgents=0\nServerActive=127.0.0.1\n", RUN, 0, []),
    Case("SourceIP IPv4", RUNNABLE + "SourceIP=127.0.0.1\n", RUN, 0, []),
    Case("SourceIP IPv6", RUNNABLE + "SourceIP=::1\n", RUN, 0, []),
    Case("SourceIP not an address", RUNNABLE + "SourceIP=1.2.3\n", RUN, 1,
         ["ERROR: invalid \"SourceIP\" configuration parameter: '1.2.3'"]),
    Case("SourceIP two compressions", RUNNABLE + "SourceIP=1::2::3\n", RUN, 1,
         ["ERROR: invalid \"SourceIP\" configuration parameter: '1::2::3'"]),
    Case("every failed check is reported", "Hostname=a/b\nHostMetadata=" + "m" * 256 + "\nSourceIP=x\n", RUN, 1,
         ["ERROR: StartAgents is not 0, parameter Server must be defined",
          "ERROR: invalid \"Hostname\" configuration parameter: 'a/b': name contains invalid character '/'",
          'ERROR: the value of "HostMetadata" configuration parameter cannot be longer than 255 characters',
          "ERROR: invalid \"SourceIP\" configuration parameter: 'x'"]),
    Case("StartAgents=0 with empty ServerActive", "Hostname=h\nStartAgents=0\nServerActive=\n", RUN, 1,
         ["ERROR: either active or passive checks must be enabled"]),

    # ServerActive.
    Case("ServerActive duplicate IPv6", "ServerActive=a,b:20051,[::1]:10051,::1\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "::1" specified more than once']),
    Case("ServerActive forms", "ServerActive=a,b:20051,[::1]:10052,::2,[::3],a:0,c:65535\n", TEST, 0, []),
    Case("ServerActive spaces around commas", "ServerActive= a , b \n", TEST, 0, []),
    Case("ServerActive is case-sensitive", "ServerActive=A,a\n", TEST, 0, []),
    Case("ServerActive duplicate name", "ServerActive=a,a:10051\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "a:10051" specified more than once']),
    Case("ServerActive bracket junk", "ServerActive=[::1]x\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "[::1]x" is invalid']),
    Case("ServerActive port with letters", "ServerActive=a:port\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "a:port" is invalid']),
    Case("ServerActive port too big", "ServerActive=a:65536\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "a:65536" is invalid']),
    Case("ServerActive empty port", "ServerActive=a:\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "a:" is invalid']),
    Case("ServerActive IPv4 in brackets", "ServerActive=[127.0.0.1]:10051\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "[127.0.0.1]:10051" is invalid']),
    Case("ServerActive empty element", "ServerActive=a,,b\n", TEST, 1,
         ['error parsing a "ServerActive" option: address "" is invalid']),
    Case("ServerActive empty", "ServerActive=\n", TEST, 0, []),

    # Alias, UserParameter, PerfCounter.
    Case("alias", "Alias=a.b:agent.ping\n", ["-t", "a.b"], 0, [], lambda out: out.startswith("a.b ") and "[u|1]" in out),
    Case("alias with equals sign", "Alias=a.b=c.d\n", TEST, 1,
         ['ERROR: cannot add alias "a.b=c.d": invalid character at position 4']),
    Case("alias value not closed", "Alias=x:y[\n", TEST, 1, ['ERROR: cannot add alias "x:y[": invalid character at position 5']),
    Case("alias value with junk", "Alias=x:y z\n", TEST, 1, ['ERROR: cannot add alias "x:y z": invalid character at position 4']),
    Case("alias without name", "Alias=:y\n", TEST, 1, ['ERROR: cannot add alias ":y": invalid character at position 1']),
    Case("alias twice", "Alias=x:agent.ping\nAlias=x:agent.version\n", TEST, 1, ['ERROR: failed to add Alias "x": duplicate name']),
    Case("user parameter with parameters", "UserParameter=u[*],echo $1 $2 $0\n", PRINT, 0, [], keys_present(["u"])),
    Case("user parameter with commas", "UserParameter=k,cmd,with,commas\n", PRINT, 0, [], keys_present(["k"])),
    Case("user parameter without comma", "UserParameter=nocomma\n", TEST, 1,
         ['ERROR: cannot add user parameter "nocomma": not comma-separated']),
    Case("user parameter bad key", "UserParameter=a[x],cmd\n", TEST, 1, ['ERROR: cannot add user parameter "a[x],cmd": syntax error']),
    Case("user parameter existing key", "UserParameter=agent.ping,cmd\n", TEST, 1,
         ['ERROR: cannot add user parameter "agent.ping,cmd": key "agent.ping" already exists']),
    # The one counter that every target's counter source serves (Wine's included).
    Case("perf counter", 'PerfCounter=q,"\\Processor(_Total)\\% Processor Time",900\n', TEST, 0, []),
    Case("perf counter period 0", 'PerfCounter=q,"\\System\\x",0\n', TEST, 1,
         ['ERROR: cannot add performance counter "q,"\\System\\x",0": Interval out of range.']),
    Case("perf counter period 901", "PerfCounter=q,\\System\\x,901\n", PRINT, 1,
         ['ERROR: cannot add performance counter "q,\\System\\x,901": Interval out of range.']),
    Case("perf counter four parameters", "PerfCounter=q,p,1,2\n", TEST, 1,
         ['ERROR: cannot add performance counter "q,p,1,2": Required parameter missing.']),
    Case("perf counter long period", "PerfCounter=q,p,12345678\n", TEST, 1,
         ['ERROR: cannot add performance counter "q,p,12345678": Cannot parse interval.']),
    Case("perf counter two parameters", "PerfCounter=q,p\n", TEST, 1,
         ['ERROR: cannot add performance counter "q,p": Cannot parse interval.']),
]

CONF = None


def run_case(root, index, case):
    global CONF
    folder = os.path.join(root, "case%02d" % index)
    os.makedirs(folder)
    native_dir = programs.native_path(folder)
    CONF = native_dir + SEP + "agent.conf"
    fill = {"dir": native_dir, "sep": SEP, "conf": CONF}
    for name, content in case.files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content if isinstance(content, bytes) else content.format(**fill).encode("utf-8")
        with open(path, "wb") as f:
            f.write(data)

    code, out, err = programs.run("tarvos_agentd", ["-c", CONF] + case.mode)
    expected = [m.format(**fill) for m in case.messages]
    if case.mode is RUN and case.status == 0:
        expected.append(FOREGROUND_HINT)
    # Print mode evaluates every key; Wine's counter library lacks the counter
    # indexes that system.uptime and system.users.num name, and says so.
    got = [m for m in error_messages(err)
           if not (programs.windows and m.startswith("Error: PdhLookupPerfNameByIndex() failed: "))]
    failures.check(code == case.status, "%s: exit status %d, expected %d (stderr %r)" % (case.name, code, case.status, err))
    failures.check(got == expected, "%s: messages %r, expected %r" % (case.name, got, expected))
    if case.stdout_check is not None:
        failures.check(case.stdout_check(out), "%s: unexpected output %r" % (case.name, out))


def main():
    root = tempfile.mkdtemp(prefix="trv_agent_config_")
    try:
        for index, case in enumerate(CASES):
            run_case(root, index, case)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    failures.finish()


main()
