"""The network probe items of the running agent against real servers, each started
here on loopback with a configuration of its own: an SSH server (sshd), a web server
(nginx), an NTP server (chronyd) and a DNS server (dnsmasq, on port 53 of a loopback
address of this script's own, since the DNS items always ask port 53). Also: a probe
of a server that never answers does not hold the agent's other listeners."""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import (Failures, Programs, file_text, free_port, payload_of, read_all, stop_process,  # noqa: E402
                     wait_listening)

programs = Programs()
failures = Failures()
NOTSUPPORTED = b"TRV_NOTSUPPORTED\x00"
TIMEOUT = 10 if programs.windows else 5
SERVERS = {"sshd": "/usr/sbin/sshd", "ssh-keygen": "/usr/bin/ssh-keygen", "nginx": "/usr/sbin/nginx",
           "chronyd": "/usr/sbin/chronyd", "dnsmasq": "/usr/sbin/dnsmasq"}
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def query(port, key, limit_seconds=60):
    """The payload of the agent's framed reply to one key, or what came instead."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        sock.sendall(key.encode() + b"\n")
        data = read_all(sock, limit_seconds)
    payload = payload_of(data)
    if payload is None:
        return "<not framed> %r" % data[:200]
    return payload.decode("utf-8", "replace")


def port_base():
    """This script's block of ports (from CTest), or a random one when run by hand."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--port-base", type=int)
    base = parser.parse_known_args()[0].port_base
    return base if base else random.randrange(1000, 60000)


def dns_address(base):
    """A loopback address of this script's own: the port base tells the suites and
    the checkouts apart."""
    return "127.53.%d.%d" % ((base >> 8) & 0xFF, (base & 0xFF) or 1)


class Server:
    """A server process started in the foreground, stopped by its PID at the end."""

    def __init__(self, name, args, log_path):
        self.name = name
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def output(self):
        return file_text(self.log_path)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def start_sshd(tmp, port):
    key = os.path.join(tmp, "ssh_host_ed25519_key")
    subprocess.run([SERVERS["ssh-keygen"], "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                   stdout=subprocess.DEVNULL)
    if IS_ROOT:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # the privilege separation folder
    conf = write(os.path.join(tmp, "sshd_config"),
                 "HostKey %s\nListenAddress 127.0.0.1\nPidFile %s\nUsePAM no\nStrictModes no\nLogLevel DEBUG1\n"
                 % (key, os.path.join(tmp, "sshd.pid")))
    return Server("sshd", [SERVERS["sshd"], "-D", "-e", "-f", conf, "-p", str(port)], os.path.join(tmp, "sshd.log"))


def start_nginx(tmp, port):
    root = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(root, "www"))
    write(os.path.join(root, "www", "index.html"), "<html><body>probe page OK</body></html>\n")
    temp_paths = "".join("%s_temp_path %s;\n" % (kind, os.path.join(root, kind))
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = write(os.path.join(root, "nginx.conf"),
                 ("user root;\n" if IS_ROOT else "") +
                 "worker_processes 1;\npid %s;\nerror_log %s;\nevents { worker_connections 64; }\n"
                 "http {\naccess_log off;\n%s"
                 "server { listen 127.0.0.1:%d; root %s; }\n}\n"
                 % (os.path.join(root, "nginx.pid"), os.path.join(root, "error.log"), temp_paths, port,
                    os.path.join(root, "www")))
    return Server("nginx", [SERVERS["nginx"], "-p", root, "-c", conf, "-g", "daemon off;"],
                  os.path.join(tmp, "nginx.log"))


def start_chronyd(tmp, port):
    conf = write(os.path.join(tmp, "chrony.conf"),
                 "port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile %s\n"
                 "driftfile %s\n" % (port, os.path.join(tmp, "chronyd.pid"), os.path.join(tmp, "chrony.drift")))
    return Server("chronyd", [SERVERS["chronyd"], "-d", "-x", "-f", conf] + (["-u", "root"] if IS_ROOT else []),
                  os.path.join(tmp, "chronyd.log"))


def start_dnsmasq(tmp, address):
    conf = write(os.path.join(tmp, "dnsmasq.conf"), "\n".join([
        "port=53", "listen-address=" + address, "bind-interfaces", "no-resolv", "no-hosts", "log-facility=-",
        "pid-file=" + os.path.join(tmp, "dnsmasq.pid"),
        "host-record=host.probe.test,10.1.2.3",
        "txt-record=txt.probe.test,\"first words\",second",
        "mx-host=probe.test,mail.probe.test,10",
        "srv-host=_sip._tcp.probe.test,sip.probe.test,5060,1,2",
        "cname=alias.probe.test,host.probe.test",
        "ptr-record=3.2.1.10.in-addr.arpa,host.probe.test",
    ] + (["user=root"] if IS_ROOT else [])) + "\n")
    return Server("dnsmasq", [SERVERS["dnsmasq"], "-k", "--conf-file=" + conf], os.path.join(tmp, "dnsmasq.log"))


def wait_until(what, limit_seconds):
    end = time.time() + limit_seconds
    while time.time() < end:
        if what():
            return True
        time.sleep(0.3)
    return False


def udp_ntp_answers(port):
    """True when an NTP server answers a client request on 127.0.0.1:port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        try:
            s.sendto(b"\x1b" + b"\0" * 47, ("127.0.0.1", port))
            return len(s.recv(512)) == 48
        except OSError:
            return False


def silent_server(port, stop):
    """Accepts connections and never answers, until stopped."""
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(8)
        listener.settimeout(0.5)
        held = []
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass
        for conn in held:
            conn.close()


class Agent:
    def __init__(self, folder, port):
        self.log = os.path.join(folder, "agent.log")
        conf = write(os.path.join(folder, "agent.conf"), "\n".join([
            "Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "Hostname=probe-host",
            "LogType=file", "LogFile=" + programs.native_path(self.log), "DebugLevel=4",
            "Timeout=%d" % TIMEOUT, "StartAgents=3"]) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"),
                                                      ["-c", programs.native_path(conf), "-f"]),
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = port

    def stop(self):
        return stop_process(self.proc, 30)


def check_value(agent, key, expected):
    value = query(agent.port, key)
    failures.check(value == expected, "%s: %r, expected %r" % (key, value, expected))
    return value


def check_number(agent, key, low, high):
    value = query(agent.port, key)
    try:
        number = float(value)
    except ValueError:
        number = None
    failures.check(number is not None and low <= number <= high,
                   "%s: %r, expected a number from %s to %s" % (key, value, low, high))


def test_ssh(agent, sshd, port):
    check_value(agent, "net.tcp.service[ssh,127.0.0.1,%d]" % port, "1")
    check_number(agent, "net.tcp.service.perf[ssh,127.0.0.1,%d]" % port, 0.0001, TIMEOUT)
    check_value(agent, "net.tcp.port[,%d]" % port, "1")
    check_value(agent, "net.tcp.service[tcp,127.0.0.1,%d]" % port, "1")
    failures.check(wait_until(lambda: "remote software version tarvos_agent" in sshd.output(), 10),
                   "sshd did not see the agent's identification: %r" % sshd.output()[-2000:])


def test_web(agent, port):
    check_value(agent, "net.tcp.service[http,127.0.0.1,%d]" % port, "1")
    page = query(agent.port, "web.page.get[127.0.0.1,index.html,%d]" % port)
    failures.check(page.startswith("HTTP/1.1 200 OK\r\n") and page.endswith("probe page OK</body></html>"),
                   "web.page.get: %r" % page)
    page = query(agent.port, "web.page.get[localhost,/missing.html,%d]" % port)
    failures.check(page.startswith("HTTP/1.1 404 Not Found"), "web.page.get of a missing page: %r" % page[:200])
    check_value(agent, "web.page.regexp[127.0.0.1,/index.html,%d,Server: ([a-z]+),,\\1]" % port, "nginx")
    check_value(agent, "web.page.regexp[127.0.0.1,/index.html,%d,probe (page) OK,,<\\1>]" % port, "<page>")
    check_value(agent, "web.page.regexp[127.0.0.1,/index.html,%d,not on the page]" % port, "")
    check_number(agent, "web.page.perf[127.0.0.1,index.html,%d]" % port, 0.000001, TIMEOUT)


def test_ntp(agent, port):
    check_value(agent, "net.udp.service[ntp,127.0.0.1,%d]" % port, "1")
    check_number(agent, "net.udp.service.perf[ntp,127.0.0.1,%d]" % port, 0.0001, TIMEOUT)
    check_value(agent, "net.udp.service[ntp,,%d]" % port, "1")


def test_dns(agent, address):
    # (parameters, value, whether the record's data hold a name)
    records = [
        ("host.probe.test,A", "host.probe.test      A        10.1.2.3", False),
        ("probe.test,mx", "probe.test           MX       10 mail.probe.test", True),
        ("txt.probe.test,TXT", "txt.probe.test       TXT      \"first words second\"", False),
        ("_sip._tcp.probe.test,SRV", "_sip._tcp.probe.test SRV      1 2 5060 sip.probe.test", True),
        ("3.2.1.10.in-addr.arpa,PTR", "3.2.1.10.in-addr.arpa PTR      host.probe.test", True),
        ("alias.probe.test,CNAME", "alias.probe.test     CNAME    host.probe.test", True),
        ("host.probe.test,A,1,2,tcp", "host.probe.test      A        10.1.2.3", False),
    ]
    for params, expected, names_in_data in records:
        if names_in_data and programs.windows:
            # Wine's DNS client answers DNS_ERROR_BAD_PACKET (9502) for every reply
            # whose records carry names in their data; Windows reads them.
            print("not checked under Wine: net.dns.record[%s,%s]" % (address, params))
            continue
        check_value(agent, "net.dns.record[%s,%s]" % (address, params), expected)
        check_value(agent, "net.dns[%s,%s]" % (address, params), "1")
    check_value(agent, "net.tcp.dns[%s,host.probe.test,A]" % address, "1")
    check_value(agent, "net.dns[%s,missing.probe.test,A]" % address, "0")
    value = query(agent.port, "net.dns.record[%s,missing.probe.test,A]" % address)
    failures.check(value.startswith(NOTSUPPORTED.decode("latin-1")) and "Cannot perform DNS query: [" in value,
                   "net.dns.record of a missing name: %r" % value)


def test_slow_probe_does_not_block_listeners(agent, silent_port):
    result = {}

    def slow():
        start = time.time()
        result["value"] = query(agent.port, "net.tcp.service[smtp,127.0.0.1,%d]" % silent_port)
        result["seconds"] = time.time() - start

    thread = threading.Thread(target=slow)
    thread.start()
    time.sleep(1)
    # Another listener answers while the probe waits.
    ping = query(agent.port, "agent.ping")
    failures.check(ping == "1", "agent.ping during a slow probe: %r" % ping)
    failures.check("value" not in result, "the slow probe ended before the ping was answered")
    thread.join(120)
    failures.check(result.get("value") == "0", "probe of a silent server: %r" % result.get("value"))


def main():
    missing = [name for name, path in SERVERS.items() if not os.path.exists(path)]
    failures.check(not missing, "server programs missing (scripts/install-deps.sh installs them): %s" % missing)
    if missing:
        failures.finish()
    tmp = tempfile.mkdtemp(prefix="netprobe_")
    servers = []
    agent = None
    stop_silent = threading.Event()
    try:
        ssh_port, web_port, ntp_port, agent_port, silent_port = (free_port() for _ in range(5))
        address = dns_address(port_base())
        sshd = start_sshd(tmp, ssh_port)
        servers.append(sshd)
        servers.append(start_nginx(tmp, web_port))
        servers.append(start_chronyd(tmp, ntp_port))
        servers.append(start_dnsmasq(tmp, address))
        silent = threading.Thread(target=silent_server, args=(silent_port, stop_silent))
        silent.start()

        agent_dir = os.path.join(tmp, "agent")
        os.makedirs(agent_dir)
        agent = Agent(agent_dir, agent_port)
        failures.check(wait_listening(agent.proc, agent_port, 120), "agent does not listen")
        for server, ready in ((servers[0], lambda: wait_listening(sshd.proc, ssh_port, 0.5)),
                              (servers[1], lambda: wait_listening(servers[1].proc, web_port, 0.5)),
                              (servers[2], lambda: udp_ntp_answers(ntp_port))):
            failures.check(wait_until(ready, 30), "%s did not start: %r" % (server.name, server.output()[-2000:]))
        failures.check(wait_until(lambda: "started" in servers[3].output() or servers[3].proc.poll() is not None,
                                  30) and servers[3].proc.poll() is None,
                       "dnsmasq did not start: %r" % servers[3].output()[-2000:])

        test_ssh(agent, sshd, ssh_port)
        test_web(agent, web_port)
        test_ntp(agent, ntp_port)
        test_dns(agent, address)
        test_slow_probe_does_not_block_listeners(agent, silent_port)
    finally:
        stop_silent.set()
        if agent is not None:
            agent.stop()
            if failures.items:
                print(file_text(agent.log)[-6000:], file=sys.stderr)
        for server in servers:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    failures.finish()


main()
