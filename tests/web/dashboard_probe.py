#!/usr/bin/env python3
"""Drives Debian's headless Chromium over the DevTools pipe for the dashboard
tests: loads one page, then answers commands on standard input, one a line,
so that the test can act as clients between them.

  wait <js>          polls the expression until it is truthy (30 s): "ok" or "timeout <value>"
  eval <js>          prints the value as JSON
  size <w> <h>       sets the viewport
  screenshot <file>  writes a PNG of the page
  key <name>         presses and releases a key (Tab, Shift+Tab, Enter) in the page
  axe <file>         loads axe-core from the file into the page and prints its
                     violations as JSON: [{id, impact, help, nodes: [selector]}]
  quit

Usage: dashboard_probe.py <chromium> <url> <empty profile dir>
"""
import base64
import json
import os
import subprocess
import sys
import time


class Browser:
    def __init__(self, chromium, profile):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        # Python closes other descriptors after this runs, sparing 3 and 4
        # only because they are named in pass_fds.
        def wire():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,800",
                 "about:blank"]
        self.process = subprocess.Popen([chromium] + flags, preexec_fn=wire,
                                        pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.log"), "wb"))
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("chromium went away")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(json.dumps(reply["error"]))
                return reply["result"]

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True}, session=False)["sessionId"]

    def evaluate(self, expression, wait=False):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": wait})
        if wait and "exceptionDetails" in result:
            raise RuntimeError(json.dumps(result["exceptionDetails"]))
        return result.get("result", {}).get("value")

    def key(self, name):
        shift = name.startswith("Shift+")
        key = name[6:] if shift else name
        codes = {"Tab": (9, ""), "Enter": (13, "\r"), "Space": (32, " ")}
        code, text = codes[key]
        common = {"key": " " if key == "Space" else key, "code": key, "windowsVirtualKeyCode": code,
                  "modifiers": 8 if shift else 0}
        self.call("Input.dispatchKeyEvent", dict(common, type="keyDown", text=text))
        self.call("Input.dispatchKeyEvent", dict(common, type="keyUp"))

    def close(self):
        self.process.kill()
        self.process.wait()


def main():
    chromium, url, profile = sys.argv[1:4]
    browser = Browser(chromium, profile)
    try:
        browser.open(url)
        print("ready", flush=True)
        for line in sys.stdin:
            command, _, argument = line.rstrip("\n").partition(" ")
            if command == "wait":
                deadline = time.monotonic() + 30
                value = None
                while time.monotonic() < deadline:
                    value = browser.evaluate("Boolean(" + argument + ")")
                    if value:
                        break
                    time.sleep(0.05)
                print("ok" if value else "timeout " + json.dumps(value), flush=True)
            elif command == "eval":
                print(json.dumps(browser.evaluate(argument), ensure_ascii=False), flush=True)
            elif command == "size":
                width, height = (int(x) for x in argument.split())
                browser.call("Emulation.setDeviceMetricsOverride",
                             {"width": width, "height": height, "deviceScaleFactor": 1,
                              "mobile": width < 600})
                print("ok", flush=True)
            elif command == "screenshot":
                data = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
                with open(argument, "wb") as out:
                    out.write(base64.b64decode(data))
                print("ok", flush=True)
            elif command == "key":
                browser.key(argument)
                print("ok", flush=True)
            elif command == "axe":
                with open(argument, encoding="utf-8") as source:
                    browser.evaluate(source.read(), wait=True)
                violations = browser.evaluate(
                    "axe.run(document, {resultTypes: ['violations']}).then(r => r.violations.map("
                    "v => ({id: v.id, impact: v.impact, help: v.help,"
                    " nodes: v.nodes.map(n => n.target.join(' '))})))", wait=True)
                print(json.dumps(violations, ensure_ascii=False), flush=True)
            elif command == "quit":
                break
            else:
                print("unknown command " + command, flush=True)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
