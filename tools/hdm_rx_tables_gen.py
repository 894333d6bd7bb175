#!/usr/bin/env python3
"""Writes modem/hdm_rx_tables.cpp: the filters of the modem receiver's FSK demodulators and the
constants of its spectrum analyser.

    tools/hdm_rx_tables_gen.py > modem/hdm_rx_tables.cpp

V.21 channel 2 (hi1_300_1750, hi2_300_1750): a 47-tap complex band-pass around 1750 Hz in Q10,
its in-phase half even about tap 23 and its quadrature half odd about it (only the taps up to
the centre are stored; the demodulator mirrors them). For a tone at f the halves give the gains
a(f) = (h1[23] + 2 sum h1[j] cos(w (23 - j))) / 1024 and b(f) = 2 sum h2[j] sin(w (23 - j)) /
1024; the design holds both at 16 (in opposite signs) at 1750 Hz and 12 at 1650 and 1850 Hz and
keeps the larger of them under 0.35 at 2100 Hz and under 0.05 from 1300 Hz down, by weighted
least squares re-weighted toward the limits.

V.23 (filter2_coef): a 75-tap linear-phase low-pass in Q31, a windowed sinc (cut-off 664 Hz,
Kaiser beta 3.8) scaled to a DC gain of 1.0003; the cut-off and beta are the pair that comes
closest to a gain of 0.83 at 600 Hz while staying within 1 % up to 400 Hz and 30 dB down from
800 Hz (tests/modem/hdm_rx_tables_test.cpp checks the tables against all of these).

Goertzel bins (_cos80, _sin80, _cos32, _sin32): 2048 cos and 2048 sin of 2 pi k / 160 (bin k at
k x 50 Hz) and of 2 pi k / 64 (k x 125 Hz), rounded; the cosine is the recurrence's 2 cos(w) in
Q10 and its half in Q11.

The 80-point transform (FFT80FctInt): the products of the 5-point and the 16-point Winograd
modules' multipliers in Q10, row i the 5-point multiplier i. Every multiplier is real or
imaginary, so each product is too; the table holds its real factor (for two imaginary
multipliers, the sign of j j included) and the transform's post-additions know which products
are imaginary. The modules, with w = e^(-j 2 pi / N):
  5 points, u = 2 pi / 5: 1, (cos u + cos 2u) / 2 - 1, (cos u - cos 2u) / 2, -j sin u,
    j (sin u + sin 2u), -j (sin u - sin 2u);
  16 points, a = cos(pi / 8), b = cos(3 pi / 8), c = cos(pi / 4): 1, 1, 1, -j, 1, -j, c, -j c,
    1, -j, c, -j c, a, -(a + b), a - b, -j b, j (a + b), j (a - b).
modem/hdm_rx_analyser.cpp holds the additions around them (tests/modem/hdm_rx_test.cpp checks
the whole transform against the exact one).

Only the Python standard library is used; the output is deterministic.
"""
import math

TAPS = 47
CENTRE = 23
# What the pair must meet (gains of the in-phase and quadrature halves, after the division by
# 1024): 16 at 1750 Hz, 12 at 1650 and 1850 Hz, under 0.35 at 2100 Hz, under 0.05 at 1300 Hz
# and below. The design aims inside the limits, with a margin.
PASS = ((1750, 16.0), (1650, 12.0), (1850, 12.0))
GRID = list(range(0, 1311, 10)) + list(range(2090, 4001, 10))


def aim(f):
    if f <= 1300:
        return 0.045
    if f < 2160:
        return 0.3
    return 1.5


def even_term(j, f):
    """Contribution of in-phase tap j (and its mirror) to the in-phase gain at f, times 1024."""
    return (2 if j < CENTRE else 1) * math.cos(2 * math.pi * f / 8000 * (CENTRE - j))


def odd_term(j, f):
    """Contribution of quadrature tap j (and its mirror, negated) to the quadrature gain."""
    return 2 * math.sin(2 * math.pi * f / 8000 * (CENTRE - j))


def solve(matrix, rhs):
    """Gaussian elimination with partial pivoting."""
    n = len(rhs)
    m = [row[:] + [rhs[i]] for i, row in enumerate(matrix)]
    for col in range(n):
        piv = max(range(col, n), key=lambda r: abs(m[r][col]))
        m[col], m[piv] = m[piv], m[col]
        for r in range(n):
            if r != col and m[r][col] != 0:
                f = m[r][col] / m[col][col]
                for c in range(col, n + 1):
                    m[r][c] -= f * m[col][c]
    return [m[i][n] / m[i][i] for i in range(n)]


def v21_pair():
    """Weighted least squares on the stop bands with the pass-band gains as constraints,
    re-weighted where the gain comes near its limit (a step toward the minimax design)."""
    ni, nq = CENTRE + 1, CENTRE
    n = ni + nq
    weights = {f: 1.0 for f in GRID}
    for _ in range(40):
        normal = [[0.0] * n for _ in range(n)]
        for f in GRID:
            rows = ([even_term(j, f) for j in range(ni)] + [0.0] * nq,
                    [0.0] * ni + [odd_term(j, f) for j in range(nq)])
            for row in rows:
                for i in range(n):
                    if row[i] == 0.0:
                        continue
                    for k in range(n):
                        normal[i][k] += weights[f] * row[i] * row[k]
        constraints = []
        for f, gain in PASS:
            constraints.append(([even_term(j, f) for j in range(ni)] + [0.0] * nq, gain * 1024))
            constraints.append(([0.0] * ni + [odd_term(j, f) for j in range(nq)], -gain * 1024))
        size = n + len(constraints)
        kkt = [[0.0] * size for _ in range(size)]
        rhs = [0.0] * size
        for i in range(n):
            kkt[i][:n] = normal[i]
        for c, (row, value) in enumerate(constraints):
            for i in range(n):
                kkt[i][n + c] = row[i]
                kkt[n + c][i] = row[i]
            rhs[n + c] = value
        x = solve(kkt, rhs)
        hi1 = [round(v) for v in x[:ni]]
        hi2 = [round(v) for v in x[ni:n]]
        for f in GRID:
            gi = sum(even_term(j, f) * hi1[j] for j in range(ni)) / 1024
            gq = sum(odd_term(j, f) * hi2[j] for j in range(nq)) / 1024
            r = max(abs(gi), abs(gq)) / aim(f)
            if r > 0.7:
                weights[f] *= 1 + 2 * r
    return hi1, hi2


def i0(x):
    """Modified Bessel function of the first kind, order 0."""
    s = t = 1.0
    k = 1
    while t > 1e-15 * s:
        t *= (x / (2 * k)) ** 2
        s += t
        k += 1
    return s


def kaiser(beta, m, half):
    return i0(beta * math.sqrt(max(0.0, 1 - (m / half) ** 2))) / i0(beta)


def v23_lowpass(fc=664, beta=3.8, taps=75, dc=1.0003):
    half = taps // 2
    h = []
    for n in range(taps):
        m = n - half
        s = 2 * fc / 8000 if m == 0 else math.sin(2 * math.pi * fc * m / 8000) / (math.pi * m)
        h.append(s * kaiser(beta, m, half))
    g = sum(h)
    return [round(v * dc / g * 2 ** 31) for v in h]


def goertzel(n, cos_or_sin):
    return [round(2048 * cos_or_sin(2 * math.pi * k / n)) for k in range(n // 2)]


def winograd_products():
    """The 6 x 18 products of the modules' multipliers, each (real factor, imaginary?)."""
    u = 2 * math.pi / 5
    five = [(1, False), ((math.cos(u) + math.cos(2 * u)) / 2 - 1, False),
            ((math.cos(u) - math.cos(2 * u)) / 2, False), (-math.sin(u), True),
            (math.sin(u) + math.sin(2 * u), True), (-(math.sin(u) - math.sin(2 * u)), True)]
    a, b, c = math.cos(math.pi / 8), math.cos(3 * math.pi / 8), math.cos(math.pi / 4)
    sixteen = [(1, False), (1, False), (1, False), (-1, True), (1, False), (-1, True), (c, False),
               (-c, True), (1, False), (-1, True), (c, False), (-c, True), (a, False),
               (-(a + b), False), (a - b, False), (-b, True), (a + b, True), (a - b, True)]
    out = []
    for f5, i5 in five:
        for f16, i16 in sixteen:
            out.append(round(1024 * f5 * f16 * (-1 if i5 and i16 else 1)))
    return out


def rows(values, per_line, width):
    out = []
    for i in range(0, len(values), per_line):
        out.append('    ' + ' '.join(f'{v},'.rjust(width) for v in values[i:i + per_line]).rstrip())
    return '\n'.join(out)


def main():
    hi1, hi2 = v21_pair()
    f2 = v23_lowpass()
    print('// Generated by tools/hdm_rx_tables_gen.py; do not edit.')
    print('#include "modem/hdm_rx_int.h"')
    print()
    print('namespace tarvik {')
    print()
    print('const int16_t hi1_300_1750[24] = {')
    print(rows(hi1, 12, 6))
    print('};')
    print()
    print('const int16_t hi2_300_1750[23] = {')
    print(rows(hi2, 12, 6))
    print('};')
    print()
    print('const int64_t filter2_coef[75] = {')
    print(rows(f2, 5, 12))
    print('};')
    for name, n, f in (('_cos80', 160, math.cos), ('_sin80', 160, math.sin),
                       ('_cos32', 64, math.cos), ('_sin32', 64, math.sin)):
        print()
        print(f'const int16_t {name}[{n // 2}] = {{')
        print(rows(goertzel(n, f), 10, 6))
        print('};')
    print()
    print('const int16_t FFT80FctInt[6][18] = {')
    p = winograd_products()
    for i in range(6):
        print('    {')
        print(rows(p[18 * i:18 * i + 18], 9, 6).replace('    ', '        ', 1).replace('\n    ', '\n        '))
        print('    },')
    print('};')
    print()
    print('}  // namespace tarvik')


if __name__ == '__main__':
    main()
