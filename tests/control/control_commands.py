"""Control commands and pushes against the real service in console mode, with the fake HTTPS
content server (trusted through CURL_CA_BUNDLE) and SDL's disk audio driver.

usage: control_commands.py <Merrowdeck binary> <tests/support dir> <section>
  section "commands": the command table (request -> reply -> pushes to a second monitor),
                      the instance list, journal subscriptions, the updater
  section "server":   the fake-server reply tables of ADMIN_LOGIN, GET_LOCATIONS and
                      CONNECT_LOCATION, the location token's instance, START_VIDEO
  section "configs":  GET_CONFIGS / SET_CONFIGS per group, configs.db contents
  section "writes":   every command that stores something, with its database held by another
                      connection: the command's refusal; DELETE_INSTANCE leaves no folder
  section "preview":  TEST_PLAY of a stored file on channel 2, position pushes, the end
"""
import datetime
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, sys.argv[2])
from content_server_harness import ContentServer  # noqa: E402
from mdservice import Peer, Service, frame, parse, wait_message  # noqa: E402
from waiting import WaitTimeout, turns, wait_for  # noqa: E402

TOKEN = "Tok3n-for-tests.0123456789abcdefghijKLMNOP"
TOKEN2 = "Second/token:0123456789abcdefghijKLMNOP@x"
ADMIN = {"login": "admin@example.test", "password": "adm1n pass&=", "identity": "admin-identity",
         "token": TOKEN}
# Messages that arrive on their own schedule; a table row only looks at them when it names them.
BACKGROUND = {"SET_AUTH_STATUS", "SET_TITLE"}
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def drain(peer, quiet=0.4, keep_background=False, expect=0):
    """Every message until the line is quiet for `quiet` seconds. The first `expect` messages
    (background pushes aside) are waited for first, however long a busy machine takes."""
    out = []
    while len([m for m in out if m.get("cmd") not in BACKGROUND]) < expect:
        raw = peer.message()
        if raw is None:
            break
        out.append(parse(raw))
    out += [parse(m) for m in peer.messages(quiet=quiet)]
    return [m for m in out if keep_background or m.get("cmd") not in BACKGROUND]


def matches(message, expected):
    for key, want in expected.items():
        if key not in message:
            return False
        if callable(want):
            if not want(message[key]):
                return False
        elif message[key] != want:
            return False
    return True


def expect_sequence(name, got, expected):
    """`expected`: list of dicts (cmd and key fields), in order, and nothing else."""
    ok = len(got) == len(expected) and all(matches(g, e) for g, e in zip(got, expected))
    return check(ok, "%s: expected %s, got %s" % (name, expected, got))


def sqlite(path, query):
    return subprocess.run(["sqlite3", path, query], capture_output=True, text=True).stdout.strip()


class Rig:
    def __init__(self, binary, scenario):
        self.tmp = tempfile.mkdtemp(prefix="md-commands-")
        self.capture = os.path.join(self.tmp, "capture.raw")
        self.content = ContentServer(scenario=scenario).start()
        os.environ["CURL_CA_BUNDLE"] = self.content.ca_file
        os.environ["SDL_AUDIODRIVER"] = "disk"
        os.environ["SDL_DISKAUDIOFILE"] = self.capture
        os.environ.pop("SSL_CERT_FILE", None)
        ini = "hostname=%s\nbase_uri=/api/\nlogin_uri=/login\n" % self.content.host
        self.svc = Service(binary, ini_extra=ini)
        self.svc.start()
        self.peers = []

    def data_dir(self):
        return os.path.join(self.svc.programdata, "Tarnholt", "Merrowdeck")

    def configs_db(self, instance="1"):
        return os.path.join(self.data_dir(), instance, "configs.db")

    def peer(self, kind="monitor", subscribe=()):
        p = Peer(self.svc.port)
        init = p.init(kind)
        p.init_message = init
        for target in subscribe:
            p.send(frame({"cmd": "SUBSCRIBE", "target": target}))
        drain(p)
        self.peers.append(p)
        return p

    def close(self):
        for p in self.peers:
            p.close()
        if self.svc.alive():
            check(self.svc.stop() == 0, "service exit code")
        log = self.svc.log()
        check(ADMIN["password"] not in log, "the administrator password is in the log")
        check(TOKEN not in log and TOKEN2 not in log, "a token is in the log")
        self.svc.cleanup()
        self.content.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def run_rows(rig, rows, a, b):
    """rows: (name, message from a, replies to a, pushes to b)."""
    for name, request, replies, pushes in rows:
        a.send(frame(request) if isinstance(request, dict) else request)
        expect_sequence(name + " (reply)", drain(a, expect=len(replies)), replies)
        expect_sequence(name + " (pushes)", drain(b, expect=len(pushes)), pushes)


# ---- commands ------------------------------------------------------------------------------------

def state_with(**fields):
    def pred(state):
        return all(abs(state.get(k, -99) - v) < 1e-6 if isinstance(v, float) else state.get(k) == v
                   for k, v in fields.items())
    return pred


def section_commands(binary):
    rig = Rig(binary, {"accounts": [ADMIN]})
    try:
        a = rig.peer(subscribe=["state"])
        b = rig.peer(subscribe=["state"])
        inst = a.init_message["cur_instance"]
        check(inst == "1", "first instance id %r" % inst)
        not_modified = {"cmd": "SET_PLAYLIST", "playlist": "NOT_MODIFIED"}
        full_view = {"cmd": "SET_PLAYLIST", "offset": 0, "playlist": lambda p: isinstance(p, list)}
        rows = [
            # The first request gets the whole view (empty: nothing is scheduled), the next one
            # finds it unchanged, and a refresh sends it whole again.
            ("GET_PLAYLIST", {"cmd": "GET_PLAYLIST"}, [full_view], []),
            ("GET_PLAYLIST again", {"cmd": "GET_PLAYLIST"}, [not_modified], []),
            ("REFRESH_PLAYLIST", {"cmd": "REFRESH_PLAYLIST"}, [full_view], []),
            # Nothing is scheduled here, so nothing plays; what a playing instance reports is
            # PlaybackInfo.e2e's.
            ("GET_PLAYBACK_INFO", {"cmd": "GET_PLAYBACK_INFO"}, [{"cmd": "SET_PLAYBACK_INFO", "items": []}], []),
            ("SET_VOLUME 0.25", {"cmd": "SET_VOLUME", "volume": 0.25},
             [{"cmd": "SET_STATE", "instance": inst, "state": state_with(volume=0.25)}],
             [{"cmd": "SET_STATE", "instance": inst, "state": state_with(volume=0.25)}]),
            ("SET_VOLUME above the range", {"cmd": "SET_VOLUME", "volume": 7},
             [{"cmd": "SET_STATE", "state": state_with(volume=1.0)}],
             [{"cmd": "SET_STATE", "state": state_with(volume=1.0)}]),
            ("SET_VOLUME below the range", {"cmd": "SET_VOLUME", "volume": -3},
             [{"cmd": "SET_STATE", "state": state_with(volume=0.0)}],
             [{"cmd": "SET_STATE", "state": state_with(volume=0.0)}]),
            ("SET_VOLUME without volume", {"cmd": "SET_VOLUME"},
             [{"cmd": "SET_STATE", "state": state_with(volume=0.0)}],
             [{"cmd": "SET_STATE", "state": state_with(volume=0.0)}]),
            ("SET_MUTE", {"cmd": "SET_MUTE", "mute": True},
             [{"cmd": "SET_STATE", "state": state_with(mute=True)}],
             [{"cmd": "SET_STATE", "state": state_with(mute=True)}]),
            ("SET_MUTE without field", {"cmd": "SET_MUTE"},
             [{"cmd": "SET_STATE", "state": state_with(mute=False)}],
             [{"cmd": "SET_STATE", "state": state_with(mute=False)}]),
            ("SET_CONFIGS without group", {"cmd": "SET_CONFIGS", "connection": {}}, [], []),
            ("SET_CONFIGS without the group's object", {"cmd": "SET_CONFIGS", "group": "connection"}, [], []),
            ("SET_CONFIGS connection",
             {"cmd": "SET_CONFIGS", "group": "connection", "connection": {"hostname": "x"}},
             [{"cmd": "SET_CONFIGS_RESULT", "code": "OK", "group": "connection", "connection": {"hostname": "x"}},
              {"cmd": "SET_CONFIGS", "group": "connection", "instance": inst,
               "connection": {"hostname": rig.content.host}}],
             [{"cmd": "SET_CONFIGS", "group": "connection", "connection": {"hostname": rig.content.host}}]),
            ("SET_CONFIGS audio_device refused",
             {"cmd": "SET_CONFIGS", "group": "audio_device", "audio_device": {"sample_rate": 0}},
             [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR", "group": "audio_device"},
              {"cmd": "SET_CONFIGS", "group": "audio_device",
               "audio_device": lambda v: v["sample_rate"] == 44100 and v["num_channels"] == 2}],
             []),
            ("SUBSCRIBE unknown target", {"cmd": "SUBSCRIBE", "target": "nothing"}, [], []),
            ("unknown DELETE_INSTANCE", {"cmd": "DELETE_INSTANCE", "instance": "no-such"}, [], []),
            ("DELETE_INSTANCE of the only instance", {"cmd": "DELETE_INSTANCE", "instance": inst},
             [{"cmd": "SHOW_ERROR", "error": "can_not_remove_player"}], []),
            ("GET_LOCATIONS before ADMIN_LOGIN", {"cmd": "GET_LOCATIONS"},
             [{"cmd": "SET_LOCATIONS", "result": "SEND_ERROR"}], []),
            ("CONNECT_LOCATION before ADMIN_LOGIN", {"cmd": "CONNECT_LOCATION", "id": 3},
             [{"cmd": "LOCATION_CONNECT_RESULT", "code": "SEND_ERROR", "desc": ""}], []),
            ("ADMIN_LOGIN without password", {"cmd": "ADMIN_LOGIN", "login": "x", "encryption": ""},
             [{"cmd": "ADMIN_LOGIN_RESULT", "code": "ERROR", "desc": ""}], []),
            ("TEST_PLAY of a name without a media row",
             {"cmd": "TEST_PLAY", "play": True, "filename": "none.mp3"}, [], []),
            ("TEST_PLAY of an unsafe name",
             {"cmd": "TEST_PLAY", "play": True, "filename": "../../configs.db"}, [], []),
        ]
        run_rows(rig, rows, a, b)

        commands_updater(rig, a, b)
        commands_journal(rig, a)
        commands_instances(rig, a, b)
    finally:
        rig.close()


def section_server(binary):
    rig = Rig(binary, {"accounts": [ADMIN]})
    try:
        a = rig.peer(subscribe=["state"])
        b = rig.peer(subscribe=["state"])
        commands_admin(rig, a, b)
        commands_start_video(rig, a, b)
    finally:
        rig.close()


def commands_updater(rig, a, b):
    up = Peer(rig.svc.port)
    up.init("updater")
    got = drain(up)
    expect_sequence("updater INIT", got, [{"cmd": "SET_PARAMS", "params": {"auto_install": True, "install_time": "04:00"}},
                                          {"cmd": "SET_PLAYBACK", "state": True}])
    a.send(frame({"cmd": "SET_CONFIGS", "group": "update", "update": {"auto_install": False, "install_time": "05:30"}}))
    expect_sequence("SET_CONFIGS update (reply)", drain(a, expect=2), [
        {"cmd": "SET_CONFIGS_RESULT", "code": "OK"},
        {"cmd": "SET_CONFIGS", "group": "update", "update": {"auto_install": False, "install_time": "05:30"}}])
    expect_sequence("SET_CONFIGS update (updater)", drain(up, expect=2), [
        {"cmd": "SET_CONFIGS", "group": "update"},
        {"cmd": "SET_PARAMS", "params": {"auto_install": False, "install_time": "05:30"}}])
    drain(b)
    a.send(frame({"cmd": "INSTALL_UPDATE"}))
    expect_sequence("INSTALL_UPDATE reaches the updater", drain(up, expect=1), [{"cmd": "INSTALL_UPDATE"}])
    expect_sequence("INSTALL_UPDATE is not a monitor's", drain(b), [])
    up.send(frame({"cmd": "START_VIDEO", "id": 0}))
    expect_sequence("START_VIDEO from the updater is refused", drain(up), [])
    up.close()
    drain(a)
    drain(b)


def commands_journal(rig, a):
    c = rig.peer()
    c.send(frame({"cmd": "SUBSCRIBE", "target": "journal"}))
    first = drain(c)
    check(len(first) == 1 and first[0]["cmd"] == "ADD_JOURNAL_RECORDS" and
          any(":SERVICE_STARTED:" in r for r in first[0]["records"]), "journal at SUBSCRIBE: %s" % first)
    c.send(frame({"cmd": "SUBSCRIBE", "target": "journal"}))
    expect_sequence("SUBSCRIBE journal twice", drain(c), [])
    # A refused storage path journals CREATE_DIR_FAILED: pushed to the subscriber.
    bad = "/proc/md-no-such-dir"
    a.send(frame({"cmd": "SET_CONFIGS", "group": "storage", "storage": {"path": bad}}))
    expect_sequence("SET_CONFIGS storage refused", drain(a, expect=1), [
        {"cmd": "SET_CONFIGS_RESULT", "code": "ERROR", "group": "storage"}])
    pushed = drain(c, quiet=0.8)
    check(len(pushed) == 1 and any("CREATE_DIR_FAILED:" + bad in r for r in pushed[0].get("records", [])),
          "journal push: %s" % pushed)
    check(sqlite(rig.configs_db(), "select value from configs where `group`='storage' and name='path'") ==
          os.path.join(rig.data_dir(), "1"), "the old storage path stays")
    c.send(frame({"cmd": "UNSUBSCRIBE", "target": "journal"}))
    # UNSUBSCRIBE has no answer: a question on the same connection is answered only after it was
    # handled. Without this the other client's commands can be read first in the same pass.
    c.send(frame({"cmd": "GET_PLAYBACK_INFO"}))
    check(any(m.get("cmd") == "SET_PLAYBACK_INFO" for m in drain(c)), "UNSUBSCRIBE handled")
    a.send(frame({"cmd": "SET_CONFIGS", "group": "storage", "storage": {"path": bad + "2"}}))
    a.send(frame({"cmd": "SET_CONFIGS", "group": "storage", "storage": {"path": bad + "3"}}))
    drain(a)
    time.sleep(0.5)
    c.send(frame({"cmd": "SUBSCRIBE", "target": "journal"}))
    expect_sequence("events while unsubscribed are never sent", drain(c, quiet=0.8), [])
    c.close()


def commands_instances(rig, a, b):
    # Making an instance opens its databases and its sound device: replies are awaited, not
    # taken from a quiet line.
    # The new instance's status goes to every monitor as it becomes current, before
    # SET_INSTANCES; the sender hears it once more after its SET_CURRENT_INSTANCE. All of it
    # is sent in one handler, so nothing else comes between.
    for n in range(2, 11):
        a.send(frame({"cmd": "CREATE_INSTANCE"}))
        _, got = wait_message(a, "SET_STATE", pred=lambda m, n=n: m.get("instance") == str(n))
        _, rest = wait_message(a, "SET_AUTH_STATUS", pred=lambda m, n=n: m.get("instance") == str(n))
        got += rest
        start = next((i for i, m in enumerate(got) if m["cmd"] == "SET_INSTANCES"), 0)
        if n == 2:
            print("CREATE_INSTANCE wire:", [(m["cmd"], m.get("instance")) for m in got[max(0, start - 1):]])
        if not expect_sequence("CREATE_INSTANCE %d" % n, got[max(0, start - 1):], [
                {"cmd": "SET_AUTH_STATUS", "instance": str(n)},
                {"cmd": "SET_INSTANCES", "instances": lambda v, n=n: len(v) == n},
                {"cmd": "SET_CURRENT_INSTANCE", "instance": str(n)},
                {"cmd": "SET_PLAYLIST"},
                {"cmd": "SET_STATE", "instance": str(n)},
                {"cmd": "SET_AUTH_STATUS", "instance": str(n)}]):
            break
        _, pushed = wait_message(b, "SET_INSTANCES")
        pushed = [m for m in pushed if m["cmd"] != "SET_TITLE"]
        expect_sequence("CREATE_INSTANCE %d to the other monitor" % n, pushed[-2:],
                        [{"cmd": "SET_AUTH_STATUS", "instance": str(n)},
                         {"cmd": "SET_INSTANCES", "instances": lambda v, n=n: len(v) == n}])
    a.send(frame({"cmd": "CREATE_INSTANCE"}))
    expect_sequence("eleventh CREATE_INSTANCE", drain(a, quiet=1.0, expect=1),
                    [{"cmd": "SHOW_ERROR", "error": "too_much_player_instances"}])
    # a works with instance 10, b with 1. Deleting 10 moves a, with "removed".
    a.send(frame({"cmd": "DELETE_INSTANCE", "instance": "10"}))
    _, got = wait_message(a, "SET_CURRENT_INSTANCE")
    _, rest = wait_message(a, "SET_AUTH_STATUS", pred=lambda m: m.get("instance") == "9")
    got += rest
    got = [m for m in got if m["cmd"] not in ("SET_PLAYLIST", "SET_STATE", "SET_AUTH_STATUS")]
    expect_sequence("DELETE_INSTANCE moves its clients", got,
                    [{"cmd": "SET_CURRENT_INSTANCE", "instance": "9", "removed": "10"}])
    expect_sequence("DELETE_INSTANCE leaves other clients", drain(b), [])
    # Selecting an instance: every monitor, the sender included, hears the new current
    # instance's status as it becomes current; the sender moves to it and hears it again.
    a.send(frame({"cmd": "SET_INSTANCE", "instance": "1"}))
    _, got = wait_message(a, "SET_CURRENT_INSTANCE")
    _, rest = wait_message(a, "SET_AUTH_STATUS", pred=lambda m: m.get("instance") == "1")
    got += rest
    got = [m for m in got if m["cmd"] not in ("SET_PLAYLIST", "SET_STATE", "SET_TITLE")]
    expect_sequence("SET_INSTANCE", got[-3:], [{"cmd": "SET_AUTH_STATUS", "instance": "1"},
                                               {"cmd": "SET_CURRENT_INSTANCE", "instance": "1"},
                                               {"cmd": "SET_AUTH_STATUS", "instance": "1"}])
    others = [parse(m) for m in b.messages(quiet=0.6)]
    check([m for m in others if m.get("cmd") == "SET_AUTH_STATUS" and m.get("instance") == "1"],
          "SET_INSTANCE: the other monitor hears the new current instance's status: %s" % others)
    for n in range(9, 1, -1):
        a.send(frame({"cmd": "DELETE_INSTANCE", "instance": str(n)}))
    a.send(frame({"cmd": "GET_PLAYLIST"}))
    _, got = wait_message(a, "SET_PLAYLIST")
    expect_sequence("DELETE_INSTANCE of others", [m for m in got if m["cmd"] not in BACKGROUND],
                    [{"cmd": "SET_PLAYLIST"}])
    a.send(frame({"cmd": "DELETE_INSTANCE", "instance": "1"}))
    expect_sequence("DELETE_INSTANCE of the last", drain(a, expect=1), [{"cmd": "SHOW_ERROR", "error": "can_not_remove_player"}])
    check(sqlite(os.path.join(rig.data_dir(), "main_cfg.db"),
                 "select value from configs where `group`='instance' and name='current'") == "1",
          "the current instance is stored")
    drain(b)


def commands_admin(rig, a, b):
    content = rig.content
    plain = {"cmd": "ADMIN_LOGIN", "login": ADMIN["login"], "password": ADMIN["password"], "encryption": ""}
    # Fake-server replies for the administrator login.
    login_table = [
        ("200 OK", None, {"code": "OK", "desc": ""}),
        ("403", {"status": 403, "json": {"result": "WRONG_PASSWORD", "error_desc": "bad one"}},
         {"code": "WRONG_PASSWORD", "desc": "bad one"}),
        ("500", {"status": 500, "body": "oops"}, {"code": "SRV_ERROR", "desc": ""}),
        ("not JSON", {"status": 200, "body": "<html>"}, {"code": "UNKNOWN_RESPONSE"}),
        # The fields in their text form; an object or a list where text is due is a wrong reply.
        ("result a number", {"status": 403, "json": {"result": 7}}, {"code": "7", "desc": ""}),
        ("result an object", {"status": 403, "json": {"result": {"code": "NO"}}},
         {"code": "UNKNOWN_RESPONSE", "desc": ""}),
        ("error_desc a number", {"status": 403, "json": {"result": "NO", "error_desc": 5}},
         {"code": "NO", "desc": "5"}),
        ("error_desc a list", {"status": 403, "json": {"result": "NO", "error_desc": [1]}},
         {"code": "UNKNOWN_RESPONSE", "desc": ""}),
        ("closed connection", {"reset": True}, {"code": "CONNECTION_ERROR", "desc": ""}),
    ]
    for name, rule, want in login_table:
        if rule:
            content.control("/control/rules", {"rules": [dict(rule, endpoint="/login")], "replace": True})
        else:
            content.control("/control/rules", {"rules": [], "replace": True})
        a.send(frame(plain))
        msg, seen = wait_message(a, "ADMIN_LOGIN_RESULT")
        check(msg is not None and matches(msg, want), "ADMIN_LOGIN %s: %s" % (name, seen))
    logins = [r for r in content.requests() if r["endpoint"] == "/login"]
    check(logins and logins[-1]["form"].get("admin") == "1", "admin=1 in the login form")
    check(all(h[0].lower() != "player-auth" for h in logins[-1]["headers"]), "admin session is not signed")
    a.send(frame(plain))
    wait_message(a, "ADMIN_LOGIN_RESULT")

    # The instance's identity goes into the query URL-encoded.
    identity = "loc id+&=%"
    a.send(frame({"cmd": "SET_CONFIGS", "group": "account", "account": {"identity": identity, "token": TOKEN2}}))
    drain(a)
    drain(b)
    root = [{"name": "Root", "fid": 1, "children": [{"name": "Shop", "id": 5}]}]
    locations = [
        ("200 OK", {"json": {"result": "OK", "root": root}}, {"result": "OK", "root": root}),
        ("200 without root", {"json": {"result": "DENIED"}}, {"result": "DENIED", "root": None}),
        ("403", {"status": 403, "body": "no"}, {"result": "FORBIDDEN"}),
        ("500", {"status": 500, "body": "oops"}, {"result": "REQUEST_ERROR"}),
        ("not JSON", {"body": "garbage"}, {"result": "WRONG_RESPONSE"}),
        ("JSON array", {"json": [1, 2]}, {"result": "WRONG_RESPONSE"}),
        ("result missing", {"json": {"root": root}}, {"result": "WRONG_RESPONSE"}),
        ("result a boolean", {"json": {"result": True, "root": root}}, {"result": "1", "root": root}),
        ("result an object", {"json": {"result": {"is": "OK"}, "root": root}}, {"result": "WRONG_RESPONSE"}),
        ("root not a list", {"json": {"result": "OK", "root": {"name": "Root"}}}, {"result": "WRONG_RESPONSE"}),
        ("closed connection", {"reset": True}, {"result": "REQUEST_ERROR"}),
    ]
    for name, rule, want in locations:
        content.control("/control/rules", {"rules": [dict(rule, endpoint="get_locations")], "replace": True})
        a.send(frame({"cmd": "GET_LOCATIONS"}))
        msg, seen = wait_message(a, "SET_LOCATIONS")
        check(msg is not None and matches(msg, want), "GET_LOCATIONS %s: %s" % (name, seen))
    queries = [r["query"] for r in content.requests() if r["endpoint"] == "get_locations"]
    check(queries and urllib.parse.parse_qs(queries[-1]).get("identity") == [identity] and "&=" not in queries[-1],
          "identity URL-encoded: %s" % queries[-1:])

    good = {"result": "OK", "identity": "shop-5", "token": TOKEN, "location_id": 5}
    connects = [
        ("403", {"status": 403, "body": "no"}, {"code": "FORBIDDEN", "desc": ""}),
        ("500", {"status": 500, "body": "x"}, {"code": "REQUEST_ERROR", "desc": ""}),
        ("not JSON", {"body": "garbage"}, {"code": "WRONG_RESPONSE", "desc": ""}),
        ("refused", {"json": {"result": "NO_LOCATION", "error_desc": "gone"}}, {"code": "NO_LOCATION", "desc": "gone"}),
        ("result missing", {"json": {"identity": "x", "token": TOKEN}}, {"code": "WRONG_RESPONSE", "desc": ""}),
        ("result a list", {"json": {"result": ["OK"], "identity": "x", "token": TOKEN}},
         {"code": "WRONG_RESPONSE", "desc": ""}),
        ("error_desc a number", {"json": {"result": "NO_LOCATION", "error_desc": 5}},
         {"code": "NO_LOCATION", "desc": "5"}),
        ("error_desc an object", {"json": {"result": "NO_LOCATION", "error_desc": {"text": "gone"}}},
         {"code": "WRONG_RESPONSE", "desc": ""}),
        ("OK with an object for identity", {"json": {"result": "OK", "identity": {"id": "x"}, "token": TOKEN}},
         {"code": "WRONG_RESPONSE", "desc": ""}),
        ("OK without token", {"json": {"result": "OK", "identity": "x", "token": ""}},
         {"code": "WRONG_RESPONSE", "desc": ""}),
        ("OK with an unusable token", {"json": {"result": "OK", "identity": "x", "token": "short"}},
         {"code": "WRONG_RESPONSE", "desc": ""}),
        ("closed connection", {"reset": True}, {"code": "REQUEST_ERROR", "desc": ""}),
        ("200 OK", {"json": good}, {"code": "OK", "desc": ""}),
    ]
    for name, rule, want in connects:
        content.control("/control/rules", {"rules": [dict(rule, endpoint="get_location_token")], "replace": True})
        a.send(frame({"cmd": "CONNECT_LOCATION", "id": 5}))
        msg, seen = wait_message(a, "LOCATION_CONNECT_RESULT")
        check(msg is not None and matches(msg, want), "CONNECT_LOCATION %s: %s" % (name, seen))
    # The accepted location is answered before the login it brings: a client that waits for
    # "OK" before it listens for LOGIN_RESULT must not miss it.
    early = [m for m in seen[:-1] if m.get("cmd") == "LOGIN_RESULT" or
             (m.get("cmd") == "SET_CONFIGS" and m.get("group") == "account")]
    check(not early, "pushed before LOCATION_CONNECT_RESULT OK: %s" % early)
    msg, after = wait_message(a, "LOGIN_RESULT")
    after_cmds = [(m.get("cmd"), m.get("group")) for m in after]
    check(msg is not None and matches(msg, {"code": "OK", "desc": ""}) and ("SET_CONFIGS", "account") in after_cmds and
          after_cmds.index(("SET_CONFIGS", "account")) < after_cmds.index(("LOGIN_RESULT", None)),
          "after LOCATION_CONNECT_RESULT OK: %s" % after)
    bodies = [r["body"] for r in content.requests() if r["endpoint"] == "get_location_token"]
    check(bodies and bodies[-1] == "location_id=5", "location body %s" % bodies[-1:])
    # The accepted token became the instance's account; every client heard of it.
    pushed = drain(b, quiet=0.8)
    cmds = [m["cmd"] for m in pushed]
    check("LOGIN_RESULT" in cmds and "SET_CONFIGS" in cmds and cmds.index("SET_CONFIGS") < cmds.index("LOGIN_RESULT"),
          "location account pushes: %s" % pushed)
    check('shop-5' in sqlite(rig.configs_db(), "select value from configs where name='identity'"),
          "location identity stored")
    drain(a)

    # A token for an instance that is gone goes nowhere.
    a.send(frame({"cmd": "CREATE_INSTANCE"}))
    msg, _ = wait_message(a, "SET_CURRENT_INSTANCE")
    other = msg["instance"] if msg else "?"
    # The token is held at the server until the instance it was asked for is gone.
    content.control("/control/rules", {"rules": [dict(endpoint="get_location_token", json=dict(good, identity="late"),
                                                      hold="late-token", times=1)], "replace": True})
    asked = len([r for r in content.requests() if r["endpoint"] == "get_location_token"])
    a.send(frame({"cmd": "CONNECT_LOCATION", "id": 5}))
    wait_for(lambda: len([r for r in content.requests() if r["endpoint"] == "get_location_token"]) > asked,
             "the location token request")
    a.send(frame({"cmd": "DELETE_INSTANCE", "instance": other}))
    msg, seen = wait_message(a, "SET_CURRENT_INSTANCE")
    check(msg is not None and msg.get("removed") == other, "the instance removed: %s" % seen)
    content.control("/control/release", {"hold": "late-token"})
    msg, seen = wait_message(a, "LOCATION_CONNECT_RESULT")
    check(msg is not None and msg["code"] == "REQUEST_ERROR", "token for a removed instance: %s" % seen)
    check('late' not in sqlite(rig.configs_db(), "select value from configs where name='identity'"),
          "token of a removed instance applied to another")
    # A client that leaves with a request pending costs nothing.
    d = rig.peer()
    d.send(frame(plain))
    d.close()
    rig.peers.remove(d)
    time.sleep(0.5)
    drain(a)
    drain(b)


def commands_start_video(rig, a, b):
    sleeper = subprocess.Popen(["sleep", "1000"])
    try:
        # While the only instance is paused for an announced video, the console's location
        # requests still complete: the application pumps HTTP in its own pass.
        root = [{"name": "Paused", "id": 7}]
        rig.content.control("/control/rules", {"rules": [dict(endpoint="get_locations", json={"result": "OK", "root": root})],
                                               "replace": True})
        a.send(frame({"cmd": "START_VIDEO", "id": 0}))
        msg, seen = wait_message(a, "START_VIDEO")
        check(msg is not None, "START_VIDEO announcement pushed: %s" % seen)
        a.send(frame({"cmd": "GET_LOCATIONS"}))
        msg, seen = wait_message(a, "SET_LOCATIONS")
        check(msg is not None and msg.get("result") == "OK" and msg.get("root") == root,
              "GET_LOCATIONS while the instance is paused: %s" % seen)
        a.send(frame({"cmd": "START_VIDEO", "id": sleeper.pid}))
        drain(a)
        # An announcement, then a process that is not the video player, then a command, all in
        # one chunk: undoing the announcement must not drop the client being served.
        a.send(frame({"cmd": "START_VIDEO", "id": 0}) + frame({"cmd": "START_VIDEO", "id": sleeper.pid}) +
               frame({"cmd": "GET_PLAYLIST"}))
        got = drain(a)
        check(any(m["cmd"] == "SET_PLAYLIST" for m in got), "GET_PLAYLIST behind an undone announcement: %s" % got)
        check(rig.svc.listening_addresses() != [], "port closed after an undone announcement")
        a.send(frame({"cmd": "GET_PLAYLIST"}))
        check(any(m["cmd"] == "SET_PLAYLIST" for m in drain(a)), "client kept after an undone announcement")
        a.send(frame({"cmd": "START_VIDEO", "id": sleeper.pid}))
        a.send(frame({"cmd": "GET_PLAYLIST"}))
        got = drain(a)
        check(any(m["cmd"] == "SET_PLAYLIST" for m in got) and not any(m["cmd"] == "START_VIDEO" for m in got),
              "START_VIDEO with a foreign pid: %s" % got)
        time.sleep(1.0)
        check(rig.svc.listening_addresses() != [], "port closed after a foreign START_VIDEO")
        a.send(frame({"cmd": "GET_PLAYLIST"}))
        check(any(m["cmd"] == "SET_PLAYLIST" for m in drain(a)), "GET_PLAYLIST after START_VIDEO")
        a.send(frame({"cmd": "START_VIDEO", "id": -5}))
        a.send(frame({"cmd": "START_VIDEO", "id": "garbage"}))
        check(all(m["cmd"] != "START_VIDEO" for m in drain(a)), "START_VIDEO with bad ids")
        check(rig.svc.listening_addresses() != [], "port closed after bad START_VIDEO ids")
        check(rig.svc.stop() == 0, "service exit code after START_VIDEO")
        check(sleeper.poll() is None, "the foreign process was killed by the service")
    finally:
        sleeper.kill()
        sleeper.wait()


# ---- configs -------------------------------------------------------------------------------------

def section_configs(binary):
    rig = Rig(binary, {"accounts": [ADMIN], "json": {"gettitle": {"name": "Hall", "group": "North", "project": "Cafe"}}})
    try:
        a = rig.peer(subscribe=["state"])
        b = rig.peer()
        inst = a.init_message["cur_instance"]
        gets = [
            ("audio_device", lambda v: v["name"] == "" and v["num_channels"] == 2 and v["sample_rate"] == 44100 and
             v["num_saples"] == 4608 and v["channels_mode"] == 0 and isinstance(v["names"], list) and
             isinstance(v["drivers"], list) and len(v["modes"]) == 6),
            ("storage", lambda v: v == {"path": os.path.join(rig.data_dir(), "1")}),
            ("account", lambda v: v == {"login": "", "password": "", "authorized": False}),
            ("update", lambda v: v == {"auto_install": True, "install_time": "04:00"}),
            ("connection", lambda v: v == {"hostname": rig.content.host}),
            ("all", lambda v: set(v) == {"audio_device", "storage", "account", "update", "connection"} and
             v["account"]["password"] == ""),
            ("no-such-group", lambda v: not v),
        ]
        for group, pred in gets:
            a.send(frame({"cmd": "GET_CONFIGS", "group": group}))
            expect_sequence("GET_CONFIGS " + group, drain(a, expect=1),
                            [{"cmd": "SET_CONFIGS", "group": group, "instance": inst, group: pred}])

        # audio_device: valid values are stored and kept; invalid ones refused with the values in force.
        audio = [
            ({"num_saples": 2048}, True),
            ({"sample_rate": 48000, "channels_mode": 1}, True),
            ({"sample_rate": 0}, False),
            ({"num_channels": 0}, False),
            ({"channels_mode": 9}, False),
            ({"num_saples": 70000}, False),
            ({"sample_rate": "fast"}, False),
            ({"sample_rate": 44100, "channels_mode": 0}, True),
        ]
        in_force = {"num_saples": 4608, "sample_rate": 44100, "channels_mode": 0}
        for values, ok in audio:
            a.send(frame({"cmd": "SET_CONFIGS", "group": "audio_device", "audio_device": values}))
            got = drain(a, quiet=0.8)
            if ok:
                in_force.update(values)
            want = [{"cmd": "SET_CONFIGS_RESULT", "code": "OK" if ok else "ERROR", "audio_device": values},
                    {"cmd": "SET_CONFIGS", "group": "audio_device",
                     "audio_device": lambda v: all(v[k] == w for k, w in in_force.items())}]
            expect_sequence("audio_device %s" % values, got, want)
            expect_sequence("audio_device %s to others" % values, drain(b, expect=len(want[1:] if ok else [])),
                            want[1:] if ok else [])
        rows = sqlite(rig.configs_db(), "select name, value from configs where `group`='audio_device' order by name")
        check(rows == "channels_mode|0\nnum_saples|2048\nsample_rate|44100", "audio values stored: %s" % rows)

        # account: refusals, then a real one.
        for name, account in [("empty identity", {"identity": "", "token": TOKEN}),
                              ("invalid token", {"identity": "x", "token": "short"}),
                              ("no fields", {})]:
            a.send(frame({"cmd": "SET_CONFIGS", "group": "account", "account": account}))
            expect_sequence("account " + name, drain(a, expect=1), [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR"}])
            expect_sequence("account %s pushes nothing" % name, drain(b), [])
        before = len(rig.content.requests())
        a.send(frame({"cmd": "SET_CONFIGS", "group": "account",
                      "account": {"identity": ADMIN["identity"], "token": TOKEN}}))
        account_pred = {"login": ADMIN["identity"], "password": "*****", "authorized": True}
        # Once authorised the instance runs its playback state, which may push SET_STATE.
        no_state = lambda msgs: [m for m in msgs if m.get("cmd") != "SET_STATE"]
        expect_sequence("account accepted (reply)", no_state(drain(a)), [
            {"cmd": "SET_CONFIGS", "group": "account", "account": account_pred},
            {"cmd": "LOGIN_RESULT", "code": "OK", "desc": "", "instance": inst, "account": account_pred},
            {"cmd": "SET_CONFIGS_RESULT", "code": "OK", "group": "account"},
            {"cmd": "SET_CONFIGS", "group": "account", "account": account_pred}])
        expect_sequence("account accepted (pushes)", no_state(drain(b)), [
            {"cmd": "SET_CONFIGS", "group": "account"}, {"cmd": "LOGIN_RESULT", "code": "OK"},
            {"cmd": "SET_CONFIGS", "group": "account"}])
        rows = sqlite(rig.configs_db(), "select name, value from configs where `group`='auth' order by name")
        check('encrypt|sha256solted' in rows and ('identity|%s' % ADMIN["identity"]) in rows and
              TOKEN not in rows and "token|" in rows, "auth rows: %s" % rows)
        # The next request to the server is signed with the new token.
        wait_for(lambda: [r for r in rig.content.requests(since=before) if r["signature"] == "ok"],
                 "a signed request after SET_CONFIGS account")
        wait_for(lambda: [r for r in rig.content.requests(since=before) if r["endpoint"] == "gettime"],
                 "a gettime after SET_CONFIGS account")
        check([r for r in rig.content.requests(since=before) if r["endpoint"] == "gettime" and r["signature"] == "ok"],
              "a signed gettime after SET_CONFIGS account")
        # The location's title, once learnt, is repeated to each monitor right after its INIT.
        def title_at_init():
            late = Peer(rig.svc.port)
            late.init("monitor")
            first = [m for m in drain(late, keep_background=True) if m["cmd"] == "SET_TITLE"]
            late.close()
            return first[0] if first else None
        title = wait_for(title_at_init, "SET_TITLE at INIT")
        check(title == {"cmd": "SET_TITLE", "instance": inst, "name": "Hall", "group": "North", "project": "Cafe"},
              "SET_TITLE at INIT: %s" % title)

        # storage: a usable new path moves storage.db; an unusable one keeps the old.
        new_storage = os.path.join(rig.tmp, "store")
        a.send(frame({"cmd": "SET_CONFIGS", "group": "storage", "storage": {"path": new_storage}}))
        expect_sequence("storage moved", drain(a, expect=2), [{"cmd": "SET_CONFIGS_RESULT", "code": "OK"},
                                                     {"cmd": "SET_CONFIGS", "storage": {"path": new_storage}}])
        check(os.path.exists(os.path.join(new_storage, "storage.db")), "storage.db in the new path")
        a.send(frame({"cmd": "SET_CONFIGS", "group": "storage", "storage": {"path": "/proc/none"}}))
        expect_sequence("storage refused", drain(a, expect=1), [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR"}])
        a.send(frame({"cmd": "GET_CONFIGS", "group": "storage"}))
        expect_sequence("storage kept", drain(a, expect=1), [{"cmd": "SET_CONFIGS", "storage": {"path": new_storage}}])
        drain(b)

        # After a restart the stored title reaches a monitor right after its INIT, although
        # the server's title has not changed since it was stored.
        for p in rig.peers:
            p.close()
        rig.peers = []
        check(rig.svc.stop() == 0, "service exit code before the restart")
        rig.svc.start()
        c = Peer(rig.svc.port)
        c.init("monitor")
        _, got = wait_message(c, "SET_TITLE")
        got = [m for m in got if m["cmd"] != "SET_AUTH_STATUS"]
        print("restart wire:", json.dumps([{"cmd": "INIT"}] + got))
        expect_sequence("SET_TITLE after a restart", got[:1], [
            {"cmd": "SET_TITLE", "instance": inst, "name": "Hall", "group": "North", "project": "Cafe"}])
        c.close()
    finally:
        rig.close()


# ---- writes --------------------------------------------------------------------------------------

class WriteLock:
    """A second connection holding the write lock of an SQLite file, as another process that
    keeps the database busy does; readers still get through."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, timeout=10)
        self.db.execute("BEGIN IMMEDIATE")

    def release(self):
        self.db.execute("ROLLBACK")
        self.db.close()


def section_writes(binary):
    root = tempfile.mkdtemp(prefix="md-writes-")
    tone_path = os.path.join(root, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone_path, "synth", "1", "sine", "440"],
                   check=True)
    midnight = int(time.mktime(datetime.date.today().timetuple()))
    day = {"date": midnight, "random": "", "blocks": [], "volume": [100] * 24,
           "schedule": [{"playlist_id": "pl-1", "start_time": "00:00", "stop_time": "24:00"}]}
    rig = Rig(binary, {"accounts": [ADMIN, {"identity": "loc-2", "token": TOKEN2}],
                       "media": {"music/tone.wav": {"path": tone_path}},
                       "schedules": {"today": day},
                       "playlists": {"pl-1": {"hash": "p1", "files": [
                           {"name": "music/tone.wav", "title": "Tone", "hash": "ht", "duration": 1000}]}}})
    try:
        a = rig.peer(subscribe=["state"])
        b = rig.peer()
        up = Peer(rig.svc.port)
        up.init("updater")
        drain(up)
        a.send(frame({"cmd": "CREATE_INSTANCE"}))
        wait_message(a, "SET_AUTH_STATUS", pred=lambda m: m.get("instance") == "2")
        a.send(frame({"cmd": "SET_INSTANCE", "instance": "1"}))
        wait_message(a, "SET_CURRENT_INSTANCE", pred=lambda m: m.get("instance") == "1")
        drain(a)
        drain(b)
        drain(up)
        main_cfg = os.path.join(rig.data_dir(), "main_cfg.db")
        store = os.path.join(rig.tmp, "store")

        def stored(db, group, name):
            return sqlite(db, "select value from configs where `group`='%s' and name='%s'" % (group, name))

        def instance_list():
            return [i["id"] for i in json.loads(stored(main_cfg, "instance", "instances") or '{"items":[]}')["items"]]

        # Each handler that writes, with the database it writes held by another connection:
        # the refusal its command has, nothing pushed to others, nothing stored, nothing left.
        rows = [
            ("SET_CONFIGS audio_device", rig.configs_db(),
             {"cmd": "SET_CONFIGS", "group": "audio_device", "audio_device": {"sample_rate": 48000}},
             [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR", "group": "audio_device",
               "audio_device": {"sample_rate": 48000}},
              {"cmd": "SET_CONFIGS", "group": "audio_device", "audio_device": lambda v: v["sample_rate"] == 44100}],
             lambda: stored(rig.configs_db(), "audio_device", "sample_rate") == ""),
            ("SET_CONFIGS storage", rig.configs_db(),
             {"cmd": "SET_CONFIGS", "group": "storage", "storage": {"path": store}},
             [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR", "group": "storage"}],
             lambda: stored(rig.configs_db(), "storage", "path") == os.path.join(rig.data_dir(), "1")),
            ("SET_CONFIGS account", rig.configs_db(),
             {"cmd": "SET_CONFIGS", "group": "account", "account": {"identity": "loc-1", "token": TOKEN}},
             [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR", "group": "account"}],
             lambda: stored(rig.configs_db(), "auth", "identity") == ""),
            ("SET_CONFIGS update", main_cfg,
             {"cmd": "SET_CONFIGS", "group": "update", "update": {"auto_install": False, "install_time": "02:00"}},
             [{"cmd": "SET_CONFIGS_RESULT", "code": "ERROR", "group": "update"}],
             lambda: stored(main_cfg, "update", "install_time") in ("", "04:00")),
            ("CREATE_INSTANCE", main_cfg, {"cmd": "CREATE_INSTANCE"},
             [{"cmd": "SHOW_ERROR", "error": "too_much_player_instances"}],
             lambda: instance_list() == ["1", "2"] and not os.path.exists(os.path.join(rig.data_dir(), "3"))),
            ("SET_INSTANCE", main_cfg, {"cmd": "SET_INSTANCE", "instance": "2"}, [],
             lambda: stored(main_cfg, "instance", "current") == "1"),
            ("DELETE_INSTANCE", main_cfg, {"cmd": "DELETE_INSTANCE", "instance": "2"},
             [{"cmd": "SHOW_ERROR", "error": "can_not_remove_player"}],
             lambda: instance_list() == ["1", "2"] and os.path.exists(rig.configs_db("2"))),
        ]
        for name, db, request, replies, unchanged in rows:
            lock = WriteLock(db)
            try:
                a.send(frame(request))
                expect_sequence(name + " while locked (reply)", drain(a, quiet=1.0, expect=len(replies)), replies)
                expect_sequence(name + " while locked (pushes)", drain(b), [])
                expect_sequence(name + " while locked (updater)", drain(up), [])
            finally:
                lock.release()
            check(unchanged(), name + " while locked: something was stored")
        check("Can't store the current instance 2" in rig.svc.log(), "failed SET_INSTANCE in the main log")
        # The same values once the file takes writes again: the lock was all that was wrong.
        a.send(frame(rows[0][2]))
        expect_sequence("SET_CONFIGS audio_device unlocked", drain(a, expect=2), [
            {"cmd": "SET_CONFIGS_RESULT", "code": "OK"},
            {"cmd": "SET_CONFIGS", "group": "audio_device", "audio_device": lambda v: v["sample_rate"] == 48000}])
        check(stored(rig.configs_db(), "audio_device", "sample_rate") == "48000", "sample rate stored")

        # An instance that fetched its day leaves nothing behind when it is deleted.
        a.send(frame({"cmd": "SET_INSTANCE", "instance": "2"}))
        wait_message(a, "SET_CURRENT_INSTANCE", pred=lambda m: m.get("instance") == "2")
        a.send(frame({"cmd": "SET_CONFIGS", "group": "account", "account": {"identity": "loc-2", "token": TOKEN2}}))
        wait_message(a, "SET_CONFIGS_RESULT")
        folder = os.path.join(rig.data_dir(), "2")
        wait_for(lambda: os.path.isfile(os.path.join(folder, "media", "music", "tone.wav")), "instance 2's media file")
        check(os.path.isdir(os.path.join(folder, "partial")), "the download made its folder")
        a.send(frame({"cmd": "DELETE_INSTANCE", "instance": "2"}))
        wait_message(a, "SET_CURRENT_INSTANCE", pred=lambda m: m.get("removed") == "2")
        check(not os.path.exists(folder), "DELETE_INSTANCE left %s: %s" % (folder, os.listdir(folder) if
                                                                          os.path.isdir(folder) else ""))
        check(instance_list() == ["1"], "instance list after DELETE_INSTANCE: %s" % instance_list())
        check("Remove player files of " + folder in rig.svc.log(), "the removal in the main log")
        up.close()
    finally:
        rig.close()
        shutil.rmtree(root, ignore_errors=True)


# ---- preview -------------------------------------------------------------------------------------

def section_preview(binary):
    rig = Rig(binary, {"accounts": [ADMIN]})
    try:
        a = rig.peer()
        b = rig.peer()
        inst = a.init_message["cur_instance"]
        media = os.path.join(rig.data_dir(), "1", "media")
        wav = os.path.join(media, "tone.wav")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "aevalsrc=0.8*sin(440*2*PI*t):d=2.5:s=44100", "-ac", "2", wav], check=True)
        db = os.path.join(rig.data_dir(), "1", "storage.db")
        sqlite(db, "insert into media(file_name, title, hash, duration, encryption_key) "
                   "values('tone.wav', 'Tone', 'h', 2500, '')")

        def heard_ms(since):
            """How long the tone has sounded in the capture after byte `since` (16-bit stereo)."""
            with open(rig.capture, "rb") as f:
                f.seek(since)
                data = f.read()
            frames = [i for i in range(0, len(data) - 3, 4)
                      if abs(int.from_bytes(data[i:i + 2], "little", signed=True)) > 4000]
            return (frames[-1] - frames[0]) // 4 * 1000 // 44100 if frames else 0

        # Without an account the instance does nothing but its pump and journal: the preview
        # sounds, but reports no position.
        size_before = os.path.getsize(rig.capture) if os.path.exists(rig.capture) else 0
        a.send(frame({"cmd": "TEST_PLAY", "play": True, "filename": "tone.wav"}))
        try:
            wait_for(lambda: heard_ms(size_before) >= 1500, "1.5 s of the preview")
        except WaitTimeout:
            pass
        check(heard_ms(size_before) >= 1500, "the preview sounds without an account")
        got = drain(a)
        check(not [m for m in got if m["cmd"] == "TEST_PLAYBACK" and m.get("status") == "pos"],
              "no position pushes without an account: %s" % got)
        a.send(frame({"cmd": "TEST_PLAY", "play": False}))
        drain(a)
        a.send(frame({"cmd": "SET_CONFIGS", "group": "account",
                      "account": {"identity": ADMIN["identity"], "token": TOKEN}}))
        _, got = wait_message(a, "SET_CONFIGS_RESULT")
        check(got and got[-1].get("code") == "OK", "account set: %s" % got)
        drain(a)
        drain(b)

        size_before = os.path.getsize(rig.capture) if os.path.exists(rig.capture) else 0
        sent_at = time.monotonic()
        a.send(frame({"cmd": "TEST_PLAY", "play": True, "filename": "tone.wav", "volume": 250}))
        positions = []
        stop = None
        for _ in turns():
            if stop is not None:
                break
            raw = a.message(timeout=1.0)
            if raw is None:
                continue
            msg = parse(raw)
            if msg.get("cmd") == "TEST_PLAYBACK":
                if msg["status"] == "pos":
                    check(msg["instance"] == inst and msg["len"] == 2500, "position push %s" % msg)
                    positions.append((time.monotonic(), msg["pos"]))
                else:
                    stop = msg
        stopped_at = time.monotonic()
        check(stop is not None and stop["instance"] == inst, "TEST_PLAYBACK stop at the end")
        check(len(positions) >= 3, "position pushes: %s" % positions)
        # At most one push per 400 ms of the service's time. Every push was sent between our
        # TEST_PLAY and our reading of the stop, so that span bounds the pushes from above
        # however late a loaded machine delivers them (when they arrive says nothing).
        span = stopped_at - sent_at
        check(len(positions) <= int(span / 0.4) + 1,
              "%d position pushes within %.2f s: more than one per 400 ms" % (len(positions), span))
        check(all(0 <= p <= 2500 for _, p in positions), "positions within the file: %s" % positions)
        check(all(p2 >= p1 for (_, p1), (_, p2) in zip(positions, positions[1:])), "positions go forward")
        expect_sequence("the other monitor hears no preview", drain(b), [])
        # The preview reached the device: the capture grew with non-silent samples.
        time.sleep(0.5)
        with open(rig.capture, "rb") as f:
            f.seek(size_before)
            data = f.read()
        loud = max((abs(int.from_bytes(data[i:i + 2], "little", signed=True)) for i in range(0, len(data) - 1, 2)),
                   default=0)
        # 0.8 of full scale, mixed down by the stereo pan law; volume 250 unclamped would clip.
        check(12000 < loud < 26000, "capture peak %d after TEST_PLAY at a clamped volume" % loud)

        # Stopping by command, and by the client leaving.
        a.send(frame({"cmd": "TEST_PLAY", "play": True, "filename": "tone.wav"}))
        time.sleep(0.3)
        a.send(frame({"cmd": "TEST_PLAY", "play": False}))
        got = drain(a)
        check(got and got[-1] == {"cmd": "TEST_PLAYBACK", "status": "stop", "instance": inst},
              "stop by command: %s" % got)
        c = rig.peer()
        c.send(frame({"cmd": "TEST_PLAY", "play": True, "filename": "tone.wav"}))
        time.sleep(0.3)
        c.close()
        rig.peers.remove(c)
        time.sleep(0.5)
        check(rig.svc.alive(), "service alive after the previewing client left")
        a.send(frame({"cmd": "GET_PLAYLIST"}))
        check(any(m["cmd"] == "SET_PLAYLIST" for m in drain(a)), "served after the previewing client left")
    finally:
        rig.close()


def main():
    binary, section = sys.argv[1], sys.argv[3]
    sections = {"commands": section_commands, "server": section_server, "configs": section_configs,
                "writes": section_writes, "preview": section_preview}
    sections[section](binary)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
