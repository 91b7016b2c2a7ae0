"""Process and service items through passive checks of the real agent.

Processes: copies of a program under a name of this run's own are counted exactly,
their working sets add up to what the system reports for them, and (when the test
runs as root on Linux) copies owned by another user count only for that user.
Services (Windows): two services of this run, one running and one stopped, as
discovery, service.info, service_state and services show them; they are removed
afterwards."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, free_port, payload_of, read_all, stop_process, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
NOT_SUPPORTED = b"TRV_NOTSUPPORTED\x00"
COPIES = 4
ENV = dict(os.environ, WINEDEBUG="-all")

extra = argparse.ArgumentParser()
extra.add_argument("--service-helper")
options, _ = extra.parse_known_args(programs.extra)


def ask(port, key, limit_seconds=60):
    """The payload of the agent's framed reply to one key, as text, or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        sock.sendall(key.encode() + b"\n")
        payload = payload_of(read_all(sock, limit_seconds))
    return None if payload is None else payload.decode("utf-8", "replace")


def expect(port, key, expected):
    got = ask(port, key)
    failures.check(got == expected, "%s: %r, expected %r" % (key, got, expected))
    return got


def wait_for_count(port, key, wanted, limit_seconds=120):
    """Asks until the agent counts `wanted` (started programs take a moment to appear)."""
    end = time.time() + limit_seconds
    got = ask(port, key)
    while got != str(wanted) and time.time() < end:
        time.sleep(0.5)
        got = ask(port, key)
    return got


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_copies(command, count, user=None):
    def become_user():
        os.setgid(user.pw_gid)
        os.setgroups([])
        os.setuid(user.pw_uid)
    return [subprocess.Popen(command, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=become_user if user else None) for _ in range(count)]


def stop_copies(copies):
    for proc in copies:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def check_linux_processes(port, root):
    import pwd
    # A name longer than the 15 characters the kernel keeps for a process name.
    name = "trv_proc_test_%d" % os.getpid()
    program = os.path.join(root, name)
    shutil.copy(shutil.which("sleep"), program)
    os.chmod(root, 0o755)
    os.chmod(program, 0o755)
    expect(port, "proc.num[%s]" % name, "0")
    copies = start_copies([program, "600"], COPIES)
    others = []
    try:
        failures.check(wait_for_count(port, "proc.num[%s]" % name, COPIES) == str(COPIES),
                       "proc.num[%s] never reached %d" % (name, COPIES))
        expect(port, "proc.num[%s]" % name, str(COPIES))
        expect(port, "proc.num[%s]" % name.upper(), "0")  # names are exact on Linux
        me = pwd.getpwuid(os.geteuid()).pw_name
        expect(port, "proc.num[%s,%s]" % (name, me), str(COPIES))

        wkset = float(ask(port, "proc_info[%s,wkset,sum]" % name))
        rss = sum(vm_rss_kb(proc.pid) for proc in copies)
        failures.check(abs(wkset - rss) <= 0.1 * rss, "wkset sum %.0f kB, VmRSS sum %d kB" % (wkset, rss))
        failures.check(float(ask(port, "proc_info[%s]" % name)) > 0, "proc_info average vmsize is 0")
        failures.check(float(ask(port, "proc_info[%s,vmsize,min]" % name)) <=
                       float(ask(port, "proc_info[%s,vmsize,max]" % name)), "vmsize min above max")
        expect(port, "proc_info[%s,gdiobj]" % name, NOT_SUPPORTED.decode() +
               "Attribute \"gdiobj\" is not supported on this platform.")
        expect(port, "proc_info[nosuch_process_here,wkset,max]", "0.000000")

        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            others = start_copies([program, "600"], 2, nobody)
            failures.check(wait_for_count(port, "proc.num[%s]" % name, COPIES + 2) == str(COPIES + 2),
                           "the other user's copies were not counted")
            expect(port, "proc.num[%s,nobody]" % name, "2")
            expect(port, "proc.num[%s,%s]" % (name, me), str(COPIES))
        else:
            print("not root: the other user's processes are not checked")
    finally:
        stop_copies(copies + others)
    failures.check(wait_for_count(port, "proc.num[%s]" % name, 0) == "0", "stopped copies still counted")

    for key in ("service.info[x]", "service_state[x]", "services", "service.discovery"):
        expect(port, key, NOT_SUPPORTED.decode() + "Unsupported item key.")


def helper(args, limit_seconds=120):
    proc = subprocess.run(programs.command(options.service_helper, args), env=ENV, capture_output=True,
                          timeout=limit_seconds)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def check_windows_processes(port):
    name = os.path.basename(options.service_helper)
    expect(port, "proc.num[%s]" % name, "0")
    copies = start_copies(programs.command(options.service_helper, ["sleep", "600"]), 3)
    try:
        failures.check(wait_for_count(port, "proc.num[%s]" % name, 3) == "3", "proc.num[%s] never reached 3" % name)
        expect(port, "proc.num[%s]" % name.upper(), "3")
        failures.check(float(ask(port, "proc_info[%s,wkset,sum]" % name.upper())) > 0, "no working set")
        expect(port, "proc.num[%s,nobody]" % name, "0")
    finally:
        stop_copies(copies)


def check_windows_services(port):
    suffix = str(os.getpid())
    running, stopped = "TrvTestRun" + suffix, "TrvTestIdle" + suffix
    running_display, stopped_display = "Tarvos Test Run " + suffix, "Tarvos Test Idle " + suffix
    description = 'Runs "on demand" for the tests'
    created = []
    try:
        for name, display, start in ((running, running_display, "demand"), (stopped, stopped_display, "auto")):
            code, err = helper(["create", name, display, description, start])
            failures.check(code == 0, "cannot create %s: %s" % (name, err))
            if code == 0:
                created.append(name)
        if len(created) < 2:
            return
        code, err = helper(["start", running])
        failures.check(code == 0, "cannot start %s: %s" % (running, err))

        document = json.loads(ask(port, "service.discovery"))
        found = {entry["{#SERVICE.NAME}"]: entry for entry in document["data"]}
        for name, display, state, state_name, startup in ((running, running_display, 0, "running", "manual"),
                                                          (stopped, stopped_display, 6, "stopped", "automatic")):
            entry = found.get(name)
            failures.check(entry is not None, "%s is not discovered" % name)
            if entry is None:
                continue
            failures.check(entry["{#SERVICE.DISPLAYNAME}"] == display, "%s: display name %r" % (name, entry))
            failures.check(entry["{#SERVICE.DESCRIPTION}"] == description, "%s: description %r" % (name, entry))
            failures.check(entry["{#SERVICE.STATE}"] == state, "%s: state %r" % (name, entry))
            failures.check(entry["{#SERVICE.STATENAME}"] == state_name, "%s: state name %r" % (name, entry))
            failures.check(entry["{#SERVICE.STARTUPNAME}"] == startup, "%s: startup %r" % (name, entry))
            failures.check("serve " + name in entry["{#SERVICE.PATH}"], "%s: path %r" % (name, entry))
            failures.check(list(entry)[0] == "{#SERVICE.NAME}" and list(entry)[-1] == "{#SERVICE.STARTUPNAME}",
                           "%s: member order %r" % (name, list(entry)))

        for service in (running, running_display):
            expect(port, "service.info[%s]" % service, "0")
            expect(port, "service.info[%s,state]" % service, "0")
            expect(port, "service_state[%s]" % service, "0")
        for service in (stopped, stopped_display):
            expect(port, "service.info[%s]" % service, "6")
            expect(port, "service_state[%s]" % service, "6")
        expect(port, "service.info[%s,displayname]" % running, running_display)
        expect(port, "service.info[%s,startup]" % running, "2")
        expect(port, "service.info[%s,startup]" % stopped_display, "0")
        expect(port, "service.info[%s,description]" % running, description)
        failures.check("serve " + stopped in ask(port, "service.info[%s,path]" % stopped), "service.info path")
        expect(port, "service.info[NoSuchService]", "255")
        expect(port, "service_state[NoSuchService]", "255")
        expect(port, "service.info[NoSuchService,path]", NOT_SUPPORTED.decode() + "Cannot find the specified service.")
        expect(port, "service.info[%s,pid]" % running, NOT_SUPPORTED.decode() + "Invalid second parameter.")
        expect(port, "services[,,a,b]", NOT_SUPPORTED.decode() + "Too many parameters.")

        def listed(key):
            text = ask(port, key) or ""
            failures.check(text == "0" or text.endswith("\n"), "%s: %r does not end with a newline" % (key, text))
            return text.split("\n")
        stopped_list = listed("services[,stopped]")
        failures.check(stopped in stopped_list and running not in stopped_list, "services[,stopped]: %r" % stopped_list)
        automatic_stopped = listed("services[automatic,stopped]")
        failures.check(stopped in automatic_stopped, "services[automatic,stopped]: %r" % automatic_stopped)
        running_list = listed("services[manual,running]")
        failures.check(running in running_list and stopped not in running_list,
                       "services[manual,running]: %r" % running_list)
        failures.check(stopped not in listed("services[,,%s]" % stopped), "exclude list ignored")
        failures.check(stopped in listed("services[,,%s]" % stopped.lower()), "exclude list ignores case")
    finally:
        if created:
            helper(["stop", running])
        for name in created:
            code, err = helper(["delete", name])
            failures.check(code == 0, "cannot remove %s: %s" % (name, err))
    expect(port, "service_state[%s]" % running, "255")


def main():
    root = tempfile.mkdtemp(prefix="trv_proc_service_")
    native = programs.native_path
    port = free_port()
    conf = os.path.join(root, "agent.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "Hostname=h",
                           "LogType=file", "LogFile=" + native(os.path.join(root, "agent.log")),
                           "StartAgents=2", "Timeout=30"]) + "\n")
    proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"), ["-c", native(conf), "-f"]), env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(proc, port, 120):
            failures.check(False, "the agent did not listen")
            return
        if programs.windows:
            check_windows_processes(port)
            check_windows_services(port)
        else:
            check_linux_processes(port, root)
    finally:
        stop_process(proc, 30)
        shutil.rmtree(root, ignore_errors=True)


main()
failures.finish()
