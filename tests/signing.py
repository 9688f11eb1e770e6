"""Throwaway signing infrastructure for tests, all on this machine: a CA with
a code-signing certificate in a PKCS#12 file, and an RFC 3161 time-stamp
server on 127.0.0.1 with a CA of its own, answering through `openssl ts`.

    with TimestampServer(folder) as tsa:
        signer = Signer(folder)
        env = signer.env(tsa.url)"""

import http.server
import os
import pathlib
import subprocess
import tempfile
import threading

PASSWORD = "correct horse 7 battery"


def openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {done.stderr}")
    return done.stdout


def make_ca(folder, name):
    """FOLDER/NAME.pem and NAME.key, a self-signed CA."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)


def issue(folder, ca, name, extensions):
    """FOLDER/NAME.pem and NAME.key, issued by CA with the given X.509v3 lines."""
    (folder / f"{name}.ext").write_text("\n".join(extensions) + "\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", cwd=folder)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "30", "-sha256", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=folder)


class Signer:
    """A code-signing certificate (or, with code_signing=False, one for TLS
    servers only) from a CA of its own, as PKCS#12 with a password file."""

    def __init__(self, folder, name="signer", code_signing=True):
        self.folder = pathlib.Path(folder)
        self.ca = self.folder / "ca.pem"
        if not self.ca.exists():
            make_ca(self.folder, "ca")
        usage = "codeSigning" if code_signing else "serverAuth"
        issue(self.folder, "ca", name, ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                                        f"extendedKeyUsage={usage}"])
        self.password_file = self.folder / f"{name}.password"
        self.password_file.write_text(PASSWORD + "\n")
        self.pkcs12 = self.folder / f"{name}.p12"
        openssl("pkcs12", "-export", "-in", f"{name}.pem", "-inkey", f"{name}.key", "-certfile", "ca.pem",
                "-passout", f"file:{self.password_file.name}", "-out", self.pkcs12.name, cwd=self.folder)

    def env(self, timestamp_url=None, **changes):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ADDIN_LOAD_")}
        env["ADDIN_LOAD_SIGN_PKCS12"] = str(self.pkcs12)
        env["ADDIN_LOAD_SIGN_PASSWORD_FILE"] = str(self.password_file)
        if timestamp_url:
            env["ADDIN_LOAD_TIMESTAMP_URL"] = timestamp_url
        env.update(changes)
        return env


TSA_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {folder}
serial = $dir/tsa.serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/tsaca.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimestampServer:
    """An RFC 3161 time-stamp authority on 127.0.0.1, for as long as the
    `with` block lasts; `ca` is the file that verifies its stamps."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        make_ca(self.folder, "tsaca")
        issue(self.folder, "tsaca", "tsa", ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                                            "extendedKeyUsage=critical,timeStamping"])
        (self.folder / "tsa.serial").write_text("01\n")
        self.config = self.folder / "tsa.cnf"
        self.config.write_text(TSA_CONFIG.format(folder=self.folder))
        self.ca = self.folder / "tsaca.pem"
        self.requests = 0
        self.lock = threading.Lock()

    def reply(self, request):
        with self.lock, tempfile.TemporaryDirectory(dir=self.folder) as work:
            query = pathlib.Path(work) / "query.tsq"
            query.write_bytes(request)
            response = pathlib.Path(work) / "reply.tsr"
            subprocess.run(["openssl", "ts", "-reply", "-config", str(self.config), "-queryfile", str(query),
                            "-out", str(response)], check=True, capture_output=True)
            self.requests += 1
            return response.read_bytes()

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    answer = server.reply(body)
                except subprocess.CalledProcessError:
                    self.send_error(400)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def unused_port_url():
    """A 127.0.0.1 address where nothing listens."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/"


def verify(osslsigncode, path, signer, tsa=None):
    """osslsigncode verify against the test CAs: (passed, its output)."""
    args = [osslsigncode, "verify", "-CAfile", str(signer.ca), "-in", str(path)]
    if tsa:
        args[2:2] = ["-TSA-CAfile", str(tsa.ca)]
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode == 0, done.stdout + done.stderr
