#!/usr/bin/python3
"""Serves a folder over http on 127.0.0.1, opens a page of it in headless
Chromium (driven through the DevTools protocol on a pipe), waits until the
page has asked for nothing new for a while, and saves a screenshot. Prints
one line per request the page made ("REQUEST <status> <path>"), per console
message and uncaught exception ("CONSOLE <level> <text>"), then "DONE".

usage: browser_view.py DIR PAGE SCREENSHOT WIDTH HEIGHT [QUIET_MS]
"""
import base64
import http.server
import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time

folder, page, shot, width, height = sys.argv[1:6]
quiet_ms = int(sys.argv[6]) if len(sys.argv) > 6 else 1500
requests = []
last_request = [time.time()]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_request(self, code="-", size="-"):
        requests.append((str(code), self.path.split("?")[0].split("#")[0]))
        last_request[0] = time.time()

    def log_message(self, *args):
        pass


class Browser:
    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        command = ["chromium", "--headless=new", "--enable-unsafe-swiftshader",
                   "--use-angle=swiftshader", "--no-sandbox", "--hide-scrollbars",
                   "--no-first-run", "--disable-extensions", "--mute-audio",
                   "--user-data-dir=" + profile, "--remote-debugging-pipe",
                   "--window-size=%s,%s" % (width, height), "about:blank"]

        def fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=fds,
                                        close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def read(self, timeout):
        end = time.time() + timeout
        while b"\0" not in self.buffer:
            left = end - time.time()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                return None
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=60):
        wanted = self.send(method, params, session)
        end = time.time() + timeout
        while time.time() < end:
            message = self.read(end - time.time())
            if message is None:
                break
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(method + ": " + str(message["error"]))
                return message.get("result", {})
            self.events.append(message)
        raise RuntimeError(method + ": no answer")

    def pump(self, seconds):
        end = time.time() + seconds
        while True:
            message = self.read(max(0.0, end - time.time()))
            if message is None:
                return
            self.events.append(message)

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/%s" % (server.server_address[1], page)
console = []
with tempfile.TemporaryDirectory() as profile:
    browser = Browser(profile)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            browser.call(domain + ".enable", session=session)
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": int(width), "height": int(height), "deviceScaleFactor": 1,
                      "mobile": False}, session=session)
        browser.call("Page.navigate", {"url": url}, session=session)
        start = time.time()
        last_request[0] = start
        # Until the page has asked for nothing for quiet_ms (at most a minute).
        while time.time() - start < 60:
            browser.pump(0.25)
            if time.time() - last_request[0] > quiet_ms / 1000.0 and time.time() - start > 2:
                break
        data = browser.call("Page.captureScreenshot", {"format": "png"}, session=session)["data"]
        with open(shot, "wb") as out:
            out.write(base64.b64decode(data))
        for event in browser.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.consoleAPICalled":
                text = " ".join(str(a.get("value", a.get("description", "")))
                                for a in params.get("args", []))
                console.append((params.get("type", "log").upper(), text))
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                console.append(("ERROR", details.get("exception", {}).get(
                    "description", details.get("text", ""))))
            elif method == "Log.entryAdded":
                entry = params.get("entry", {})
                console.append((entry.get("level", "info").upper(),
                                entry.get("text", "") + " " + entry.get("url", "")))
    finally:
        browser.close()
server.shutdown()
for code, path in requests:
    print("REQUEST", code, path)
for level, text in console:
    print("CONSOLE", level, text.replace("\n", " "))
print("DONE")
