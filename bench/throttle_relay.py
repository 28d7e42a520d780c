#!/usr/bin/env python3
"""A loopback relay that holds what comes back from the server to a rate.

throttle_relay.py LISTEN_PORT TARGET_PORT MBIT_PER_SECOND
Prints "ready" once it listens. Each connection gets its own pair of
threads; the answers of all connections together share one rate.
"""
import socket
import sys
import threading
import time

listen_port, target_port, mbit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
rate = mbit * 1e6 / 8  # bytes a second
lock = threading.Lock()
budget = {"next": time.monotonic()}


def wait_for(size):
    with lock:
        now = time.monotonic()
        start = max(now, budget["next"])
        budget["next"] = start + size / rate
    delay = start + size / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)


def pump(source, sink, limited):
    try:
        while True:
            data = source.recv(16384)
            if not data:
                break
            if limited:
                wait_for(len(data))
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client):
    server = socket.create_connection(("127.0.0.1", target_port))
    # No delay of small writes: a relay adds none of its own to each answer.
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump, args=(client, server, False), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, True), daemon=True).start()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(64)
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    serve(connection)
