"""The queue files' other reader and writer, with zlib, base64 and struct
only. One NAME=value line each (backslash, CR and LF escaped), then END.

  dat <file>            reads an information file: every field of the
                        record's public block at its offset, then the lines
  write <file> k=v ...  writes an information file whose public block holds
                        the given fields (names as in FIELDS) and whose lines
                        2..6 are IP, RCPT, ATTR, DEDUPE, DYNHOST
  queue <file>          parses an outgoing queue file: its delivery lines
                        (name "L<n>"), the message after them by the email
                        package (SUBJECT, MESSAGE_ID, BODY)
"""
import base64
import email
import email.policy
import struct
import sys
import zlib

BLOCK = 4788
# name, offset, kind, size (kind: s short text, b byte, i int32, I uint32,
# h uint16, d double)
FIELDS = [
    ("_PublicBegin", 0, "b", 1), ("Host", 1, "s", 64), ("From", 65, "s", 256),
    ("Auth", 321, "b", 1), ("SSL", 322, "b", 1), ("IsLocalUser", 323, "b", 1),
    ("IsLocal", 324, "b", 1), ("IsLocalIP", 325, "b", 1), ("IsNonUserRecipient", 326, "b", 1),
    ("Size", 3175, "i", 4), ("ESMTPSize", 3179, "I", 4), ("UseESMTP", 3183, "b", 1),
    ("Trash", 3184, "b", 1), ("ForwardToHost", 3185, "b", 1), ("Flags", 3186, "i", 4),
    ("TimeStamp", 3190, "s", 64), ("MsgID", 3254, "s", 32), ("WhiteListed", 3286, "b", 1),
    ("IsSpam", 3287, "b", 1), ("BayesianProb", 3288, "I", 4), ("SpamHits", 3292, "i", 4),
    ("SpamBody", 3296, "i", 4), ("SpamReason", 3300, "h", 2), ("SpamBypass", 3302, "h", 2),
    ("SpamAction", 3304, "h", 2), ("IsRemoveList", 3306, "b", 1), ("RemoveAddressFile", 3307, "s", 128),
    ("Recipients", 3435, "h", 2), ("RecurseCount", 3437, "h", 2), ("OriginalMsgID", 3439, "s", 32),
    ("LocalUserEmail", 3471, "s", 256), ("Dummy", 3727, "s", 64), ("SAScore", 3791, "i", 4),
    ("OtherScore", 3795, "i", 4), ("NotCommonSpamActionSet", 3799, "b", 1),
    ("NotCommonSpamReasonSet", 3800, "b", 1), ("NotCommonSpamBypassSet", 3801, "b", 1),
    ("NotCommonIsSpamSet", 3802, "b", 1), ("NotCommonWHitelistedSet", 3803, "b", 1),
    ("NotCommonTrashSet", 3804, "b", 1), ("MIMEFrom", 3805, "s", 256), ("MatchingFilter", 4061, "s", 64),
    ("FileChangesDone", 4125, "b", 1), ("OriginalRecipients", 4126, "h", 2), ("StatisticsFlags", 4128, "i", 4),
    ("SkipBypassLocalUntrusted", 4132, "b", 1), ("FailedLoginCount", 4133, "i", 4),
    ("RoutingProcessed", 4137, "b", 1), ("LocalAddress", 4138, "s", 128), ("DateTime", 4266, "d", 8),
    ("SkipArchiveSent", 4274, "b", 1), ("Forwarded", 4275, "b", 1), ("SenderMailbox", 4276, "s", 256),
    ("SenderMailboxForwardTo", 4532, "s", 256),
]
FMT = {"b": "<B", "i": "<i", "I": "<I", "h": "<H", "d": "<d"}


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write(name + "=" + text + "\n")


def read_dat(path):
    data = open(path, "rb").read()
    lines = data.split(b"\r\n")
    block = zlib.decompress(base64.b64decode(lines[0]))
    out("BLOCK_SIZE", len(block))
    for name, offset, kind, size in FIELDS:
        if kind == "s":
            n = block[offset]
            out(name, block[offset + 1:offset + 1 + min(n, size - 1)].decode("latin-1"))
        else:
            out(name, struct.unpack_from(FMT[kind], block, offset)[0])
    out("LINES", len(lines) - 1 if lines[-1] == b"" else len(lines))
    for i, name in enumerate(["IP", "RCPT", "ATTR", "DEDUPE", "DYNHOST"], start=1):
        out(name, lines[i].decode("latin-1") if i < len(lines) else "")


def write_dat(path, pairs):
    block = bytearray(BLOCK)
    lines = {"IP": "", "RCPT": "", "ATTR": "", "DEDUPE": "", "DYNHOST": ""}
    index = {f[0]: f for f in FIELDS}
    for pair in pairs:
        name, value = pair.split("=", 1)
        if name in lines:
            lines[name] = value
            continue
        _, offset, kind, size = index[name]
        if kind == "s":
            raw = value.encode("latin-1")[:size - 1]
            block[offset] = len(raw)
            block[offset + 1:offset + 1 + len(raw)] = raw
        elif kind == "d":
            struct.pack_into("<d", block, offset, float(value))
        else:
            struct.pack_into(FMT[kind], block, offset, int(value))
    text = base64.b64encode(zlib.compress(bytes(block))) + b"\r\n"
    for name in ["IP", "RCPT", "ATTR", "DEDUPE", "DYNHOST"]:
        text += lines[name].encode("latin-1") + b"\r\n"
    open(path, "wb").write(text)


def read_queue(path):
    data = open(path, "rb").read()
    known = (b"ListFile: ", b"EnvID: ", b"Ret: ", b"MsgID: ", b"OrigMsgID: ", b"Host: ", b"Flags: ",
             b"LocalSender: ", b"SenderMailbox: ", b"SenderMailboxForwardTo: ", b"From: ", b"To: ")
    at, n = 0, 0
    seen_to = False
    while True:
        end = data.find(b"\r\n", at)
        if end < 0:
            break
        line = data[at:end]
        # The message's own header starts where the delivery lines stop: a
        # "To: " line after the first run of them, or a name not of the block.
        if not line.startswith(known) or (seen_to and not line.startswith(b"To: ")):
            break
        seen_to = seen_to or line.startswith(b"To: ")
        out("L%d" % n, line.decode("latin-1"))
        n += 1
        at = end + 2
    out("LINE_COUNT", n)
    msg = email.message_from_bytes(data[at:], policy=email.policy.default)
    out("SUBJECT", msg.get("Subject", "<none>"))
    out("MESSAGE_ID", msg.get("Message-Id", "<none>"))
    out("BODY", msg.get_payload())


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "dat":
        read_dat(path)
    elif kind == "write":
        write_dat(path, sys.argv[3:])
    elif kind == "queue":
        read_queue(path)
    out("END", 1)


main()
