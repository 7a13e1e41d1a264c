"""Reads a message file with Python's email package (policy.default) and
prints, for every part with a file name (nested messages walked), one line
NAME=<name> and one line SHA=<sha256 of the decoded content in hex>, with
backslash, CR and LF escaped by a backslash; END= closes the output."""
import email
import email.policy
import hashlib
import sys


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write(name + "=" + text + "\n")


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name is None:
            continue
        out("NAME", name)
        out("SHA", hashlib.sha256(part.get_payload(decode=True)).hexdigest())
    out("END", "")


main()
