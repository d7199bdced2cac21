#!/usr/bin/env python3
"""Starts and stops the fake content server for tests.

Python tests:
    with ContentServer(scenario={...}) as server:
        server.base_url            "https://127.0.0.1:<port>/api/"
        server.env()               environment with CURL_CA_BUNDLE for the program under test
        server.add_rule(endpoint="gettime", status=500, times=1)
        server.requests()          the record
CTest fixtures (FIXTURES_SETUP / FIXTURES_CLEANUP):
    python3 content_server_harness.py start --workdir DIR [--scenario FILE]
    python3 content_server_harness.py stop --workdir DIR
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from waiting import DEADLINE, WaitTimeout, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "fake_content_server.py")
START_TIMEOUT = DEADLINE


class ContentServer:
    def __init__(self, scenario=None, workdir=None, base_path="/api/"):
        self.scenario = scenario
        self.base_path = base_path
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="content-server-")
        self.process = None
        self.ports = {}

    # -- life cycle ------------------------------------------------------------------
    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        ports_file = os.path.join(self.workdir, "ports.json")
        if os.path.exists(ports_file):
            os.unlink(ports_file)
        command = [sys.executable, SERVER, "--workdir", self.workdir, "--base-path", self.base_path]
        if self.scenario is not None:
            scenario_file = os.path.join(self.workdir, "scenario.json")
            with open(scenario_file, "w", encoding="utf-8") as f:
                json.dump(self.scenario, f)
            command += ["--scenario", scenario_file]
        log = open(os.path.join(self.workdir, "server.log"), "ab")
        self.process = subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                        start_new_session=True)
        log.close()
        self.ports = wait_for_ports(ports_file, self.process)
        return self

    def stop(self):
        if self.process is not None:
            stop_pid(self.process.pid, self.process)
            self.process = None
        if self.own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses -------------------------------------------------------------------
    @property
    def port(self):
        return self.ports["https"]

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    @property
    def base_url(self):
        return "https://%s%s" % (self.host, self.base_path)

    @property
    def ca_file(self):
        return self.ports["ca"]

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["CURL_CA_BUNDLE"] = self.ca_file
        return env

    # -- control API -----------------------------------------------------------------
    def control(self, path, payload=None):
        url = "http://127.0.0.1:%d%s" % (self.ports["control"], path)
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(url, data=data, method="GET" if data is None else "POST")
        with urllib.request.urlopen(request, timeout=DEADLINE) as reply:
            return json.loads(reply.read())

    def add_rule(self, **rule):
        return self.control("/control/rules", {"rules": [rule]})

    def set_clock(self, **clock):
        return self.control("/control/clock", clock)

    def set_content(self, **content):
        return self.control("/control/content", content)

    def reset(self):
        return self.control("/control/reset", {})

    def requests(self, since=0):
        return self.control("/control/requests?since=%d" % since)


def wait_for_ports(ports_file, process=None, timeout=START_TIMEOUT):
    def ports():
        if os.path.exists(ports_file):
            with open(ports_file, encoding="utf-8") as f:
                return json.load(f)
        if process is not None and process.poll() is not None:
            raise RuntimeError("content server exited with %d" % process.returncode)
        return None
    return wait_for(ports, "the content server to start", timeout)


def pid_alive(pid):
    """True while the process runs; a zombie left to a non-reaping parent counts as gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def stop_pid(pid, process=None, timeout=DEADLINE):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    def gone():
        return process.poll() is not None if process is not None else not pid_alive(pid)
    try:
        wait_for(gone, "the content server to end", timeout)
        return
    except WaitTimeout:
        pass
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if process is not None:
        process.wait()


def main():
    parser = argparse.ArgumentParser(description="start or stop the fake content server")
    parser.add_argument("action", choices=["start", "stop"])
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--scenario")
    args = parser.parse_args()
    if args.action == "start":
        scenario = None
        if args.scenario:
            with open(args.scenario, encoding="utf-8") as f:
                scenario = json.load(f)
        server = ContentServer(scenario=scenario, workdir=args.workdir)
        server.own_workdir = False
        server.start()
        print(json.dumps(server.ports))
    else:
        ports_file = os.path.join(args.workdir, "ports.json")
        if os.path.exists(ports_file):
            with open(ports_file, encoding="utf-8") as f:
                stop_pid(json.load(f)["pid"])


if __name__ == "__main__":
    main()
