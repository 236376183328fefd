#!/usr/bin/python3
"""Writes the seed corpus of the order-mail fuzz target: a few order mails (first byte 0), a few
order files (first byte odd) and a few IMAP structures of large mails (first byte 2) into the folder
given, with the inputs kept in corpus/ beside this script (finds of earlier runs that must stay
mended), when there are any."""
import base64
import os
import shutil
import sys

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
deep = '{"order_num": "A-1", "patient_name": "P", "extra": ' + "[" * 30000 + "]" * 30000 + "}"
order = '{"order_num": "A-1", "patient_name": "Олена", "doctor_name": "Dr", "items": [{"name": "Crown", "qty": 1}]}'


def mail(parts, nested=False):
    body = "From: Dr <doc@clinic.ua>\r\nSubject: QV-ORDER 1\r\nMessage-ID: <s@x>\r\nMIME-Version: 1.0\r\n"
    body += 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n'
    for name, data, enc in parts:
        payload = base64.b64encode(data.encode()).decode() if enc == "base64" else data
        body += ('--b\r\nContent-Type: application/json; name="%s"\r\nContent-Disposition: attachment; '
                 'filename="%s"\r\nContent-Transfer-Encoding: %s\r\n\r\n%s\r\n' % (name, name, enc, payload))
    if nested:
        body += '--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: application/json; name="i.json"\r\n\r\n' + order + "\r\n"
    return body + "--b--\r\n"


seeds = {
    "mail_plain": "\x00" + mail([("a.qvorder", order, "base64")]),
    "mail_two": "\x00" + mail([("a.json", order, "7bit"), ("b.json", '{"order_num": 1}', "quoted-printable")]),
    "mail_encoded_name": "\x00" + mail([("=?UTF-8?B?" + base64.b64encode("з.json".encode()).decode() + "?=", order, "base64")]),
    "mail_nested": "\x00" + mail([], nested=True),
    "file_ok": "\x01" + order,
    "file_array": "\x01[\"order_num\", \"patient_name\"]",
    "file_bad": "\x01{\"order_num\": {\"x\": 1}, \"patient_name\": null}",
    # Nested far beyond any order file, in a member the reader does not check: refused while read.
    "file_deep": "\x01" + deep,
    "file_deep_objects": "\x01{\"order_num\": \"1\", \"patient_name\": \"P\", \"x\": " + '{"a": ' * 9000 + "1" + "}" * 9000 + "}",
    "mail_deep": "\x00" + mail([("deep.json", deep, "7bit")]),
    "mail_many_parts": "\x00" + mail([("p%d.json" % i, "{}", "7bit") for i in range(400)]),
    # A photo beside an attached mail that holds an order file (a multipart, then a single part).
    "structure_forwarded": "\x02" + '(("image" "jpeg" ("name" "p.jpg") NIL NIL "base64" 9000000 NIL '
    '("attachment" ("filename" "p.jpg")) NIL NIL)("message" "rfc822" NIL NIL NIL "7bit" 900 NIL '
    '(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 2 1 NIL NIL NIL NIL)("application" "json" '
    '("name" "o.qvorder") NIL NIL "base64" 800 NIL ("attachment" ("filename" "o.qvorder")) NIL NIL) '
    '"mixed") 20 NIL NIL NIL NIL) "mixed")',
    "structure_forwarded_single": "\x02" + '(("text" "plain" NIL NIL NIL "7bit" 2 1 NIL NIL NIL NIL)'
    '("message" "rfc822" NIL NIL NIL "7bit" 900 NIL ("application" "json" ("name" "o.json") NIL NIL '
    '"base64" 800 NIL NIL NIL NIL) 20 NIL NIL NIL NIL) "mixed")',
}
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode("utf-8"))

kept = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
if os.path.isdir(kept):
    for name in sorted(os.listdir(kept)):
        shutil.copyfile(os.path.join(kept, name), os.path.join(folder, "kept_" + name))
