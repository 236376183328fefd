"""A real SMTP server for tests, listening on 127.0.0.1 on a free port.

Started by mailserver::SmtpServer. Prints the port on one line once it accepts connections, then
serves until it is terminated. Every received message is saved in --folder as NNN.eml (the bytes
as sent, dot-stuffing undone) with NNN.json (envelope sender, recipients and login).
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, folder, offer_auth, ehlo_delay, silent_after_data=False):
        self.folder = folder
        self.silent_after_data = silent_after_data
        self.offer_auth = offer_auth
        self.ehlo_delay = ehlo_delay
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.ehlo_delay:
            await asyncio.sleep(self.ehlo_delay)
        if not self.offer_auth:
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.folder, "%03d" % self.count)
        with open(stem + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        login = ""
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode("utf-8", "replace")
        with open(stem + ".json", "w", encoding="utf-8") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "login": login}, f, ensure_ascii=False)
        # The message file appears last and whole, so a reader never sees half of it.
        os.replace(stem + ".eml.part", stem + ".eml")
        if self.silent_after_data:
            # The message is here, but the client never hears so.
            await asyncio.sleep(3600)
        return "250 Message accepted for delivery"


class DroppingQuitSMTP(SMTP):
    """Takes mail normally but hangs up on QUIT without a reply."""

    async def smtp_QUIT(self, arg):
        self._handler_coroutine.cancel()
        self.transport.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["implicit_tls", "starttls", "plain"], required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--folder", required=True)
    p.add_argument("--no-auth", action="store_true")
    p.add_argument("--drop-quit", action="store_true")
    p.add_argument("--ehlo-delay", type=float, default=0.0)
    p.add_argument("--silent-after-data", action="store_true")
    a = p.parse_args()

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == a.user.encode("utf-8")
              and auth_data.password == a.password.encode("utf-8"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    handler = Handler(a.folder, not a.no_auth, a.ehlo_delay, a.silent_after_data)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    cls = DroppingQuitSMTP if a.drop_quit else SMTP

    def factory():
        kwargs = dict(hostname="mail.test", loop=loop, authenticator=authenticator,
                      auth_required=not a.no_auth, auth_require_tls=(a.mode == "starttls"))
        if a.mode == "starttls":
            kwargs.update(tls_context=ctx, require_starttls=True)
        return cls(handler, **kwargs)

    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=ctx if a.mode == "implicit_tls" else None))
    print(server.sockets[0].getsockname()[1], flush=True)

    # A test that dies without stopping its server must not leave it behind.
    parent = os.getppid()

    def watch_parent():
        if os.getppid() != parent:
            loop.stop()
        else:
            loop.call_later(1.0, watch_parent)

    watch_parent()
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    import logging
    import warnings
    warnings.simplefilter("ignore")
    logging.basicConfig(level=logging.CRITICAL)
    sys.exit(main())
