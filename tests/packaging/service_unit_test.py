"""The systemd unit of the Linux package: systemd-analyze verify accepts it, and the
command it starts is one the agent takes (foreground, the packaged configuration)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs  # noqa: E402

programs = Programs()
failures = Failures()
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
UNIT = os.path.join(ROOT, "packaging", "linux", "tarvos-agent.service")
INSTALLED_AGENT = "/usr/sbin/tarvos_agentd"

with open(UNIT, encoding="utf-8") as f:
    unit = f.read()

exec_start = re.search(r"^ExecStart=(\S+)(.*)$", unit, re.M)
failures.check(exec_start is not None and exec_start.group(1) == INSTALLED_AGENT,
               "ExecStart runs %s" % INSTALLED_AGENT)
for setting in ("User=tarvos", "Restart=on-failure", "NoNewPrivileges=yes", "LogsDirectory=tarvos",
                "WantedBy=multi-user.target"):
    failures.check(re.search(r"^%s$" % re.escape(setting), unit, re.M) is not None, "the unit sets %s" % setting)

# The packaged configuration logs where the unit lets the agent write.
with open(os.path.join(ROOT, "conf", "tarvos_agentd.conf"), encoding="utf-8") as f:
    log_file = re.search(r"^LogFile=(.*)$", f.read(), re.M)
failures.check(log_file is not None and log_file.group(1).startswith("/var/log/tarvos/"),
               "the packaged configuration logs into the unit's LogsDirectory")

analyze = shutil.which("systemd-analyze")
failures.check(analyze is not None, "systemd-analyze is installed (package systemd)")
if analyze is not None and exec_start is not None:
    with tempfile.TemporaryDirectory() as work:
        # The unit as installed, but starting the agent of this build, and its manual
        # page where the Documentation= check of verify looks for it.
        os.makedirs(os.path.join(work, "man", "man8"))
        shutil.copy(os.path.join(ROOT, "man", "tarvos_agentd.8"), os.path.join(work, "man", "man8"))
        local_unit = os.path.join(work, "tarvos-agent.service")
        with open(local_unit, "w", encoding="utf-8") as f:
            f.write(unit.replace("ExecStart=" + INSTALLED_AGENT, "ExecStart=" + programs.path("tarvos_agentd")))
        env = dict(os.environ, MANPATH=os.path.join(work, "man"))
        result = subprocess.run([analyze, "verify", local_unit], capture_output=True, text=True, timeout=120, env=env)
        failures.check(result.returncode == 0 and result.stderr.strip() == "",
                       "systemd-analyze verify accepts the unit: %s" % (result.stdout + result.stderr).strip())

        # The agent takes the unit's options: with a configuration that cannot start
        # it fails on the configuration, not on the command line.
        options = exec_start.group(2).split()
        config_at = options.index("--config") + 1
        options[config_at] = os.path.join(work, "missing.conf")
        status, out, err = programs.run("tarvos_agentd", options)
        failures.check(status == 1 and "usage:" not in out and "missing.conf" in err,
                       "the unit's command line is read by the agent: %d %s %s" % (status, out, err))

failures.finish()
