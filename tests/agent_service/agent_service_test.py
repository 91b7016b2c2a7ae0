"""The agent as a Windows service, under the service manager of the Wine prefix:
install, start, a passive check of the running service, stop, removal, and the
failures of each action. On Linux the four service actions are refused.

Whatever fails, the script stops the agent and removes every service and event
source it installed before it ends."""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, error_messages, file_text, free_port, payload_of, read_all  # noqa: E402

programs = Programs()
failures = Failures()
HEADER = struct.Struct("<4sBQ")
# Bounds of the waits for the service to come up and to go down; a service start
# under Wine on a busy machine can be slow. They bound the waits, they are not checked.
START_SECONDS = 120
STOP_SECONDS = 90

SERVICE = "Tarvos Agent"
HOST_SERVICE = "Tarvos Agent [web01]"
SERVICES_KEY = "HKLM\\System\\CurrentControlSet\\Services\\"
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
ACTIONS = {"-i": "install", "-d": "uninstall", "-s": "start", "-x": "stop"}


def agent(args):
    return programs.run("tarvos_agentd", args)


def write_config(folder, name, lines):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def agent_config(folder, name, port, hostname):
    log = os.path.join(folder, name + ".log")
    path = write_config(folder, name + ".conf", [
        "Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "Hostname=" + hostname,
        "LogType=file", "LogFile=" + programs.native_path(log), "Timeout=3"])
    return path, log


def check_action(args, status, messages, label):
    code, out, err = agent(args)
    failures.check(code == status, "%s: exit status %r, expected %d (stderr %r)" % (label, code, status, err[:400]))
    got = error_messages(err)
    if isinstance(messages, list):
        failures.check(got == messages, "%s: messages %r, expected %r" % (label, got, messages))
    else:
        failures.check(len(got) == 1 and messages.match(got[0]) is not None,
                       "%s: messages %r, expected one matching %r" % (label, got, messages.pattern))
    failures.check(out == "", "%s: unexpected output %r" % (label, out))
    return got


def reg_query(key, value=None):
    """(found, output) of the registry query of a key or one of its values."""
    args = ["reg", "query", key] + (["/v", value] if value else [])
    proc = subprocess.run(programs.emulator + args, capture_output=True, timeout=120,
                          env=dict(os.environ, WINEDEBUG="-all"))
    return proc.returncode == 0, proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def reg_value(key, value):
    """The data of a registry value as `reg query` shows it, or None."""
    found, out = reg_query(key, value)
    if not found:
        return None
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == value:
            return parts[2]
        if len(parts) == 2 and parts[0] == value:
            return ""
    return None


def wait_key_gone(key, limit_seconds=STOP_SECONDS):
    """The service manager drops a deleted service once nothing holds it any more."""
    end = time.time() + limit_seconds
    while time.time() < end:
        if not reg_query(key)[0]:
            return True
        time.sleep(1)
    return not reg_query(key)[0]


def ping(port, limit_seconds=15):
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        data = b"agent.ping"
        sock.sendall(HEADER.pack(b"TRVD", 1, len(data)) + data)
        sock.shutdown(socket.SHUT_WR)
        return payload_of(read_all(sock, limit_seconds))


def wait_for(condition, limit_seconds):
    end = time.time() + limit_seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.5)
    return condition()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def agent_pids(folder):
    """Processes of this user whose command line names the test's folder: the agent
    the service manager started with one of our configuration files."""
    marker = programs.native_path(folder).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != os.getuid():
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if marker in f.read():
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def clean_up(folder, configs):
    """Stops and removes the services of this script and ends an agent left running."""
    for config, multiple in configs:
        extra = ["-m"] if multiple else []
        agent(["-x", "-c", config] + extra)
    wait_for(lambda: not agent_pids(folder), STOP_SECONDS)
    for pid in agent_pids(folder):
        print("killing agent process %d left running" % pid, file=sys.stderr)
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    for config, multiple in configs:
        extra = ["-m"] if multiple else []
        agent(["-d", "-c", config] + extra)


def test_service_lifecycle(folder, config, log, port):
    native_config = programs.native_path(config)
    agent_exe = programs.native_path(programs.path("tarvos_agentd"))

    check_action(["-i", "-c", config], 0, ["service [Tarvos Agent] installed successfully",
                                           "event source [Tarvos Agent] installed successfully"], "install")
    image_path = reg_value(SERVICES_KEY + SERVICE, "ImagePath")
    expected = '"%s" --config "%s"' % (agent_exe, native_config)
    failures.check(image_path is not None and image_path.lower() == expected.lower(),
                   "install: command line %r, expected %r" % (image_path, expected))
    failures.check(reg_value(SERVICES_KEY + SERVICE, "DisplayName") == SERVICE, "install: display name")
    failures.check(reg_value(SERVICES_KEY + SERVICE, "Description") == "Provides system monitoring",
                   "install: description %r" % reg_value(SERVICES_KEY + SERVICE, "Description"))
    failures.check(reg_value(EVENT_SOURCE_KEY + SERVICE, "TypesSupported") == "0x7",
                   "install: TypesSupported %r" % reg_value(EVENT_SOURCE_KEY + SERVICE, "TypesSupported"))
    message_file = reg_value(EVENT_SOURCE_KEY + SERVICE, "EventMessageFile")
    failures.check(message_file is not None and message_file.lower() == agent_exe.lower(),
                   "install: EventMessageFile %r, expected %r" % (message_file, agent_exe))

    check_action(["-i", "-c", config], 1, ["ERROR: service [Tarvos Agent] already exists"], "install twice")

    not_running = re.compile(r"^ERROR: cannot stop service \[Tarvos Agent\]: \[0x[0-9A-F]{8}\] (?!unable to find)\S")
    check_action(["-x", "-c", config], 1, not_running, "stop before start")

    check_action(["-s", "-c", config], 0, ["service [Tarvos Agent] started successfully"], "start")
    listening = wait_for(lambda: port_open(port), START_SECONDS)
    failures.check(listening, "start: the service does not listen on port %d (log %r)" % (port, file_text(log)[-600:]))
    if listening:
        failures.check(ping(port) == b"1", "start: agent.ping of the running service")
    failures.check("Starting Tarvos Agent [svc-host]." in file_text(log), "start: no start line in the log")

    check_action(["-s", "-c", config], 1,
                 re.compile(r"^ERROR: cannot start service \[Tarvos Agent\]: \[0x[0-9A-F]{8}\] \S"), "start twice")

    check_action(["-x", "-c", config], 0, ["service [Tarvos Agent] stopped successfully"], "stop")
    stopped = wait_for(lambda: "Tarvos Agent stopped. Tarvos " in file_text(log) and not agent_pids(folder),
                       STOP_SECONDS)
    failures.check(stopped, "stop: no orderly stop (log %r)" % file_text(log)[-600:])
    failures.check(not port_open(port), "stop: port %d still open" % port)

    # A stop that comes while the agent is still starting waits for its workers and stops them.
    check_action(["-s", "-c", config], 0, ["service [Tarvos Agent] started successfully"], "start again")
    accepted = False
    for _ in range(10):
        code, _, _ = agent(["-x", "-c", config])
        accepted = code == 0
        if accepted or not agent_pids(folder):
            break
        time.sleep(1)
    failures.check(accepted, "stop right after start: the stop request was never accepted")
    stopped = wait_for(lambda: file_text(log).count("Tarvos Agent stopped. Tarvos ") == 2 and not agent_pids(folder),
                       STOP_SECONDS)
    lines = file_text(log).splitlines()
    failures.check(stopped and lines and "Tarvos Agent stopped. Tarvos " in lines[-1],
                   "stop right after start: no orderly stop (log %r)" % lines[-12:])

    check_action(["-d", "-c", config], 0, ["service [Tarvos Agent] uninstalled successfully",
                                           "event source [Tarvos Agent] uninstalled successfully"], "uninstall")
    failures.check(wait_key_gone(SERVICES_KEY + SERVICE), "uninstall: the service key is still there")
    failures.check(not reg_query(EVENT_SOURCE_KEY + SERVICE)[0], "uninstall: the event source key is still there")

    check_action(["-d", "-c", config], 1,
                 re.compile(r"^ERROR: cannot open service \[Tarvos Agent\]: \[0x[0-9A-F]{8}\] \S"), "uninstall twice")


def test_host_names(folder, config, log, port):
    native_config = programs.native_path(config)

    check_action(["-i", "-m", "-c", config], 0, ["service [Tarvos Agent [web01]] installed successfully",
                                                 "event source [Tarvos Agent [web01]] installed successfully"],
                 "install -m")
    image_path = reg_value(SERVICES_KEY + HOST_SERVICE, "ImagePath") or ""
    suffix = '" --multiple-agents --config "%s"' % native_config
    failures.check(image_path.lower().endswith(suffix.lower()),
                   "install -m: command line %r does not end with %r" % (image_path, suffix))
    failures.check(reg_value(SERVICES_KEY + HOST_SERVICE, "DisplayName") == HOST_SERVICE, "install -m: display name")
    failures.check(reg_query(EVENT_SOURCE_KEY + HOST_SERVICE)[0], "install -m: no event source key")
    failures.check(not reg_query(SERVICES_KEY + SERVICE)[0], "install -m: a service without the host name appeared")

    # The service runs with its own command line although the dispatcher knows it by the plain name.
    check_action(["-s", "-m", "-c", config], 0, ["service [Tarvos Agent [web01]] started successfully"], "start -m")
    listening = wait_for(lambda: port_open(port), START_SECONDS)
    failures.check(listening and ping(port) == b"1", "start -m: no agent.ping answer (log %r)" % file_text(log)[-600:])
    check_action(["-x", "-m", "-c", config], 0, ["service [Tarvos Agent [web01]] stopped successfully"], "stop -m")
    stopped = wait_for(lambda: "Tarvos Agent stopped. Tarvos " in file_text(log) and not agent_pids(folder),
                       STOP_SECONDS)
    failures.check(stopped, "stop -m: no orderly stop (log %r)" % file_text(log)[-600:])

    # A missing event source only costs its line: the service is removed all the same.
    subprocess.run(programs.emulator + ["reg", "delete", EVENT_SOURCE_KEY + HOST_SERVICE, "/f"],
                   capture_output=True, timeout=120, env=dict(os.environ, WINEDEBUG="-all"))
    code, out, err = agent(["-d", "-m", "-c", config])
    messages = error_messages(err)
    failures.check(code == 0, "uninstall -m without event source: exit status %r (%r)" % (code, err[:400]))
    failures.check(len(messages) == 2 and messages[0] == "service [Tarvos Agent [web01]] uninstalled successfully"
                   and re.match(r"^unable to uninstall event source \[Tarvos Agent \[web01\]\]: \[0x[0-9A-F]{8}\] \S",
                                messages[1]) is not None,
                   "uninstall -m without event source: messages %r" % messages)
    failures.check(wait_key_gone(SERVICES_KEY + HOST_SERVICE), "uninstall -m: the service key is still there")


def test_non_ascii_config_path(folder, config, log, port):
    """The service manager keeps the command line in UTF-16: a service whose
    configuration path holds a character outside ASCII starts from it."""
    service = "Tarvos Agent [utf8-svc]"
    check_action(["-i", "-m", "-c", config], 0, ["service [%s] installed successfully" % service,
                                                 "event source [%s] installed successfully" % service],
                 "install -m, path %r" % config)
    check_action(["-s", "-m", "-c", config], 0, ["service [%s] started successfully" % service], "start -m, non-ASCII")
    listening = wait_for(lambda: port_open(port), START_SECONDS)
    failures.check(listening and ping(port) == b"1",
                   "start -m, non-ASCII: no agent.ping answer (log %r)" % file_text(log)[-600:])
    failures.check("using configuration file: " + programs.native_path(config) in file_text(log),
                   "start -m, non-ASCII: the log names another configuration file: %r" % file_text(log)[-600:])
    check_action(["-x", "-m", "-c", config], 0, ["service [%s] stopped successfully" % service], "stop -m, non-ASCII")
    stopped = wait_for(lambda: "Tarvos Agent stopped. Tarvos " in file_text(log) and not agent_pids(folder),
                       STOP_SECONDS)
    failures.check(stopped, "stop -m, non-ASCII: no orderly stop (log %r)" % file_text(log)[-600:])
    check_action(["-d", "-m", "-c", config], 0, ["service [%s] uninstalled successfully" % service,
                                                 "event source [%s] uninstalled successfully" % service],
                 "uninstall -m, non-ASCII")


def test_not_supported(folder):
    config, _ = agent_config(folder, "web01", free_port(), "web01")
    for option in ACTIONS:
        for extra in ([], ["-m"]):
            label = " ".join([option] + extra)
            check_action([option, "-c", config] + extra, 1,
                         ["Tarvos agent service functions are not supported on this platform"], label)


def main():
    with tempfile.TemporaryDirectory() as folder:
        if not programs.windows:
            test_not_supported(folder)
            return
        port = free_port()
        config, log = agent_config(folder, "agent", port, "svc-host")
        host_port = free_port()
        host_config, host_log = agent_config(folder, "web01", host_port, "web01")
        utf8_port = free_port()
        utf8_config, utf8_log = agent_config(folder, "agent\u00e9", utf8_port, "utf8-svc")
        configs = [(config, False), (host_config, True), (utf8_config, True)]
        # Services left by an earlier run that was killed would make the installs fail.
        clean_up(folder, configs)
        try:
            test_service_lifecycle(folder, config, log, port)
            test_host_names(folder, host_config, host_log, host_port)
            test_non_ascii_config_path(folder, utf8_config, utf8_log, utf8_port)
        finally:
            clean_up(folder, configs)


main()
failures.finish()
