# SRS peer of the tests. Each stdin line is a tab-separated request; one
# output line answers it.
#   hash <secret> <stamp> <domain> <local> <forwarder>
#       the 16-digit hash, computed here from its definition: MD5 over
#       secret, upper-case stamp, domain, "=", local part, "@", forwarder,
#       secret
#   srs0 <secret> <sender> <forwarder>
#       the SRS0 address python3-srs makes, then "\t" and today's day stamp
#       as python3-srs computes it
import hashlib
import sys

for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    if f[0] == "hash":
        secret, stamp, domain, local, fwd = f[1:6]
        text = secret + stamp.upper() + domain + "=" + local + "@" + fwd + secret
        print(hashlib.md5(text.encode("latin-1")).hexdigest()[:16], flush=True)
    elif f[0] == "srs0":
        import SRS
        srs = SRS.new(secret=f[1], maxage=21)
        print(srs.forward(f[2], f[3]) + "\t" + srs.timestamp_create(), flush=True)
    else:
        print("ERROR unknown request", flush=True)
