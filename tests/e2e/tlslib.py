"""What the https runs add to e2elib: a test CA and its certificates made by
openssl's command line, nginx with TLS on loopback (one server per kind of
certificate and protocol), a report receiver and a body-cutting server over
TLS. The CA is trusted through SSL_CERT_FILE, OpenSSL's own convention."""

import http.server
import os
import socket
import ssl
import subprocess
import threading

import e2elib


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class TestPki:
    """A CA; a certificate for 127.0.0.1 and localhost; one for another
    name; an expired one (both from the CA); a self-signed one."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "newcerts"), exist_ok=True)
        with open(os.path.join(folder, "index.txt"), "w"):
            pass
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write(f"""[ ca ]
default_ca = test_ca
[ test_ca ]
database = {folder}/index.txt
new_certs_dir = {folder}/newcerts
serial = {folder}/serial
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
""")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                 "-days", "2", "-subj", "/CN=qzdl test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        self.ca = os.path.join(folder, "ca.pem")
        self.good = self.leaf("good", "IP:127.0.0.1,DNS:localhost")
        self.wrong_name = self.leaf("wrong", "DNS:files.example.org,IP:10.9.9.9")
        self.expired = self.leaf("expired", "IP:127.0.0.1,DNS:localhost",
                                  dates=("20200101000000Z", "20200201000000Z"))
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                 cwd=folder)
        self.self_signed = (os.path.join(folder, "self.pem"), os.path.join(folder, "self.key"))

    def leaf(self, name, san, dates=None):
        """A certificate from the CA for the names of san; (cert, key)."""
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=" + name, cwd=self.folder)
        with open(os.path.join(self.folder, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
        args = ["ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in",
                name + ".csr", "-out", name + ".pem", "-extfile", name + ".ext", "-notext"]
        if dates:
            args += ["-startdate", dates[0], "-enddate", dates[1]]
        else:
            args += ["-days", "2"]
        _openssl(*args, cwd=self.folder)
        return (os.path.join(self.folder, name + ".pem"), os.path.join(self.folder, name + ".key"))


class TlsNginx:
    """nginx on loopback serving full_folder under /mini/ on several ports:
    https with the good certificate (and a redirect to plain http), with the
    wrong name, expired and self-signed ones, TLS 1.0 only, and plain http
    (with a redirect to https). Logs every request with its connection.
    good_extra: more directives of the good server (the benchmarks pin one
    cipher with it)."""

    KINDS = ("good", "wrong_name", "expired", "self_signed", "tls10", "plain")

    def __init__(self, full_folder, workdir, pki, good_extra=""):
        self.workdir = os.path.join(workdir, "nginx-tls")
        os.makedirs(os.path.join(self.workdir, "logs"), exist_ok=True)
        self.ports = {kind: e2elib.free_port() for kind in self.KINDS}
        self.access_log = os.path.join(self.workdir, "logs", "access.log")
        root = os.path.abspath(full_folder)
        good, plain = self.ports["good"], self.ports["plain"]

        def https(kind, cert, extra=""):
            return f"""    server {{
        listen 127.0.0.1:{self.ports[kind]} ssl;
        ssl_certificate {cert[0]};
        ssl_certificate_key {cert[1]};
{extra}
        location {e2elib.URL_PREFIX} {{ alias "{root}/"; }}
        location /to-plain/ {{ return 302 http://127.0.0.1:{plain}$request_uri; }}
        location /to-tls/ {{ alias "{root}/"; }}
    }}
"""
        conf = e2elib.nginx_conf_head(
            self.workdir, self.access_log, "$server_port $connection $request_uri $status $body_bytes_sent"
        ) + f"""
    ssl_protocols TLSv1.2 TLSv1.3;
{https("good", pki.good, good_extra)}
{https("wrong_name", pki.wrong_name)}
{https("expired", pki.expired)}
{https("self_signed", pki.self_signed)}
{https("tls10", pki.good, "        ssl_protocols TLSv1; ssl_ciphers DEFAULT:@SECLEVEL=0;")}
    server {{
        listen 127.0.0.1:{plain};
        location {e2elib.URL_PREFIX} {{ alias "{root}/"; }}
        location /to-tls/ {{ return 302 https://127.0.0.1:{good}$request_uri; }}
        location /to-plain/ {{ alias "{root}/"; }}
    }}
}}
"""
        self.conf = os.path.join(self.workdir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", self.workdir, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for port in self.ports.values():
            e2elib.wait_listening(port, self.proc)

    def requests(self, kind=None):
        """[(port, connection, path, status, bytes)], paths decoded."""
        out = []
        if not os.path.exists(self.access_log):
            return out
        with open(self.access_log, "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                parts = line.split(" ", 2)
                rest = parts[2].rsplit(" ", 2) if len(parts) == 3 else []
                if len(rest) != 3:
                    continue
                row = (int(parts[0]), int(parts[1]), e2elib.urllib.parse.unquote(rest[0]), int(rest[1]),
                       int(rest[2]))
                if kind is None or row[0] == self.ports[kind]:
                    out.append(row)
        return out

    def stop(self):
        e2elib.Nginx.stop(self)


def server_context(cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert[0], cert[1])
    return context


class TlsReportReceiver(e2elib.ReportReceiver):
    """The report receiver of e2elib behind TLS with the good certificate."""

    def __init__(self, cert):
        super().__init__()
        context = server_context(cert)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)


class CuttingServer:
    """Over TLS with the good certificate: a header that announces
    body_length bytes, half of them, then the TCP connection ends without
    TLS's close."""

    def __init__(self, cert, body_length):
        self.context = server_context(cert)
        self.body_length = body_length
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.served = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            conn = raw
            try:
                conn = self.context.wrap_socket(raw, server_side=True)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.body_length)
                conn.sendall(b"\0" * (self.body_length // 2))
                self.served += 1
                # The socket ends under the session: no close_notify.
                raw.shutdown(socket.SHUT_RDWR)
            except (OSError, ssl.SSLError):
                pass
            finally:
                # Nothing more can leave: the close sends no close_notify.
                conn.close()

    def stop(self):
        self.stopped = True
        self.listener.close()


def speaks_tls10(port):
    """Whether the server takes a TLS 1.0 handshake at all (so that the
    client's refusal is its own)."""
    proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1", "-cipher",
                           "DEFAULT:@SECLEVEL=0"], input=b"", stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=20)
    text = proc.stdout.decode("utf-8", "replace")
    return "Protocol  : TLSv1\n" in text or "Protocol  : TLSv1\r\n" in text or "TLSv1, Cipher is" in text
