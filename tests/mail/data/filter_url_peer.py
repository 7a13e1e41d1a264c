"""An HTTP server on 127.0.0.1 for the filter URL tests. Prints "PORT=n",
then "GOT <request target>" for each request. A target beginning with
"/silent" is never answered (the connection stays open until the client
goes), "/missing" gets 404, any other target 200 with a short body."""
import os
import socket
import sys
import threading


def serve(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        target = data.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        print("GOT " + target, flush=True)
        if target.startswith("/silent"):
            while conn.recv(4096):
                pass
            return
        if target.startswith("/missing"):
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT=%d" % listener.getsockname()[1], flush=True)
    # The test closes standard input when it is done.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
