#!/usr/bin/python3
"""Test-side IMAP client for the dovecot harness: seeds mails by APPEND and lists what the inbox
holds, over implicit TLS that trusts only the harness's authority. Reads one JSON request on stdin,
writes one JSON answer on stdout."""
import base64
import email
import email.header
import imaplib
import json
import ssl
import sys


def main():
    req = json.load(sys.stdin)
    ctx = ssl.create_default_context(cafile=req["ca"])
    imap = imaplib.IMAP4_SSL("127.0.0.1", req["port"], ssl_context=ctx)
    imap.login(req["user"], req["password"])
    out = {}
    if req["op"] == "append":
        for m in req["messages"]:
            data = base64.b64decode(m["data"])
            flags = "(" + " ".join(m.get("flags", [])) + ")"
            typ, _ = imap.append("INBOX", flags, None, data)
            if typ != "OK":
                raise SystemExit("APPEND failed")
    elif req["op"] == "list":
        imap.select("INBOX", readonly=True)
        typ, data = imap.uid("SEARCH", None, "ALL")
        mails = []
        for uid in data[0].split():
            typ, resp = imap.uid("FETCH", uid, "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            flags = imaplib.ParseFlags(resp[0][0]) if resp and resp[0] else ()
            header = email.message_from_bytes(resp[0][1]) if resp and isinstance(resp[0], tuple) else {}
            subject = str(email.header.make_header(email.header.decode_header(header.get("Subject", ""))))
            mails.append({"uid": int(uid), "flags": [f.decode() for f in flags], "subject": subject})
        out["mails"] = mails
    imap.logout()
    json.dump(out, sys.stdout)


main()
