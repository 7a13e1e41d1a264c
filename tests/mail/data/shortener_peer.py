"""A URL-shortening service on 127.0.0.1 for the shortener's tests. argv[1]
names a JSON file that maps a long link to the answer text for it (sent as
application/json); other links get a 404. Prints "PORT=<port>" once
listening, then for each request, before answering, one line
"REQUEST=<method> <path>|<Content-Type>|<Content-Length>|<body>" with
backslash, CR and LF escaped by a backslash."""
import http.server
import json
import sys
import urllib.parse

ANSWERS = json.load(open(sys.argv[1], encoding="utf-8"))


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write(name + "=" + text + "\n")
    sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        out("REQUEST", "%s %s|%s|%s|%s" % (self.command, self.path, self.headers.get("Content-Type"),
                                           self.headers.get("Content-Length"), body))
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
        link = form.get("url", [""])[0]
        answer = ANSWERS.get(link)
        if answer is None or self.path != "/api/shorten":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = answer.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
out("PORT", server.server_address[1])
server.serve_forever()
