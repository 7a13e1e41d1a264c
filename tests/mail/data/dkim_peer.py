# DKIM peer of the tests: verifies the first DKIM-Signature of messages
# with python3-dkim, the key served by its dnsfunc (no DNS).
#   dkim_peer.py <public key file> <selector> <domain>
# Each stdin line names a message file; the answer line is "PASS", or
# "FAIL " and what the verifier logged.
import io
import logging
import sys

import dkim

pub = open(sys.argv[1]).read().strip()
record_name = (sys.argv[2] + "._domainkey." + sys.argv[3] + ".").encode()


def dnsfunc(name, timeout=5):
    if name.rstrip(b".") + b"." == record_name:
        return b"v=DKIM1; k=rsa; p=" + pub.encode()
    return None


for line in sys.stdin:
    path = line.rstrip("\n")
    log = io.StringIO()
    logger = logging.getLogger("dkim_peer")
    logger.handlers = [logging.StreamHandler(log)]
    logger.setLevel(logging.DEBUG)
    with open(path, "rb") as f:
        message = f.read()
    try:
        ok = dkim.verify(message, logger=logger, dnsfunc=dnsfunc, minkey=512)
    except Exception as e:  # a verifier crash is a failure too
        ok = False
        log.write(repr(e))
    print("PASS" if ok else "FAIL " + log.getvalue().replace("\n", " | "), flush=True)
