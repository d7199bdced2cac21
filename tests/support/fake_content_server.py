#!/usr/bin/env python3
"""Fake content server for tests: HTTPS on 127.0.0.1 with a per-run test CA.

Listeners (all on port 0; the chosen ports go to <workdir>/ports.json once listening):
  https             the API and media files, certificate for 127.0.0.1 and localhost
  https_wrong_host  the same handler with a certificate for another host name
  control           plain HTTP control API for tests (127.0.0.1 only)

ports.json also holds "pid", "ca" (the test CA to trust) and "base_path".

Every exchange is recorded as one JSON line in <workdir>/requests.jsonl and can be read
back with GET /control/requests[?since=N].

Control API (JSON bodies):
  POST /control/rules    {"rules":[rule,...], "replace":bool}  scripted replies (see Rule)
  POST /control/clock    {"offset_ms"|"fixed_unix"|"running_from", "offset", "timezone"}
                         "running_from" may come with "skip_file": a file holding milliseconds
                         the running clock has skipped ahead since it was set (a test that runs
                         the player in loop time writes there how far loop time has jumped)
  POST /control/content  {"media":{name:{"path"|"text"|"size",...}}, "json":{...}, "accounts":[...],
                          "enforce":{...}}  (merged into the scenario)
  POST /control/reset    forget rules, records and sessions; reload the scenario
  POST /control/release  {"hold": NAME}  lets the replies held by rules with that "hold" go
  GET  /control/requests the record
  GET  /control/state    ports, scenario, rule counters and "accepted_connections" (TCP
                         connections each listener accepted since the start or the last reset;
                         the API keeps HTTP/1.1 connections open between requests)

Scenario JSON (--scenario FILE, or /control/content):
  {"accounts":[{"login","password","identity","token"}],
   "media":{"music/a.mp3":{"path":FILE} | {"text":TEXT} | {"size":N}},
   "json":{"gettitle":{...}},          fixed JSON replies of GET endpoints
   "schedules":{id: document}, "playlists":{id: {"files":[...]}},   hashes derived from content
                                       (or the document's own "hash")
   "locations":[node,...],             the location tree of get_locations: folders {"name","fid",
                                       "children"}, locations {"name","id","identity"}; a location's
                                       "identity" names the account whose token get_location_token
                                       hands out (it is never sent in the tree); a location handed
                                       out once reads "connected":true from then on
   "enforce":{"signature":false, "cookie":true}}

Endpoints are registered with @endpoint(method, name); names without a leading "/" live
under the API base path (default "/api/"), names with one at the host root. Media files
are served from the root for any other GET path.
"""
import argparse
import gzip
import hashlib
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ca  # noqa: E402

MAX_BODY = 64 * 1024 * 1024
FILE_CHUNK = 256 * 1024


# ---------------------------------------------------------------------------------------
# Shared state


class State:
    def __init__(self, workdir, scenario, base_path):
        self.lock = threading.RLock()
        self.workdir = workdir
        self.base_path = base_path
        self.initial_scenario = scenario
        self.stopping = threading.Event()
        self.record_file = open(os.path.join(workdir, "requests.jsonl"), "a", encoding="utf-8")
        self.ports = {}
        self.reset()

    def reset(self):
        with self.lock:
            self.scenario = json.loads(json.dumps(self.initial_scenario))
            self.scenario.setdefault("accounts", [])
            self.scenario.setdefault("media", {})
            self.scenario.setdefault("json", {})
            self.scenario.setdefault("schedules", {})
            self.scenario.setdefault("playlists", {})
            self.scenario.setdefault("enforce", {})
            self.rules = []
            self.records = []
            self.sequence = 0
            self.sessions = {}          # cookie value -> account
            self.clock = {"offset_ms": 0, "offset": 0, "timezone": "UTC"}
            self.good_replies = {}      # endpoint -> count of unscripted replies
            self.history = {}           # "filename|time|type" -> times "add_history" accepted it
            self.connected_locations = set()   # ids get_location_token handed out
            self.accepted = {}          # listener name -> TCP connections accepted
            self.holds = {}             # "hold" name -> Event set by /control/release

    def hold(self, name):
        """The event that /control/release sets for replies held under `name`."""
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def enforce(self, what, default):
        return bool(self.scenario["enforce"].get(what, default))

    def account_by_login(self, login):
        for account in self.scenario["accounts"]:
            if account.get("login") == login:
                return account
        return None

    def account_by_identity(self, identity):
        for account in self.scenario["accounts"]:
            if account.get("identity") == identity:
                return account
        return None

    def record(self, entry):
        with self.lock:
            self.sequence += 1
            entry["seq"] = self.sequence
            self.records.append(entry)
            self.record_file.write(json.dumps(entry, sort_keys=True) + "\n")
            self.record_file.flush()

    def server_now_ms(self):
        with self.lock:
            clock = dict(self.clock)
        if "fixed_unix" in clock:
            return int(clock["fixed_unix"] * 1000)
        if "running_from" in clock:
            skipped = 0
            if "skip_file" in clock:
                try:
                    with open(clock["skip_file"]) as f:
                        skipped = int(f.read().strip() or 0)
                except (OSError, ValueError):
                    pass
            return int(clock["running_from"] * 1000 + (time.monotonic() - clock["_set_at"]) * 1000) + skipped
        return int(time.time() * 1000) + int(clock.get("offset_ms", 0))


# ---------------------------------------------------------------------------------------
# Scripted replies


class Rule:
    """One scripted reply. Fields:
    endpoint  endpoint name ("gettime", "login") or request path ("/music/a.mp3"); "*" = any
    method    optional method filter
    field, value   only when the form body has field=value
    status, body (text), json (object), headers ([[name, value], ...]), content_type
    body_size  the body text repeated (and cut) to this many bytes: a large reply without a
               large rule (the rule is kept in every request's record)
    delay_ms  wait before the headers;  hang: accept and never answer
    hold      a name: wait before the headers until POST /control/release names it (a reply
              that must come after something the test does, however slow the machine)
    drip_bps  send the body at this rate;  truncate_after: advertise the full length, send N bytes
    stall_after  advertise the full length, send N bytes, then keep the connection open, silent
    reset     close the connection without a reply
    close_after  send the reply as usual (it does not announce a close), then close the connection
    endless_headers / endless_body   never-ending header block or body
    gzip      compress the body (Content-Encoding: gzip)
    serve     send the normal reply (e.g. a media file) with this rule's faults applied
    times     apply this many times (0 = always);  after: skip the first N matching requests
    """

    def __init__(self, spec):
        self.spec = dict(spec)
        self.endpoint = spec.get("endpoint", "*")
        self.times = int(spec.get("times", 0))
        self.after = int(spec.get("after", 0))
        self.seen = 0
        self.used = 0

    def matches(self, endpoint, path, method, form):
        if self.endpoint not in ("*", endpoint, path):
            return False
        if self.spec.get("method") and self.spec["method"] != method:
            return False
        if "field" in self.spec and form.get(self.spec["field"]) != self.spec.get("value"):
            return False
        return True

    def take(self):
        """Counts one matching request; True when the rule applies to it."""
        self.seen += 1
        if self.seen <= self.after:
            return False
        if self.times and self.used >= self.times:
            return False
        self.used += 1
        return True


# ---------------------------------------------------------------------------------------
# Endpoints

ENDPOINTS = {}


def endpoint(method, name):
    def register(function):
        ENDPOINTS[(method, name)] = function
        return function
    return register


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain", headers=None, file_path=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = list(headers or [])
        self.file_path = file_path


def json_reply(obj, status=200, headers=None):
    return Reply(status, json.dumps(obj), "application/json", headers)


@endpoint("POST", "/login")
def handle_login(request):
    state = request.state
    account = state.account_by_login(request.form.get("identity"))
    if account is None:
        return json_reply({"result": "WRONG_LOGIN", "error_desc": "Unknown login"}, 403)
    if account.get("password") != request.form.get("password"):
        return json_reply({"result": "WRONG_PASSWORD", "error_desc": "Wrong password"}, 403)
    session = secrets.token_hex(16)
    with state.lock:
        state.sessions[session] = account
    cookie = "session=%s; Max-Age=3600; Path=/; Secure; HttpOnly" % session
    return json_reply({"result": "OK", "name": account.get("name", "Location"),
                       "group": account.get("group", "Group"),
                       "project": account.get("project", "Project")},
                      headers=[("Set-Cookie", cookie)])


@endpoint("GET", "get_auth_token")
def handle_get_auth_token(request):
    account = request.session_account
    if account is None:
        if request.state.enforce("cookie", True):
            return json_reply({"result": "NOT_LOGGED_IN", "error_desc": "No session"}, 403)
        return json_reply({"result": "NOT_LOGGED_IN", "error_desc": "No session"})
    return json_reply({"result": "OK", "identity": account.get("identity", ""),
                       "token": account.get("token", "")})


def public_locations(nodes, connected):
    """The location tree as a client sees it: no account identities, and "connected" set on
    every location whose token was handed out."""
    result = []
    for node in nodes if isinstance(nodes, list) else []:
        if not isinstance(node, dict):
            result.append(node)
            continue
        copy = {key: value for key, value in node.items() if key != "identity"}
        if "children" in node:
            copy["children"] = public_locations(node["children"], connected)
        if "id" in node and str(node["id"]) in connected:
            copy["connected"] = True
        result.append(copy)
    return result


def find_location(nodes, location_id):
    for node in nodes if isinstance(nodes, list) else []:
        if not isinstance(node, dict):
            continue
        if "id" in node and str(node["id"]) == location_id:
            return node
        found = find_location(node.get("children"), location_id)
        if found is not None:
            return found
    return None


@endpoint("GET", "get_locations")
def handle_get_locations(request):
    """The scenario's location tree, for a logged-in (administrator) session only."""
    state = request.state
    if request.session_account is None and state.enforce("cookie", True):
        return json_reply({"result": "FORBIDDEN", "error_desc": "No session"}, 403)
    with state.lock:
        root = public_locations(state.scenario.get("locations", []), state.connected_locations)
    return json_reply({"result": "OK", "root": root})


@endpoint("POST", "get_location_token")
def handle_get_location_token(request):
    """The identity and token of the account behind one location of the tree."""
    state = request.state
    if request.session_account is None and state.enforce("cookie", True):
        return json_reply({"result": "FORBIDDEN", "error_desc": "No session"}, 403)
    location_id = request.form.get("location_id", "")
    with state.lock:
        node = find_location(state.scenario.get("locations", []), location_id)
        account = state.account_by_identity(node.get("identity")) if node is not None else None
        if account is None:
            return json_reply({"result": "NOT_FOUND", "error_desc": "No such location"})
        state.connected_locations.add(location_id)
    return json_reply({"result": "OK", "identity": account.get("identity", ""),
                       "token": account.get("token", ""), "location_id": node["id"]})


@endpoint("GET", "gettime")
def handle_gettime(request):
    state = request.state
    with state.lock:
        clock = dict(state.clock)
    return json_reply({"unix_time": state.server_now_ms() // 1000,
                       "offset": int(clock.get("offset", 0)),
                       "timezone": clock.get("timezone", "UTC")})


def content_hash(document):
    """Hash of a schedule or playlist: derived from its content, so an edit changes it."""
    if isinstance(document, dict) and "hash" in document:
        return str(document["hash"])
    return hashlib.md5(json.dumps(document, sort_keys=True).encode("utf-8")).hexdigest()


def split_list(text):
    return [piece for piece in (text or "").split(",") if piece]


@endpoint("POST", "check_schedule")
def handle_check_schedule(request):
    with request.state.lock:
        schedules = dict(request.state.scenario["schedules"])
    ids = sorted(schedules)
    return json_reply({"result": "OK", "id_list": ids, "hash_list": [content_hash(schedules[i]) for i in ids]})


@endpoint("POST", "check_playlist")
def handle_check_playlist(request):
    """The playlists asked about whose content no longer has the hash sent for it: the player
    fetches every pair it gets back."""
    with request.state.lock:
        playlists = dict(request.state.scenario["playlists"])
    ids = (request.form.get("id_list") or "").split(",")
    sent = (request.form.get("hash_list") or "").split(",")
    changed = []
    for position, playlist_id in enumerate(ids):
        if playlist_id not in playlists:
            continue
        current = content_hash(playlists[playlist_id])
        if position < len(sent) and sent[position] == current:
            continue
        changed.append((playlist_id, current))
    return json_reply({"result": "OK", "id_list": [i for i, _ in changed], "hash_list": [h for _, h in changed]})


@endpoint("POST", "get_schedule")
def handle_get_schedule(request):
    with request.state.lock:
        schedule = request.state.scenario["schedules"].get(request.form.get("id"))
    if schedule is None:
        return json_reply({"result": "NOT_FOUND"}, 404)
    return json_reply(schedule)


@endpoint("POST", "get_playlist")
def handle_get_playlist(request):
    with request.state.lock:
        playlist = request.state.scenario["playlists"].get(request.form.get("id"))
    if playlist is None:
        return json_reply({"result": "NOT_FOUND"}, 404)
    reply = {key: value for key, value in playlist.items() if key != "hash"}
    reply["hash"] = content_hash(playlist)
    return json_reply(reply)


@endpoint("POST", "add_history")
def handle_add_history(request):
    """Accepts every play; a row posted again (at-least-once upload) is counted, not refused."""
    form = request.form
    key = "|".join(form.get(name, "") for name in ("filename", "time", "type"))
    with request.state.lock:
        request.state.history[key] = request.state.history.get(key, 0) + 1
    return Reply(200, "OK")


@endpoint("POST", "checkupdate")
def handle_checkupdate(request):
    """The scenario's "update" offer: {"URL" or "package" (a media name served by this server),
    "hash" (default: the MD5 of that media file), "version", "type"}. Without one: no update."""
    with request.state.lock:
        offer = dict(request.state.scenario.get("update") or {})
        media = request.state.scenario["media"]
        package = offer.pop("package", None)
        if package is not None:
            offer.setdefault("URL", "https://127.0.0.1:%d/%s" % (request.server.server_address[1], package))
            if "hash" not in offer and package in media and "path" in media[package]:
                with open(media[package]["path"], "rb") as f:
                    offer["hash"] = hashlib.md5(f.read()).hexdigest()
    if not offer:
        return json_reply({"result": "NO_UPDATE"})
    offer.setdefault("result", "OK")
    return json_reply(offer)


def handle_media(request):
    """Any GET below the host root that no endpoint claims: a media file."""
    name = urllib.parse.unquote(request.path_only.lstrip("/"))
    with request.state.lock:
        media = request.state.scenario["media"].get(name)
    if media is None:
        return Reply(404, "Not found\n")
    if "path" in media:
        return Reply(200, content_type="application/octet-stream", file_path=media["path"])
    if "text" in media:
        return Reply(200, media["text"], "application/octet-stream")
    return Reply(200, bytes(i % 251 for i in range(int(media.get("size", 0)))),
                 "application/octet-stream")


def handle_json_endpoint(request, name):
    """GET endpoints whose reply is a fixed JSON document of the scenario."""
    with request.state.lock:
        document = request.state.scenario["json"].get(name)
    if document is None:
        return None
    return json_reply(document)


# ---------------------------------------------------------------------------------------
# Signature


def expected_signature(body, secret):
    if body:
        pairs = []
        for piece in body.split("&"):
            name, _, value = piece.partition("=")
            pairs.append((name.encode("latin-1", "replace"),
                          urllib.parse.unquote_to_bytes(value.replace("+", " "))))
        pairs.sort(key=lambda pair: pair[0])     # stable: equal names keep body order
        text = b"".join(value + b":" for _, value in pairs) + secret.encode("utf-8")
    else:
        text = secret.encode("utf-8")
    return hashlib.md5(text).hexdigest()


def check_signature(state, header, body):
    if header is None:
        return "absent"
    identity, _, digest = header.partition(" ")
    account = state.account_by_identity(identity)
    if account is None:
        return "unknown identity"
    if digest != expected_signature(body, account.get("token", "")):
        return "bad"
    return "ok"


# ---------------------------------------------------------------------------------------
# HTTP handling


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ContentServer/1.0"
    sys_version = ""

    def log_message(self, fmt, *args):   # the JSON record replaces the access log
        pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_HEAD(self):
        self.dispatch("HEAD")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def dispatch(self, method):
        state = self.server.state
        started = time.monotonic()
        raw = self.read_body()
        parsed = urllib.parse.urlsplit(self.path)
        self.state = state
        self.method = method
        self.path_only = parsed.path
        body_text = raw.decode("latin-1")
        self.form = {k: v for k, v in urllib.parse.parse_qsl(body_text, keep_blank_values=True)}
        cookies = {}
        for line in self.headers.get_all("Cookie") or []:
            for piece in line.split(";"):
                name, _, value = piece.strip().partition("=")
                if name:
                    cookies[name] = value
        with state.lock:
            self.session_account = state.sessions.get(cookies.get("session"))
        endpoint_name = parsed.path
        if parsed.path.startswith(state.base_path):
            endpoint_name = parsed.path[len(state.base_path):]
        signature = check_signature(state, self.headers.get("Player-auth"), body_text)
        entry = {
            "mono": started, "wall": time.time(), "method": method, "path": parsed.path,
            "query": parsed.query, "endpoint": endpoint_name,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body_text, "form": self.form, "signature": signature, "cookies": cookies,
            "listener": self.server.listener_name,
        }
        reply, rule = self.choose_reply(state, method, endpoint_name, signature)
        entry["reply"] = {"status": reply.status if reply else None,
                          "rule": rule.spec if rule else None}
        state.record(entry)
        self.send(reply, rule)

    def choose_reply(self, state, method, endpoint_name, signature):
        request = self
        chosen = None
        with state.lock:
            for rule in state.rules:
                if rule.matches(endpoint_name, self.path_only, method, self.form) and rule.take():
                    if not rule.spec.get("serve"):
                        return self.scripted(rule), rule
                    chosen = rule   # the normal reply, sent with the rule's faults
                    break
        if state.enforce("signature", False) and signature != "ok" and endpoint_name != "/login":
            return json_reply({"result": "BAD_SIGNATURE", "error_desc": signature}, 403), None
        handler = ENDPOINTS.get((method if method != "HEAD" else "GET", endpoint_name))
        reply = handler(request) if handler else None
        if reply is None and method in ("GET", "HEAD"):
            reply = handle_json_endpoint(request, endpoint_name)
            if reply is None and not self.path_only.startswith(state.base_path):
                reply = handle_media(request)
        if reply is None:
            reply = Reply(404, "Unknown endpoint\n")
        with state.lock:
            state.good_replies[endpoint_name] = state.good_replies.get(endpoint_name, 0) + 1
        return reply, chosen

    def scripted(self, rule):
        spec = rule.spec
        if "json" in spec:
            reply = json_reply(spec["json"], int(spec.get("status", 200)))
        else:
            reply = Reply(int(spec.get("status", 200)), spec.get("body", ""),
                          spec.get("content_type", "text/plain"))
            if "body_size" in spec:
                size = int(spec["body_size"])
                pattern = reply.body or b" "
                reply.body = (pattern * (size // len(pattern) + 1))[:size]
        reply.headers.extend(tuple(h) for h in spec.get("headers", []))
        return reply

    def wait(self, seconds):
        """Sleeps, but gives up when the server stops; False then."""
        return not self.server.state.stopping.wait(seconds)

    def send(self, reply, rule):
        spec = rule.spec if rule else {}
        if spec.get("delay_ms"):
            if not self.wait(spec["delay_ms"] / 1000.0):
                return
        if spec.get("hold"):
            released = self.server.state.hold(spec["hold"])
            while not released.wait(0.05):
                if self.server.state.stopping.is_set():
                    return
        if spec.get("hang"):
            self.wait(3600)
            self.close_connection = True
            return
        if spec.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            self.close_connection = True
            self.connection.close()
            return
        if spec.get("endless_headers"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
            while not self.server.state.stopping.is_set():
                self.wfile.write(line * 64)
            return
        body = reply.body
        headers = list(reply.headers)
        if spec.get("gzip"):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        length = os.path.getsize(reply.file_path) if reply.file_path else len(body)
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        for name, value in headers:
            self.send_header(name, value)
        if spec.get("endless_body"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            while not self.server.state.stopping.is_set():
                self.wfile.write(chunk)
            return
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if spec.get("close_after"):
            self.close_connection = True
        if self.method == "HEAD":
            return
        limit = int(spec["truncate_after"]) if "truncate_after" in spec else None
        stall = "stall_after" in spec
        if stall:
            limit = int(spec["stall_after"])
        drip = float(spec.get("drip_bps", 0))
        sent = 0
        for piece in self.body_pieces(reply, body):
            if limit is not None and sent + len(piece) > limit:
                piece = piece[:limit - sent]
            if drip:
                for i in range(0, len(piece), max(1, int(drip / 10))):
                    part = piece[i:i + max(1, int(drip / 10))]
                    self.wfile.write(part)
                    self.wfile.flush()
                    if not self.wait(len(part) / drip):
                        return
            else:
                self.wfile.write(piece)
            sent += len(piece)
            if limit is not None and sent >= limit:
                self.wfile.flush()
                if stall:
                    self.wait(3600)
                self.close_connection = True
                return

    @staticmethod
    def body_pieces(reply, body):
        if reply.file_path:
            with open(reply.file_path, "rb") as f:
                while True:
                    piece = f.read(FILE_CHUNK)
                    if not piece:
                        return
                    yield piece
        else:
            yield body


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj, status=200):
        data = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        if parsed.path == "/control/requests":
            since = int(query.get("since", 0))
            with state.lock:
                self.reply([r for r in state.records if r["seq"] > since])
        elif parsed.path == "/control/state":
            with state.lock:
                self.reply({"ports": state.ports, "scenario": state.scenario,
                            "rules": [{"spec": r.spec, "used": r.used, "seen": r.seen}
                                      for r in state.rules],
                            "good_replies": state.good_replies, "history": state.history,
                            "accepted_connections": dict(state.accepted)})
        else:
            self.reply({"error": "unknown control path"}, 404)

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        try:
            data = json.loads(self.rfile.read(length) or b"{}")
        except ValueError as error:
            self.reply({"error": str(error)}, 400)
            return
        path = urllib.parse.urlsplit(self.path).path
        with state.lock:
            if path == "/control/rules":
                rules = data.get("rules", [data] if "endpoint" in data else [])
                if data.get("replace"):
                    state.rules = []
                state.rules.extend(Rule(r) for r in rules)
            elif path == "/control/clock":
                clock = dict(data)
                clock["_set_at"] = time.monotonic()
                clock.setdefault("offset", state.clock.get("offset", 0))
                clock.setdefault("timezone", state.clock.get("timezone", "UTC"))
                state.clock = clock
            elif path == "/control/content":
                for key, value in data.items():
                    if isinstance(value, dict) and isinstance(state.scenario.get(key), dict):
                        state.scenario[key].update(value)
                    else:
                        state.scenario[key] = value
            elif path == "/control/reset":
                state.reset()
            elif path == "/control/release":
                state.hold(str(data.get("hold"))).set()
            else:
                self.reply({"error": "unknown control path"}, 404)
                return
        self.reply({"result": "OK"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, state, handler, listener_name, context=None):
        super().__init__(("127.0.0.1", 0), handler)
        self.state = state
        self.listener_name = listener_name
        if context is not None:
            # The handshake runs on the request's thread, so a client that connects and
            # never speaks cannot stall the accept loop.
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    def get_request(self):
        connection = super().get_request()
        with self.state.lock:
            self.state.accepted[self.listener_name] = self.state.accepted.get(self.listener_name, 0) + 1
        return connection

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ssl.SSLError, ConnectionError, BrokenPipeError, TimeoutError, OSError)):
            return   # clients that refuse our certificate or hang up are part of the tests
        super().handle_error(request, client_address)


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def start_websocket_listener(state):
    """Place for the live-stream websocket listener (an asyncio loop thread); returns its
    port, or None while the scenario has no live stream."""
    return None


def main():
    parser = argparse.ArgumentParser(description="Fake content server for tests")
    parser.add_argument("--workdir", required=True, help="ports.json, requests.jsonl, certificates")
    parser.add_argument("--scenario", help="scenario JSON file")
    parser.add_argument("--base-path", default="/api/")
    args = parser.parse_args()

    workdir = os.path.abspath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    certs = {"ca": os.path.join(workdir, "ca.pem"), "cert": os.path.join(workdir, "server.pem"),
             "key": os.path.join(workdir, "server.key"),
             "wrong_host_cert": os.path.join(workdir, "wronghost.pem"),
             "wrong_host_key": os.path.join(workdir, "wronghost.key")}
    if not all(os.path.exists(p) for p in certs.values()):
        certs = test_ca.make_all(workdir)
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)

    state = State(workdir, scenario, args.base_path)
    servers = {
        "https": Server(state, Handler, "https", tls_context(certs["cert"], certs["key"])),
        "https_wrong_host": Server(state, Handler, "https_wrong_host",
                                   tls_context(certs["wrong_host_cert"], certs["wrong_host_key"])),
        "control": Server(state, ControlHandler, "control"),
    }
    state.ports = {name: server.server_address[1] for name, server in servers.items()}
    ws_port = start_websocket_listener(state)
    if ws_port:
        state.ports["ws"] = ws_port
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
               for s in servers.values()]
    for thread in threads:
        thread.start()

    done = threading.Event()

    def stop(signum, frame):
        state.stopping.set()
        done.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    info = dict(state.ports)
    info.update({"pid": os.getpid(), "ca": certs["ca"], "base_path": args.base_path})
    temporary = os.path.join(workdir, "ports.json.tmp")
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(info, f)
    os.replace(temporary, os.path.join(workdir, "ports.json"))

    while not done.wait(0.5):
        pass
    for server in servers.values():
        server.shutdown()
        server.server_close()
    state.record_file.close()


if __name__ == "__main__":
    main()
