#!/usr/bin/env python3
"""Loads a page in headless Chromium at a given window size and prints, as
JSON, what its layout makes of the fleet's table: rows, host and time cells
laid out on more than one line, problem cells whose text is cut, and whether
the page is wider than the window. Talks to the browser over
--remote-debugging-pipe (fds 3 and 4): no network port, no extra package.

usage: measure_page.py CHROMIUM URL WIDTH HEIGHT PROFILE_DIR [ACCEPT_LANGUAGE]
"""
import fcntl
import json
import os
import subprocess
import sys

MEASURE = r"""
(() => {
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set();
    for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    return tops.size;
  };
  const rows = [...document.querySelectorAll('table.ws tbody tr')];
  const wrapped = [];
  for (const cell of document.querySelectorAll('table.ws td.h, table.ws td.t'))
    if (lines(cell) > 1) wrapped.push(cell.textContent);
  const cut = [];
  for (const cell of document.querySelectorAll('table.ws td.p'))
    if (cell.scrollWidth > cell.clientWidth + 1) cut.push(cell.textContent);
  const heights = rows.map((r) => r.getBoundingClientRect().height).sort((a, b) => a - b);
  const rowHeight = heights.length ? heights[Math.floor(heights.length / 2)] : 0;
  return {
    perScreen: rowHeight ? Math.floor(window.innerHeight / rowHeight) : 0,
    rows: rows.length,
    hosts: rows.map((r) => r.querySelector('td.h').textContent),
    wrapped, cut,
    pageWider: document.documentElement.scrollWidth > window.innerWidth,
    innerWidth: window.innerWidth,
  };
})()
"""


def main():
    chromium, url, width, height, profile = sys.argv[1:6]
    languages = ["--accept-lang=" + sys.argv[6]] if len(sys.argv) > 6 else []
    to_browser = os.pipe()
    from_browser = os.pipe()
    # Kept away from 3 and 4, which the browser gets them as.
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (*to_browser, *from_browser)]
    for fd in (*to_browser, *from_browser):
        os.close(fd)
    browser_reads, we_write, we_read, browser_writes = high

    def child():
        os.dup2(browser_reads, 3)
        os.dup2(browser_writes, 4)

    proc = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--hide-scrollbars", "--user-data-dir=" + profile,
         "--remote-debugging-pipe", *languages, "about:blank"],
        preexec_fn=child, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL if os.environ.get("MEASURE_QUIET", "1") == "1" else None)
    os.close(browser_reads)
    os.close(browser_writes)
    pending = b""
    next_id = 0

    def read_message():
        nonlocal pending
        while b"\0" not in pending:
            chunk = os.read(we_read, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            pending += chunk
        message, pending = pending.split(b"\0", 1)
        return json.loads(message)

    def call(method, params=None, session=None, until_event=None):
        nonlocal next_id
        next_id += 1
        message = {"id": next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(we_write, json.dumps(message).encode() + b"\0")
        result = None
        seen_event = until_event is None
        while result is None or not seen_event:
            m = read_message()
            if m.get("id") == next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                result = m["result"]
            elif until_event and m.get("method") == until_event:
                seen_event = True
        return result

    try:
        target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        call("Emulation.setDeviceMetricsOverride",
             {"width": int(width), "height": int(height), "deviceScaleFactor": 1,
              "mobile": int(width) < 700}, session)
        call("Page.enable", {}, session)
        call("Page.navigate", {"url": url}, session, until_event="Page.loadEventFired")
        answer = call("Runtime.evaluate", {"expression": MEASURE, "returnByValue": True}, session)
        print(json.dumps(answer["result"]["value"]))
        try:
            call("Browser.close")
        except RuntimeError:
            pass
    finally:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


main()
