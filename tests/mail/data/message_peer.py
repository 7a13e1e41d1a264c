"""Reads a message file with Python's email package (policy.default) and
prints what it found, one NAME=value line each, with backslash, CR and LF
escaped by a backslash. Field values are the unfolded, decoded ones; times
are seconds since 1970 (UTC); DEFECTS lists every defect any field or the
message itself carries (empty when none)."""
import email
import email.policy
import email.utils
import sys


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write(name + "=" + text + "\n")


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = [type(d).__name__ for d in msg.defects]
    for name, value in msg.items():
        defects += [name + ":" + type(d).__name__ for d in value.defects]
    out("DEFECTS", ",".join(defects))
    out("FIELDS", ",".join(msg.keys()))
    received = msg.get_all("Received") or []
    out("RECEIVED_COUNT", len(received))
    if received:
        value = str(received[0])
        out("RECEIVED", value)
        # The trace's time is the text after its last ";".
        stamp = email.utils.parsedate_to_datetime(value.rsplit(";", 1)[1].strip())
        out("RECEIVED_TIME", int(stamp.timestamp()))
    date = msg["Date"]
    if date is not None:
        out("DATE_TIME", int(date.datetime.timestamp()))
    for field in ("From", "To"):
        header = msg[field]
        if header is None:
            continue
        addresses = header.addresses
        out(field.upper() + "_COUNT", len(addresses))
        for i, a in enumerate(addresses):
            out("%s_%d_NAME" % (field.upper(), i), a.display_name)
            out("%s_%d_ADDRESS" % (field.upper(), i), a.addr_spec)
    if msg["Subject"] is not None:
        out("SUBJECT", msg["Subject"])
    if msg["Message-Id"] is not None:
        out("MESSAGE_ID", str(msg["Message-Id"]).strip())
    if msg["Content-Type"] is not None:
        out("CHARSET", msg.get_content_charset())
    out("BODY", msg.get_content())
    out("END", "")


main()
