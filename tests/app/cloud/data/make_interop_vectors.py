#!/usr/bin/env python3
"""Writes interop_vectors.json without using Quillory's own code.

The derivation is written out again here in plain Python and the ciphers come from the
`openssl enc` command line, so the vectors check the C++ code against a second implementation.
Run it only to extend the file: the vectors are fixed, every installation must keep matching them.
"""
import base64
import json
import subprocess
import sys

KEY_SOURCE_KEY = "Vr0q7bE1x9ZkTq3mYc5uHn2LwA8sPj4D"
# Repeats on purpose ("C", "7", "q"), so the first-occurrence rule shows in the vectors.
FILL_ALPHABET = "C7qXb2C9mW4nR7tq8kZ1vH3yP5sJ0dLg"


def aes192(mode, key, data, iv=bytes(16), pad=True):
    args = ["openssl", "enc", "-e", "-" + mode, "-K", key.hex(), "-iv", iv.hex()]
    if not pad:
        args.append("-nopad")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def convert_to_32_chars(source, fill):
    t = source.replace("=", "")[:32]
    if not t:
        raise ValueError("empty key source")
    out = t[0]
    for p in range(1, 32):
        c = t[p] if p < len(t) else fill[p - 1]
        if c == out[-1]:
            c = fill[(fill.find(c) + 1) % 32]
        out += c
    return out


def key_source(password):
    key = base64.b64decode(KEY_SOURCE_KEY, validate=True)
    return base64.b64encode(aes192("aes-192-ctr", key, password.encode("utf-8"), pad=False)).decode()


def encrypt(source, text):
    key = base64.b64decode(convert_to_32_chars(source, FILL_ALPHABET), validate=True)
    return base64.b64encode(aes192("aes-192-cbc", key, text.encode("utf-8"))).decode()


passwords = ["secret", "secret7", "password", "pässwörd ☃", "", "0123456789abcdefghijklmnopqrstuvwxyz"]
texts = ["", "hello", "0123456789abcdef", "Grüße, 世界 😀", "line one\nline two\ttab", "x" * 100]
key_sources = [key_source(p) for p in passwords]

doc = {
    "about": "Fixed vectors for paste encryption; any implementation must reproduce every value.",
    "keySourceKey": KEY_SOURCE_KEY,
    "fillAlphabet": FILL_ALPHABET,
    "keySources": [{"password": p, "keySource": k} for p, k in zip(passwords, key_sources)],
    "derivations": [{"keySource": k, "convertTo32Chars": convert_to_32_chars(k, FILL_ALPHABET)}
                    for k in key_sources if k],
    "pastes": [{"keySource": k, "text": t, "encrypted": encrypt(k, t)}
               for k in key_sources[:4] for t in texts],
}
json.dump(doc, sys.stdout, ensure_ascii=False, indent=1)
sys.stdout.write("\n")
