"""The gateway codecs against a plain Python version of the same behaviour
over the same libraries, in one run: the packet framing on 10^6 small
messages, and each encryption and compression codec at 100 B, 64 KB and
4 MB (RSA only at 100 B: one block holds at most k - 11 bytes).  Rounds are
interleaved (bench/rounds.py); prints the
median ratio ours / Python and its min-max spread (below 1.0: ours is
faster)."""
import base64
import gzip
import os
import random
import struct
import sys

import lz4.frame
import snappy
from Cryptodome.Cipher import DES, PKCS1_v1_5
from Cryptodome.PublicKey import RSA
from google.protobuf import timestamp_pb2

from zantrix.mod.tradeapi.sdk.common import compress as cmp
from zantrix.mod.tradeapi.sdk.common import encryption as enc
from zantrix.mod.tradeapi.sdk.protogen import wire_schema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

ROUNDS = 9


# ---- the plain Python version ------------------------------------------------
def py_frame(s):
    body = s.SerializeToString()
    name = s.DESCRIPTOR.full_name.encode("utf-8")
    return struct.pack("<I", len(name) + 1) + name + b"\x00" + body


def py_unframe(s):
    n = int.from_bytes(s[:4], "little")
    return s[4 + n:]


class PyBase64(object):
    @staticmethod
    def encode(s, *args):
        return base64.b64encode(s)

    @staticmethod
    def decode(s, *args):
        return base64.b64decode(s)


class PyRsa(object):
    key_store = {}
    _sentinel = object()

    @classmethod
    def encode(cls, data, pub_key):
        if pub_key not in cls.key_store:
            cls.key_store[pub_key] = PKCS1_v1_5.new(RSA.import_key(pub_key))
        return base64.b64encode(cls.key_store[pub_key].encrypt(data))

    @classmethod
    def decode(cls, data, pri_key):
        if pri_key not in cls.key_store:
            cls.key_store[pri_key] = PKCS1_v1_5.new(RSA.import_key(pri_key))
        out = cls.key_store[pri_key].decrypt(base64.b64decode(data), b"\x00" * 16)
        if out == b"\x00" * 16:
            raise ValueError("RSA decryption failed")
        return out


class PyDes(object):
    key_store = {}
    _block_size = 8

    @classmethod
    def _cipher(cls, token):
        if token not in cls.key_store:
            cls.key_store[token] = DES.new(token.encode("utf-8"), DES.MODE_ECB)
        return cls.key_store[token]

    @classmethod
    def encode(cls, code, token):
        cipher = cls._cipher(token)
        n = cls._block_size - len(code) % cls._block_size
        return base64.b64encode(cipher.encrypt(code + bytes([n]) * n))

    @classmethod
    def decode(cls, code, token):
        if not code:
            return code
        plain = cls._cipher(token).decrypt(base64.b64decode(code))
        n = plain[-1] if plain else 0
        if not 1 <= n <= 8 or plain[-n:] != bytes([n]) * n:
            raise ValueError("DES decryption failed")
        return plain[:-n]


class PyNone(object):
    @staticmethod
    def compress(data, encoding="utf-8"):
        if isinstance(data, str):
            return data.encode(encoding)
        return data

    @staticmethod
    def uncompress(data, decoding=None):
        if decoding:
            return data.decode(decoding)
        return data


class PySnappy(PyNone):
    @staticmethod
    def compress(data, encoding="utf-8"):
        if not data:
            return data
        if isinstance(data, str):
            data = data.encode("utf-8")
        return snappy.compress(data)

    @staticmethod
    def uncompress(data, encoding="utf-8"):
        if not data:
            return data
        return snappy.uncompress(data)


class PyGzip(object):
    @staticmethod
    def compress(data, encoding="utf-8"):
        if isinstance(data, str):
            data = data.encode(encoding)
        return gzip.compress(data, 9)

    @staticmethod
    def uncompress(data, decoding=None):
        data = gzip.decompress(data)
        return data.decode(decoding) if decoding else data


class PyLz4(object):
    @staticmethod
    def compress(data, encoding="utf-8"):
        if isinstance(data, str):
            data = data.encode(encoding)
        return lz4.frame.compress(data)

    @staticmethod
    def uncompress(data, decoding=None):
        data = lz4.frame.decompress(data)
        return data.decode(decoding) if decoding else data


# ---- timing --------------------------------------------------------------------
def compare(label, ours, plain, same=lambda a, b: a == b):
    assert same(ours(), plain()), label
    a, _, r = rounds.compare(ours, plain, rounds=ROUNDS)
    med, lo, hi = rounds.spread(r)
    print(f"{label:34} {rounds.spread(a)[0] * 1e6:12.2f} us  ratio {med:5.2f}  [{lo:.2f}-{hi:.2f}]")
    return med


def payload(n, seed=7):
    rnd = random.Random(seed)
    words = [b"000001.SZ", b"order", b"qty", b"price", b"fill", b"cancel", b"ok"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b"=%d;" % rnd.randrange(100000)
    return bytes(out[:n])


def main():
    print(f"{'case':34} {'ours/call':>15}  median [min-max] of {ROUNDS} interleaved rounds")
    worst = []

    msgs = [timestamp_pb2.Timestamp(seconds=i, nanos=i % 1000) for i in range(10**6)]
    packets = [wire_schema.encode(m) for m in msgs]
    enc_ours, enc_py = wire_schema.encode, py_frame
    dec_ours, dec_py = wire_schema.decode, py_unframe
    worst.append(compare("wire_schema.encode x 10^6", lambda: [enc_ours(m) for m in msgs],
                         lambda: [enc_py(m) for m in msgs]))
    worst.append(compare("wire_schema.decode x 10^6", lambda: [dec_ours(p) for p in packets],
                         lambda: [dec_py(p) for p in packets]))
    del msgs, packets

    key = RSA.generate(2048)
    pub, pri = key.publickey().export_key().decode(), key.export_key().decode()
    small = payload(100)
    rsa_token = enc.EncryptionRsaBase64.encode(small, pub)
    worst.append(compare("rsa encode 100 B", lambda: enc.EncryptionRsaBase64.encode(small, pub),
                         lambda: PyRsa.encode(small, pub), lambda a, b: len(a) == len(b)))  # random padding
    worst.append(compare("rsa decode 100 B", lambda: enc.EncryptionRsaBase64.decode(rsa_token, pri),
                         lambda: PyRsa.decode(rsa_token, pri)))

    for size, label in ((100, "100 B"), (64 << 10, "64 KB"), (4 << 20, "4 MB")):
        data = payload(size)
        b64 = base64.b64encode(data)
        des = enc.EncryptionDesBase64.encode(data, "12345678")
        worst.append(compare(f"base64 encode {label}", lambda: enc.EncryptionBase64.encode(data),
                             lambda: PyBase64.encode(data)))
        worst.append(compare(f"base64 decode {label}", lambda: enc.EncryptionBase64.decode(b64),
                             lambda: PyBase64.decode(b64)))
        worst.append(compare(f"des encode {label}", lambda: enc.EncryptionDesBase64.encode(data, "12345678"),
                             lambda: PyDes.encode(data, "12345678")))
        worst.append(compare(f"des decode {label}", lambda: enc.EncryptionDesBase64.decode(des, "12345678"),
                             lambda: PyDes.decode(des, "12345678")))
        worst.append(compare(f"none compress {label}", lambda: cmp.NoneCompress.compress(data),
                             lambda: PyNone.compress(data)))
        for name, ours, plain in (("snappy", cmp.SnappyCompress, PySnappy), ("gzip", cmp.GzipCompress, PyGzip),
                                  ("lz4", cmp.Lz4Compress, PyLz4)):
            packed = ours.compress(data)
            # gzip headers carry the time of compression: compare what they hold
            worst.append(compare(f"{name} compress {label}", lambda: ours.compress(data),
                                 lambda: plain.compress(data), lambda a, b: ours.uncompress(a) == ours.uncompress(b)))
            worst.append(compare(f"{name} uncompress {label}", lambda: ours.uncompress(packed),
                                 lambda: plain.uncompress(packed)))
    print(f"worst median ratio {max(worst):.2f} (goal <= 1.0)")


if __name__ == "__main__":
    main()
