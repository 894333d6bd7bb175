#!/usr/bin/python3
"""Python's json module as the independent peer of the engine's JSON code.

Documents travel in files, separated by the byte 0x1e: no JSON text holds it raw (both sides
escape control characters) and formatted texts may span lines.

  json_peer.py generate COUNT SEED OUT   writes COUNT random documents as python prints them
  json_peer.py check EXPECTED ACTUAL     compares the documents of two files pairwise
  json_peer.py echo IN OUT               reads every document and prints it again
  json_peer.py whole IN OUT              judges each line's number text: "none" when it is no
                                         integer, "beyond" past 64 bits, else the integer

Exit status 0 when everything was read (and, for check, every pair compared equal).
"""

import decimal
import fractions
import json
import random
import sys

SEP = "\x1e"


class Obj(tuple):
    """An object as its (key, value) pairs in text order, so order and duplicates count."""


def load(text):
    # strict=True (the default) refuses raw control characters inside strings.
    return json.loads(text, object_pairs_hook=Obj)


def read_docs(path):
    with open(path, encoding="utf-8") as f:
        data = f.read()
    return data.split(SEP) if data else []


def write_docs(path, texts):
    with open(path, "w", encoding="utf-8") as f:
        f.write(SEP.join(texts))


# --- random documents -------------------------------------------------------------------------

def random_char(rng):
    kind = rng.random()
    if kind < 0.55:
        return chr(rng.randint(0x20, 0x7E))
    if kind < 0.65:
        return rng.choice('"\\/\b\f\n\r\t\x7f')
    if kind < 0.72:
        return chr(rng.randint(1, 0x1F))  # NUL cannot live in the engine's C strings
    if kind < 0.82:
        return chr(rng.randint(0x80, 0x7FF))
    if kind < 0.92:
        while True:
            c = rng.randint(0x800, 0xFFFF)
            if not 0xD800 <= c <= 0xDFFF:  # lone surrogates are not characters
                return chr(c)
    return chr(rng.randint(0x10000, 0x10FFFF))


def random_string(rng):
    return "".join(random_char(rng) for _ in range(rng.choice([0, 1, 3, 8, 20, 60])))


def random_int(rng):
    kind = rng.random()
    if kind < 0.4:
        return rng.randint(-1000, 1000)
    if kind < 0.8:
        return rng.randint(-2**63, 2**63 - 1)
    if kind < 0.9:
        return rng.choice([0, -1, 2**53 + 1, -(2**53 + 1), 2**63 - 1, -2**63, 2**62, 10**18])
    return rng.choice([1, -1]) * rng.randint(2**63, 10**30)  # beyond 64 bits


def random_float(rng):
    kind = rng.random()
    if kind < 0.3:
        return round(rng.uniform(-1e6, 1e6), rng.randint(0, 9))
    if kind < 0.5:
        return rng.uniform(-1e9, 1e9)
    if kind < 0.7:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, -6)
    if kind < 0.9:
        # Kept within 1e+-280: beyond that python's 17 digits reach the subnormal range of the
        # double the engine scales by, which loses digits on its own.
        return rng.choice([1, -1]) * 10.0 ** rng.uniform(-280, 280)
    return float(rng.randint(-10**6, 10**6))  # integral floats, printed as integers


def random_value(rng, depth):
    kind = rng.random()
    if depth < 5 and kind < 0.25:
        return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 6))}
    if depth < 5 and kind < 0.4:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    if kind < 0.6:
        return random_string(rng)
    if kind < 0.75:
        return random_int(rng)
    if kind < 0.9:
        return random_float(rng)
    return rng.choice([None, True, False])


def random_dump(rng, doc):
    return json.dumps(doc, ensure_ascii=rng.random() < 0.5,
                      indent=rng.choice([None, None, 2, "\t"]),
                      separators=rng.choice([None, (",", ":"), (", ", ": ")]))


def generate(count, seed, out):
    rng = random.Random(seed)
    texts = []
    for i in range(count):
        top = random_value(rng, 0) if i % 10 == 0 else (
            {random_string(rng): random_value(rng, 1) for _ in range(rng.randint(1, 8))})
        texts.append(random_dump(rng, top))
    write_docs(out, texts)
    return 0


# --- comparison -------------------------------------------------------------------------------

def float_close(expected, actual):
    # The engine prints with "%Lf" between 1e-6 and 1e9 (6 decimals: off by at most 5e-7) and
    # with "%Le" outside (7 significant digits: off by at most 5e-7 relative); a value within
    # 2^-52 of its integer part prints as that integer, so one below 2^-52 prints as 0. The
    # factors cover the last bits of its double-precision scaling.
    m = abs(expected)
    if 1e-6 <= m <= 1e9:
        tol = 5e-7 + m * 1e-15
    else:
        tol = m * 5.000001e-7
    return abs(expected - actual) <= max(tol, 2.3e-16)


def same(expected, actual, path="$"):
    """None when equal, else a description of the first difference."""
    if isinstance(expected, bool) or expected is None or isinstance(expected, str):
        ok = type(expected) is type(actual) and expected == actual
        return None if ok else "%s: %r != %r" % (path, expected, actual)
    if isinstance(expected, int):
        if -2**63 <= expected < 2**63:
            ok = type(actual) is int and actual == expected  # integers stay exact
        else:
            # Beyond 64 bits the value lives in an 80-bit long double (64-bit mantissa).
            ok = isinstance(actual, (int, float)) and not isinstance(actual, bool) and \
                abs(actual - expected) <= abs(expected) * 1e-17
        return None if ok else "%s: %r != %r" % (path, expected, actual)
    if isinstance(expected, float):
        ok = isinstance(actual, (int, float)) and not isinstance(actual, bool) and \
            float_close(expected, actual)
        return None if ok else "%s: %r != %r" % (path, expected, actual)
    if isinstance(expected, Obj):
        if not isinstance(actual, Obj) or len(actual) != len(expected):
            return "%s: object %r != %r" % (path, expected, actual)
        for i, ((ke, ve), (ka, va)) in enumerate(zip(expected, actual)):
            if ke != ka:
                return "%s: key %d %r != %r" % (path, i, ke, ka)
            diff = same(ve, va, "%s.%r" % (path, ke))
            if diff:
                return diff
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return "%s: array %r != %r" % (path, expected, actual)
        for i, (ve, va) in enumerate(zip(expected, actual)):
            diff = same(ve, va, "%s[%d]" % (path, i))
            if diff:
                return diff
        return None
    return "%s: unexpected %r" % (path, expected)


def check(expected_path, actual_path):
    expected = read_docs(expected_path)
    actual = read_docs(actual_path)
    if len(expected) != len(actual):
        print("check: %d documents expected, %d read" % (len(expected), len(actual)), file=sys.stderr)
        return 1
    failures = 0
    for i, (e, a) in enumerate(zip(expected, actual)):
        try:
            diff = same(load(e), load(a))
        except ValueError as err:
            diff = "not JSON to python: %s" % err
        if diff:
            failures += 1
            if failures <= 10:
                print("check: document %d: %s\n  expected %s\n  actual   %s" % (i, diff, e, a), file=sys.stderr)
    print("check: %d documents, %d differ" % (len(expected), failures), file=sys.stderr)
    return 1 if failures else 0


def echo(in_path, out_path):
    rng = random.Random(4711)
    texts = []
    for i, text in enumerate(read_docs(in_path)):
        try:
            doc = json.loads(text)
        except ValueError as err:
            print("echo: document %d is not JSON to python: %s\n  %s" % (i, err, text), file=sys.stderr)
            return 1
        texts.append(random_dump(rng, doc))
    write_docs(out_path, texts)
    return 0


def whole(in_path, out_path):
    verdicts = []
    with open(in_path, encoding="ascii") as f:
        for line in f:
            value = fractions.Fraction(decimal.Decimal(line.strip()))
            if value.denominator != 1:
                verdicts.append("none")
            elif -2**63 <= value < 2**63:
                verdicts.append(str(value.numerator))
            else:
                verdicts.append("beyond")
    with open(out_path, "w", encoding="ascii") as f:
        f.write("".join(v + "\n" for v in verdicts))
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "generate":
        return generate(int(argv[2]), int(argv[3]), argv[4])
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "echo":
        return echo(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "whole":
        return whole(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
