#!/usr/bin/env python3
"""A Shoutcast v2 (Ultravox 2.1) broadcaster-side test server, written from the
message format: it answers the handshake, checks the enciphered credentials,
and records what arrives.

Every received message goes to the record file as one line
"<type in hex> <payload in hex>"; audio payloads are also appended to the audio
file, so a decoder can read the stream back. The chosen port is written to the
port file once the server listens. It serves one connection at a time and
stops on SIGTERM.
"""
import argparse
import signal
import socket
import struct
import sys
import time

DELTA = 0x9E3779B9
MASK = 0xFFFFFFFF

NAMES = {
    0x1009: "Cipher", 0x1001: "Authenticate", 0x1040: "MimeType", 0x1002: "Setup",
    0x1003: "BufferSize", 0x1008: "MaxPayload", 0x1100: "IcyName", 0x1101: "IcyGenre",
    0x1102: "IcyUrl", 0x1103: "IcyPub", 0x1006: "FlushMeta", 0x1004: "StandBy",
}
AUDIO_TYPES = (0x7000, 0x8001, 0x8003, 0x8004)


def xtea_decipher(v0, v1, key):
    total = (DELTA * 32) & MASK
    for _ in range(32):
        v1 = (v1 - ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (total + key[(total >> 11) & 3]))) & MASK
        total = (total - DELTA) & MASK
        v0 = (v0 - ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (total + key[total & 3]))) & MASK
    return v0, v1


def decipher_hex(text, key_text):
    key_bytes = key_text.encode()[:16].ljust(16, b"\0")
    key = struct.unpack(">4I", key_bytes)
    out = b""
    for at in range(0, len(text), 16):
        group = text[at:at + 16].ljust(16, "0")
        v0, v1 = xtea_decipher(int(group[:8], 16), int(group[8:], 16), key)
        out += struct.pack(">2I", v0, v1)
    return out.rstrip(b"\0").decode(errors="replace")


def frame(msg_type, payload):
    return struct.pack(">BBHH", 0x5A, 0, msg_type, len(payload)) + payload + b"\0"


class Connection:
    def __init__(self, sock, args, record, audio):
        self.sock = sock
        self.args = args
        self.record = record
        self.audio = audio
        self.buffer = b""
        self.audio_count = 0

    def read_message(self):
        while True:
            if len(self.buffer) >= 6:
                length = struct.unpack(">H", self.buffer[4:6])[0]
                if len(self.buffer) >= length + 7:
                    message = self.buffer[:length + 7]
                    self.buffer = self.buffer[length + 7:]
                    msg_type = struct.unpack(">H", message[2:4])[0]
                    return msg_type, message[6:6 + length], message
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data

    def send(self, data):
        if self.args.split and len(data) > 6:
            # Header and body in separate segments, as a slow server may send them.
            self.sock.sendall(data[:6])
            time.sleep(0.05)
            data = data[6:]
        self.sock.sendall(data)

    def answer(self, msg_type, payload):
        name = NAMES.get(msg_type, "")
        if name in self.args.raw:
            self.send(bytes.fromhex(self.args.raw[name]))
            return
        if name == self.args.standby_at:
            self.send(frame(0x1004, b"ACK"))
            return
        if name == self.args.nak:
            self.send(frame(msg_type, b"NAK:refused"))
            return
        if msg_type == 0x1009:
            self.send(frame(msg_type, b"ACK:" + self.args.key.encode()))
        elif msg_type == 0x1001:
            parts = payload.decode(errors="replace").split(":")
            user = decipher_hex(parts[2], self.args.key) if len(parts) > 3 else ""
            password = decipher_hex(parts[3], self.args.key) if len(parts) > 3 else ""
            self.record.write("auth sid=%s user=%s password=%s\n" % (parts[1] if len(parts) > 1 else "", user,
                                                                     password))
            self.record.flush()
            ok = password == self.args.password and (self.args.user is None or user == self.args.user)
            self.send(frame(msg_type, b"ACK" if ok else b"NAK:Deny"))
        elif msg_type == 0x1003:
            self.send(frame(msg_type, b"ACK:" + self.args.buffer_size.encode()))
        elif msg_type == 0x1008:
            self.send(frame(msg_type, b"ACK:" + self.args.max_payload.encode()))
        else:
            self.send(frame(msg_type, b"ACK"))

    def run(self):
        streaming = False
        while True:
            message = self.read_message()
            if message is None:
                return
            msg_type, payload, _ = message
            if msg_type in AUDIO_TYPES:
                # Before the record, so a reader of the record finds the audio complete.
                self.audio.write(payload)
                self.audio.flush()
            self.record.write("%04x %s\n" % (msg_type, payload.hex()))
            self.record.flush()
            if NAMES.get(msg_type) == self.args.close_at:
                return  # a clean close: the request was read whole
            if msg_type in NAMES:
                self.answer(msg_type, payload)
            elif msg_type == 0x1005:
                return
            elif msg_type in AUDIO_TYPES:
                self.audio_count += 1
                if not streaming:
                    streaming = True
                    if self.args.stall:
                        # Take no more bytes: the client's queue has to fill.
                        while True:
                            time.sleep(1)
                if self.args.nak_audio and self.audio_count == self.args.nak_audio:
                    self.send(frame(0x1004, b"NAK:stop"))
                if self.args.notice_audio and self.audio_count == self.args.notice_audio:
                    self.send(frame(0x1004, b"ACK:hello"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--audio", required=True)
    parser.add_argument("--key", default="k3y-of-the-day")
    parser.add_argument("--user", default=None)
    parser.add_argument("--password", default="hackme")
    parser.add_argument("--buffer-size", default="240")
    parser.add_argument("--max-payload", default="16377")
    parser.add_argument("--nak", default="", help="request name to refuse")
    parser.add_argument("--close-at", default="", help="request name answered by closing the connection")
    parser.add_argument("--standby-at", default="", help="request name answered by a StandBy")
    parser.add_argument("--raw", action="append", default=[], help="NAME=HEX: raw bytes as the answer")
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--receive-buffer", type=int, default=0)
    parser.add_argument("--nak-audio", type=int, default=0)
    parser.add_argument("--notice-audio", type=int, default=0)
    args = parser.parse_args()
    args.raw = dict(item.split("=", 1) for item in args.raw)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.receive_buffer:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    with open(args.record, "a") as record, open(args.audio, "ab") as audio:
        while True:
            sock, _ = listener.accept()
            try:
                Connection(sock, args, record, audio).run()
            except (ConnectionError, OSError):
                pass
            finally:
                sock.close()


if __name__ == "__main__":
    main()
