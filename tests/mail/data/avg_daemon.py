#!/usr/bin/python3
"""A stand-in AVG anti-virus daemon on 127.0.0.1 for the engine client tests.

Usage: avg_daemon.py MODE [GREETING-LINE]
Prints "PORT=<port>" once listening, then "GOT <line>" for every request
line it reads. It answers SCAN with 403 when the named file holds the text
of the environment variable AVTEST_SIGNATURE (or the reply after
"AVGREPLY=" in the file, "\\r\\n" standing for a line end), else 200; PARM
with 200. A file may also ask for a hostile answer to its scan:
"AVGSPLIT=<reply>" sends the reply a few bytes at a time, each in a packet
of its own; "AVGCLOSE" closes without a reply; "AVGENDLESS" sends a line
that never ends, until the client goes away.
Modes: normal; silent (never sends); endless (continuation lines without
end); midline (half a greeting, then closes); refuse (greeting 421); drip
(a greeting line that never ends, a byte every 20 ms).
"""
import os
import socket
import sys
import threading
import time

MODE = sys.argv[1]
VERSION_LINE = sys.argv[2] if len(sys.argv) > 2 else "220-AVG7 daemon version 7.5.519/269.17.13 2025-12-24"
SIGNATURE = os.environ.get("AVTEST_SIGNATURE", "").encode("latin-1")
lock = threading.Lock()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve(conn):
    try:
        if MODE == "silent":
            while conn.recv(4096):
                pass
            return
        if MODE == "endless":
            while True:
                conn.sendall(b"220-and more\r\n" * 64)
        if MODE == "drip":
            conn.sendall(b"220-")
            while True:
                conn.sendall(b"x")
                time.sleep(0.02)
        if MODE == "midline":
            conn.sendall(b"220 gre")
            return
        if MODE == "refuse":
            conn.sendall(b"421 busy\r\n")
        else:
            conn.sendall(b"220-AVG daemon\r\n220-(c) stand-in\r\n" + VERSION_LINE.encode() + b"\r\n220 ready\r\n")
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                text = line.decode("latin-1")
                say("GOT " + text)
                if text.startswith("PARM "):
                    conn.sendall(b"200 parameters taken\r\n")
                elif text.startswith("SCAN "):
                    path = text[5:].strip('"')
                    try:
                        with open(path, "rb") as f:
                            content = f.read()
                    except OSError:
                        content = b""
                    reply = b"200 ok\r\n"
                    marker = content.find(b"AVGREPLY=")
                    split = content.find(b"AVGSPLIT=")
                    if b"AVGCLOSE" in content:
                        return
                    if b"AVGENDLESS" in content:
                        conn.sendall(b"200 ")
                        while True:
                            conn.sendall(b"x" * 4096)
                    if split >= 0:
                        reply = content[split + 9:].split(b"\n")[0].replace(b"\\r\\n", b"\r\n") + b"\r\n"
                        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        for at in range(0, len(reply), 3):
                            conn.sendall(reply[at:at + 3])
                            time.sleep(0.01)
                        continue
                    if marker >= 0:
                        reply = content[marker + 9:].split(b"\n")[0].replace(b"\\r\\n", b"\r\n") + b"\r\n"
                    elif SIGNATURE and SIGNATURE in content:
                        reply = b"403 File infected: EICAR_Test\r\n"
                    conn.sendall(reply)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("PORT=%d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
