"""Authenticode-signs files in place with osslsigncode, with the signer's own
certificate as the environment names it:

    ADDIN_LOAD_SIGN_PKCS12          the certificate and its key (.p12/.pfx)
    ADDIN_LOAD_SIGN_PASSWORD_FILE   a file that holds its password, on one line
    ADDIN_LOAD_TIMESTAMP_URL        an RFC 3161 time-stamp server (optional)

    sign.py [-n/--name NAME] [--url URL] [--osslsigncode EXE] FILE...

SHA-256, with NAME and URL in the signature (Windows shows them in its
prompts). Either every file is signed or none is changed: each is signed to
a copy first, and the copies replace the files only when all succeeded. The
password goes to osslsigncode and openssl as a file name, never on a command
line; neither prints it. Exit status 0 when all are signed, 1 with one line
saying why otherwise. `--check` only says whether signing is asked for
(status 0 yes, 3 no)."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

PKCS12 = "ADDIN_LOAD_SIGN_PKCS12"
PASSWORD_FILE = "ADDIN_LOAD_SIGN_PASSWORD_FILE"
TIMESTAMP_URL = "ADDIN_LOAD_TIMESTAMP_URL"
NOT_ASKED = 3


def fail(text):
    print(f"signing: {text}", file=sys.stderr)
    sys.exit(1)


def last_error(output):
    """What went wrong, in few words: of OpenSSL's error queue, the reasons."""
    said = []
    for line in output.splitlines():
        line = line.strip()
        if ":error:" in line:
            # OpenSSL's queue: code:error:number:library:function:reason:file:line:detail
            fields = line.split(":")
            line = fields[5] if len(fields) > 5 else line
        if line and line not in ("Failed", "Succeeded") and line not in said and not line.startswith("Connecting to"):
            said.append(line)
    return "; ".join(said[-3:]) or "no reason given"


def leaf_certificate(pkcs12, password_file):
    """The certificate of the signing key, as PEM text. OpenSSL 3 reads the
    older PKCS#12 ciphers (RC2, 3DES, as Windows exports them) only with its
    legacy provider."""
    for extra in ([], ["-legacy"]):
        done = subprocess.run(["openssl", "pkcs12", *extra, "-in", str(pkcs12), "-passin", f"file:{password_file}",
                               "-nokeys", "-clcerts"], capture_output=True, text=True)
        if done.returncode == 0 and "BEGIN CERTIFICATE" in done.stdout:
            return done.stdout
        if "mac verify failure" in done.stderr or "invalid password" in done.stderr.lower():
            fail(f"the password in {PASSWORD_FILE} does not open {PKCS12} ({pkcs12})")
    fail(f"{PKCS12} ({pkcs12}) is not a PKCS#12 file with a certificate, or the password does not open it")


def check_code_signing(certificate, pkcs12):
    """Windows accepts an Authenticode signature only from a certificate for
    code signing; osslsigncode signs with any."""
    done = subprocess.run(["openssl", "x509", "-noout", "-ext", "extendedKeyUsage,keyUsage"], input=certificate,
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"cannot read the certificate in {pkcs12}: {last_error(done.stderr)}")
    text = done.stdout
    if "Code Signing" not in text:
        fail(f"the certificate in {pkcs12} is not for code signing (its extended key usage lacks codeSigning)")
    if "X509v3 Key Usage" in text and "Digital Signature" not in text:
        fail(f"the certificate in {pkcs12} may not sign (its key usage lacks digitalSignature)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", "--name", default="addin_load")
    parser.add_argument("--url", default="")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    options = parser.parse_args()

    pkcs12 = os.environ.get(PKCS12, "")
    password_file = os.environ.get(PASSWORD_FILE, "")
    timestamp_url = os.environ.get(TIMESTAMP_URL, "")
    if options.check:
        sys.exit(0 if pkcs12 or password_file or timestamp_url else NOT_ASKED)
    if not pkcs12 or not password_file:
        fail(f"set both {PKCS12} and {PASSWORD_FILE} (a time stamp alone signs nothing)")
    pkcs12 = pathlib.Path(pkcs12)
    password_file = pathlib.Path(password_file)
    if not pkcs12.is_file():
        fail(f"{PKCS12} names no file: {pkcs12}")
    if not password_file.is_file():
        fail(f"{PASSWORD_FILE} names no file: {password_file}")
    if not shutil.which(options.osslsigncode):
        fail(f"no {options.osslsigncode}: install Debian's osslsigncode (scripts/install-deps.sh windows)")
    check_code_signing(leaf_certificate(pkcs12, password_file), pkcs12)

    # Beside each file, so that the final renames cannot fail half-way for
    # want of space or across file systems.
    copies = [path.with_name(path.name + ".signing") for path in options.files]
    try:
        for path, out in zip(options.files, copies):
            command = [options.osslsigncode, "sign", "-pkcs12", str(pkcs12), "-readpass", str(password_file),
                       "-h", "sha256", "-n", options.name]
            if options.url:
                command += ["-i", options.url]
            if timestamp_url:
                command += ["-ts", timestamp_url]
            out.unlink(missing_ok=True)
            command += ["-in", str(path), "-out", str(out)]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0 or not out.is_file():
                stamped = f" with a time stamp from {TIMESTAMP_URL} ({timestamp_url})" if timestamp_url else ""
                said = last_error(done.stdout + "\n" + done.stderr)
                fail(f"osslsigncode could not sign {path.name}{stamped}: {said}")
        for path, out in zip(options.files, copies):
            shutil.copymode(path, out)
        for path, out in zip(options.files, copies):
            os.replace(out, path)
    finally:
        for out in copies:
            out.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
