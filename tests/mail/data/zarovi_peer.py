#!/usr/bin/python3
"""The answering side of the Zarovi protocol, for the client's tests.

    zarovi_peer.py dext MAILBOX PASSWORD UNIXSECONDS
        prints d and dext of the mailbox under the password at that time.
    zarovi_peer.py udp PASSWORD BEHAVIOUR...
        one UDP responder on 127.0.0.1 per behaviour; prints "PORT i port"
        for each, then "READY"; each datagram received is printed as
        "GOT i text". Behaviours:
          exists    answers 5 when d and dext check out (else 2)
          unknown   answers 3 when they check out (else 2)
          code:N    answers N
          after:K:N answers N once responder K has sent its first answer
          silent    never answers
          other     names another mailbox (code 5)
          empty     answers an empty datagram, then 3
          foreign   answers 5 from 127.0.0.2 (another address)
    zarovi_peer.py gal PEMFILE PASSWORD BEHAVIOUR...
        one TLS server per behaviour; prints "PORT i port", then "READY";
        each request is printed as "GOT i text". Replies are length-prefixed
        (32-bit little-endian length, then the bytes):
          members:TEXT  "M 5 " + zlib(TEXT) when the dext checks out
          unknown       "M 3"
          other         another mailbox with code 5
          lie           claims 1000 bytes, sends 10, closes
          close         closes without a reply
          bomb:MIB      code 5 and a zlib stream inflating to MIB MiB of zeros
          badzlib       code 5 and bytes that are no zlib stream
The checks of d and dext accept the current and the previous five-minute
step, so a request made at a step's end still passes."""
import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading
import time
import zlib


def creds(mailbox, password, unix):
    d = base64.b64encode(hashlib.md5((password + ":" + mailbox).encode("latin-1")).digest()).decode()
    step = unix // 300
    low = (step * step) & 0xFFFFFFFF
    if low >= 0x80000000:
        low -= 0x100000000
    dext = hashlib.sha1((str(low) + mailbox + password).encode("latin-1")).hexdigest()
    return d, dext


def dext_ok(mailbox, password, dext):
    now = int(time.time())
    return dext in (creds(mailbox, password, now)[1], creds(mailbox, password, now - 300)[1])


def fields(text):
    words = text.split(" ")
    values = {}
    for w in words[1:]:
        if "=" in w:
            k, v = w.split("=", 1)
            values[k] = v
    return words[0], values


out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def udp(password, behaviours):
    socks = []
    for i, b in enumerate(behaviours):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        say("PORT %d %d" % (i, s.getsockname()[1]))
    foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    foreign.bind(("127.0.0.2", 0))
    answered = [threading.Event() for _ in behaviours]

    def serve(i, s, behaviour):
        while True:
            data, peer = s.recvfrom(65535)
            text = data.decode("latin-1")
            say("GOT %d %s" % (i, text))
            mailbox, values = fields(text)
            good = values.get("d") == creds(mailbox, password, 0)[0] and dext_ok(mailbox, password,
                                                                                    values.get("dext"))
            if behaviour == "silent":
                continue
            if behaviour == "exists":
                reply = "%s %d" % (mailbox, 5 if good else 2)
            elif behaviour == "unknown":
                reply = "%s %d" % (mailbox, 3 if good else 2)
            elif behaviour.startswith("code:"):
                reply = "%s %s" % (mailbox, behaviour[5:])
            elif behaviour.startswith("after:"):
                _, first, code = behaviour.split(":")
                answered[int(first)].wait()
                reply = "%s %s" % (mailbox, code)
            elif behaviour == "other":
                reply = "someone.else@%s 5" % mailbox.split("@")[-1]
            elif behaviour == "empty":
                s.sendto(b"", peer)
                reply = "%s 3" % mailbox
            elif behaviour == "foreign":
                foreign.sendto(("%s 5" % mailbox).encode("latin-1"), peer)
                continue
            else:
                continue
            s.sendto(reply.encode("latin-1"), peer)
            answered[i].set()

    for i, (s, b) in enumerate(zip(socks, behaviours)):
        threading.Thread(target=serve, args=(i, s, b), daemon=True).start()
    say("READY")
    sys.stdin.read()


def framed(payload):
    return struct.pack("<i", len(payload)) + payload


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def bomb(mib):
    # After a full flush the compressor starts afresh, so every further MiB
    # of zeros compresses to the same bytes: they are made once and repeated
    # (compressing each one costs seconds), and the trailer's checksum is
    # that of all MIB MiB.
    zeros = bytes(1 << 20)
    z = zlib.compressobj(9)
    first = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
    again = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
    end = z.flush()
    adler = 1
    for _ in range(mib):
        adler = zlib.adler32(zeros, adler)
    return first + again * (mib - 1) + end[:-4] + struct.pack(">I", adler)


def gal(pem, password, behaviours):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem)
    listeners = []
    for i, b in enumerate(behaviours):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        listeners.append(s)
        say("PORT %d %d" % (i, s.getsockname()[1]))

    def handle(i, conn, behaviour):
        try:
            conn = context.wrap_socket(conn, server_side=True)
            length = struct.unpack("<i", read_exact(conn, 4))[0]
            text = read_exact(conn, length).decode("latin-1")
            say("GOT %d %s" % (i, text))
            mailbox, values = fields(text)
            good = dext_ok(mailbox, password, values.get("dext")) and values.get("getgal") == "1"
            prefix = mailbox.encode("latin-1")
            if behaviour == "close":
                pass
            elif behaviour == "lie":
                conn.sendall(struct.pack("<i", 1000) + b"0123456789")
            elif not good:
                conn.sendall(framed(prefix + b" 2"))
            elif behaviour.startswith("members:"):
                conn.sendall(framed(prefix + b" 5 " + zlib.compress(behaviour[8:].encode("latin-1"))))
            elif behaviour == "unknown":
                conn.sendall(framed(prefix + b" 3"))
            elif behaviour == "other":
                conn.sendall(framed(b"someone.else@x.test 5 " + zlib.compress(b"x")))
            elif behaviour.startswith("bomb:"):
                conn.sendall(framed(prefix + b" 5 " + bomb(int(behaviour[5:]))))
            elif behaviour == "badzlib":
                conn.sendall(framed(prefix + b" 5 this is no zlib stream"))
            conn.close()
        except (OSError, EOFError, ssl.SSLError):
            pass

    def serve(i, s, behaviour):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handle, args=(i, conn, behaviour), daemon=True).start()

    for i, (s, b) in enumerate(zip(listeners, behaviours)):
        threading.Thread(target=serve, args=(i, s, b), daemon=True).start()
    say("READY")
    sys.stdin.read()


def main():
    mode = sys.argv[1]
    if mode == "dext":
        d, dext = creds(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        print("d=" + d)
        print("dext=" + dext)
    elif mode == "udp":
        udp(sys.argv[2], sys.argv[3:])
    elif mode == "gal":
        gal(sys.argv[2], sys.argv[3], sys.argv[4:])


main()
