"""The Windows Installer package, installed by Wine's msiexec in a Wine prefix of its
own, made fresh by this script and removed at its end:

- the package's tables (msiinfo);
- a property the agent refuses (a port of 0, a host name with a slash, a key that
  is not hexadecimal) fails the installation with the agent's message in the
  installer's log, and nothing is left;
- a silent install with properties of a package of a lower version, built here from
  the same files: the service runs under the service manager and answers agent.ping,
  the configuration holds the properties, the key file holds the key and the log
  does not;
- the build's package upgrades it in place: the configuration the administrator
  edited is kept, the service runs again with the new programs;
- removal leaves no service and none of the package's files, but the configuration,
  the key file and the agent's log.

Extra arguments: --msi (the package), --stage (the files it was built from), --wxs
(its source) and --wixl (the tool that built it).
"""
import argparse
import filecmp
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, Started, file_text, framed, free_port, payload_of, read_all  # noqa: E402

programs = Programs()
failures = Failures()
parser = argparse.ArgumentParser()
for option in ("--msi", "--stage", "--wxs", "--wixl"):
    parser.add_argument(option, required=True)
paths = parser.parse_args(programs.extra)

SERVICE = "Tarvos Agent"
PROGRAM_FOLDER = "C:\\Program Files\\Tarvos Agent\\"
SERVICES_KEY = "HKLM\\System\\CurrentControlSet\\Services\\"
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
PACKAGE_FILES = ["tarvos_agentd.exe", "tarvos_sender.exe", "tarvos_get.exe", "tarvos_agentd.conf.sample",
                 "items-windows.md", "LICENSE.txt", "third-party-notices.txt"]
OLDER_VERSION = "1.0.0"
PSK = "0123456789abcdef" * 4
PSK_IDENTITY = "msi identity"
# Bounds of the waits; a package run or a service start under Wine on a busy machine
# can be slow. They bound the waits, they are not checked.
PREFIX_SECONDS = 300
MSIEXEC_SECONDS = 300
SERVICE_SECONDS = 120
# msiexec's exit status of an installation that failed and was rolled back (1603),
# as Linux passes it on from the Wine process: its lowest 8 bits.
INSTALL_FAILURE = 1603 % 256
STARTED = time.time()
# The whole run keeps within this bound, so that the prefix's server, which is kept
# running, is always stopped before CTest's time-out (600 s) would end the script.
RUN_SECONDS = 480


def within_run(seconds):
    """`seconds`, or what is left of the run's bound when that is less (at least 1 s)."""
    return max(1, int(min(seconds, RUN_SECONDS - (time.time() - STARTED))))


def step(what):
    print("%s (%d s)" % (what, time.time() - STARTED), flush=True)


class Prefix:
    """A Wine prefix of the script's own, with its own server."""

    def __init__(self, folder):
        self.env = dict(os.environ, WINEPREFIX=os.path.join(folder, "wine-prefix"), WINEDEBUG="-all")
        self.drive_c = os.path.join(self.env["WINEPREFIX"], "drive_c")

    def run(self, args, limit_seconds=120):
        """(exit status, output and errors) of a Wine program; the status is None when
        it had to be ended. Its output goes to files: the services it starts keep
        pipes open."""
        limit_seconds = within_run(limit_seconds)
        code, out, err = Started(programs.emulator + args, self.env).finish(limit_seconds)
        if code is None:
            return None, "%s did not end within %d s" % (" ".join(args), limit_seconds)
        return code, (out + err).replace("\r\n", "\n")

    def start(self):
        """Makes the prefix, then keeps its server running until stop(): the service
        manager, and the service with it, live only as long as the server does."""
        code, out = self.run(["cmd", "/c", "exit"], PREFIX_SECONDS)
        if code != 0:
            return "the Wine prefix was not made: %r %s" % (code, out[-1000:])
        # -p is ignored by a server already running: the first one ends first.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=within_run(PREFIX_SECONDS))
        subprocess.run(["wineserver", "-p"], env=self.env, timeout=60)
        code, out = self.run(["cmd", "/c", "exit"], PREFIX_SECONDS)
        return None if code == 0 else "the Wine prefix does not start again: %r %s" % (code, out[-1000:])

    def host_path(self, windows_path):
        """The Linux path of a C: path of the prefix."""
        assert windows_path.upper().startswith("C:\\")
        return os.path.join(self.drive_c, *windows_path[3:].split("\\"))

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def msiexec(prefix, action, package, log, properties=()):
    """msiexec's exit status; the installer's log goes to `log` (verbose)."""
    args = ["msiexec", action, programs.native_path(package), "/qn", "/l*v", programs.native_path(log)]
    code, out = prefix.run(args + list(properties), MSIEXEC_SECONDS)
    if code is None:
        failures.check(False, out)
    return code


def installer_log(path):
    """The installer's log, which Windows writes in UTF-16 and Wine in the ANSI code page."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return ""
    if data.startswith(b"\xff\xfe"):
        return data.decode("utf-16", "replace")
    return data.decode("utf-8", "replace")


def service_state(prefix):
    """The state word of `sc query` ("RUNNING", ...), or None when there is no such service."""
    code, out = prefix.run(["sc", "query", SERVICE])
    match = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return match.group(1) if code == 0 and match else None


def registry_has(prefix, key, value=None):
    code, out = prefix.run(["reg", "query", key] + (["/v", value] if value else []))
    return code == 0, out


def wait_for(condition, limit_seconds):
    end = time.time() + within_run(limit_seconds)
    while time.time() < end:
        if condition():
            return True
        time.sleep(1)
    return condition()


def ping(port):
    """The agent's reply to agent.ping over a framed plain connection, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=15) as sock:
            sock.sendall(framed(b"agent.ping"))
            sock.shutdown(socket.SHUT_WR)
            return payload_of(read_all(sock, 15))
    except OSError:
        return None


def answers_ping(port):
    return wait_for(lambda: ping(port) == b"1", SERVICE_SECONDS)


def config_values(text):
    """Name=value lines of a configuration, the last line of a name winning."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            name, value = line.split("=", 1)
            values[name.strip()] = value.strip()
    return values


def check_tables(package):
    tables = subprocess.run(["msiinfo", "tables", package], capture_output=True, text=True, timeout=60).stdout.split()
    for table in ("File", "Component", "Feature", "FeatureComponents", "Directory", "Media", "Property",
                  "ServiceInstall", "ServiceControl", "Registry", "Binary", "CustomAction",
                  "InstallExecuteSequence", "Upgrade"):
        failures.check(table in tables, "msiinfo: no %s table in %r" % (table, tables))

    def rows(table):
        out = subprocess.run(["msiinfo", "export", package, table], capture_output=True, text=True,
                             timeout=60).stdout
        # The first three lines are the column names, types and the table's key.
        return [line.rstrip("\r").split("\t") for line in out.splitlines()[3:] if line.strip()]

    services = rows("ServiceInstall")
    # Name, DisplayName, ServiceType (own process), StartType (automatic), ErrorControl (normal), ..., StartName
    failures.check(len(services) == 1 and services[0][1:6] == [SERVICE, SERVICE, "16", "2", "1"]
                   and services[0][8] == "", "msiinfo: service row %r" % services)
    controls = rows("ServiceControl")
    # Events: start on install 1, stop on install 2 and on removal 32, delete on removal 128.
    failures.check(len(controls) == 1 and controls[0][1:3] == [SERVICE, "163"] and controls[0][4] == "1",
                   "msiinfo: service control row %r" % controls)
    properties = dict((row[0], row[1]) for row in rows("Property") if len(row) >= 2)
    failures.check("TLSPSKVALUE" in properties.get("MsiHiddenProperties", "").split(";"),
                   "msiinfo: the key property is not hidden (%r)" % properties.get("MsiHiddenProperties"))
    files = sorted(row[2].split("|")[-1] for row in rows("File"))
    failures.check(files == sorted(PACKAGE_FILES), "msiinfo: files %r" % files)
    summary = subprocess.run(["msiinfo", "suminfo", package], capture_output=True, text=True, timeout=60).stdout
    failures.check(re.search(r"^Template: x64;1033$", summary, re.M) is not None,
                   "msiinfo: not an x64 package: %r" % summary)


def build_older_package(folder):
    """The same files with a marker appended to the agent (so that an upgrade that
    does not replace it shows), packaged under a lower version."""
    stage = os.path.join(folder, "older-stage")
    shutil.copytree(paths.stage, stage)
    with open(os.path.join(stage, "tarvos_agentd.exe"), "ab") as f:
        f.write(b"older package")
    package = os.path.join(folder, "tarvos-agent-%s-x64.msi" % OLDER_VERSION)
    # wixl takes the files' paths relative to the folder it runs in.
    proc = subprocess.run([paths.wixl, "--arch", "x64", "-D", "Version=" + OLDER_VERSION, "-D", "StageDir=older-stage",
                           "-D", "ActionsDll=older-stage/tarvos_msi_actions.dll", "-o", package, paths.wxs],
                          capture_output=True, text=True, timeout=300, cwd=folder)
    failures.check(proc.returncode == 0, "wixl: the older package was not built: %s" % proc.stderr[-1000:])
    return package if proc.returncode == 0 else None


def check_nothing_installed(prefix, label, kept=()):
    failures.check(service_state(prefix) is None, "%s: the service is still there" % label)
    failures.check(not registry_has(prefix, SERVICES_KEY + SERVICE)[0], "%s: the service's key is still there" % label)
    failures.check(not registry_has(prefix, EVENT_SOURCE_KEY + SERVICE)[0], "%s: the event source is still there"
                   % label)
    folder = prefix.host_path(PROGRAM_FOLDER)
    left = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    failures.check(left == sorted(kept), "%s: files left in the program folder %r, expected %r" % (label, left,
                                                                                                     sorted(kept)))


# Properties the agent refuses, each with the agent's message that must reach the
# installer's log: a value its reader refuses, one its start-up checks refuse, and
# a key that is not hexadecimal.
REFUSED = [
    ("port 0", ["SERVER=127.0.0.1", "LISTENPORT=0", "TLSPSKIDENTITY=id", "TLSPSKVALUE=" + PSK],
     'wrong value of "ListenPort" in config file'),
    ("host name with a slash", ["HOSTNAME=msi/host", "TLSPSKIDENTITY=id", "TLSPSKVALUE=" + PSK],
     "invalid \"Hostname\" configuration parameter: 'msi/host': name contains invalid character '/'"),
    ("key not hexadecimal", ["TLSACCEPT=psk", "TLSPSKIDENTITY=id", "TLSPSKVALUE=" + PSK[:-1] + "x"],
     'invalid PSK in file "%starvos_agentd.psk.new"' % PROGRAM_FOLDER),
]


def test_refused_properties(prefix, folder, package):
    step("refused properties")
    for number, (label, properties, message) in enumerate(REFUSED):
        log = os.path.join(folder, "refused-%d.log" % number)
        code = msiexec(prefix, "/i", package, log, properties)
        text = installer_log(log)
        failures.check(code == INSTALL_FAILURE, "%s: msiexec exit status %r, expected %d"
                       % (label, code, INSTALL_FAILURE))
        failures.check(message in text, "%s: the agent's message %r is not in the installer's log: %r"
                       % (label, message, text[-3000:]))
        failures.check(PSK not in text and PSK[:-1] not in text, "%s: the key is in the installer's log" % label)
        check_nothing_installed(prefix, label)


def test_install(prefix, folder, package, port):
    step("install with properties")
    log = os.path.join(folder, "install.log")
    active_port = free_port()  # nothing listens there: the active checks only fail
    properties = {"SERVER": "127.0.0.1", "SERVERACTIVE": "127.0.0.1:%d" % active_port, "HOSTNAME": "msi-host",
                  "LISTENPORT": str(port), "ENABLEREMOTECOMMANDS": "1", "TLSCONNECT": "psk",
                  "TLSACCEPT": "unencrypted,psk", "TLSPSKIDENTITY": PSK_IDENTITY, "TLSPSKVALUE": PSK}
    code = msiexec(prefix, "/i", package, log, ["%s=%s" % item for item in properties.items()])
    text = installer_log(log)
    failures.check(code == 0, "install: msiexec exit status %r; log %r" % (code, text[-3000:]))
    failures.check(PSK not in text, "install: the key is in the installer's log")

    for name in PACKAGE_FILES:
        failures.check(os.path.isfile(prefix.host_path(PROGRAM_FOLDER + name)), "install: %s missing" % name)
    config = file_text(prefix.host_path(PROGRAM_FOLDER + "tarvos_agentd.conf"))
    values = config_values(config)
    expected = {"Server": "127.0.0.1", "ServerActive": "127.0.0.1:%d" % active_port, "Hostname": "msi-host",
                "ListenPort": str(port), "EnableRemoteCommands": "1", "TLSConnect": "psk",
                "TLSAccept": "unencrypted,psk", "TLSPSKIdentity": PSK_IDENTITY,
                "TLSPSKFile": PROGRAM_FOLDER + "tarvos_agentd.psk", "LogFile": "C:\\tarvos_agentd.log"}
    for name, value in expected.items():
        failures.check(values.get(name) == value, "install: %s=%r in the configuration, expected %r"
                       % (name, values.get(name), value))
    failures.check(PSK not in config, "install: the key is in the configuration")
    key_file = file_text(prefix.host_path(PROGRAM_FOLDER + "tarvos_agentd.psk"))
    failures.check(key_file.splitlines()[:1] == [PSK], "install: key file %r" % key_file)

    failures.check(wait_for(lambda: service_state(prefix) == "RUNNING", SERVICE_SECONDS),
                   "install: service state %r" % service_state(prefix))
    failures.check(answers_ping(port), "install: agent.ping not answered on port %d; agent log %r"
                   % (port, file_text(prefix.host_path("C:\\tarvos_agentd.log"))[-1500:]))
    # The key file works: the installed get program asks over TLS with the key.
    key_copy = os.path.join(folder, "key.psk")
    with open(key_copy, "w") as f:
        f.write(PSK + "\n")
    code, out = prefix.run([PROGRAM_FOLDER + "tarvos_get.exe", "-s", "127.0.0.1", "-p", str(port), "-k",
                            "agent.ping", "--tls-connect", "psk", "--tls-psk-identity", PSK_IDENTITY,
                            "--tls-psk-file", programs.native_path(key_copy)])
    failures.check(code == 0 and out.strip() == "1", "install: agent.ping over PSK: %r %r" % (code, out))

    found, out = registry_has(prefix, EVENT_SOURCE_KEY + SERVICE, "EventMessageFile")
    failures.check(found and (PROGRAM_FOLDER + "tarvos_agentd.exe").lower() in out.lower(),
                   "install: event source %r" % out)
    found, out = registry_has(prefix, SERVICES_KEY + SERVICE, "ImagePath")
    failures.check(found and '--config "%starvos_agentd.conf"' % PROGRAM_FOLDER in out,
                   "install: service command line %r" % out)


def test_upgrade(prefix, folder, package, port):
    step("upgrade")
    config_path = prefix.host_path(PROGRAM_FOLDER + "tarvos_agentd.conf")
    with open(config_path, "a", newline="") as f:
        f.write("\r\n# edited by the administrator\r\nTimeout=7\r\n")
    edited = file_text(config_path)

    log = os.path.join(folder, "upgrade.log")
    code = msiexec(prefix, "/i", package, log)
    failures.check(code == 0, "upgrade: msiexec exit status %r; log %r" % (code, installer_log(log)[-3000:]))
    failures.check(file_text(config_path) == edited, "upgrade: the edited configuration was not kept")
    agent = prefix.host_path(PROGRAM_FOLDER + "tarvos_agentd.exe")
    failures.check(os.path.isfile(agent) and filecmp.cmp(agent, os.path.join(paths.stage, "tarvos_agentd.exe"),
                                                         shallow=False),
                   "upgrade: the installed agent is not the new one")
    failures.check(wait_for(lambda: service_state(prefix) == "RUNNING", SERVICE_SECONDS),
                   "upgrade: service state %r" % service_state(prefix))
    failures.check(answers_ping(port), "upgrade: agent.ping not answered on port %d" % port)
    # One product: the older one is gone from the installed programs.
    code, out = prefix.run(["reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"])
    versions = re.findall(r"DisplayVersion\s+REG_SZ\s+(\S+)", out)
    names = re.findall(r"DisplayName\s+REG_SZ\s+(.+)", out)
    failures.check(names.count(SERVICE) == 1 and OLDER_VERSION not in versions,
                   "upgrade: installed products %r, versions %r" % (names, versions))


def test_removal(prefix, folder, package, port):
    step("removal")
    log = os.path.join(folder, "remove.log")
    code = msiexec(prefix, "/x", package, log)
    failures.check(code == 0, "remove: msiexec exit status %r; log %r" % (code, installer_log(log)[-3000:]))
    check_nothing_installed(prefix, "remove", kept=["tarvos_agentd.conf", "tarvos_agentd.psk"])
    failures.check(ping(port) is None, "remove: something still answers on port %d" % port)
    failures.check("Timeout=7" in file_text(prefix.host_path(PROGRAM_FOLDER + "tarvos_agentd.conf")),
                   "remove: the edited configuration is gone")
    failures.check(os.path.isfile(prefix.host_path("C:\\tarvos_agentd.log")), "remove: the agent's log is gone")


def main():
    if not programs.windows:
        print("the Windows Installer package exists for the Windows target only")
        failures.finish()
    check_tables(paths.msi)
    with tempfile.TemporaryDirectory() as folder:
        prefix = Prefix(folder)
        try:
            problem = prefix.start()
            failures.check(problem is None, str(problem))
            older = build_older_package(folder)
            if problem is None and older:
                port = free_port()
                test_refused_properties(prefix, folder, older)
                test_install(prefix, folder, older, port)
                test_upgrade(prefix, folder, paths.msi, port)
                test_removal(prefix, folder, paths.msi, port)
        finally:
            prefix.stop()
    failures.finish()


if __name__ == "__main__":
    main()
