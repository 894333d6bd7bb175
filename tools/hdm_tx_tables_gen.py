#!/usr/bin/env python3
"""Writes modem/hdm_tx_tables.cpp: the sine and level tables of the modem transmitter and its
three pulse-shaping tables.

    tools/hdm_tx_tables_gen.py > modem/hdm_tx_tables.cpp

A shaping table holds, for every sample position within a symbol and every one of the 10 taps
(tap 0 the newest symbol), the coefficient of a root-raised-cosine pulse 10 symbols long,
multiplied in advance by each amplitude level the modem uses, one block per level (block 0 all
zero). Tap k at position p samples the pulse at t = k - 5 + (p + 1/2) / positions (symbols), so
the filter delay is constant and position p and positions-1-p are mirror images.

Each row of the unit level is scaled so that its taps add up to the table's row sum (a point
held constant then gives a carrier of that amplitude, whatever the sample position), and rounded
so that the sum stays exact. Some rows are fixed as stored; their mirrors follow them so the
filter keeps a linear phase. The roll-off of the 1200-baud pulse cannot reach the stored peak
of 20686 with ten taps; the peak tap is set to it and the difference is taken from its two
neighbours, which keeps the row sum.

Only the Python standard library is used; the output is deterministic.
"""
import math
import sys

SQRT_HALF = math.sqrt(0.5)


def rrc(t, beta):
    """Root-raised-cosine pulse at t symbols, unnormalised."""
    if abs(t) < 1e-12:
        return 1.0 - beta + 4.0 * beta / math.pi
    if beta > 0 and abs(abs(t) - 1.0 / (4.0 * beta)) < 1e-9:
        return beta / math.sqrt(2.0) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta)) +
                                        (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
    return ((math.sin(math.pi * t * (1 - beta)) + 4 * beta * t * math.cos(math.pi * t * (1 + beta))) /
            (math.pi * t * (1 - (4 * beta * t) ** 2)))


def round_to_sum(values, total):
    """Rounds values to integers whose sum is exactly total (largest remainders first)."""
    floors = [math.floor(v) for v in values]
    rest = total - sum(floors)
    order = sorted(range(len(values)), key=lambda i: (values[i] - floors[i]), reverse=True)
    if rest >= 0:
        for i in order[:rest]:
            floors[i] += 1
    else:
        for i in list(reversed(order))[:-rest]:
            floors[i] -= 1
    return floors


def unit_rows(positions, beta, row_sum, fixed):
    """Float rows of the unit level for the first half of the sample positions; fixed rows are
    taken as stored."""
    rows = []
    for p in range((positions + 1) // 2):
        v = [rrc(k - 5 + (p + 0.5) / positions, beta) for k in range(10)]
        s = sum(v)
        rows.append([x * row_sum / s for x in v])
    for p, row in fixed.items():
        rows[p] = [float(x) for x in row]
    return rows


def level_row(row, level, row_sum):
    """The unit row times an amplitude level, rounded so that the sum is level x row_sum."""
    if all(x.is_integer() for x in row) and float(level).is_integer():
        return [int(x) * int(level) for x in row]
    return round_to_sum([x * level for x in row], round(level * row_sum))


def mirrored(half, positions):
    """All rows from the first half: position p and positions-1-p are mirror images."""
    return [half[p] if p < len(half) else list(reversed(half[positions - 1 - p]))
            for p in range(positions)]


def table(positions, beta, row_sum, levels, fixed, peak=None):
    unit = unit_rows(positions, beta, row_sum, fixed)
    rounded_unit = [level_row(r, 1, row_sum) for r in unit]
    if peak is not None:
        top = max(max(r) for r in rounded_unit)
        for row in rounded_unit:
            k = row.index(max(row))
            if row[k] == top:
                diff = peak - row[k]
                row[k] = peak
                row[k - 1] -= diff // 2
                row[k + 1] -= diff - diff // 2
    out = [0] * (10 * positions)  # block 0: amplitude 0
    for level in levels:
        magnitude = abs(level)
        half = [rounded_unit[p] if magnitude == 1 else level_row(unit[p], magnitude, row_sum)
                for p in range(len(unit))]
        for row in mirrored(half, positions):
            out.extend(x if level > 0 else -x for x in row)
    return out


def emit(name, values, per_line=10):
    lines = [f"const int16_t {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    sine = [round(16384 * math.sin(2 * math.pi * i / 1024)) for i in range(1024)]
    muls = [round(16384 * 10 ** (-n / 20)) for n in range(35)]

    # 1200 baud (V.27ter 2400): 20 positions; blocks 0, -1, +1.
    t1200 = table(20, 0.92, 16384, [-1, 1], {}, peak=20686)
    # 1600 baud (V.27ter 4800): 5 positions; blocks 0, -1/sqrt2, +1/sqrt2, -1, +1.
    t1600 = table(5, 0.5, 16380, [-SQRT_HALF, SQRT_HALF, -1, 1], {
        0: [-16, -86, -62, 616, -462, 18213, -2433, 537, 147, -75],
        2: [14, 132, -206, -1197, 9447, 9447, -1197, -206, 132, 14],
    })
    # 2400 baud (V.29, V.17): 10 positions; blocks 0, then -k, +k for k = 1..9.
    levels = []
    for k in range(1, 10):
        levels += [-k, k]
    t2400 = table(10, 0.25, 1819, levels, {
        0: [-23, 30, -48, 61, -30, 1937, -193, 118, -68, 35],
    })

    print("// Generated by tools/hdm_tx_tables_gen.py; do not edit.")
    print('#include "modem/hdm_tx_int.h"')
    print()
    print("namespace tarvik {")
    print()
    print("// round(16384 sin(2 pi i / 1024))")
    print(emit("hdmTxSine", sine, 16))
    print()
    print("// round(16384 x 10^(-n/20)): the multiplier for n dB below the reference")
    print(emit("dBm0_muls", muls))
    print()
    print("// 1200 baud: 20 positions x 10 taps; blocks of amplitude 0, -1, +1")
    print(emit("hdmTxShape1200", t1200))
    print()
    print("// 1600 baud: 5 positions x 10 taps; blocks of amplitude 0, -1/sqrt2, +1/sqrt2, -1, +1")
    print(emit("hdmTxShape1600", t1600))
    print()
    print("// 2400 baud: 10 positions x 10 taps; blocks of amplitude 0, then -k, +k for k = 1..9")
    print(emit("hdmTxShape2400", t2400))
    print()
    print("}  // namespace tarvik")


if __name__ == "__main__":
    sys.exit(main())
