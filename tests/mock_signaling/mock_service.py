#!/usr/bin/python3
"""Local stand-in for the Torvel Vey signaling service, for tests only.

Run with /usr/bin/python3 (standard library only):

    mock_service.py --cert server.pem --key server.key [--host 127.0.0.1] [--port 0]
                    [--static-dir DIR] [--watch-stdin]

Serves HTTPS (HTTP/1.1 only, one thread per connection) and prints "PORT <n>" as its first
line on stdout once it listens. With --watch-stdin it exits when its stdin reaches end of file,
so it never outlives the test process that started it.

Service routes (what the plug-in talks to). Path segments are percent-decoded one by one
for lookup, so "/session/a%2Fb" names the session "a/b"; the log keeps the raw target. Like a
service that compares raw segments, /session routes take each segment only in its one right
form: unreserved characters (A-Z a-z 0-9 - . _ ~) as they are, every other byte as %XX with
upper-case hex. Any other escaping ("a%2Eb", "%c3%bc") answers 400 {"error":"non_canonical_path"}.

  POST   /session/control-token           {"studioId"} -> {"token"}; creates the session when
                                          new; a session keeps its token until it is deleted
  POST   /session/update                  X-Session-Token; {"studioId","bufferMs",
                                          "pluginVersion"?,"daw"?} -> {"ok":true}
  GET    /session/{sid}                   {"listeners":{lid:{"hasOffer","hasAnswer","listening"}},
                                          "paused","bufferMs"}; an unknown session lists none
  DELETE /session/{sid}                   X-Session-Token; removes the session
  POST   /session/{sid}/pause | /resume   X-Session-Token; sets or clears the paused flag
  POST   /session/{sid}/listener/{lid}/offer   {"offer","iceCandidates","bufferMs"}
  GET    /session/{sid}/listener/{lid}/answer  {"answer","candidates"}, 404 before the answer
  DELETE /session/{sid}/listener/{lid}
  POST   /session/create                  -> {"sessionId","listenUrl"}
  POST   /session/{sid}/offer | /ice      {"offer"} | {"candidate"}; stored
  GET    /version                         {"latestVersion":"1.0.21","required":false,...}
  GET    /turn-credentials[?sessionId=]   JSON array of ICE servers: a local STUN entry, or the
                                          list set through /__mock/turn-credentials or
                                          --turn-credentials FILE
  POST   /support/diagnostic              any JSON object -> {"reference":"REF-<n>"}
  GET    /listen/{sid}                    the listener page: DIR/listen.html (or listener.html);
                                          /listen/{file} serves DIR/{file}, for the page's assets
  GET    /static/{path}                   files under DIR

  Routes guarded by X-Session-Token answer 401 {"error":"invalid_session_token"} unless the
  session exists and the header equals its token. Bad JSON gives 400.

Control routes (tests and the listener page; never written to the request log):

  POST   /__mock/reset                    forget sessions, rules and the log
  POST   /__mock/rules                    one rule object or an array of them (below)
  GET    /__mock/rules                    the rules with their remaining uses
  DELETE /__mock/rules
  GET    /__mock/requests[?since=SEQ][&waitMs=MS]   log entries with seq > SEQ; with waitMs the
                                          reply waits up to MS for at least one such entry
  DELETE /__mock/requests                 clears the log (sequence numbers keep counting)
  GET    /__mock/sessions                 {"sessions":[sid...]}
  PUT    /__mock/turn-credentials         the raw body becomes the TURN list served (until reset)
  DELETE /__mock/turn-credentials         back to the list given at start-up
  GET    /__mock/session/{sid}            the whole session state, 404 when unknown
  POST   /__mock/session/{sid}            {"token"?,"paused"?,"bufferMs"?} creates or changes
  DELETE /__mock/session/{sid}
  POST   /__mock/session/{sid}/join       {"listenerId"?,"listening"?} -> {"listenerId"}; a
                                          listener joins (the session is created when new)
  GET    /__mock/session/{sid}/listener/{lid}/offer[?waitMs=MS]
                                          {"offer","iceCandidates","bufferMs"}, 404 until posted
  POST   /__mock/session/{sid}/listener/{lid}/answer   {"answer","candidates"?,"listening"?}
  POST   /__mock/session/{sid}/listener/{lid}/state    {"listening"}
  DELETE /__mock/session/{sid}/listener/{lid}           the listener leaves

Rule object (scripted reply), checked in the order added; the first matching rule with uses
left is used once:

  {"method": "GET" (or "" / "*" for any),
   "path": "/session/*/listener/*/answer"  ('*' matches within one segment; compared with the
           raw path, query excluded, so a rule tells right escaping from wrong),
   "status": 403 (0 or missing: answer normally after the delay),
   "body": "text", "headers": {"Name": "value"}, "contentType": "application/json",
   "delayMs": 1500, "drop": false (close the connection without a reply, after the delay),
   "times": 1 (-1: for ever)}

Log entry: {"seq","tNs" (CLOCK_MONOTONIC ns when the request head was read, comparable with
C++ std::chrono::steady_clock), "method","target" (raw, exactly as sent),"targetB64",
"headers":[[name,value],...] (in order, as sent),"body" (UTF-8 text),"bodyB64"}.
"""

import argparse
import base64
import json
import mimetypes
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

TOKEN_HEADER = "X-Session-Token"
DEFAULT_VERSION_REPLY = '{"latestVersion":"1.0.21","required":false,"message":"","downloadUrl":""}'
DEFAULT_TURN_REPLY = '[{"urls":"stun:127.0.0.1:3478"}]'
STARTUP_TURN_REPLY = [DEFAULT_TURN_REPLY]  # replaced by --turn-credentials
MAX_BODY = 16 * 1024 * 1024
MAX_WAIT_MS = 60000


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def decode_segment(raw):
    # Invalid UTF-8 stays distinct instead of collapsing into replacement characters.
    return unquote(raw, encoding="utf-8", errors="surrogateescape")


UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def canonical_segment(decoded):
    """The one right escaping of a decoded segment."""
    raw = decoded.encode("utf-8", "surrogateescape")
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in raw)


def as_text(value):
    """The latin-1 text http.server hands us, back as the UTF-8 text the client sent."""
    return value.encode("latin-1", "replace").decode("utf-8", "replace")


def json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


class HttpError(Exception):
    def __init__(self, status, error):
        super().__init__(error)
        self.status = status
        self.error = error


class Listener:
    def __init__(self, lid, listening=True):
        self.id = lid
        self.listening = listening
        self.offer = None  # {"offer", "iceCandidates", "bufferMs"}
        self.answer = None  # {"answer", "candidates"}

    def summary(self):
        return {"hasOffer": self.offer is not None,
                "hasAnswer": self.answer is not None,
                "listening": self.listening}

    def dump(self):
        d = {"id": self.id}
        d.update(self.summary())
        d["offer"] = self.offer
        d["answer"] = self.answer
        return d


class Session:
    def __init__(self, sid):
        self.id = sid
        self.token = ""
        self.paused = False
        self.buffer_ms = None
        self.plugin_version = None
        self.daw = None
        self.update_count = 0
        self.listeners = {}  # insertion order is the listing order
        self.offer = None
        self.ice = []

    def dump(self):
        return {"id": self.id, "token": self.token, "paused": self.paused,
                "bufferMs": self.buffer_ms, "pluginVersion": self.plugin_version,
                "daw": self.daw, "updateCount": self.update_count,
                "offer": self.offer, "ice": list(self.ice),
                "listeners": [l.dump() for l in self.listeners.values()]}


class Rule:
    def __init__(self, fields):
        if not isinstance(fields, dict):
            raise HttpError(400, "rule_must_be_object")
        self.method = str(fields.get("method") or "*").upper()
        path = fields.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise HttpError(400, "rule_needs_path")
        self.path = path
        self.pattern = re.compile("[^/]*".join(re.escape(p) for p in path.split("*")))
        self.status = int(fields.get("status") or 0)
        self.body = str(fields.get("body") or "")
        self.headers = dict(fields.get("headers") or {})
        self.content_type = str(fields.get("contentType") or "application/json")
        self.delay_ms = max(0, int(fields.get("delayMs") or 0))
        self.drop = bool(fields.get("drop"))
        times = fields.get("times")
        self.remaining = 1 if times is None else int(times)

    def matches(self, method, raw_path):
        if self.remaining == 0:
            return False
        if self.method not in ("*", "") and self.method != method:
            return False
        return bool(self.pattern.fullmatch(raw_path))

    def dump(self):
        return {"method": self.method, "path": self.path, "status": self.status,
                "body": self.body, "headers": self.headers, "contentType": self.content_type,
                "delayMs": self.delay_ms, "drop": self.drop, "remaining": self.remaining}


class State:
    def __init__(self):
        self.cond = threading.Condition()
        self.sessions = {}
        self.rules = []
        self.log = []
        self.next_seq = 1
        self.next_reference = 1
        self.next_listener = 1
        self.turn_reply = DEFAULT_TURN_REPLY

    # Every method below expects self.cond to be held by the caller.

    def changed(self):
        self.cond.notify_all()

    def session(self, sid, create=False):
        s = self.sessions.get(sid)
        if s is None and create:
            s = self.sessions[sid] = Session(sid)
        return s

    def take_rule(self, method, raw_path):
        for rule in self.rules:
            if rule.matches(method, raw_path):
                if rule.remaining > 0:
                    rule.remaining -= 1
                return rule
        return None


STATE = State()
STOPPING = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TorvelMockSignaling/1"
    timeout = 120  # idle keep-alive connections do not pin threads for ever
    # Head and body leave as separate writes; with Nagle on, the body would wait for the
    # client's delayed ACK (~40 ms per reply).
    disable_nagle_algorithm = True

    # ---- plumbing -------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        sys.stderr.write("mock: %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            total = 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                total += size
                if total > MAX_BODY:
                    raise HttpError(413, "body_too_large")
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise HttpError(413, "body_too_large")
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, (bytes, bytearray)):
            body = json_bytes(body)
        self.send_response(status)
        names = set()
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
            names.add(name.lower())
        if "content-type" not in names and content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def dispatch(self):
        t_ns = monotonic_ns()
        # From the request line itself: self.path has a leading "//" folded into "/".
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        raw_path = target.split("?", 1)[0]
        query = target.split("?", 1)[1] if "?" in target else ""
        segments = [decode_segment(s) for s in raw_path.split("/")[1:]] if raw_path.startswith("/") else None
        control = segments is not None and segments[:1] == ["__mock"]
        bad_body = 0
        try:
            body = self.read_body()
        except (HttpError, ValueError) as e:
            # Logged all the same (without the body); the connection cannot be reused.
            self.close_connection = True
            bad_body = e.status if isinstance(e, HttpError) else 400
            body = b""

        rule = None
        if not control:
            raw_target = target.encode("latin-1", "replace")
            entry = {"method": self.command, "tNs": t_ns,
                     "target": raw_target.decode("utf-8", "replace"),
                     "targetB64": base64.b64encode(raw_target).decode("ascii"),
                     "headers": [[k, as_text(v)] for k, v in self.headers.items()],
                     "body": body.decode("utf-8", "replace"),
                     "bodyB64": base64.b64encode(body).decode("ascii")}
            with STATE.cond:
                entry["seq"] = STATE.next_seq
                STATE.next_seq += 1
                STATE.log.append(entry)
                if not bad_body:
                    rule = STATE.take_rule(self.command, raw_path)
                STATE.changed()

        if bad_body:
            self.reply(bad_body, {"error": "bad_body"})
            return
        if rule is not None:
            if rule.delay_ms and STOPPING.wait(rule.delay_ms / 1000.0):
                return
            if rule.drop:
                self.drop()
                return
            if rule.status:
                self.reply(rule.status, rule.body, rule.content_type, rule.headers)
                return

        try:
            if segments is None:
                raise HttpError(400, "bad_target")
            if control:
                status, reply_body, content_type = self.control(segments[1:], query, body)
            elif segments[:1] == ["session"] and any(
                    canonical_segment(d) != r for d, r in zip(segments, raw_path.split("/")[1:])):
                raise HttpError(400, "non_canonical_path")
            else:
                status, reply_body, content_type = self.service(segments, query, body)
        except HttpError as e:
            status, reply_body, content_type = e.status, {"error": e.error}, None
        except (ValueError, TypeError, AttributeError) as e:
            status, reply_body, content_type = 400, {"error": "bad_request: %s" % e}, None
        self.reply(status, reply_body, content_type or "application/json")

    def parse_json(self, body, want=dict):
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, "invalid_json")
        if want is not None and not isinstance(value, want):
            raise HttpError(400, "invalid_json")
        return value

    def check_token(self, session):
        sent = self.headers.get(TOKEN_HEADER)
        if session is None or not session.token or sent is None \
                or not secrets.compare_digest(as_text(sent).encode(), session.token.encode()):
            raise HttpError(401, "invalid_session_token")

    def base_url(self):
        return "https://%s:%d" % (self.server.server_address[0], self.server.server_address[1])

    # ---- the service ----------------------------------------------------------------------

    def service(self, seg, query, body):
        m = self.command
        n = len(seg)
        head = seg[0] if n else ""
        if head == "version" and n == 1 and m == "GET":
            return 200, DEFAULT_VERSION_REPLY, "application/json"
        if head == "turn-credentials" and n == 1 and m == "GET":
            with STATE.cond:
                return 200, STATE.turn_reply, "application/json"
        if seg == ["support", "diagnostic"] and m == "POST":
            self.parse_json(body)
            with STATE.cond:
                ref = "REF-%04d" % STATE.next_reference
                STATE.next_reference += 1
            return 200, {"reference": ref}, None
        if head == "listen" and n == 2 and m == "GET":
            return self.listen_page(seg[1])
        if head == "static" and n >= 2 and m == "GET":
            return self.static_file("/".join(seg[1:]))
        if head != "session" or n < 2:
            raise HttpError(404, "not_found")
        return self.session_route(seg[1:], body)

    def session_route(self, seg, body):
        m = self.command
        n = len(seg)
        if n == 1 and seg[0] == "control-token" and m == "POST":
            studio = self.parse_json(body).get("studioId")
            if not isinstance(studio, str) or not studio:
                raise HttpError(400, "studioId_required")
            with STATE.cond:
                s = STATE.session(studio, create=True)
                if not s.token:
                    s.token = secrets.token_urlsafe(24)
                STATE.changed()
                return 200, {"token": s.token}, None
        if n == 1 and seg[0] == "update" and m == "POST":
            req = self.parse_json(body)
            with STATE.cond:
                s = STATE.session(req.get("studioId")) if isinstance(req.get("studioId"), str) else None
                self.check_token(s)
                s.buffer_ms = req.get("bufferMs")
                s.plugin_version = req.get("pluginVersion")
                s.daw = req.get("daw")
                s.update_count += 1
                STATE.changed()
            return 200, {"ok": True}, None
        if n == 1 and seg[0] == "create" and m == "POST":
            self.parse_json(body)
            sid = secrets.token_hex(8)
            with STATE.cond:
                STATE.session(sid, create=True)
                STATE.changed()
            return 200, {"sessionId": sid, "listenUrl": self.base_url() + "/listen/" + sid}, None

        sid = seg[0]
        with STATE.cond:
            if n == 1 and m == "GET":
                s = STATE.session(sid)
                listeners = {l.id: l.summary() for l in s.listeners.values()} if s else {}
                return 200, {"listeners": listeners, "paused": bool(s and s.paused),
                             "bufferMs": s.buffer_ms if s else None}, None
            if n == 1 and m == "DELETE":
                s = STATE.session(sid)
                self.check_token(s)
                del STATE.sessions[sid]
                STATE.changed()
                return 200, {"ok": True}, None
            if n == 2 and seg[1] in ("pause", "resume") and m == "POST":
                s = STATE.session(sid)
                self.check_token(s)
                s.paused = seg[1] == "pause"
                STATE.changed()
                return 200, {"ok": True, "paused": s.paused}, None
            if n == 2 and seg[1] == "offer" and m == "POST":
                offer = self.parse_json(body).get("offer")
                if not isinstance(offer, str):
                    raise HttpError(400, "offer_required")
                STATE.session(sid, create=True).offer = offer
                STATE.changed()
                return 200, {"ok": True}, None
            if n == 2 and seg[1] == "ice" and m == "POST":
                cand = self.parse_json(body).get("candidate")
                if not isinstance(cand, str):
                    raise HttpError(400, "candidate_required")
                STATE.session(sid, create=True).ice.append(cand)
                STATE.changed()
                return 200, {"ok": True}, None
            if n >= 3 and seg[1] == "listener":
                s = STATE.session(sid)
                lst = s.listeners.get(seg[2]) if s else None
                if n == 3 and m == "DELETE":
                    if lst is None:
                        raise HttpError(404, "listener_not_found")
                    del s.listeners[seg[2]]
                    STATE.changed()
                    return 200, {"ok": True}, None
                if n == 4 and seg[3] == "offer" and m == "POST":
                    req = self.parse_json(body)
                    if lst is None:
                        raise HttpError(404, "listener_not_found")
                    if not isinstance(req.get("offer"), str) or not req["offer"]:
                        raise HttpError(400, "offer_required")
                    cands = req.get("iceCandidates", [])
                    if not isinstance(cands, list):
                        raise HttpError(400, "iceCandidates_must_be_array")
                    lst.offer = {"offer": req["offer"], "iceCandidates": cands,
                                 "bufferMs": req.get("bufferMs")}
                    STATE.changed()
                    return 200, {"ok": True}, None
                if n == 4 and seg[3] == "answer" and m == "GET":
                    if lst is None:
                        raise HttpError(404, "listener_not_found")
                    if lst.answer is None:
                        raise HttpError(404, "no_answer")
                    return 200, lst.answer, None
        raise HttpError(404 if m in ("GET", "POST", "DELETE") else 405, "not_found")

    def listen_page(self, name):
        # Studio ids never name a file, so the page's relative assets ("listener.js") resolve
        # next to it while every other name gets the page itself.
        root = self.server.static_dir
        if root and os.path.isfile(os.path.join(root, name)) and "/" not in name:
            return self.static_file(name)
        for page in ("listen.html", "listener.html"):
            if root and os.path.isfile(os.path.join(root, page)):
                return self.static_file(page)
        raise HttpError(404, "not_found")

    def static_file(self, rel):
        root = self.server.static_dir
        if not root:
            raise HttpError(404, "not_found")
        base = os.path.realpath(root)
        path = os.path.realpath(os.path.join(base, rel))
        # Decoded segments may hold "../" or "/": never serve anything outside the folder.
        if os.path.commonpath([base, path]) != base or not os.path.isfile(path):
            raise HttpError(404, "not_found")
        with open(path, "rb") as f:
            data = f.read()
        return 200, data, mimetypes.guess_type(path)[0] or "application/octet-stream"

    # ---- control routes -------------------------------------------------------------------

    def control(self, seg, query, body):
        m = self.command
        n = len(seg)
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        wait_s = min(max(int(params.get("waitMs", "0") or 0), 0), MAX_WAIT_MS) / 1000.0
        head = seg[0] if n else ""
        with STATE.cond:
            if seg == ["reset"] and m == "POST":
                STATE.sessions.clear()
                STATE.rules.clear()
                STATE.log.clear()
                STATE.turn_reply = STARTUP_TURN_REPLY[0]
                STATE.changed()
                return 200, {"ok": True}, None
            if seg == ["rules"]:
                if m == "POST":
                    fields = self.parse_json(body, want=(dict, list))
                    rules = [Rule(r) for r in (fields if isinstance(fields, list) else [fields])]
                    STATE.rules.extend(rules)
                    return 200, {"ok": True, "count": len(STATE.rules)}, None
                if m == "GET":
                    return 200, [r.dump() for r in STATE.rules], None
                if m == "DELETE":
                    STATE.rules.clear()
                    return 200, {"ok": True}, None
            if seg == ["requests"]:
                if m == "GET":
                    since = int(params.get("since", "0") or 0)
                    deadline = time.monotonic() + wait_s
                    while True:
                        fresh = [e for e in STATE.log if e["seq"] > since]
                        left = deadline - time.monotonic()
                        if fresh or left <= 0 or STOPPING.is_set():
                            return 200, fresh, None
                        STATE.cond.wait(left)
                if m == "DELETE":
                    STATE.log.clear()
                    return 200, {"ok": True}, None
            if seg == ["sessions"] and m == "GET":
                return 200, {"sessions": list(STATE.sessions)}, None
            if seg == ["turn-credentials"]:
                if m == "PUT":
                    STATE.turn_reply = body.decode("utf-8", "replace")
                    return 200, {"ok": True}, None
                if m == "DELETE":
                    STATE.turn_reply = STARTUP_TURN_REPLY[0]
                    return 200, {"ok": True}, None
            if head == "session" and n >= 2:
                return self.control_session(seg[1:], body, wait_s)
        raise HttpError(404, "not_found")

    def control_session(self, seg, body, wait_s):
        # Runs with STATE.cond held.
        m = self.command
        n = len(seg)
        sid = seg[0]
        if n == 1:
            if m == "GET":
                s = STATE.session(sid)
                if s is None:
                    raise HttpError(404, "session_not_found")
                return 200, s.dump(), None
            if m == "POST":
                req = self.parse_json(body)
                s = STATE.session(sid, create=True)
                if "token" in req:
                    s.token = str(req["token"] or "")
                if "paused" in req:
                    s.paused = bool(req["paused"])
                if "bufferMs" in req:
                    s.buffer_ms = req["bufferMs"]
                STATE.changed()
                return 200, s.dump(), None
            if m == "DELETE":
                STATE.sessions.pop(sid, None)
                STATE.changed()
                return 200, {"ok": True}, None
        if n == 2 and seg[1] == "join" and m == "POST":
            req = self.parse_json(body) if body.strip() else {}
            lid = req.get("listenerId")
            if lid is None or lid == "":
                lid = "listener-%d-%s" % (STATE.next_listener, secrets.token_hex(3))
                STATE.next_listener += 1
            if not isinstance(lid, str):
                raise HttpError(400, "listenerId_must_be_text")
            s = STATE.session(sid, create=True)
            if lid not in s.listeners:
                s.listeners[lid] = Listener(lid, bool(req.get("listening", True)))
            STATE.changed()
            return 200, {"listenerId": lid}, None
        if n >= 3 and seg[1] == "listener":
            s = STATE.session(sid)
            lid = seg[2]
            lst = s.listeners.get(lid) if s else None
            if n == 3 and m == "DELETE":
                if lst is None:
                    raise HttpError(404, "listener_not_found")
                del s.listeners[lid]
                STATE.changed()
                return 200, {"ok": True}, None
            if n == 4 and seg[3] == "offer" and m == "GET":
                deadline = time.monotonic() + wait_s
                while True:
                    s = STATE.session(sid)
                    lst = s.listeners.get(lid) if s else None
                    if lst is not None and lst.offer is not None:
                        return 200, lst.offer, None
                    left = deadline - time.monotonic()
                    if left <= 0 or STOPPING.is_set():
                        raise HttpError(404, "no_offer" if lst else "listener_not_found")
                    STATE.cond.wait(left)
            if lst is None:
                raise HttpError(404, "listener_not_found")
            if n == 4 and seg[3] == "answer" and m == "POST":
                req = self.parse_json(body)
                if not isinstance(req.get("answer"), str):
                    raise HttpError(400, "answer_required")
                cands = req.get("candidates", [])
                if not isinstance(cands, list):
                    raise HttpError(400, "candidates_must_be_array")
                lst.answer = {"answer": req["answer"], "candidates": cands}
                if "listening" in req:
                    lst.listening = bool(req["listening"])
                STATE.changed()
                return 200, {"ok": True}, None
            if n == 4 and seg[3] == "state" and m == "POST":
                req = self.parse_json(body)
                if "listening" in req:
                    lst.listening = bool(req["listening"])
                STATE.changed()
                return 200, lst.dump(), None
        raise HttpError(404, "not_found")


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, ssl_ctx, static_dir):
        self.ssl_ctx = ssl_ctx
        self.static_dir = static_dir
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow or refusing client
        # never holds up the accept loop.
        request.settimeout(30)
        try:
            conn = self.ssl_ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("mock: TLS handshake with %s failed: %s\n" % (client_address, e))
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description="Local HTTPS mock of the signaling service")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--static-dir", default="")
    ap.add_argument("--watch-stdin", action="store_true")
    ap.add_argument("--turn-credentials", default="",
                    help="file whose text is served as the TURN list (JSON array)")
    args = ap.parse_args()
    if args.turn_credentials:
        with open(args.turn_credentials, encoding="utf-8") as f:
            STARTUP_TURN_REPLY[0] = f.read()
        STATE.turn_reply = STARTUP_TURN_REPLY[0]

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["http/1.1"])

    server = TlsServer((args.host, args.port), ctx, args.static_dir)

    def stop(*_):
        STOPPING.set()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.watch_stdin:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch, daemon=True).start()

    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except SystemExit:
        pass
    finally:
        STOPPING.set()
        with STATE.cond:
            STATE.changed()
        server.server_close()


if __name__ == "__main__":
    main()
