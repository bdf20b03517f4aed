"""The gateway codecs against the library call each one wraps (the floor:
what a user calling gzip, lz4.frame, snappy, Cryptodome with the key objects
kept, or base64 directly would pay) and against a plain Python version of
the same behaviour over the same libraries, in one run: the packet framing
on 10^6 small messages, each encryption and compression codec at 100 B
(per-call overhead) and at 10 KB, 100 KB and 1 MB (growth; RSA only at
100 B: one block holds at most k - 11 bytes).  The uncompress calls hold
their output to 64 MiB; the floor is the unbounded library call.

Rounds are interleaved with the order flipped every other round
(bench/rounds.py); outputs are checked equal before timing.  Prints the
median and the min-max of the per-round ratios ours / direct call (goal:
at most 1.1) and ours / plain Python (goal: at most 1.0), and the load
average: the machine is shared, so figures are noisy."""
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

ROUNDS = 15
SIZES = ((100, "100 B"), (10 << 10, "10 KB"), (100 << 10, "100 KB"), (1 << 20, "1 MB"))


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
def eq(a, b):
    return a == b


def case(label, ours, direct, direct_name, plain, same=eq):
    """One line: ours against the direct library call (None where the codec
    wraps none) and against the plain Python version."""
    for other in (direct, plain):
        if other is not None:
            assert same(ours(), other()), label
    cands = {"ours": ours, "python": plain}
    if direct is not None:
        cands["direct"] = direct
    t = rounds.interleaved(cands, rounds=ROUNDS, target=0.04)
    us = rounds.spread(t["ours"])[0] * 1e6
    line = f"{label:26} {us:11.2f} us"
    out = {}
    if direct is not None:
        med, lo, hi = rounds.spread(rounds.ratios(t["ours"], t["direct"]))
        floor = rounds.spread(t["direct"])[0] * 1e6
        line += f"  {direct_name:34} {floor:11.2f} us  {med:5.2f} [{lo:.2f}-{hi:.2f}]"
        out["direct"] = med
    else:
        line += f"  {'(wraps no call)':34} {'':14}  {'':16}"
    med, lo, hi = rounds.spread(rounds.ratios(t["ours"], t["python"]))
    line += f"  {med:5.2f} [{lo:.2f}-{hi:.2f}]"
    out["python"] = med
    print(line, flush=True)
    return label, out


def payload(n, seed=7):
    rnd = random.Random(seed)
    words = [b"000001.SZ", b"order", b"qty", b"price", b"fill", b"cancel", b"ok"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b"=%d;" % rnd.randrange(100000)
    return bytes(out[:n])


def des_pad(data):
    n = 8 - len(data) % 8
    return data + bytes([n]) * n


def des_unpad(plain):
    return plain[:-plain[-1]]


def main():
    print(rounds.load_line())
    print(f"{'case':26} {'ours/call':>14}  {'direct call (floor)':34} {'floor/call':>14}  "
          f"{'ours/direct':16}  ours/python   (median [min-max] of {ROUNDS} interleaved rounds)")
    results = []

    msgs = [timestamp_pb2.Timestamp(seconds=i, nanos=i % 1000) for i in range(10**6)]
    packets = [wire_schema.encode(m) for m in msgs]
    enc_ours, enc_py = wire_schema.encode, py_frame
    dec_ours, dec_py = wire_schema.decode, py_unframe
    results.append(case("wire_schema.encode x 10^6", lambda: [enc_ours(m) for m in msgs], None, "",
                        lambda: [enc_py(m) for m in msgs]))
    results.append(case("wire_schema.decode x 10^6", lambda: [dec_ours(p) for p in packets], None, "",
                        lambda: [dec_py(p) for p in packets]))
    del msgs, packets

    key = RSA.generate(2048)
    pub, pri = key.publickey().export_key().decode(), key.export_key().decode()
    rsa_pub, rsa_pri = PKCS1_v1_5.new(RSA.import_key(pub)), PKCS1_v1_5.new(RSA.import_key(pri))
    sentinel = os.urandom(16)
    small = payload(100)
    rsa_token = enc.EncryptionRsaBase64.encode(small, pub)
    b64e, b64d = base64.b64encode, base64.b64decode
    # Every side holds the function it calls, as a caller that picked its
    # codec once does.
    rsa_enc, rsa_dec = enc.EncryptionRsaBase64.encode, enc.EncryptionRsaBase64.decode
    b64_enc, b64_dec = enc.EncryptionBase64.encode, enc.EncryptionBase64.decode
    des_enc, des_dec = enc.EncryptionDesBase64.encode, enc.EncryptionDesBase64.decode
    none_cmp = cmp.NoneCompress.compress
    results.append(case("rsa encode 100 B", lambda: rsa_enc(small, pub),
                        lambda: b64e(rsa_pub.encrypt(small)), "b64encode(PKCS1_v1_5.encrypt)",
                        lambda: PyRsa.encode(small, pub),
                        lambda a, b: len(a) == len(b) and rsa_pri.decrypt(b64d(a), None) == small))
    results.append(case("rsa decode 100 B", lambda: rsa_dec(rsa_token, pri),
                        lambda: rsa_pri.decrypt(b64d(rsa_token), sentinel), "PKCS1_v1_5.decrypt(b64decode)",
                        lambda: PyRsa.decode(rsa_token, pri)))

    des = DES.new(b"12345678", DES.MODE_ECB)
    for size, label in SIZES:
        data = payload(size)
        b64 = b64e(data)
        token = enc.EncryptionDesBase64.encode(data, "12345678")
        results.append(case(f"base64 encode {label}", lambda: b64_enc(data),
                            lambda: b64e(data), "base64.b64encode", lambda: PyBase64.encode(data)))
        results.append(case(f"base64 decode {label}", lambda: b64_dec(b64),
                            lambda: b64d(b64), "base64.b64decode", lambda: PyBase64.decode(b64)))
        results.append(case(f"des encode {label}", lambda: des_enc(data, "12345678"),
                            lambda: b64e(des.encrypt(des_pad(data))), "b64encode(DES.encrypt(pad))",
                            lambda: PyDes.encode(data, "12345678")))
        results.append(case(f"des decode {label}", lambda: des_dec(token, "12345678"),
                            lambda: des_unpad(des.decrypt(b64d(token))), "unpad(DES.decrypt(b64decode))",
                            lambda: PyDes.decode(token, "12345678")))
        results.append(case(f"none compress {label}", lambda: none_cmp(data), None, "",
                            lambda: PyNone.compress(data)))
        for name, ours, plain, pack, unpack, pack_name, unpack_name in (
                ("snappy", cmp.SnappyCompress, PySnappy, snappy.compress, snappy.uncompress,
                 "snappy.compress", "snappy.uncompress"),
                ("gzip", cmp.GzipCompress, PyGzip, lambda d: gzip.compress(d, 9), gzip.decompress,
                 "gzip.compress(data, 9)", "gzip.decompress"),
                ("lz4", cmp.Lz4Compress, PyLz4, lz4.frame.compress, lz4.frame.decompress,
                 "lz4.frame.compress", "lz4.frame.decompress")):
            packed = ours.compress(data)
            oc, ou = ours.compress, ours.uncompress
            # gzip headers carry the time of compression: compare what they hold
            results.append(case(f"{name} compress {label}", lambda: oc(data), lambda: pack(data),
                                pack_name, lambda: plain.compress(data),
                                lambda a, b: unpack(a) == unpack(b)))
            results.append(case(f"{name} uncompress {label}", lambda: ou(packed),
                                lambda: unpack(packed), unpack_name, lambda: plain.uncompress(packed)))
    print(rounds.load_line())
    worst_direct = max((r["direct"], label) for label, r in results if "direct" in r)
    worst_python = max((r["python"], label) for label, r in results)
    print(f"worst median ours/direct {worst_direct[0]:.2f} ({worst_direct[1]}; goal <= 1.1)")
    print(f"worst median ours/python {worst_python[0]:.2f} ({worst_python[1]}; goal <= 1.0)")


if __name__ == "__main__":
    main()
