"""Reads a feed file with feedparser ("feed FILE") or a message file with
Python's email package, policy.default ("message FILE"), and prints what it
found, one NAME=value line each, with backslash, CR and LF escaped by a
backslash, and END last."""
import calendar
import email
import email.policy
import html
import re
import sys


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write(name + "=" + text + "\n")


def feed(path):
    import feedparser
    d = feedparser.parse(path)
    out("TITLE", d.feed.get("title", ""))
    out("COUNT", len(d.entries))
    for i, e in enumerate(d.entries):
        title = e.get("title", "")
        if e.get("title_detail", {}).get("type") == "text/html":
            title = html.unescape(re.sub("<[^>]*>", "", title))
        out("E%d_TITLE" % i, title)
        out("E%d_LINK" % i, e.get("link", ""))
        out("E%d_ID" % i, e.get("id", ""))
        stamp = e.get("published_parsed") or e.get("updated_parsed")
        out("E%d_TIME" % i, calendar.timegm(stamp) if stamp else "")
        content = e.get("content")
        out("E%d_CONTENT" % i, content[0].value if content else e.get("summary", ""))


def message(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = [type(d).__name__ for d in msg.defects]
    for name, value in msg.items():
        defects += [name + ":" + type(d).__name__ for d in getattr(value, "defects", [])]
    out("DEFECTS", ",".join(defects))
    out("FIELDS", ",".join(msg.keys()))
    out("SUBJECT", msg["Subject"])
    sender = msg["From"].addresses
    out("FROM_COUNT", len(sender))
    out("FROM_NAME", sender[0].display_name if sender else "")
    out("FROM_ADDRESS", sender[0].addr_spec if sender else "")
    out("MESSAGE_ID", str(msg["Message-Id"]).strip())
    out("DATE_TIME", int(msg["Date"].datetime.timestamp()))
    out("CHARSET", msg.get_content_charset())
    out("BODY", msg.get_content())


{"feed": feed, "message": message}[sys.argv[1]](sys.argv[2])
out("END", "")
