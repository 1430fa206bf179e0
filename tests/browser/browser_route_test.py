#!/usr/bin/env python3
"""A web page uses npquellix2 in Debian's Chromium, headless: the page script,
the extension, the native-messaging host manifest and quellix-host, with the
software token in a temporary plug-in directory. The test reads back what the
page saw through the DevTools protocol and checks signatures outside the
browser with the independent verifier.

    browser_route_test.py SOURCE_DIR BUILD_DIR
"""

import hashlib
import http.server
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/lib/chromium/chromium"
# Every wait is bounded, so that a fault fails the test instead of hanging CI.
WAIT_SECONDS = 30
# The user PIN a fresh software token starts with.
PIN = "12345678"
CONTAINER = "browser#%#key"
# The PIN dialog holds a container whose display name starts with "held",
# "late" or "away" until the test opens that word's gate.
HELD_CONTAINER = "held#%#key"
LATE_CONTAINER = "late#%#key"
AWAY_CONTAINER = "away#%#key"
HASH = hashlib.sha256(b"a page signs through the browser").hexdigest().upper()
# The browser carries a page's message on when the content script's envelope,
# {"message": M} as JSON, is at most this many bytes of UTF-8.
ROUTE_LIMIT = 64 * 1024 * 1024
# A message near that limit takes the route seconds, and the token a few more
# to hash its data.
LARGE_WAIT_SECONDS = 120
# A word as a container name, in UTF-8 and in cp1251, which is not UTF-8.
WORD = "Привет"
VERSION = "1.6.2.0"


class DevTools:
    """Chromium's DevTools protocol on the pipe of --remote-debugging-pipe:
    JSON messages, each ended by a NUL byte."""

    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.buffer = b""
        self.events = []
        self.last_id = 0

    def call(self, method, params=None, session=None, seconds=WAIT_SECONDS):
        self.send(method, params, session)
        deadline = time.monotonic() + seconds
        while True:
            reply = self._next(deadline, method)
            if reply.get("id") == self.last_id:
                if "error" in reply:
                    raise RuntimeError("%s failed: %s" % (method, reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def send(self, method, params=None, session=None):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]

    def event(self, what, predicate):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            for event in self.events:
                if predicate(event):
                    self.events.remove(event)
                    return event
            self.events.append(self._next(deadline, what))

    def _next(self, deadline, what):
        while b"\0" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no answer from the browser in time: %s" % what)
            if select.select([self.from_browser], [], [], remaining)[0]:
                chunk = os.read(self.from_browser, 1 << 16)
                if not chunk:
                    raise RuntimeError("the browser closed its DevTools pipe: %s" % what)
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)


class Page:
    """A tab of the browser, attached for evaluating expressions in the page."""

    def __init__(self, devtools, url):
        self.devtools = devtools
        self.target = devtools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = devtools.call("Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        devtools.call("Page.enable", session=self.session)
        self.navigate(url)
        self.evaluate(self.HELPERS)

    def navigate(self, url):
        """Goes to the address, as a link does, and waits for the new page's load."""
        self.devtools.call("Page.navigate", {"url": url}, session=self.session)
        self.devtools.event("the page's load", lambda event: event.get("method") == "Page.loadEventFired"
                            and event.get("sessionId") == self.session)

    def back(self):
        """Goes back with history.back(), as the Back button does: the top
        frame's navigation, whose type says whether the browser restored the
        page from its back/forward cache ("BackForwardCacheRestore") or loaded
        it afresh, and why it did not keep it, if it did not."""
        # Only what the way back brings counts.
        self.devtools.events = [event for event in self.devtools.events if event.get("sessionId") != self.session]
        self.evaluate("history.back()")
        navigated = self.devtools.event("the way back", lambda event: event.get("method") == "Page.frameNavigated"
                                        and event.get("sessionId") == self.session
                                        and "parentId" not in event["params"]["frame"])
        not_kept = [event for event in self.devtools.events if event.get("sessionId") == self.session
                    and event.get("method") == "Page.backForwardCacheNotUsed"]
        return navigated["params"]["type"], [event["params"]["notRestoredExplanations"] for event in not_kept]

    HELPERS = """
        // Every outcome comes back as {value} or {error: the Error's message}.
        window.outcome = (promise) => promise.then((value) => ({ value }), (error) =>
          ({ error: error instanceof Error ? error.message : "not an Error: " + String(error) }));
        window.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        // What the page script sends, in order: each message's op, id,
        // instance and object, and the length of its envelope.
        window.outgoing = [];
        document.addEventListener("quellix-page-to-extension", (event) => {
          const message = JSON.parse(event.detail).message;
          if (typeof message?.id === "number") {
            const { op, id, instance, object } = message;
            outgoing.push({ op, id, instance, object, length: event.detail.length });
          }
        });
        window.sent = (op) => outgoing.filter((message) => message.op === op);
        window.shutDowns = () => sent("shutdown").map((message) => message.instance);
        window.lastInstance = () => sent("scriptingObject").at(-1).instance;
        // A request of the test's own to quellix-host, past the page script.
        window.askHost = (message) => new Promise((resolve) => {
          const id = "test-" + Math.random();
          const listen = (event) => {
            const reply = JSON.parse(event.detail).message;
            if (reply?.id === id) {
              document.removeEventListener("quellix-extension-to-page", listen);
              resolve(reply);
            }
          };
          document.addEventListener("quellix-extension-to-page", listen);
          document.dispatchEvent(new CustomEvent("quellix-page-to-extension",
            { detail: JSON.stringify({ message: { ...message, id } }) }));
        });
      """

    def evaluate(self, expression, seconds=WAIT_SECONDS):
        result = self.devtools.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                         "returnByValue": True}, session=self.session,
                                    seconds=seconds)
        if "exceptionDetails" in result:
            raise RuntimeError("the page threw: %s" % result["exceptionDetails"].get("exception", {})
                               .get("description", result["exceptionDetails"].get("text")))
        return result["result"].get("value")

    def outcome(self, expression):
        return self.evaluate("outcome(%s)" % expression)

    def close(self):
        self.devtools.call("Target.closeTarget", {"targetId": self.target})


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, label, seen, wanted):
        self.that(label, seen == wanted, "saw %r, wanted %r" % (seen, wanted))

    def that(self, label, good, detail=""):
        if good:
            self.passed += 1
            print("ok: " + label)
        else:
            self.failed += 1
            print("FAIL: %s: %s" % (label, detail))


class PageServer:
    """The test page and the page script, on 127.0.0.1."""

    PAGE = b'<!doctype html>\n<meta charset="utf-8">\n<title>Quellix test page</title>\n' \
           b'<script src="/quellix_plugin.js"></script>\n'

    def __init__(self, page_script):
        files = {"/": ("text/html", self.PAGE), "/quellix_plugin.js": ("text/javascript", page_script)}
        self.files = files

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path not in files:
                    self.send_error(404)
                    return
                kind, body = files[self.path]
                self.send_response(200)
                self.send_header("Content-Type", kind + "; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, path, kind, body):
        self.files[path] = (kind, body)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Browser:
    """/usr/lib/chromium/chromium, headless, with a fresh profile in the work
    folder and only the extension loaded; at the end it is closed, and what
    is left of its process group killed."""

    def __init__(self, work, profile, extension):
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_RUNTIME_DIR=runtime)
        arguments = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile, "--load-extension=" + extension,
                     "--disable-extensions-except=" + extension, "--remote-debugging-pipe",
                     # The page may call gc(), to see what a collection gives back.
                     "--js-flags=--expose-gc", "about:blank"]
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")
        self.log = os.path.join(work, "chromium.log")
        to_browser = os.pipe()
        from_browser = os.pipe()
        log = os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            self.pid = os.posix_spawn(CHROMIUM, arguments, env, setpgroup=0, file_actions=[
                (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                (os.POSIX_SPAWN_DUP2, log, 1), (os.POSIX_SPAWN_DUP2, log, 2),
                (os.POSIX_SPAWN_DUP2, to_browser[0], 3), (os.POSIX_SPAWN_DUP2, from_browser[1], 4)])
        finally:
            for fd in (log, to_browser[0], from_browser[1]):
                os.close(fd)
        self.pipes = (to_browser[1], from_browser[0])
        self.devtools = DevTools(*self.pipes)

    def stop(self):
        """Closes the browser, so that it ends its own children, and kills
        what is left of its process group after a while."""
        try:
            self.devtools.send("Browser.close")
        except OSError:
            pass
        deadline = time.monotonic() + 10
        exited = False
        while not exited and time.monotonic() < deadline:
            exited = os.waitpid(self.pid, os.WNOHANG)[0] != 0
            time.sleep(0.05)
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if not exited:
            os.waitpid(self.pid, 0)
        for fd in self.pipes:
            os.close(fd)

    def log_tail(self):
        with open(self.log, errors="replace") as log:
            return "".join(log.readlines()[-40:])


def eventually(value):
    """value()'s first truthy result, asked again and again within the
    bound of a wait; its last result when none comes in time."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        result = value()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.05)


def wait_for_file(path):
    if not eventually(lambda: os.path.exists(path)):
        return None
    with open(path) as result:
        return result.read().strip()


def make_plugin_dir(work, build):
    """A plug-in directory of the test's own: the built library and software
    token, and a PIN dialog that answers with the page's PIN, for a held
    container only once its gate file (open_gate) exists; while it waits, the
    file WORD.started exists."""
    plugin = os.path.join(work, "plugin")
    os.mkdir(plugin)
    for name in ("npquellix2.so", "qxPKCS11ZYP.dll"):
        shutil.copy2(os.path.join(build, "plugin", name), plugin)
    gates = os.path.join(work, "gates")
    os.mkdir(gates)
    write_script(os.path.join(plugin, "Gui.bin"), """\
IFS= read -r purpose
IFS= read -r name
case $name in
held*) gate=%(gates)s/held ;;
late*) gate=%(gates)s/late ;;
away*) gate=%(gates)s/away ;;
*) gate= ;;
esac
i=0
if [ -n "$gate" ]; then : > "$gate.started"; fi
while [ -n "$gate" ] && [ ! -e "$gate" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
printf '0\\n%%s\\n' "$1"
""" % {"gates": shlex.quote(gates)})
    return plugin, gates


def open_gate(gates, word):
    open(os.path.join(gates, word), "w").close()


def write_script(path, body):
    with open(path, "w") as script:
        script.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def write_host_wrapper(work, build, plugin):
    """quellix-host with the test's plug-in directory and token store; its
    exit status lands in a file once it has exited."""
    wrapper = os.path.join(work, "quellix-host-wrapper")
    status = os.path.join(work, "host-exit")
    write_script(wrapper, """\
QX_SOFTTOKEN_STORE=%(store)s
export QX_SOFTTOKEN_STORE
%(host)s --plugin %(library)s "$@"
echo $? > %(status)s.new && mv %(status)s.new %(status)s
""" % {"store": shlex.quote(os.path.join(plugin, "softtoken.json")),
       "host": shlex.quote(os.path.join(build, "plugin", "quellix-host")),
       "library": shlex.quote(os.path.join(plugin, "npquellix2.so")),
       "status": shlex.quote(status)})
    return wrapper, status


def install_host_manifest(source, wrapper, profile):
    directory = os.path.join(profile, "NativeMessagingHosts")
    subprocess.run([sys.executable, os.path.join(source, "platform", "browser", "install-host-manifest"),
                    "--host", wrapper, directory], check=True, stdout=subprocess.DEVNULL, timeout=WAIT_SECONDS)
    manifest_path = os.path.join(directory, "org.quellix.host.json")
    with open(manifest_path) as manifest:
        origin = json.load(manifest)["allowed_origins"][0]
    return manifest_path, origin


def verifies(build, public_key, signature, hash=HASH):
    verify = os.path.join(build, "tests", "tools", "gost-verify")
    return subprocess.run([verify, public_key, hash, signature], stdout=subprocess.DEVNULL,
                          timeout=WAIT_SECONDS).returncode == 0


def document_hash(build, path):
    """The GOST R 34.11-94 hash of a file, by the independent implementation."""
    return subprocess.run([os.path.join(build, "tests", "tools", "gost-hash"), path], check=True,
                          capture_output=True, text=True, timeout=WAIT_SECONDS).stdout.strip()


def is_hex(value, digits):
    return isinstance(value, str) and len(value) == digits and all(c in "0123456789ABCDEFabcdef" for c in value)


def page_calls(checks, page, build, gates):
    """What the page sees of the plug-in through the whole route."""
    pin = json.dumps(PIN)
    checks.expect("the page gets the plug-in, \"version\" and \"get_version\"", page.outcome(
        "createQuellixPlugin().then((plugin) => { window.plugin = plugin; "
        "return [plugin.version, plugin.get_version()]; })"), {"value": [VERSION, VERSION]})
    checks.expect("lynIsTokenPresentAndOK resolves with true", page.outcome("plugin.lynIsTokenPresentAndOK()"),
                  {"value": True})

    generated = page.outcome("plugin.lynGenKeyPair(%s, %s)" % (json.dumps(CONTAINER), pin))
    public_key = generated.get("value")
    checks.that("lynGenKeyPair gives a public key", is_hex(public_key, 128), repr(generated))
    signed = page.outcome("plugin.lynSign(%s, %s, %s)" % (json.dumps(CONTAINER), json.dumps(HASH), pin))
    signature = signed.get("value")
    checks.that("lynSign gives a signature that the independent verifier accepts",
                is_hex(signature, 128) and is_hex(public_key, 128) and verifies(build, public_key, signature),
                repr(signed))

    rejections = [
        ("an empty container name is rejected with the plug-in's code",
         "plugin.lynSign('', %s, %s)" % (json.dumps(HASH), pin), "-11"),
        ("a missing argument fails the call with the plug-in's message",
         "plugin.lynGetContainerName()", "Error: Argument 1 is not optional."),
        ("a function is refused before it is sent",
         "plugin.lynSign(%s, %s, () => 1)" % (json.dumps(CONTAINER), json.dumps(HASH)),
         "argument 3 cannot be passed to the plug-in: only text, finite numbers, booleans, null and undefined can"),
    ]
    for label, call, message in rejections:
        checks.expect(label, page.outcome(call), {"error": message})

    # One call waits in the PIN dialog while the other settles; the first
    # then settles on its own once the dialog answers.
    checks.expect("a call settles while another made at once still waits", page.evaluate(
        "(async () => { window.held = outcome(plugin.lynGenKeyPair(%s, %s));"
        " const quick = await outcome(plugin.lynIsUserLoggedIn());"
        " const held = await Promise.race([window.held.then(() => 'settled'), Promise.resolve('waiting')]);"
        " return [quick, held]; })()" % (json.dumps(HELD_CONTAINER), pin)), [{"value": -2}, "waiting"])
    open_gate(gates, "held")
    held = page.evaluate("window.held")
    checks.that("the waiting call then settles with its own value", is_hex(held.get("value"), 128)
                and held.get("value") != public_key, repr(held))
    return public_key


def largest_document(checks, page, build, server, work, public_key):
    """The largest document a page can hand lynHashSign: its hexadecimal text
    fills the message the route carries. The page fetches it and has it
    signed, and the signature verifies with the document's hash. A byte more
    is refused at once, with an Error that names the limit."""
    # The call's envelope without data, and so the document that fills it.
    empty = page.evaluate("(async () => { const result = await outcome(plugin.lynHashSign(%s, '', %s));"
                          " return [result, outgoing.at(-1)]; })()" % (json.dumps(CONTAINER), json.dumps(PIN)))
    checks.expect("lynHashSign without data is rejected with the plug-in's code", empty[0], {"error": "-11"})
    last_id = empty[1]["id"]
    # The next call's id is one more, which may take another digit.
    overhead = empty[1]["length"] - len(str(last_id)) + len(str(last_id + 1))
    size = (ROUTE_LIMIT - overhead) // 2
    document = os.urandom(size)
    path = os.path.join(work, "document")
    with open(path, "wb") as out:
        out.write(document)
    server.serve("/document", "application/octet-stream", document)
    started = time.monotonic()
    seen = page.evaluate("""(async () => {
        const bytes = new Uint8Array(await (await fetch("/document")).arrayBuffer());
        const digits = new TextEncoder().encode("0123456789ABCDEF");
        const text = new Uint8Array(bytes.length * 2);
        bytes.forEach((byte, i) => { text[2 * i] = digits[byte >> 4]; text[2 * i + 1] = digits[byte & 15]; });
        const data = new TextDecoder().decode(text);
        const signed = await outcome(plugin.lynHashSign(%(container)s, data, %(pin)s));
        const envelope = outgoing.at(-1).length;
        const refused = await outcome(plugin.lynHashSign(%(container)s, data + "00", %(pin)s));
        return [bytes.length, envelope, signed, refused, outgoing.at(-1).length === envelope];
      })()""" % {"container": json.dumps(CONTAINER), "pin": json.dumps(PIN)}, seconds=LARGE_WAIT_SECONDS)
    print("a document of %d bytes, its message %d bytes: signed from the page in %.1f s"
          % (seen[0], seen[1], time.monotonic() - started))
    signature = seen[2].get("value")
    checks.that("the largest document a page can hand lynHashSign fills the route's message and is signed;"
                " the signature verifies with its hash",
                seen[0] == size and ROUTE_LIMIT - 2 < seen[1] <= ROUTE_LIMIT and is_hex(signature, 128)
                and verifies(build, public_key, signature, document_hash(build, path)),
                "%d bytes of %d, a message of %d bytes: %r" % (seen[0], size, seen[1], seen[2]))
    checks.expect("a byte more is refused at once, with an Error naming the limit, and not sent", seen[3:],
                  [{"error": "the call is too long for the browser to carry: its message would be %d bytes,"
                             " and at most %d (64 MiB) get through" % (seen[1] + 2, ROUTE_LIMIT)}, True])


def calls_the_route_cannot_carry(checks, page):
    """A call the route cannot carry is rejected at once with an Error that
    says why, and the object answers its next call."""
    page.evaluate("window.failure = (promise) => promise.then((value) => ({ value }),"
                  " (error) => [error.constructor.name, error.message])")
    rows = [
        ("an argument of 80 MiB: the page script refuses it before anything is sent",
         "plugin.lynHashSign(%s, 'AB'.repeat(40 * 1024 * 1024), %s)" % (json.dumps(CONTAINER), json.dumps(PIN)),
         lambda seen: seen[0] == "Error" and seen[1].startswith("the call is too long for the browser to carry:")
         and seen[1].endswith("and at most %d (64 MiB) get through" % ROUTE_LIMIT)),
        ("a text argument holding a lone surrogate: refused before it is sent, naming the argument",
         "plugin.lynSign(%s, '\\uD800', %s)" % (json.dumps(CONTAINER), json.dumps(PIN)),
         lambda seen: seen == ["TypeError", "argument 2 cannot be passed to the plug-in: it is not well-formed"
                               " text (it holds a lone surrogate)"]),
        # Past the page script's check: the browser's messaging refuses it in
        # the content script, which answers the message's id.
        ("a message the browser's messaging refuses comes back as the error reply of its id",
         "askHost({ op: 'invoke', object: outgoing.at(-1).object, name: 'lynHashSign',"
         " arguments: ['x', 'A'.repeat(%d), ''] }).then((reply) => ['reply', reply.error])" % ROUTE_LIMIT,
         lambda seen: seen == {"value": ["reply", "the browser cannot pass the message on: "
                                         "Message exceeded maximum allowed size of 64MiB."]}),
    ]
    for label, call, good in rows:
        seen = page.evaluate("(async () => [await failure(%s), await outcome(plugin.lynIsUserLoggedIn())])()"
                             % call)
        checks.that(label + "; the object answers its next call", good(seen[0]) and seen[1] == {"value": -2},
                    repr(seen)[:300])


def unhandled_rejections(checks, page):
    """A call's promise is the page's own: one whose rejection the page does
    not handle fires "unhandledrejection" once, with the call's error, and one
    the page handles fires none."""
    seen = page.evaluate("""(async () => {
        const events = [];
        const listen = (event) => {
          event.preventDefault();
          events.push(event);
        };
        window.addEventListener("unhandledrejection", listen);
        const unhandled = [plugin.lynSign("", %(hash)s, %(pin)s), plugin.lynGetContainerName(),
                           plugin.lynSign(%(container)s, %(hash)s, () => 1)];
        const handled = plugin.lynSign("", %(hash)s, %(pin)s);
        handled.catch(() => {});
        for (let i = 0; i < 200 && events.length < unhandled.length; ++i) {
          await sleep(50);
        }
        // Long enough for a second event to come, if one would.
        await sleep(500);
        window.removeEventListener("unhandledrejection", listen);
        const of = (promise) => events.filter((event) => event.promise === promise).map((event) =>
          event.reason instanceof Error ? event.reason.message : "not an Error: " + String(event.reason));
        return [unhandled.map((promise) => [promise instanceof Promise, of(promise)]), of(handled), events.length];
      })()""" % {"hash": json.dumps(HASH), "pin": json.dumps(PIN), "container": json.dumps(CONTAINER)})
    checks.expect("an unhandled rejection of a call fires \"unhandledrejection\" once with the call's error;"
                  " a handled one fires none", seen,
                  [[[True, ["-11"]], [True, ["Error: Argument 1 is not optional."]],
                    [True, ["argument 3 cannot be passed to the plug-in: only text, finite numbers, booleans, null"
                            " and undefined can"]]], [], 3])


def generate_with_driver(build, plugin, name):
    """A key pair made by quellix-token on the test's token, as another
    program on the token may make it: the name is any bytes."""
    subprocess.run([os.path.join(build, "plugin", "quellix-token"), "--dir", plugin, "--pin", PIN,
                    "generate-key-pair", name], check=True, stdout=subprocess.DEVNULL, timeout=WAIT_SECONDS,
                   env=dict(os.environ, QX_SOFTTOKEN_STORE=os.path.join(plugin, "softtoken.json")))


def container_names(checks, page, build, plugin):
    """A name that is not UTF-8 cannot cross to the page as it is: the page
    is told so, and never given other text as the name."""
    generate_with_driver(build, plugin, WORD.encode("cp1251"))
    generate_with_driver(build, plugin, WORD.encode())
    outcomes = page.evaluate("(async () => { const names = [];"
                             " for (let i = await plugin.lynGetNumberOfContainers(); i-- > 0;)"
                             "  names.push(await outcome(plugin.lynGetContainerName(i)));"
                             " return names; })()")
    values = sorted(outcome["value"] for outcome in outcomes if "value" in outcome)
    errors = [outcome.get("error") for outcome in outcomes if "value" not in outcome]
    checks.that("a container name that is not UTF-8 is refused, the others come as they are",
                values == sorted([CONTAINER, HELD_CONTAINER, WORD]) and errors == ["the settlement is not UTF-8"],
                repr(outcomes))


def host_processes(plugin):
    """The pids of the quellix-host processes running on the test's plug-in
    directory."""
    wanted = ["--plugin", os.path.join(plugin, "npquellix2.so")]
    pids = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                arguments = [part.decode(errors="replace") for part in cmdline.read().split(b"\0")]
        except OSError:
            continue
        if os.path.basename(arguments[0]) == "quellix-host" and arguments[1:3] == wanted:
            pids.add(int(pid))
    return pids


def host_process(plugin, other_than=frozenset()):
    """The pid of a quellix-host running on the test's plug-in directory,
    other than those given, once one runs."""
    pids = eventually(lambda: host_processes(plugin) - other_than)
    if not pids:
        raise RuntimeError("no new quellix-host runs on " + plugin)
    return min(pids)


def mapping_count(pid):
    with open("/proc/%d/maps" % pid) as maps:
        return sum(1 for _ in maps)


# A finished call leaves its instance its last worker's stack: two mappings.
# A collection gives them back, but for a few stacks kept for reuse.
DROPPED_OBJECTS = 2000
MAPPINGS_LEFT_AT_MOST = 40


def dropped_objects(checks, page, plugin, gates):
    """A page that makes a plug-in object for each operation and drops it:
    once the objects are collected, quellix-host holds about what it held
    after a few, while the object the page keeps still works. An object
    dropped while its call runs holds up no other object, and its instance
    is given back once the call has settled, whether it resolved or was
    rejected. Methods taken off an object hold it."""
    page.evaluate("""(async () => {
        window.kept = await createQuellixPlugin();
        // Objects made, used once and dropped, twenty at a time.
        window.useOnce = async (count) => {
          const one = async () => {
            const plugin = await createQuellixPlugin();
            if (await plugin.lynIsUserLoggedIn() !== -2) {
              throw new Error("the call gave another value");
            }
          };
          for (let made = 0; made < count; made += 20) {
            await Promise.all(Array.from({ length: Math.min(20, count - made) }, one));
          }
        };
        // A collection, then a call behind the instances' ends that it sent.
        window.collect = async () => {
          gc();
          await sleep(10);
          return kept.lynIsUserLoggedIn();
        };
        // Collections until the condition holds, or a bound; then whether it
        // holds. The page script's registration is called back in the same
        // round as the page's own.
        window.collectUntil = async (condition, rounds) => {
          for (let i = 0; i < rounds && !condition(); ++i) {
            gc();
            await sleep(50);
          }
          await sleep(100);
          return condition();
        };
        // Whether the object has been collected, told by a registration of
        // the page's own.
        const collections = new FinalizationRegistry((collected) => collected());
        window.collectedFlag = (object) => {
          const flag = { collected: false };
          collections.register(object, () => { flag.collected = true; });
          return flag;
        };
        // What the page script and quellix-host show of an instance given
        // back: shut down, one more scripting object released, and no
        // longer live.
        window.givenBack = async (instance, releasesBefore) => [shutDowns().filter((i) => i === instance).length,
          sent("release").length - releasesBefore, (await askHost({ op: "scriptingObject", instance })).error];
      })()""")
    host = host_process(plugin)

    # The object goes right after its call starts, and the call waits in the
    # PIN dialog. Once the object is collected (the page's own registration
    # has run, and the page script's with it), another object's call still
    # settles while the dialog waits.
    page.evaluate("""window.late = createQuellixPlugin().then((plugin) => {
        window.lateInstance = lastInstance();
        window.lateGone = collectedFlag(plugin);
        return outcome(plugin.lynGenKeyPair(%s, %s));
      }); undefined""" % (json.dumps(LATE_CONTAINER), json.dumps(PIN)))
    if wait_for_file(os.path.join(gates, "late.started")) is None:
        raise RuntimeError("the PIN dialog of the dropped object's call did not start")
    collected = page.evaluate("collectUntil(() => lateGone.collected, 200)")
    meanwhile = page.evaluate("""(async () => {
        const other = await Promise.race([outcome(kept.lynIsUserLoggedIn()),
          new Promise((resolve) => setTimeout(() => resolve("held up"), 10000))]);
        const late = await Promise.race([window.late.then(() => "settled"), Promise.resolve("waiting")]);
        return [other, late, shutDowns().length];
      })()""")
    checks.expect("a dropped object whose call waits in the PIN dialog holds up no other object's call",
                  [collected] + meanwhile, [True, {"value": -2}, "waiting", 0])
    open_gate(gates, "late")
    late = page.evaluate("window.late")
    checks.that("a call whose object the page dropped while it ran settles with its value",
                is_hex(late.get("value"), 128), repr(late))
    given_back = page.evaluate("""(async () => {
        await collectUntil(() => shutDowns().includes(lateInstance), 100);
        return [shutDowns().length, await givenBack(lateInstance, 0)];
      })()""")
    instance = page.evaluate("lateInstance")
    checks.expect("its instance is then given back: shut down and released, quellix-host no longer has it",
                  given_back, [1, [1, 1, "no live instance %d" % instance]])

    rejected = page.evaluate("""(async () => {
        const releases = sent("release").length;
        const call = await createQuellixPlugin().then((plugin) => {
          window.rejectedInstance = lastInstance();
          return outcome(plugin.lynSign("", %s, %s));
        });
        await collectUntil(() => shutDowns().includes(rejectedInstance), 100);
        return [call, await givenBack(rejectedInstance, releases)];
      })()""" % (json.dumps(HASH), json.dumps(PIN)))
    instance = page.evaluate("rejectedInstance")
    checks.expect("an object dropped after its call was rejected gives its instance back too", rejected,
                  [{"error": "-11"}, [1, 1, "no live instance %d" % instance]])

    # A page keeps only the methods: they hold their object, so their
    # instance stays until they too are dropped.
    kept_methods = page.evaluate("""(async () => {
        window.methods = await createQuellixPlugin().then((plugin) => {
          window.methodsInstance = lastInstance();
          window.methodsObject = collectedFlag(plugin);
          const { lynIsUserLoggedIn } = plugin;
          return { lynIsUserLoggedIn };
        });
        const collected = await collectUntil(() => methodsObject.collected, 20);
        return [collected, await outcome(methods.lynIsUserLoggedIn()), shutDowns().includes(methodsInstance)];
      })()""")
    checks.expect("methods taken off an object hold it: after collections they still answer", kept_methods,
                  [False, {"value": -2}, False])
    methods_dropped = page.evaluate("""(async () => {
        const releases = sent("release").length;
        window.methods = null;
        await collectUntil(() => shutDowns().includes(methodsInstance), 100);
        return [methodsObject.collected, await givenBack(methodsInstance, releases)];
      })()""")
    instance = page.evaluate("methodsInstance")
    checks.expect("once the methods are dropped too, the object is collected and its instance given back",
                  methods_dropped, [True, [1, 1, "no live instance %d" % instance]])

    def after_collection(limit=None):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            page.evaluate("collect()")
            count = mapping_count(host)
            if limit is None or count <= limit or time.monotonic() > deadline:
                return count
            time.sleep(0.2)

    page.evaluate("useOnce(10)")
    few = after_collection()
    page.evaluate("useOnce(%d)" % DROPPED_OBJECTS)
    many = after_collection(few + MAPPINGS_LEFT_AT_MOST)
    print("quellix-host's memory mappings: %d after 10 objects, %d after %d" % (few, many, DROPPED_OBJECTS))
    checks.that("%d objects made, used once and dropped leave quellix-host holding about what 10 did"
                % DROPPED_OBJECTS, many <= few + MAPPINGS_LEFT_AT_MOST,
                "%d memory mappings after 10, %d after %d" % (few, many, DROPPED_OBJECTS))
    ends = page.evaluate("[sent('shutdown').length, sent('release').length]")
    checks.that("each collected object's instance is shut down and its scripting object released",
                ends[0] == ends[1] >= DROPPED_OBJECTS, "%d shut down, %d released" % tuple(ends))
    checks.expect("the object the page kept still works", page.outcome("kept.lynIsUserLoggedIn()"), {"value": -2})


def back_forward_cache(checks, page, server, plugin, gates):
    """A page with a call waiting in the PIN dialog goes to another page and
    comes back with Back, restored from the browser's back/forward cache as
    it was. Its connection ended when it went into the cache: the waiting
    call, a call made on the way out and a call on the old object reject
    with an Error that says so, and a new object answers, through a new
    quellix-host, while the old one ends."""
    server.serve("/elsewhere", "text/html", b'<!doctype html>\n<meta charset="utf-8">\n<title>Elsewhere</title>\n')
    others = host_processes(plugin)
    page.evaluate("""(async () => {
        window.plugin = await createQuellixPlugin();
        window.away = outcome(plugin.lynGenKeyPair(%s, %s));
        // Whether the page came back as it was, or was loaded afresh.
        window.restored = new Promise((resolve) =>
          addEventListener("pageshow", (event) => resolve(event.persisted), { once: true }));
        // A page may still call on its way out.
        addEventListener("pagehide", () => {
          window.leaving = outcome(createQuellixPlugin().then((plugin) => plugin.lynIsUserLoggedIn()));
        }, { once: true });
      })()""" % (json.dumps(AWAY_CONTAINER), json.dumps(PIN)))
    if wait_for_file(os.path.join(gates, "away.started")) is None:
        raise RuntimeError("the PIN dialog of the call left waiting did not start")
    before = host_process(plugin, others)
    page.navigate(server.url + "elsewhere")
    navigation, not_kept = page.back()
    restored = page.evaluate("window.restored")
    checks.that("Back restores the page from the back/forward cache", navigation == "BackForwardCacheRestore"
                and restored is True, "a navigation of type %s, pageshow's persisted %r; not kept: %r"
                % (navigation, restored, not_kept))
    # Bounded, so that a call that never settles fails the check.
    seen = page.evaluate("""(() => {
        const settled = (outcome) => Promise.race([outcome, sleep(10000).then(() => "never settled")]);
        return Promise.all([settled(window.away), settled(window.leaving),
                            settled(outcome(plugin.lynIsUserLoggedIn())),
                            settled(outcome(createQuellixPlugin().then((plugin) => plugin.lynIsUserLoggedIn())))]);
      })()""")
    ended = {"error": "no connection to quellix-host: the page was put into the back/forward cache"}
    checks.expect("after the return, the call that waited in the PIN dialog, one made on the way out and one"
                  " on the old object are rejected, saying why; a new object answers", seen,
                  [ended, ended, ended, {"value": -2}])
    after = host_process(plugin, others | {before})
    # The old host's input has ended: it ends once its last call has.
    open_gate(gates, "away")
    old_host_ended = eventually(lambda: before not in host_processes(plugin))
    checks.that("the new object has a quellix-host of its own, and the one of before the cache ends",
                after != before and old_host_ended, "before %d, after %d" % (before, after))


def frames(checks, page, server):
    """Frames of the page's own origin and of another each make their own
    plug-in object, which answers, beside the top page's."""
    server.serve("/framed", "text/html", b"""<!doctype html>
<meta charset="utf-8">
<title>Signing form in a frame</title>
<script src="/quellix_plugin.js"></script>
<script>
  createQuellixPlugin().then((plugin) => plugin.lynIsUserLoggedIn())
    .then((value) => ({ value }), (error) => ({ error: error.message }))
    .then((outcome) => parent.postMessage(outcome, "*"));
</script>
""")
    other_origin = server.url.replace("127.0.0.1", "localhost")
    seen = page.evaluate("""(async () => {
        const top = await createQuellixPlugin();
        // What the frame's own object answered, as the frame posts it.
        const framed = (address) => new Promise((resolve) => {
          const frame = document.createElement("iframe");
          addEventListener("message", (event) => {
            if (event.source === frame.contentWindow) {
              resolve(event.data);
            }
          });
          frame.src = address;
          document.body.append(frame);
        });
        const answers = await Promise.all([framed("/framed"), framed(%s)]);
        return [...answers, await outcome(top.lynIsUserLoggedIn())];
      })()""" % json.dumps(other_origin + "framed"))
    checks.expect("a frame of the page's origin and one of another origin each make an object that answers,"
                  " and so does the top page's", seen, [{"value": -2}] * 3)


def main():
    source, build = (os.path.abspath(path) for path in sys.argv[1:3])
    extension = os.path.join(source, "platform", "browser", "extension")
    with open(os.path.join(source, "platform", "browser", "page", "quellix_plugin.js"), "rb") as script:
        page_script = script.read()
    checks = Checks()
    work = tempfile.mkdtemp(prefix="qx-browser-")
    server = browser = None
    try:
        plugin, gates = make_plugin_dir(work, build)
        wrapper, host_status = write_host_wrapper(work, build, plugin)
        profile = os.path.join(work, "profile")
        manifest, origin = install_host_manifest(source, wrapper, profile)
        server = PageServer(page_script)
        browser = Browser(work, profile, extension)
        devtools = browser.devtools

        # The page's content script needs the extension up; its service
        # worker at the host manifest's origin shows that the id is right.
        devtools.call("Target.setDiscoverTargets", {"discover": True})
        devtools.event("the extension's service worker at " + origin, lambda event:
                       event.get("method") == "Target.targetCreated"
                       and event["params"]["targetInfo"]["type"] == "service_worker"
                       and event["params"]["targetInfo"]["url"].startswith(origin))

        page = Page(devtools, server.url)
        public_key = page_calls(checks, page, build, gates)
        unhandled_rejections(checks, page)
        calls_the_route_cannot_carry(checks, page)
        largest_document(checks, page, build, server, work, public_key)
        container_names(checks, page, build, plugin)
        page.close()
        checks.expect("closing the page shuts quellix-host down, and it exits with 0",
                      wait_for_file(host_status), "0")

        page = Page(devtools, server.url)
        dropped_objects(checks, page, plugin, gates)
        page.close()

        page = Page(devtools, server.url)
        frames(checks, page, server)
        page.close()

        page = Page(devtools, server.url)
        back_forward_cache(checks, page, server, plugin, gates)
        page.close()

        # Clear errors when a piece of the route is missing; a host that
        # comes back serves the same page again.
        os.remove(manifest)
        page = Page(devtools, server.url)
        checks.that("without the host, the page is told so", "native messaging host not found" in
                    page.outcome("createQuellixPlugin()").get("error", ""))
        install_host_manifest(source, wrapper, profile)
        checks.expect("with the host back, the same page gets the plug-in",
                      page.outcome("createQuellixPlugin().then((plugin) => plugin.version)"), {"value": VERSION})
        bare = Page(devtools, "about:blank")  # no content script runs here
        bare.evaluate(page_script.decode())
        checks.that("without the extension, the page is told so",
                    bare.outcome("createQuellixPlugin()").get("error", "").startswith(
                        "the Quellix WEB Plugin extension does not answer"))
    except Exception as error:
        checks.that("the route runs to its end", False, "%s: %s" % (type(error).__name__, error))
        if browser is not None:
            print("--- the browser's last lines:\n" + browser.log_tail())
    finally:
        if browser is not None:
            browser.stop()
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
