"""A real Prometheus scrapes the agent's metrics endpoint on loopback for over 30 s:
the target is up, every family of the default set is there with its labels, the
values agree with the system's own figures (Linux), a MetricsItem of a user
parameter shows its value, and promtool finds nothing to object to. A second agent
serves HTTPS to the same Prometheus."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from metrics_support import (FakeActiveServer, http_get, make_certificate, samples, start_agent,  # noqa: E402
                             wait_for)
from trvtest import Failures, Programs, Started, free_port, stop_process  # noqa: E402

programs = Programs()
failures = Failures()
SCRAPE_SECONDS = 32
SCRAPE_INTERVAL = 2
STOP_SECONDS = 60

# Family: the labels each of its series carries.
COMMON_FAMILIES = {
    "tarvos_cpu_utilization_ratio": {"cpu", "mode"},
    "tarvos_memory_total_bytes": set(),
    "tarvos_memory_available_bytes": set(),
    "tarvos_swap_total_bytes": set(),
    "tarvos_swap_free_bytes": set(),
    "tarvos_filesystem_size_bytes": {"mountpoint", "fstype"},
    "tarvos_filesystem_free_bytes": {"mountpoint", "fstype"},
    "tarvos_network_receive_bytes_total": {"device"},
    "tarvos_network_receive_packets_total": {"device"},
    "tarvos_network_receive_errors_total": {"device"},
    "tarvos_network_transmit_bytes_total": {"device"},
    "tarvos_network_transmit_packets_total": {"device"},
    "tarvos_network_transmit_errors_total": {"device"},
    "tarvos_uptime_seconds": set(),
    "tarvos_boot_time_seconds": set(),
    "tarvos_processes": set(),
    "tarvos_agent_values_sent_total": {"server"},
    "tarvos_agent_values_dropped_total": {"server"},
    "tarvos_agent_buffer_values": {"server"},
    "tarvos_agent_metrics_refused_connections_total": set(),
    "tarvos_agent_item_evaluation_seconds": set(),
    "tarvos_item_up": {"key"},
    "tarvos_test_answer": set(),
}
LINUX_FAMILIES = {"tarvos_load1": set(), "tarvos_load5": set(), "tarvos_load15": set()}
WINDOWS_FAMILIES = {"tarvos_processor_queue_length": set(), "tarvos_service_state": {"name"}}
# The item key (its start) behind the families an emulator may not provide: Wine has
# no per-processor or queue length counters and no system uptime counter.
FAMILY_KEYS = {"tarvos_cpu_utilization_ratio": "system.cpu.util[", "tarvos_processor_queue_length": "system.cpu.load[",
               "tarvos_uptime_seconds": "system.uptime", "tarvos_boot_time_seconds": "system.uptime"}
LINUX_MODES = {"user", "nice", "busy", "idle", "iowait", "irq", "softirq", "steal"}


def query(port, expression):
    """The instant vector of a PromQL expression: [(labels, value)]."""
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=30) as reply:
        data = json.load(reply)
    return [(item["metric"], float(item["value"][1])) for item in data["data"]["result"]]


def meminfo():
    with open("/proc/meminfo") as f:
        return {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}


def net_dev():
    """{interface: (received bytes, sent bytes)} from /proc/net/dev."""
    counts = {}
    with open("/proc/net/dev") as f:
        for line in f.readlines()[2:]:
            name, _, fields = line.partition(":")
            values = fields.split()
            counts[name.strip()] = (int(values[0]), int(values[8]))
    return counts


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    return 0


def near(value, expected, tolerance):
    return abs(value - expected) <= tolerance


def check_linux_values(exposition, before_dev, after_dev):
    """The agent's figures against /proc and statvfs, read around the scrape."""
    mem = meminfo()
    one = {name: value for (name, labels), value in exposition.items() if not labels}
    failures.check(one.get("tarvos_memory_total_bytes") == mem["MemTotal"],
                   "memory total %r, /proc/meminfo %d" % (one.get("tarvos_memory_total_bytes"), mem["MemTotal"]))
    failures.check(near(one.get("tarvos_memory_available_bytes", -1), mem["MemAvailable"], 0.1 * mem["MemTotal"]),
                   "memory available %r, /proc/meminfo %d" % (one.get("tarvos_memory_available_bytes"),
                                                              mem["MemAvailable"]))
    failures.check(one.get("tarvos_swap_total_bytes") == mem["SwapTotal"], "swap total %r, /proc/meminfo %d" %
                   (one.get("tarvos_swap_total_bytes"), mem["SwapTotal"]))
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    failures.check(near(one.get("tarvos_uptime_seconds", -1), uptime, 10),
                   "uptime %r, /proc/uptime %.0f" % (one.get("tarvos_uptime_seconds"), uptime))
    failures.check(near(one.get("tarvos_boot_time_seconds", -1), boot_time(), 3),
                   "boot time %r, /proc/stat btime %d" % (one.get("tarvos_boot_time_seconds"), boot_time()))
    with open("/proc/loadavg") as f:
        load1 = float(f.read().split()[0])
    failures.check(near(one.get("tarvos_load1", -100), load1, max(2.0, load1 / 2)),
                   "load1 %r, /proc/loadavg %.2f" % (one.get("tarvos_load1"), load1))
    processes = len([d for d in os.listdir("/proc") if d.isdigit()])
    failures.check(near(one.get("tarvos_processes", -1), processes, max(20, processes / 2)),
                   "processes %r, /proc has %d" % (one.get("tarvos_processes"), processes))

    sizes = {dict(labels)["mountpoint"]: value for (name, labels), value in exposition.items()
             if name == "tarvos_filesystem_size_bytes"}
    # In a chroot whose root is no mount point (as in a fresh-root check), the mount
    # table the agent reads has no "/" to list.
    with open("/proc/self/mounts") as f:
        root_is_mounted = any(len(line.split()) > 1 and line.split()[1] == "/" for line in f)
    if root_is_mounted:
        failures.check("/" in sizes, "no size of the root file system among %s" % sorted(sizes))
    for mountpoint, size in sizes.items():
        try:
            st = os.statvfs(mountpoint)
        except OSError:
            continue
        failures.check(size == st.f_blocks * st.f_frsize,
                       "size of %s: %r, statvfs %d" % (mountpoint, size, st.f_blocks * st.f_frsize))

    received = {dict(labels)["device"]: value for (name, labels), value in exposition.items()
                if name == "tarvos_network_receive_bytes_total"}
    for device, (low, _) in before_dev.items():
        high = after_dev.get(device, (low, 0))[0]
        failures.check(device in received and low <= received[device] <= high,
                       "received bytes of %s: %r, /proc/net/dev %d to %d" % (device, received.get(device), low, high))

    cpus = os.sysconf("SC_NPROCESSORS_ONLN")
    seen = {(dict(labels)["cpu"], dict(labels)["mode"]) for (name, labels), value in exposition.items()
            if name == "tarvos_cpu_utilization_ratio" and 0 <= value <= 1}
    expected = {(str(cpu), mode) for cpu in range(cpus) for mode in LINUX_MODES}
    failures.check(seen == expected, "processor series: missing %s, extra %s" %
                   (sorted(expected - seen)[:5], sorted(seen - expected)[:5]))


def check_families(prometheus_port, expected, selector, exposition):
    """Every family is in Prometheus's storage with exactly its labels. Under Wine a
    family may be missing only when the agent says its item gave no value."""
    failed_keys = [dict(labels)["key"] for (name, labels), value in exposition.items()
                   if name == "tarvos_item_up" and value == 0]
    for family, labels in sorted(expected.items()):
        result = query(prometheus_port, "%s{%s}" % (family, selector))
        prefix = FAMILY_KEYS.get(family)
        if not result and programs.windows and prefix and any(key.startswith(prefix) for key in failed_keys):
            print("%s left out: the emulator does not provide %s" % (family, prefix))
            continue
        failures.check(bool(result), "Prometheus has no series of %s" % family)
        for metric, _ in result:
            own = set(metric) - {"__name__", "instance", "job"}
            failures.check(own == labels, "%s has the labels %s, expected %s" % (family, sorted(own), sorted(labels)))


def main():
    folder = tempfile.mkdtemp(prefix="trv_metrics_scrape_")
    metrics_port, passive_port, active_port, prometheus_port = free_port(), free_port(), free_port(), free_port()
    server = FakeActiveServer(active_port, "agent.ping")
    answer = "UserParameter=tarvos.answer,echo 42"
    agent, log = start_agent(programs, folder, metrics_port, passive_port,
                             [answer, "MetricsItem=tarvos_test_answer,tarvos.answer,The answer.",
                              "ServerActive=127.0.0.1:%d" % active_port, "BufferSend=1", "Timeout=10"])
    # A second agent serves HTTPS, scraped by the same Prometheus.
    https_folder = os.path.join(folder, "https")
    os.mkdir(https_folder)
    cert, key = make_certificate(https_folder)
    https_port = free_port()
    https_agent, https_log = start_agent(programs, https_folder, https_port, free_port(),
                                         ["MetricsTLSCertFile=" + programs.native_path(cert),
                                          "MetricsTLSKeyFile=" + programs.native_path(key), "MetricsDefaultSet=0",
                                          answer, "MetricsItem=tarvos_test_answer,tarvos.answer"])
    prometheus = None
    try:
        if log is None or https_log is None:
            failures.check(False, "the agents did not listen")
            return
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %ds\n  scrape_timeout: %ds\n"
                    "scrape_configs:\n  - job_name: tarvos\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n"
                    "  - job_name: tarvos_https\n    scheme: https\n    tls_config:\n      ca_file: %s\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n"
                    % (SCRAPE_INTERVAL, SCRAPE_INTERVAL, metrics_port, cert, https_port))
        prometheus = Started(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" +
                              os.path.join(folder, "data"), "--web.listen-address=127.0.0.1:%d" % prometheus_port,
                              "--log.level=warn"])
        before_dev = net_dev()
        time.sleep(SCRAPE_SECONDS)

        up = wait_for(lambda: query(prometheus_port, "up"), 30)
        failures.check(sorted((labels["job"], value) for labels, value in up) ==
                       [("tarvos", 1.0), ("tarvos_https", 1.0)], "up is %r" % up)
        scrapes = query(prometheus_port, "count_over_time(up[%ds])" % SCRAPE_SECONDS)
        failures.check(len(scrapes) == 2 and min(v for _, v in scrapes) >= SCRAPE_SECONDS / SCRAPE_INTERVAL / 2,
                       "scrapes in %d s: %r" % (SCRAPE_SECONDS, scrapes))
        answer_value = query(prometheus_port, "tarvos_test_answer")
        failures.check([value for _, value in answer_value] == [42.0, 42.0], "the user parameter's metric: %r" %
                       answer_value)
        sent = query(prometheus_port, "tarvos_agent_values_sent_total")
        failures.check(sent and sent[0][1] >= 1, "values sent to the active server: %r" % sent)
        status, headers, body = http_get(metrics_port)
        failures.check(status == 200 and headers.get("content-type") == "text/plain; version=0.0.4",
                       "direct scrape: %r %r" % (status, headers))
        after_dev = net_dev()
        text = body.decode()
        expected = dict(COMMON_FAMILIES, **(WINDOWS_FAMILIES if programs.windows else LINUX_FAMILIES))
        check_families(prometheus_port, expected, 'job="tarvos"', samples(text))
        if not programs.windows:
            check_linux_values(samples(text), before_dev, after_dev)
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
        failures.check(check.returncode == 0 and not check.stdout.strip() and not check.stderr.strip(),
                       "promtool check metrics: status %d, %r %r" % (check.returncode, check.stdout[-2000:],
                                                                     check.stderr[-2000:]))
        up_zero = [line for line in text.splitlines() if line.startswith("tarvos_item_up") and line.endswith(" 0")]
        print("items that gave no value: %s" % up_zero)
    finally:
        if prometheus is not None:
            code = stop_process(prometheus.proc, STOP_SECONDS)
            failures.check(code == 0, "Prometheus ended with %r" % code)
            prometheus.finish(0)
        for started in (agent, https_agent):
            code = stop_process(started.proc, STOP_SECONDS)
            started.finish(0)
            failures.check(code == 0, "an agent's exit status %r" % code)
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


main()
failures.finish()
