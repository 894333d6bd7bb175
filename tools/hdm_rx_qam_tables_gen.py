#!/usr/bin/env python3
"""Writes modem/hdm_rx_qam_tables.cpp: the tables of the modem receiver's QAM/PSK demodulator.

    tools/hdm_rx_qam_tables_gen.py > modem/hdm_rx_qam_tables.cpp

Odd_Dv_Table, Odd_Dgi_Table: 10434 / (x^2 + y^2) and 128 / sqrt(x^2 + y^2), rounded, for the odd
grid coordinates x = 2 dx - 1, y = 2 dy - 1 (index 0 standing for the coordinate 0).

Interpolators hi_6000, hi_8000, hi_7200: polyphase rows of a low-pass. The phase r of P rows
delays the input by d0 - r / P samples as measured by its phase at 300 Hz (row 0 the latest
sampling instant, the last row nearly a sample earlier), so that the instant moves evenly, also
where the phase wraps to the next input sample; every row has the sum of the first, so the gain
does not change with the timing phase. hi_8000 is one windowed sinc whose cut-off, Kaiser beta
and delay are fitted to its fixed first row; hi_6000 (no fixed row) uses a 2800 Hz cut-off at
8000 Hz, beta 5 and a sum of 16384.

hi_7200 (V.17 and V.29, whose signals reach 3300 Hz) is built otherwise: each row r is the least-
squares fit, over 0 to 3400 Hz, of the fixed first row's response delayed by -r / P samples, with
the band below 400 Hz weighted 300 times so that the delays step evenly there too. Every row
then has the same amplitude and phase response, only shifted in time: the demodulator uses a
different row for each output sample, and rows that differ in shape beyond their delay turn
into a time-varying distortion that no equaliser removes (with windowed-sinc rows the 14400
bit/s constellation stayed 25 dB above that error on a clean line; with these rows 37 dB, the
A-law floor).

Equaliser presets hi1_*/hi2_*: a complex band-pass p[n] e^{j w0 n} around the carrier w0 at the
output rate, n the tap's distance from the centre (positive: older); hi1 the real, hi2 the
imaginary half. p is a Kaiser-windowed sinc whose width and height are fitted to the fixed
2400-baud values (centre 11693, 3984 two taps away in the real half, 9349 next to the centre in
the imaginary half); the other rates use the same pass width relative to their symbol rate and
keep the gain at the carrier.

K tables v27_2400_K, v27_4800_K, v29_K, v17_K: the pre-emphasis coefficient for the index
16 L / H of the band-edge magnitudes. Entries 0 and 16 are 0, 1 to 15 positive, 17 to 127
negative; between the fixed rows the table runs linearly (an index past the last fixed row
keeps growing toward it in the same way), which keeps every sign rule.

Only the Python standard library is used; the output is deterministic.
"""
import cmath
import math


def i0(x):
    s = t = 1.0
    k = 1
    while t > 1e-15 * s:
        t *= (x / (2 * k)) ** 2
        s += t
        k += 1
    return s


def kaiser(beta, m, half):
    if abs(m) > half:
        return 0.0
    return i0(beta * math.sqrt(max(0.0, 1 - (m / half) ** 2))) / i0(beta)


def sinc(x):
    return 1.0 if abs(x) < 1e-12 else math.sin(math.pi * x) / (math.pi * x)


# ---- odd division tables ----

def coord(k):
    return 0 if k == 0 else 2 * k - 1


def odd_tables():
    dv, dgi = [], []
    for dy in range(20):
        for dx in range(20):
            x, y = coord(dx), coord(dy)
            r2 = x * x + y * y
            dv.append(0 if r2 == 0 else int(math.floor(10434 / r2 + 0.5)))
            dgi.append(0 if r2 == 0 else int(math.floor(128 / math.sqrt(r2) + 0.5)))
    return dv, dgi


# ---- interpolators ----

def phase_delay(row, hz=300.0):
    """The delay in samples of a row at a low frequency, from its phase."""
    w = 2 * math.pi * hz / 8000
    re = sum(v * math.cos(w * t) for t, v in enumerate(row))
    im = -sum(v * math.sin(w * t) for t, v in enumerate(row))
    return -math.atan2(im, re) / w


def design_row(taps, delay, fc, beta):
    return [2 * fc * sinc(2 * fc * (t - delay)) * kaiser(beta, t - delay, taps / 2.0 + 0.5) for t in range(taps)]


def design_rows(taps, phases, d0, fc, beta, total, first=None):
    """Rows whose measured delays step evenly by 1 / phases from that of row 0 (the fixed first
    row when there is one), so that the sampling instant moves smoothly, also where the phase
    wraps from the last row to the first."""
    start = phase_delay(first) if first is not None else phase_delay(design_row(taps, d0, fc, beta))
    rows = []
    for r in range(phases):
        target = start - r / phases
        lo, hi = target - 0.5, target + 0.5
        for _ in range(60):
            mid = (lo + hi) / 2
            if phase_delay(design_row(taps, mid, fc, beta)) < target:
                lo = mid
            else:
                hi = mid
        h = design_row(taps, (lo + hi) / 2, fc, beta)
        g = sum(h)
        ints = [round(v * total / g) for v in h]
        # put the rounding remainder on the largest tap so that the row sums exactly
        k = max(range(taps), key=lambda i: abs(h[i]))
        ints[k] += total - sum(ints)
        rows.append(ints)
    return rows


def fit_interp(taps, phases, row0):
    total = sum(row0)
    best = None
    centre = (taps - 1) / 2.0
    for d_milli in range(int((centre + 0.3) * 1000), int((centre + 0.7) * 1000), 5):
        d0 = d_milli / 1000
        for fc_milli in range(300, 500, 5):
            fc = fc_milli / 1000
            for b10 in range(10, 80, 2):
                beta = b10 / 10
                h = [2 * fc * sinc(2 * fc * (t - d0)) * kaiser(beta, t - d0, taps / 2.0 + 0.5) for t in range(taps)]
                g = sum(h)
                err = sum((v * total / g - w) ** 2 for v, w in zip(h, row0))
                if best is None or err < best[0]:
                    best = (err, d0, fc, beta)
    return best[1:]


HI_8000_ROW0 = [24, -1191, 9416, 9261, -1210]
HI_7200_ROW0 = [195, -620, 1241, -1923, 2495, 13231, 2325, -1872, 1232, -626]


def response(row, w):
    return sum(v * cmath.exp(-1j * w * t) for t, v in enumerate(row))


def solve(a, b):
    """Gauss-Jordan elimination with partial pivoting of the square system a x = b."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda i: abs(m[i][c]))
        m[c], m[p] = m[p], m[c]
        for i in range(n):
            if i != c:
                f = m[i][c] / m[c][c]
                for k in range(c, n + 1):
                    m[i][k] -= f * m[c][k]
    return [m[i][n] / m[i][i] for i in range(n)]


def shifted_rows(row0, phases, fmax=3400, low_hz=400, low_weight=300.0, step_hz=25):
    """Rows that each repeat row0's response, delayed by -r / phases samples, in the least-
    squares sense over 0 to fmax Hz (the band up to low_hz weighted low_weight times)."""
    taps = len(row0)
    band = [(2 * math.pi * f / 8000, low_weight if f <= low_hz else 1.0) for f in range(0, fmax + 1, step_hz)]
    target0 = [response(row0, w) for w, _ in band]
    normal = [[sum(q * math.cos(w * (t - u)) for w, q in band) for u in range(taps)] for t in range(taps)]
    total = sum(row0)
    rows = [list(row0)]
    for r in range(1, phases):
        rhs = [sum(q * (cmath.exp(1j * w * t) * g * cmath.exp(1j * w * r / phases)).real
                   for (w, q), g in zip(band, target0)) for t in range(taps)]
        h = solve(normal, rhs)
        ints = [round(v) for v in h]
        # put the rounding remainder on the largest tap so that the row sums exactly
        k = max(range(taps), key=lambda i: abs(h[i]))
        ints[k] += total - sum(ints)
        rows.append(ints)
    return rows


def interpolators():
    out = {}
    d0, fc, beta = fit_interp(5, 180, HI_8000_ROW0)
    rows = design_rows(5, 180, d0, fc, beta, sum(HI_8000_ROW0), HI_8000_ROW0)
    rows[0] = HI_8000_ROW0
    out['hi_8000'] = (5, 180, rows)
    out['hi_7200'] = (10, 162, shifted_rows(HI_7200_ROW0, 162))
    rows = design_rows(13, 135, 6.5, 2800 / 8000, 5.0, 16384)
    out['hi_6000'] = (13, 135, rows)
    return out


# ---- equaliser presets ----

def fit_prototype():
    # p(0) = 11693, p(2) = 3984 (cos(pi) = -1 gives -3984), p(1) = 9349 (sin(pi/2) = 1)
    best = None
    for b_milli in range(250, 500):
        b = b_milli / 1000
        for beta10 in range(0, 80):
            beta = beta10 / 10
            p1 = sinc(b * 1) * kaiser(beta, 1, 24)
            p2 = sinc(b * 2) * kaiser(beta, 2, 24)
            err = (p1 - 9349 / 11693) ** 2 + (p2 - 3984 / 11693) ** 2
            if best is None or err < best[0]:
                best = (err, b, beta)
    return best[1], best[2]


def preset(taps, out_rate, carrier, baud, b24, beta):
    centre = taps // 2
    w0 = 2 * math.pi * carrier / out_rate
    # the same width relative to the symbol rate as the fitted 2400-baud filter at 7200 Hz
    b = b24 * (baud / 2400) * (7200 / out_rate)
    height = 11693 * b / b24
    hi1, hi2 = [], []
    for t in range(taps):
        n = t - centre
        p = height * sinc(b * n) * kaiser(beta, n, centre + 1)
        hi1.append(round(p * math.cos(w0 * n)))
        hi2.append(round(p * math.sin(w0 * n)))
    return hi1, hi2


def presets():
    b24, beta = fit_prototype()
    out = {}
    for name, taps, rate, carrier, baud in (('1200_1800', 39, 6000, 1800, 1200),
                                            ('1600_1800', 59, 8000, 1800, 1600),
                                            ('2400_1800', 47, 7200, 1800, 2400),
                                            ('2400_1700', 47, 7200, 1700, 2400)):
        hi1, hi2 = preset(taps, rate, carrier, baud, b24, beta)
        if name == '2400_1800':
            c = taps // 2
            hi1[c], hi1[c - 2], hi1[c + 2] = 11693, -3984, -3984
            hi2[c - 1], hi2[c + 1] = -9349, 9349
            for t in range(taps):
                if (t - c) % 2:
                    hi1[t] = 0
                else:
                    hi2[t] = 0
        out[name] = (hi1, hi2)
    return out


# ---- K tables ----

K_FIXED = {
    'v27_2400_K': {1: 5120, 8: 9874, 10: 14316, 17: -1091, 32: -14183, 127: -9604},
    'v27_4800_K': {1: 7512, 9: 16123, 36: -15945, 127: -11629},
    'v29_K': {1: 10741, 6: 14816, 75: -16095, 127: -15289},
    'v17_K': {1: 11687, 6: 15827, 64: -16067, 127: -14757},
}


def k_table(fixed):
    pts = dict(fixed)
    pts[0] = 0
    pts[16] = 0
    keys = sorted(pts)
    table = []
    for i in range(128):
        if i in pts:
            table.append(pts[i])
            continue
        lo = max(k for k in keys if k < i)
        hi = min(k for k in keys if k > i)
        v = pts[lo] + (pts[hi] - pts[lo]) * (i - lo) / (hi - lo)
        v = round(v)
        # no entry between the fixed rows may fall on 0 or change sign
        if 0 < i < 16:
            v = max(v, 1)
        elif i > 16:
            v = min(v, -1)
        table.append(v)
    return table


# ---- output ----

def rows_text(values, per_line, width):
    out = []
    for i in range(0, len(values), per_line):
        out.append('    ' + ' '.join(f'{v},'.rjust(width) for v in values[i:i + per_line]).rstrip())
    return '\n'.join(out)


def main():
    dv, dgi = odd_tables()
    print('// Generated by tools/hdm_rx_qam_tables_gen.py; do not edit.')
    print('#include "modem/hdm_rx_qam_int.h"')
    print()
    print('namespace tarvik {')
    print()
    print('const uint16_t Odd_Dv_Table[400] = {')
    print(rows_text(dv, 20, 6))
    print('};')
    print()
    print('const int16_t Odd_Dgi_Table[400] = {')
    print(rows_text(dgi, 20, 4))
    print('};')
    for name, (taps, phases, rows) in interpolators().items():
        print()
        print(f'const int16_t {name}[{phases * taps}] = {{')
        for r in rows:
            print('    ' + ' '.join(f'{v},'.rjust(7) for v in r).rstrip())
        print('};')
    for name, (hi1, hi2) in presets().items():
        for half, taps in (('hi1', hi1), ('hi2', hi2)):
            print()
            print(f'const int16_t {half}_{name}[{len(taps)}] = {{')
            print(rows_text(taps, 12, 7))
            print('};')
    for name, fixed in K_FIXED.items():
        print()
        print(f'const int16_t {name}[128] = {{')
        print(rows_text(k_table(fixed), 16, 7))
        print('};')
    print()
    print('}  // namespace tarvik')


if __name__ == '__main__':
    main()
