#!/usr/bin/env python3
"""Writes AuthResponses.inc: the answers a client sends for each account,
secret and method of the authentication tests, computed here with hashlib
and hmac alone, apart from the server's own digest code."""
import base64, hashlib, hmac, os

CHALLENGE = "<1896.697170952@example.com>"
DIGEST_CHALLENGE = 'realm="example.com",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess,charset=utf-8'
OTP_CHALLENGE = "ke1234 57"
ACCOUNTS = ["john", "anyone", "mixed", "dir"]
SECRETS = ["Secret1", "MiXed", "dirpass", "wrong"]

def md5hex(b): return hashlib.md5(b).hexdigest()

def digest_md5(user, secret):
    cnonce, nc, uri = "OA6MHXh6VqTrRk", "00000001", "imap/example.com"
    nonce = "OA6MG9tEQGm2hh"
    a1 = hashlib.md5(f"{user}:example.com:{secret}".encode()).digest() + f":{nonce}:{cnonce}".encode()
    a2 = f"AUTHENTICATE:{uri}".encode()
    resp = md5hex(f"{md5hex(a1)}:{nonce}:{nc}:{cnonce}:auth:{md5hex(a2)}".encode())
    return (f'username="{user}",realm="example.com",nonce="{nonce}",cnonce="{cnonce}",nc={nc},'
            f'qop=auth,digest-uri="{uri}",response={resp}')

def syncml(user, secret):
    inner = base64.b64encode(hashlib.md5(f"{user}:{secret}".encode()).digest())
    return base64.b64encode(hashlib.md5(inner + b":" + CHALLENGE.encode()).digest()).decode()

def otp(secret):
    seed, count = OTP_CHALLENGE.split()
    s = (seed.lower() + secret).encode()
    for _ in range(int(count) + 1):
        d = hashlib.md5(s).digest()
        s = bytes(d[i] ^ d[i + 8] for i in range(8))
    return s.hex()

def c(s): return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'

rows = []
for account in ACCOUNTS:
    address = account + "@example.com"
    for secret in SECRETS:
        rows.append((account, secret, 0, secret, ""))
        rows.append((account, secret, 1, md5hex((CHALLENGE + secret).encode()), CHALLENGE))
        rows.append((account, secret, 2, hmac.new(secret.encode(), CHALLENGE.encode(), "md5").hexdigest(), CHALLENGE))
        rows.append((account, secret, 4, digest_md5(account, secret), DIGEST_CHALLENGE))
        rows.append((account, secret, 5, hashlib.sha1((CHALLENGE + secret).encode()).hexdigest(), CHALLENGE))
        rows.append((account, secret, 6, otp(secret), OTP_CHALLENGE))
        rows.append((account, secret, 7, syncml(address, secret), CHALLENGE))

out = ["// Written by auth_responses.py: account, secret, method, response, challenge."]
for r in rows:
    out.append("{%s, %s, %d, %s, %s}," % (c(r[0]), c(r[1]), r[2], c(r[3]), c(r[4])))
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "AuthResponses.inc"), "w").write("\n".join(out) + "\n")
