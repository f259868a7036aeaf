#!/usr/bin/python3
"""Loopback peers for the message tests, on Debian's own packages.

  peers.py smtp PORT CERT KEY USER PASSWORD OUT [implicit]
      A mail server (aiosmtpd) that offers STARTTLS, or TLS from the start,
      and AUTH only after TLS; each message it accepts is written to
      OUT/<n>.eml with its envelope in OUT/<n>.json.
  peers.py webhook PORT CERT KEY SECRET OUT
      An HTTPS server that answers 200 to every POST and writes the body to
      OUT/<n>.body, and the headers with whether the signature header holds
      the HMAC-SHA256 of the body under SECRET to OUT/<n>.json. PORT 0
      takes a free port, written to OUT/port.
  peers.py parse FILE DIR
      Parses a message with the email package and prints JSON: the decoded
      subject, sender, recipients, the text part and the attachments (saved
      into DIR).

A server prints "ready" once it accepts connections, and runs until its
input (a pipe) closes or, without one, until it is terminated.
"""
import json
import os
import signal
import ssl
import stat
import sys
import threading


def wait_for_end():
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        sys.stdin.read()
    else:
        signal.pause()


def write_numbered(out, suffix_data):
    n = len([f for f in os.listdir(out) if f.endswith('.json')]) + 1
    for suffix, data in suffix_data:
        tmp = os.path.join(out, '.%d%s' % (n, suffix))
        mode = 'wb' if isinstance(data, bytes) else 'w'
        with open(tmp, mode) as f:
            f.write(data)
    # The .json file comes last: its presence says the rest is complete.
    for suffix, _ in suffix_data:
        os.rename(os.path.join(out, '.%d%s' % (n, suffix)), os.path.join(out, '%d%s' % (n, suffix)))


def smtp(port, cert, key, user, password, out, implicit=False):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    lock = threading.Lock()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                meta = {'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                        'tls': implicit or session.ssl is not None, 'login': session.auth_data.login.decode() if session.auth_data else ''}
                write_numbered(out, [('.eml', envelope.original_content or envelope.content),
                                     ('.json', json.dumps(meta))])
            return '250 OK'

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
            auth_data.password.decode() == password
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    kwargs = dict(hostname='127.0.0.1', port=port, authenticator=authenticator, auth_require_tls=True,
                  server_hostname='localhost', ready_timeout=10)
    if implicit:
        # aiosmtpd knows only STARTTLS as TLS: the whole connection is TLS here.
        kwargs['ssl_context'] = ctx
        kwargs['auth_require_tls'] = False
    else:
        kwargs['tls_context'] = ctx
        kwargs['require_starttls'] = True
    controller = Controller(Handler(), **kwargs)
    controller.start()
    print('ready', flush=True)
    try:
        wait_for_end()
    finally:
        controller.stop()


def webhook(port, cert, key, secret, out):
    import hashlib
    import hmac
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
            want = 'sha256=' + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
            got = self.headers.get('X-Kestrelmark-Signature', '')
            meta = {'path': self.path, 'headers': dict(self.headers.items()),
                    'signatureValid': hmac.compare_digest(want, got)}
            with lock:
                write_numbered(out, [('.body', body), ('.json', json.dumps(meta))])
            self.send_response(200)
            self.send_header('Content-Length', '0')
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(('127.0.0.1', port), Handler)
    with open(os.path.join(out, 'port'), 'w') as f:
        f.write(str(server.server_address[1]))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('ready', flush=True)
    wait_for_end()
    server.shutdown()


def parse(path, folder):
    import email
    from email import policy

    with open(path, 'rb') as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=policy.default)
    result = {'subject': str(msg['subject']), 'from': str(msg['from']), 'to': str(msg['to']),
              'date': str(msg['date']), 'messageId': str(msg['message-id']),
              'mime': msg.get_content_type(), 'multipart': msg.is_multipart(), 'defects': len(msg.defects),
              'longestLine': max(len(line) for line in raw.split(b'\r\n')),
              'bareLineFeeds': raw.replace(b'\r\n', b'').count(b'\n'), 'text': '', 'attachments': []}
    body = msg.get_body(preferencelist=('plain',))
    if body is not None:
        result['text'] = body.get_content().replace('\r\n', '\n')
    for part in msg.iter_attachments():
        name = part.get_filename()
        data = part.get_content()
        if isinstance(data, str):
            data = data.encode()
        saved = os.path.join(folder, os.path.basename(name))
        with open(saved, 'wb') as f:
            f.write(data)
        result['attachments'].append({'name': name, 'type': part.get_content_type(), 'path': saved,
                                      'size': len(data)})
    print(json.dumps(result))


if __name__ == '__main__':
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'smtp':
        smtp(int(args[0]), args[1], args[2], args[3], args[4], args[5], len(args) > 6 and args[6] == 'implicit')
    elif mode == 'webhook':
        webhook(int(args[0]), args[1], args[2], args[3], args[4])
    elif mode == 'parse':
        parse(args[0], args[1])
    else:
        sys.exit('unknown mode ' + mode)
