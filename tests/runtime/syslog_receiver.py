#!/usr/bin/python3
"""A strict RFC 5424 syslog receiver on UDP 127.0.0.1.

Usage: syslog_receiver.py COUNT [MAX_LENGTH]

Prints "PORT <n>" once bound, then one line per datagram: "OK <hex>" when the datagram
is a valid RFC 5424 message no longer than MAX_LENGTH bytes, else "BAD <reason> <hex>".
Exits 0 when COUNT datagrams arrived and all were valid, 1 when one was not, 2 when
fewer than COUNT arrived within 20 seconds.
"""

import datetime
import re
import socket
import sys

PRINTUSASCII = re.compile(rb"[\x21-\x7e]+\Z")
TIMESTAMP = re.compile(
    rb"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?(Z|[+-]\d{2}:\d{2})\Z")


class Bad(Exception):
    pass


def take_field(data, pos, name, max_len):
    """Returns (field, position after the blank that ends it)."""
    end = data.find(b" ", pos)
    if end < 0:
        raise Bad(name + " not ended by a blank")
    field = data[pos:end]
    if not PRINTUSASCII.match(field):
        raise Bad(name + " empty or not printable US-ASCII")
    if len(field) > max_len:
        raise Bad(name + " longer than %d" % max_len)
    return field, end + 1


def check_timestamp(ts):
    if ts == b"-":
        return
    m = TIMESTAMP.match(ts)
    if not m:
        raise Bad("TIMESTAMP malformed")
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    try:
        datetime.datetime(year, month, day, hour, minute, second)
    except ValueError as e:
        raise Bad("TIMESTAMP out of range: %s" % e)
    zone = m.group(8)
    if zone != b"Z" and (int(zone[1:3]) > 23 or int(zone[4:6]) > 59):
        raise Bad("TIMESTAMP zone out of range")


def sd_name(data, pos, what):
    start = pos
    while pos < len(data) and 0x21 <= data[pos] <= 0x7e and data[pos] not in b'= ]"':
        pos += 1
    if pos == start or pos - start > 32:
        raise Bad(what + " must be 1 to 32 characters")
    return pos


def check_structured_data(data, pos):
    """Returns the position behind the STRUCTURED-DATA field."""
    if data[pos:pos + 1] == b"-":
        return pos + 1
    if data[pos:pos + 1] != b"[":
        raise Bad("STRUCTURED-DATA neither '-' nor an element")
    while data[pos:pos + 1] == b"[":
        pos = sd_name(data, pos + 1, "SD-ID")
        while data[pos:pos + 1] == b" ":
            pos = sd_name(data, pos + 1, "PARAM-NAME")
            if data[pos:pos + 2] != b'="':
                raise Bad("PARAM-NAME not followed by '=\"'")
            pos += 2
            value = bytearray()
            while True:
                if pos >= len(data):
                    raise Bad("PARAM-VALUE not closed")
                c = data[pos]
                if c == 0x5c:  # backslash: must escape '"', '\' or ']'
                    if data[pos + 1:pos + 2] not in (b'"', b"\\", b"]"):
                        raise Bad("PARAM-VALUE with an unescaped backslash")
                    value.append(data[pos + 1])
                    pos += 2
                elif c == 0x5d:
                    raise Bad("PARAM-VALUE with an unescaped ']'")
                elif c == 0x22:
                    pos += 1
                    break
                else:
                    value.append(c)
                    pos += 1
            try:
                value.decode("utf-8")
            except UnicodeDecodeError:
                raise Bad("PARAM-VALUE not UTF-8")
        if data[pos:pos + 1] != b"]":
            raise Bad("SD-ELEMENT not closed")
        pos += 1
    return pos


def check(data, max_length):
    if len(data) > max_length:
        raise Bad("longer than %d bytes" % max_length)
    m = re.match(rb"<(0|[1-9]\d{0,2})>1 ", data)
    if not m:
        raise Bad("PRI or VERSION malformed")
    if int(m.group(1)) > 191:
        raise Bad("PRI above 191")
    pos = m.end()
    ts, pos = take_field(data, pos, "TIMESTAMP", 32)
    check_timestamp(ts)
    _, pos = take_field(data, pos, "HOSTNAME", 255)
    _, pos = take_field(data, pos, "APP-NAME", 48)
    _, pos = take_field(data, pos, "PROCID", 128)
    _, pos = take_field(data, pos, "MSGID", 32)
    pos = check_structured_data(data, pos)
    if pos < len(data) and data[pos:pos + 1] != b" ":
        raise Bad("STRUCTURED-DATA not followed by a blank or the end")
    msg = data[pos + 1:]
    if msg.startswith(b"\xef\xbb\xbf"):
        try:
            msg[3:].decode("utf-8")
        except UnicodeDecodeError:
            raise Bad("MSG after a BOM not UTF-8")


def main():
    count = int(sys.argv[1])
    max_length = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(20)
    print("PORT %d" % sock.getsockname()[1], flush=True)
    status = 0
    for _ in range(count):
        try:
            data = sock.recv(65535)
        except socket.timeout:
            print("TIMEOUT", flush=True)
            return 2
        try:
            check(data, max_length)
            print("OK " + data.hex(), flush=True)
        except Bad as e:
            print("BAD %s %s" % (str(e).replace(" ", "_"), data.hex()), flush=True)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
