#!/usr/bin/env python3
"""Re-writes unber's dump of a DER message (stdin) as enber input (stdout) in another legal BER
form: every constructed value with an indefinite length, and with --split every OCTET STRING
longer than 2 octets as a constructed string of pieces of at most 100 octets."""
import re
import sys

split = "--split" in sys.argv
stack = []
out = []
token = re.compile(r"&#x[0-9A-Fa-f]+;|&[a-z]+;|.", re.S)
for line in sys.stdin.read().splitlines():
    s = line.strip()
    if s.startswith("<C "):
        stack.append("I")
        s = re.sub(r'TL="\d+"', 'TL="2"', s[3:])  # one tag octet and 0x80
        out.append("<I " + re.sub(r'V="\d+"', 'V="Indefinite"', s))
    elif s.startswith("</C"):
        out.append("</" + stack.pop() + s[3:])
    elif split and s.startswith("<P ") and 'T="[UNIVERSAL 4]"' in s:
        m = re.match(r"(<P [^>]*>)(.*)</P>$", s, re.S)
        head, body = m.group(1), m.group(2)
        parts = token.findall(body)
        if len(parts) <= 2:
            out.append(s)
            continue
        out.append('<I O="0" T="[UNIVERSAL 4]" TL="2" V="Indefinite" A="OCTET STRING">')
        for i in range(0, len(parts), 100):
            piece = parts[i:i + 100]
            tl = 2 if len(piece) < 128 else 3 if len(piece) < 256 else 4
            out.append('<P O="0" T="[UNIVERSAL 4]" TL="%d" V="%d" A="OCTET STRING">%s</P>'
                       % (tl, len(piece), "".join(piece)))
        out.append('</I O="0" T="[UNIVERSAL 4]" L="0">')
    else:
        out.append(s)
sys.stdout.write("\n".join(out) + "\n")
