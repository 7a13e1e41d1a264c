#!/usr/bin/python3
"""SMTP servers on 127.0.0.1 scripted per address, for the callout's tests.

    callout_peer.py PEMFILE SERVER...

Each SERVER is NAME:KIND[:ADDRESS=CODE,...]; prints "PORT NAME port" for each,
then "READY". Every command a server receives is printed as
"CMD NAME line" (with " [tls]" once the session runs over TLS). A line
"sync" on standard input is answered by "SYNC" once everything before it
was printed. Kinds:
  smtp       aiosmtpd; RCPT and VRFY answer the address's CODE (550 for an
             address not listed); MAIL takes any path
  tls        the same, offering STARTTLS with the certificate of PEMFILE
  multiline  the same, its EHLO reply 60 continuation lines long
  flood      the same, its EHLO reply 10,000 continuation lines long
  silent     accepts the connection and never answers
  nocrlf     greets with a line that never ends (and then keeps quiet)
  endless    greets with bytes without a line end until the client leaves
  cut        sends a first continuation line of its greeting, then closes
  greet554   greets with 554 and answers 250 to anything after"""
import asyncio
import ssl
import sys

from aiosmtpd.smtp import SMTP


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler:
    def __init__(self, name, codes, extra_lines):
        self.name = name
        self.codes = codes
        self.extra_lines = extra_lines

    def log(self, session, text):
        out("CMD %s %s%s" % (self.name, text, " [tls]" if session.ssl else ""))

    def answer(self, address):
        code = self.codes.get(address.lower(), 550)
        return "%d %s" % (code, {2: "ok", 4: "try later", 5: "no such user"}[code // 100])

    async def handle_HELO(self, server, session, envelope, hostname):
        self.log(session, "HELO " + hostname)
        session.host_name = hostname
        return "250 " + server.hostname

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.log(session, "EHLO " + hostname)
        session.host_name = hostname
        if self.extra_lines:
            last = responses.pop()
            responses += ["250-X-LINE-%d" % i for i in range(self.extra_lines)]
            responses.append(last)
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.log(session, "MAIL " + address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.log(session, "RCPT " + address)
        reply = self.answer(address)
        if reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_VRFY(self, server, session, envelope, address):
        self.log(session, "VRFY " + address)
        return self.answer(address)

    async def handle_QUIT(self, server, session, envelope):
        self.log(session, "QUIT")
        return "221 Bye"


async def raw_server(name, kind):
    async def client(reader, writer):
        out("CMD %s connect" % name)
        try:
            if kind == "nocrlf":
                writer.write(b"220 this line never ends")
            elif kind == "cut":
                writer.write(b"220-first line\r\n")
                await writer.drain()
                writer.close()
                return
            elif kind == "greet554":
                writer.write(b"554 go away\r\n")
                while True:
                    line = await reader.readline()
                    if not line:
                        break
                    out("CMD %s %s" % (name, line.decode("latin-1").strip()))
                    writer.write(b"250 ok\r\n")
                    await writer.drain()
            elif kind == "endless":
                writer.write(b"220 ")
                while True:
                    writer.write(b"x" * 4096)
                    await writer.drain()
            await writer.drain()
            await reader.read()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    return await asyncio.start_server(client, "127.0.0.1", 0)


async def main():
    pem = sys.argv[1]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem)
    loop = asyncio.get_running_loop()
    servers = []
    for server_text in sys.argv[2:]:
        parts = server_text.split(":", 2)
        name, kind = parts[0], parts[1]
        codes = {}
        if len(parts) > 2 and parts[2]:
            for item in parts[2].split(","):
                address, code = item.split("=")
                codes[address.lower()] = int(code)
        if kind in ("smtp", "tls", "multiline", "flood"):
            extra = {"multiline": 60, "flood": 10000}.get(kind, 0)
            handler = Handler(name, codes, extra)

            def factory(handler=handler, kind=kind):
                return SMTP(handler, hostname="peer.test", tls_context=tls if kind == "tls" else None,
                            enable_SMTPUTF8=False)

            server = await loop.create_server(factory, "127.0.0.1", 0)
        else:
            server = await raw_server(name, kind)
        servers.append(server)
        out("PORT %s %d" % (name, server.sockets[0].getsockname()[1]))
    out("READY")
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        if line.strip() == b"sync":
            out("SYNC")


asyncio.run(main())
