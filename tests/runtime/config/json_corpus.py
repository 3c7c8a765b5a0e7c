#!/usr/bin/python3
"""Writes a corpus of JSON documents with the tree Python's json module reads
from each, for the JSON reader's differential test.

Each output line is "<document as hex> <canonical tree>", or "<hex> -" when
the document must be rejected. The canonical tree:
  n  null          t / f  true / false
  d<16 hex digits> a number: the bits of the IEEE double
  s<hex>;          a string: its UTF-8 bytes (lone surrogates as 3 bytes)
  [...]            an array of canonical values
  {k<hex>;<value>...}  an object: every member in text order, duplicates kept

Python's reader is configured to match ours: raw control characters inside
strings are accepted, NaN and Infinity are not words, every number is read as
a double, and nesting deeper than 64 levels is rejected. Documents that use an
escape Python does not know (our reader takes "\\q" as "q") are left out.
"""
import json
import random
import struct
import sys

MAX_DEPTH = 64


class Rejected(Exception):
    pass


def reject_constant(name):
    raise Rejected(name)


def canon_bytes(s):
    return s.encode("utf-8", "surrogatepass").hex()


def canonical(v, depth=0):
    """Canonical text of a parsed value; depth counts the enclosing containers."""
    if depth >= MAX_DEPTH:
        raise Rejected("too deep")
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, float):
        return "d%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if isinstance(v, str):
        return "s" + canon_bytes(v) + ";"
    if isinstance(v, list):
        return "[" + "".join(canonical(x, depth + 1) for x in v) + "]"
    if isinstance(v, tuple) and v[0] == "obj":
        return "{" + "".join("k" + canon_bytes(k) + ";" + canonical(x, depth + 1) for k, x in v[1]) + "}"
    raise TypeError(type(v))


def python_answer(doc):
    try:
        text = doc.decode("utf-8")
    except UnicodeDecodeError:
        return None  # not UTF-8: Python and we see different texts
    try:
        v = json.loads(text, strict=False, parse_float=float, parse_int=float,
                       parse_constant=reject_constant,
                       object_pairs_hook=lambda pairs: ("obj", pairs))
        return canonical(v)
    except (ValueError, Rejected, RecursionError):
        return "-"


def has_unknown_escape(doc):
    i = 0
    while i < len(doc):
        if doc[i] == 0x5C:  # backslash
            if i + 1 < len(doc) and doc[i + 1] not in b'"\\/bfnrtu':
                return True
            i += 2
        else:
            i += 1
    return False


# ---- generating documents ----

def blank(rng):
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.choice([0, 0, 0, 1, 2])))


def gen_number(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return str(rng.randint(-1000, 1000))
    if kind == 1:
        return str(rng.randint(-(10 ** 30), 10 ** 30))
    if kind == 2:
        return repr(rng.uniform(-1e6, 1e6))
    if kind == 3:
        return repr(rng.uniform(-1, 1) * 10 ** rng.randint(-320, 308))
    if kind == 4:
        return rng.choice(["0", "-0", "-0.0", "0e0", "0E+1", "1e400", "-1e400", "1e-400",
                           "5e-324", "2e-324", "3e-324", "2.2250738585072014e-308",
                           "1.7976931348623157e308", "1.7976931348623159e308",
                           "0.1", "9007199254740993", "1E-7", "123.456e-2"])
    if kind == 5:
        return "".join(rng.choice("0123456789") for _ in range(rng.randint(18, 60))).lstrip("0") or "0"
    mant = str(rng.randint(0, 99999))
    frac = "." + str(rng.randint(0, 999999)) if rng.random() < 0.6 else ""
    exp = ""
    if rng.random() < 0.7:
        exp = rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 350))
    return rng.choice(["", "-"]) + mant + frac + exp


SHORT = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f",
         "\n": "\\n", "\r": "\\r", "\t": "\\t"}
CHARS = (list("abcxyz019 _-:,[]{}") + list('"\\/') + ["\b", "\f", "\n", "\r", "\t", "\x00", "\x01", "\x1f"]
         + ["\u00e9", "\u07ff", "\u0800", "\u20ac", "\uffff", "\U0001f600", "\U00010000", "\U0010ffff"]
         + ["\ud800", "\udbff", "\udc00", "\udfff"])


def u_escape(cp, rng):
    h = "%04x" % cp
    return "\\u" + (h.upper() if rng.random() < 0.5 else h)


def gen_char(ch, rng):
    cp = ord(ch)
    if 0xD800 <= cp <= 0xDFFF:
        return u_escape(cp, rng)  # a lone surrogate can only be written as an escape
    if cp > 0xFFFF:
        if rng.random() < 0.5:
            return ch
        cp -= 0x10000
        return u_escape(0xD800 + (cp >> 10), rng) + u_escape(0xDC00 + (cp & 0x3FF), rng)
    choice = rng.random()
    if ch in SHORT and (ch in '"\\' or choice < 0.5):
        return SHORT[ch]
    if choice < 0.25:
        return u_escape(cp, rng)
    return ch


def gen_string(rng):
    n = rng.choice([0, 1, 3, 8, 20])
    return '"' + "".join(gen_char(rng.choice(CHARS), rng) for _ in range(n)) + '"'


def gen_value(rng, depth):
    k = rng.randrange(10)
    if depth > 5 or k < 5:
        k2 = rng.randrange(4)
        if k2 == 0:
            return rng.choice(["null", "true", "false"])
        if k2 == 1:
            return gen_number(rng)
        return gen_string(rng)
    if k < 8:
        items = [blank(rng) + gen_value(rng, depth + 1) + blank(rng) for _ in range(rng.randint(0, 5))]
        return "[" + ",".join(items) + (blank(rng) if not items else "") + "]"
    keys = [gen_string(rng) for _ in range(rng.randint(0, 5))]
    if keys and rng.random() < 0.3:
        keys.append(keys[0])  # a duplicate member name
    items = [blank(rng) + k + blank(rng) + ":" + blank(rng) + gen_value(rng, depth + 1) + blank(rng) for k in keys]
    return "{" + ",".join(items) + (blank(rng) if not items else "") + "}"


def nested(depth, inner):
    return "[" * depth + inner + "]" * depth


MUTATION_BYTES = b'[]{}",:0123456789-+.eE \t\n\\tnulfrsaxu/'


def mutate(doc, rng):
    d = bytearray(doc)
    kind = rng.randrange(5)
    if not d:
        return bytes([rng.choice(MUTATION_BYTES)])
    i = rng.randrange(len(d))
    if kind == 0:
        del d[i]
    elif kind == 1:
        d.insert(i, rng.choice(MUTATION_BYTES))
    elif kind == 2:
        d[i] = rng.choice(MUTATION_BYTES)
    elif kind == 3:
        del d[i:]
    else:
        j = rng.randrange(i, len(d) + 1)
        d[j:j] = d[i:j]
    return bytes(d)


def main():
    out_path = sys.argv[1]
    rng = random.Random(20261214)
    docs = []
    for _ in range(260):
        docs.append((blank(rng) + gen_value(rng, 0) + blank(rng)).encode("utf-8", "surrogatepass"))
    # Nesting around the limit: values at depth 63 are read, at depth 64 rejected.
    for depth in (62, 63, 64, 65, 66):
        docs.append(nested(depth, "").encode())
        docs.append(nested(depth, "1").encode())
        docs.append(("{\"a\":" * depth + "null" + "}" * depth).encode())
    for _ in range(300):
        docs.append(mutate(rng.choice(docs[:260]), rng))
    docs += [b"", b" ", b"1 2", b"[1,]", b"{\"a\":1,}", b"01", b"-", b"1.", b".5", b"1e", b"+1",
             b"NaN", b"Infinity", b"-Infinity", b"tru", b"nul", b"[", b"\"abc", b"\"\\u12\"",
             b"\"\\ud800\\u0041\"", b"\"\\ud800\\udc00\"", b"\"\\udc00\\ud800\"", b"\xef\xbb\xbf1",
             b"\x0c1", b"[1 2]", b"{\"a\" 1}", b"{1:2}", b"\"a\\\"", b"-0", b"-01", b"1E+2"]

    lines = []
    seen = set()
    for doc in docs:
        if doc in seen or has_unknown_escape(doc):
            continue
        seen.add(doc)
        answer = python_answer(doc)
        if answer is None:
            continue
        lines.append(doc.hex() + " " + answer + "\n")
    with open(out_path, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
