#!/usr/bin/env python3
"""Sends COUNT fleet reports to URL/report within SECONDS, evenly spread, each
workstation from its own loopback address (127.0.0.2 ... 127.0.0.251 in turn),
as a morning rush would. Prints: sent ok refused failed.
With --save-secrets FILE it keeps the secrets the server issues; with --secrets
FILE it sends them, as the workstations do from their second report on."""
import http.client
import json
import os
import sys
import threading
import time
import urllib.parse

url, count, seconds, prefix = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
option, secrets_file = (sys.argv[5], sys.argv[6]) if len(sys.argv) > 6 else (None, None)
secrets = {}
if option == "--secrets":
    with open(secrets_file) as f:
        secrets = json.load(f)
target = urllib.parse.urlparse(url)
lock = threading.Lock()
counts = {"ok": 0, "refused": 0, "failed": 0}
start = time.monotonic()


def report(i):
    fields = {
        "workstation": "%s%026d" % (prefix, i), "hostname": "desk-%d" % i,
        "folder": "/opt/quorvia", "version": "2022.1.0", "release": 41,
        "signedAt": "2026-12-01T08:00:00Z", "checked": 97, "stale": 1, "fetched": 1,
        "failed": 0, "offline": False,
        "launch": {"module": "Prescriptions.exe", "sha256": "a" * 64}}
    # QUORVIA_FAILING_EVERY=N: every Nth fails, for one of three reasons.
    every = int(os.environ.get("QUORVIA_FAILING_EVERY", "0"))
    if every and i % every == 0:
        fields["failed"] = 1
        fields["failures"] = [{"file": ["Estoque.exe", "Caixa.dll", "Relatorio/Faturamento.rav"][
            i // every % 3], "reason": "not as signed"}]
    if str(i) in secrets:
        fields["secret"] = secrets[str(i)]
    return json.dumps(fields).encode()


def worker(first, step):
    for i in range(first, count, step):
        delay = start + i * seconds / count - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        source = "127.0.0.%d" % (2 + i % 250)
        try:
            c = http.client.HTTPConnection(target.hostname, target.port, timeout=10,
                                           source_address=(source, 0))
            c.request("POST", "/report", body=report(i),
                      headers={"Content-Type": "application/json"})
            answer = c.getresponse()
            status = answer.status
            body = answer.read()
            c.close()
            if status == 200 and option == "--save-secrets":
                issued = json.loads(body).get("secret")
                if issued:
                    with lock:
                        secrets[str(i)] = issued
            key = "ok" if status == 200 else "refused"
        except OSError:
            key = "failed"
        with lock:
            counts[key] += 1


threads = [threading.Thread(target=worker, args=(t, 16)) for t in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if option == "--save-secrets":
    with open(secrets_file, "w") as f:
        json.dump(secrets, f)
print(count, counts["ok"], counts["refused"], counts["failed"])
