"""The update hand-over against the real service, with python peers in the roles of the
updater, the operator console ("monitor") and the update notice ("brevetta").

usage: control_handover.py <Merrowdeck binary> <tests/support dir>
"""
import json
import sys

sys.path.insert(0, sys.argv[2])
from mdservice import Peer, check, frame, run_scenario  # noqa: E402


def cmds(msgs):
    return [json.loads(m)["cmd"] for m in msgs]


def scenario(svc):

    # An update announced and then abandoned: the updater leaving means "not ready".
    monitor = Peer(svc.port)
    monitor.init("monitor")
    notice = Peer(svc.port)
    notice.init("brevetta")
    updater = Peer(svc.port)
    updater.init("updater")
    check([json.loads(m)["cmd"] for m in updater.messages()] == ["SET_PARAMS", "SET_PLAYBACK"],
          "updater: SET_PARAMS and SET_PLAYBACK at INIT")
    ready = frame({"cmd": "UPDATE_READY", "ready": True, "version": "2.0.0.1"})
    updater.send(ready)
    check(monitor.messages(count=1) == [ready[:-1]], "monitor: UPDATE_READY forwarded unchanged")
    check(notice.messages(count=1) == [ready[:-1]], "brevetta: UPDATE_READY forwarded unchanged")
    check(updater.messages() == [], "updater: nothing back")
    updater.close()
    not_ready = {"cmd": "UPDATE_READY", "ready": False, "version": ""}
    check([json.loads(m) for m in monitor.messages(count=1)] == [not_ready], "monitor: not ready")
    check([json.loads(m) for m in notice.messages(count=1)] == [not_ready], "brevetta: not ready")
    notice.close()

    # The hand-over proper.
    updater = Peer(svc.port)
    updater.init("updater")
    check([json.loads(m)["cmd"] for m in updater.messages()] == ["SET_PARAMS", "SET_PLAYBACK"],
          "updater: SET_PARAMS and SET_PLAYBACK at INIT")
    stop = frame({"cmd": "STOP_FOR_UPDATE", "notifier_file": "/opt/updater/notice", "start_notifier": True})
    updater.send(stop)
    check(monitor.messages(count=1) == [stop[:-1]], "monitor: STOP_FOR_UPDATE")
    check(updater.messages(count=1) == [stop[:-1]], "updater: its own STOP_FOR_UPDATE")

    # A console that comes back within 60 s is turned away.
    early = Peer(svc.port)
    early.init("monitor")
    check(early.is_closed(), "early monitor not dropped")
    check(updater.messages() == [], "STOPPED_FOR_UPDATE while a monitor is still connected")

    # The last console leaves: exactly one STOPPED_FOR_UPDATE, however long we wait.
    monitor.close()
    check(cmds(updater.messages(quiet=1.5, count=1)) == ["STOPPED_FOR_UPDATE"], "one STOPPED_FOR_UPDATE")

    # The updater goes: the window is over and consoles are served again.
    updater.close()
    back = Peer(svc.port)
    back.init("monitor")
    check(not back.is_closed(0.5), "monitor dropped after the updater left")
    back.close()
    check(svc.alive(), "service died")
    log = svc.log()
    check("Disconnect client for update" in log, "no log line for the early monitor")


def main():
    run_scenario(sys.argv[1], scenario)


if __name__ == "__main__":
    main()
