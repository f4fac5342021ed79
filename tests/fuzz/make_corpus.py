#!/usr/bin/env python3
"""Writes the seed corpora: small valid exchanges for each fuzz target."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def i32(value):
    return struct.pack("<i", value)


def string(text):
    data = text.encode("latin-1")
    if len(data) < 255:
        return bytes([len(data)]) + data
    if len(data) < 65534:
        return b"\xff" + struct.pack("<H", len(data)) + data
    return b"\xff\xff\xff" + struct.pack("<I", len(data)) + data


def client_info(client_id, kind, expiry, callsign):
    return (i32(client_id) + i32(127) + i32(0) + i32(0) + i32(1) + i32(kind) + i32(expiry) +
            string(callsign) + string("somewhere") + string("101"))


def stored_record(client_id, kind, expiry, callsign):
    def short(text, capacity):
        data = text.encode("latin-1")[:capacity]
        return bytes([len(data)]) + data + bytes(capacity - len(data))
    return (struct.pack("<7i", client_id, 127, 0, 0, 1, kind, expiry) + short(callsign, 10) +
            short("somewhere", 100) + short("101", 50))


VERSION = b"\x0a" + i32(120)
LOGIN = b"\x15" + i32(120) + i32(4711)


def join(callsign, room, password=""):
    return b"\x1a" + string(callsign) + string(room) + string("QTH") + string(password)


AUDIO = b"\x01" + bytes(range(198))
ADMIN = b"\x0e" + string("TuRnStIlE")

SERVER = {
    "join": VERSION + LOGIN + join("N0CALL", "101"),
    "talk": VERSION + LOGIN + join("N0CALL", "101") + AUDIO * 2 + b"\x02" * 3 + b"\x0c" + b"\x0d",
    "move": VERSION + LOGIN + join("N0CALL", "101") + join("N0CALL", "LOBBY") +
            join("N0CALL", "AUDIO_TEST") + join("N0CALL", "ADMIN", "TuRnStIlE"),
    "admin": ADMIN + b"\x11" + b"\x12" + client_info(99, 1, 2000000000, "MUTED") +
             b"\x13" + client_info(99, 1, 0, "MUTED") + b"\x10",
    "logged": VERSION + bytes([0, 3, 5, 6, 7, 8, 9, 11, 16]),
    "unknown": VERSION + b"\x19",
    "long_string": VERSION + LOGIN + b"\x1a" + string("X" * 300) + string("101") + string("") +
                   string(""),
    "truncated_join": VERSION + LOGIN + b"\x1a\x06N0C",
}

RESTRICTIONS = {
    "one_mute": i32(1) + stored_record(4711, 1, 2000000000, "MUTED") + b"\\x" + bytes([0, 3, 2, 1]),
    "two_bars": i32(2) + stored_record(1, 3, 0, "BARRED") + stored_record(2, 2, 2147483647, "LATER") +
                b"\\x" + bytes([3, 1, 0, 5, 2]),
    "count_too_high": i32(5) + stored_record(1, 1, 0, "SHORT") + b"\\x" + bytes([1, 2]),
    "empty": b"",
}

SETTINGS = {
    "sample": b"ServerDomain=kivox.example.org\nServerComment=Kivox test server\n"
              b"ServerEmail=sysop@example.org\nPort=10024\nPassword=TuRnStIlE\nMaxUsers=0\n"
              b"VoxHold=1000\n",
    "crlf": b"A=x\r\nB=y\r\nC=z\r\nPort=+1\r\nPassword=a=b\r\nMaxUsers=-5\r\nVoxHold=2147483647\r\n",
    "short": b"ServerDomain=x\nServerComment=y\n",
    "bad_integer": b"a\nb\nc\nPort=10x24\ne\nf\ng\n",
}


def admin_entry(callsign, room, transmitting, ping, out, inbound):
    return (string(callsign) + string(room) + bytes([transmitting]) + i32(120) + i32(0) + i32(0) +
            i32(ping) + i32(out) + i32(inbound))


ADMIN_LIST = {
    "two_users": b"\x0f" + i32(2) + admin_entry("N0CALL", "101", 1, 35, 1990, 398) +
                 admin_entry("K1ABC", "LOBBY", 0, 0, 0, 0),
    "empty": b"\x0f" + i32(0),
    "count_too_high": b"\x0f" + i32(1000) + admin_entry("N0CALL", "101", 0, 1, 2, 3),
}


def write(target, seeds):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


write("fuzz_server_stream", SERVER)
write("fuzz_restrictions", RESTRICTIONS)
write("fuzz_settings", SETTINGS)
write("fuzz_admin_list", ADMIN_LIST)
