"""A local HTTPS stand-in of the Vorn events web service, for tests.

`EventsService` is a small threaded HTTPS server on loopback with a
certificate made at test time (trustme). It records every request it gets
(method, path, headers, raw body) and answers from programmable routes. By
default it behaves like a healthy service:

    GET  /api/auth/verify-api-key  -> 200 {}
    POST /api/events/job/start     -> 200 {"job_id": "job-1"}
    POST /api/events/job/upload    -> 200 {"upload_url": <base_url>/uploads/<n>, "key": "key-<n>"}
    PUT  /api/uploads/*            -> 200 (the upload target; the body is recorded)
    POST /api/events/job/record    -> 200 {}
    POST /api/events/job/end       -> 200 {}

Any other request gets 404. Use it through the `events_service` fixture of
tests/conftest.py, which also points `vorn_kt.utils.eventpost` at it.
"""

import fnmatch
import http.server
import itertools
import json
import os
import socket
import socketserver
import ssl
import struct
import threading
import time

import trustme


class Reply:
    """One programmed answer: a status with a JSON body (`json`) or raw bytes
    (`body`), extra `headers`, `hang=True` for a request that is never
    answered (until the service stops), `drop=True` for a request whose
    connection is reset once it has been read, `trickle=s` for an answer
    sent one byte every `s` seconds, status line and headers included, or
    `stall=s` for an answer whose status line and headers go out at once
    and whose body follows `s` seconds later (the service has answered)."""

    def __init__(self, status=200, json=None, body=b"", headers=None, hang=False, trickle=0,
                 drop=False, stall=0):
        self.status = status
        self.json = json
        self.body = body
        self.headers = dict(headers or {})
        self.hang = hang
        self.trickle = trickle
        self.drop = drop
        self.stall = stall

    def __repr__(self):
        return (f"Reply({self.status}, json={self.json!r}, hang={self.hang}, "
                f"trickle={self.trickle}, drop={self.drop}, stall={self.stall})")


HANG = Reply(hang=True)
DROP = Reply(drop=True)


class Recorded:
    """A request as the service received it."""

    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # http.client.HTTPMessage: case-insensitive look-ups
        self.body = body  # raw bytes
        self.arrived = time.monotonic()  # when the service had read all of it
        self.answered = None  # the status of the answer, once it was sent (see `Reply`)

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.method} {self.path} {len(self.body)} bytes>"


class ExitHooks:
    """Stands in for the `atexit` module: records the hooks registered while a
    test runs, so that nothing runs at the end of the test session;
    `run()` calls them as the interpreter would at exit (last first)."""

    def __init__(self):
        self.hooks = []

    def register(self, func, *args, **kwargs):
        self.hooks.append((func, args, kwargs))
        return func

    def unregister(self, func):
        self.hooks = [hook for hook in self.hooks if hook[0] != func]

    def run(self):
        hooks, self.hooks = self.hooks, []
        for func, args, kwargs in reversed(hooks):
            func(*args, **kwargs)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _handle(self):
        service = self.server.service
        request = Recorded(self.command, self.path, self.headers, self._read_body())
        reply = service._answer(request)
        if reply.hang:
            service._released.wait()
            self.close_connection = True
            return
        if reply.drop:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        body = reply.body if reply.json is None else json.dumps(reply.json).encode()
        self.send_response(reply.status)
        if reply.json is not None:
            self.send_header("Content-Type", "application/json")
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if not reply.trickle:
            request.answered = reply.status  # (before the client can read it)
            self.end_headers()
            if reply.stall:
                self.wfile.flush()
                service._released.wait(reply.stall)
            self.wfile.write(body)
            return
        self._headers_buffer.append(b"\r\n")
        answer, self._headers_buffer = b"".join(self._headers_buffer) + body, []
        for n in range(len(answer)):
            if service._released.wait(reply.trickle):
                break
            self.wfile.write(answer[n:n + 1])
            self.wfile.flush()
        else:
            request.answered = reply.status
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # skip HTTPServer's reverse name look-up of the address
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        sock, address = super().get_request()
        # the handshake runs on the handler's thread, so a client that never
        # speaks TLS cannot block the accepting thread
        return self.ssl_context.wrap_socket(
            sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        # clients that give up (time-outs, refused certificates) are expected
        pass


def closed_port():
    """A loopback port that nothing listens on (connections are refused)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Listener:
    """A plain TCP listener on loopback that counts the connections it gets
    and answers none (stands in for a plain-HTTP upload address)."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen()
        self.port = self._sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self._sock.close()


class EventsService:
    """The service. Attributes and methods tests use:

    - `base_url`: "https://<host>:<port>/api"; `origin`: the part before "/api";
    - `requests`: every `Recorded` request, in arrival order (thread-safe),
      with the time of its arrival (`arrived`, of `time.monotonic`);
    - `route(method, pattern, *replies)`: answer requests whose path (relative
      to `base_url` when it starts with "/" and not with "/api", else as
      given; shell-style wildcards allowed) matches, with the replies in turn,
      the last one repeating; a reply may be a `Reply` or a callable taking the
      `Recorded` request and returning one; later routes win;
    - `calls()`: (method, path) of every request; `find(method, path)`: the
      recorded requests of one route, in order; `accepted(method, path)`: those
      answered with a 2xx status (each `Recorded` has `answered`, the status
      of an answer sent whole, else None); `json_bodies(path)`;
    - `upload_address`: the healthy answer to an upload request, for routes
      that misbehave first and then work;
    - `closed_port()` (module function): a port that refuses connections;
      `Listener()`: a plain TCP listener that counts connections;
    - `spawn(host)`: a second service on another host name and port, sharing
      the certificate authority, stopped together with this one;
    - `ca_path`: the PEM file of the test certificate authority;
    - `exit_hooks`: an `ExitHooks` (the fixture installs it as the client's
      `atexit`).
    """

    def __init__(self, directory, host="127.0.0.1", ca=None, job_id="job-1"):
        self.ca = ca or trustme.CA()
        self.ca_path = os.path.join(str(directory), f"events-ca-{id(self)}.pem")
        self.ca.cert_pem.write_to_path(self.ca_path)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.ssl_context = context
        self._server.service = self
        self.directory = directory
        self.port = self._server.server_address[1]
        self.origin = f"https://{host}:{self.port}"
        self.base_url = self.origin + "/api"
        self.requests = []
        self.exit_hooks = ExitHooks()
        self.job_id = job_id
        self._routes = []
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._uploads = itertools.count(1)
        self._children = []
        self._thread = None

        self.route("GET", "/auth/verify-api-key", Reply(json={}))
        self.route("POST", "/events/job/start", lambda request: Reply(json={"job_id": self.job_id}))
        self.route("POST", "/events/job/upload", self.upload_address)
        self.route("PUT", "/uploads/*", Reply())
        self.route("POST", "/events/job/record", Reply(json={}))
        self.route("POST", "/events/job/end", Reply(json={}))

    def upload_address(self, request):
        """The healthy answer to an upload request (a reply callable)."""
        n = next(self._uploads)
        return Reply(json={"upload_url": f"{self.base_url}/uploads/{n}", "key": f"key-{n}"})

    def _full(self, path):
        return path if path.startswith("/api") or not path.startswith("/") else "/api" + path

    def route(self, method, pattern, *replies):
        assert replies, "give at least one reply"
        with self._lock:
            self._routes.append([method, self._full(pattern), list(replies)])

    def _answer(self, request):
        with self._lock:
            self.requests.append(request)
            for method, pattern, replies in reversed(self._routes):
                if method == request.method and fnmatch.fnmatchcase(request.path, pattern):
                    reply = replies.pop(0) if len(replies) > 1 else replies[0]
                    break
            else:
                return Reply(404, json={"error": "not found"})
        return reply(request) if callable(reply) else reply

    def calls(self):
        with self._lock:
            return [(r.method, r.path) for r in self.requests]

    def find(self, method, path):
        path = self._full(path)
        with self._lock:
            return [r for r in self.requests if r.method == method and r.path == path]

    def accepted(self, method, path):
        """The requests of one route that the service answered with a 2xx
        status, the whole answer sent."""
        return [r for r in self.find(method, path) if r.answered and 200 <= r.answered < 300]

    def json_bodies(self, path, method="POST"):
        return [r.json() for r in self.find(method, path)]

    def spawn(self, host="localhost"):
        other = EventsService(self.directory, host=host, ca=self.ca).start()
        self._children.append(other)
        return other

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        for child in self._children:
            child.stop()
        self._released.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def install(self, monkeypatch):
        """Point the events client at this service for one test (see the
        `events_service` fixture)."""
        from vorn_kt.utils import eventpost

        monkeypatch.setattr(eventpost, "BASE_URL", self.base_url)
        monkeypatch.setattr(eventpost, "atexit", self.exit_hooks)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", self.ca_path)
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.setenv(name, "127.0.0.1,localhost")
        return self
