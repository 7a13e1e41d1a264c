"""Reads each message file named on the command line with Python's email
package (policy.default): every header field's value and every leaf part's
content are taken. Prints MSG<n>=ok for the n-th file (from 0), or the
exception that reading it raised, then END."""
import email
import email.policy
import sys


def read(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    for part in msg.walk():
        for _, value in part.items():
            str(value)
        if not part.is_multipart():
            part.get_content()


def main():
    for i, path in enumerate(sys.argv[1:]):
        try:
            read(path)
            result = "ok"
        except Exception as e:  # any failure is the answer for this file
            result = type(e).__name__ + ": " + str(e)
        text = result.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
        sys.stdout.write("MSG%d=%s\n" % (i, text))
    sys.stdout.write("END=\n")


main()
