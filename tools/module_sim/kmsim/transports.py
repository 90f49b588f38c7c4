"""Transports that carry a module's packets to the host.

A transport owns its endpoints and links; a link reassembles incoming bytes
into packets for `module.receive(link, packet)` and writes the module's
answers with its own framing (`send_packet`). TCP carries packets back to
back; the pseudo-terminal carries COBS frames with CRC-8.
"""
import errno
import os
import socket
import struct
import termios
import tty

from .framing import FrameDecoder, cobs_encode, crc8, encode_frame
from .protocol import Packet, StreamAssembler

MAX_OUT = 1 << 20   # bytes buffered for a host that does not read


def flush_pty(loop, master, out, again):
    """Writes the bytearray `out` to the pseudo-terminal master without
    blocking; what the host has not taken yet waits for `again`, called when
    the master is writable. A closed master (None) or a failed write drops
    what is left."""
    while out and master is not None:
        try:
            n = os.write(master, out)
        except (BlockingIOError, InterruptedError):
            loop.add_writer(master, again)
            return
        except OSError:
            out.clear()
            break
        del out[:n]
    if master is not None:
        loop.remove_writer(master)


class Link:
    def __init__(self, loop, module, name):
        self.loop, self.module, self.name = loop, module, name
        self.rx_count = 0
        self.route = None
        self.active = True
        self.out = bytearray()
        self.closing = False

    def _feed_events(self, events):
        for ev in events:
            if ev[0] == "packet":
                pkt = ev[1] if isinstance(ev[1], Packet) else Packet.from_bytes(ev[1])
                self.module.receive(self, pkt)
                if not self.is_open():
                    return
            else:
                self.module.anomaly(ev[1], "%s: %s" % (self.name, ev[2]))

    def send_packet(self, packet, corrupt=False, truncate=None):
        raise NotImplementedError

    def is_open(self):
        raise NotImplementedError


class TcpLink(Link):
    def __init__(self, loop, module, transport, sock, name):
        super().__init__(loop, module, name)
        self.transport = transport
        self.sock = sock
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.assembler = StreamAssembler(module.settings["partial_timeout_ms"])
        loop.add_reader(sock.fileno(), self._readable)

    def is_open(self):
        return self.sock is not None

    def _readable(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            pending = self.assembler.pending()
            if pending:
                self.module.anomaly("partial_packet", "%s closed with %s unfinished" % (self.name, pending.hex()))
            self.close()
            return
        self._feed_events(self.assembler.feed(data, self.loop.now()))

    def send_packet(self, packet, corrupt=False, truncate=None):
        raw = bytearray(packet.to_bytes())
        if corrupt:
            raw[-1] ^= 0xFF
        if truncate is not None:
            raw = raw[:truncate if truncate else len(raw) // 2]
        self.write(bytes(raw))

    def write(self, raw):
        if self.sock is None:
            return
        if len(self.out) + len(raw) > MAX_OUT:
            self.module.anomaly("write_overflow", "%s: host does not read" % self.name)
            return
        self.out += raw
        self._flush()

    def _flush(self):
        if self.sock is None:
            return
        while self.out:
            try:
                n = self.sock.send(self.out)
            except (BlockingIOError, InterruptedError):
                self.loop.add_writer(self.sock.fileno(), self._flush)
                return
            except OSError:
                self.close()
                return
            del self.out[:n]
        self.loop.remove_writer(self.sock.fileno())

    def close(self, reset=False):
        if self.sock is None:
            return
        self.loop.forget(self.sock.fileno())
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            self.sock.close()
        finally:
            self.sock = None
            self.transport.links.discard(self)
            self.module.link_closed(self)


class TcpTransport:
    """A listening socket (on 127.0.0.1 unless told otherwise); every accepted
    connection is a link."""
    kind = "tcp"

    def __init__(self, loop, module, port=0, host="127.0.0.1"):
        self.loop, self.module, self.host = loop, module, host
        self.links = set()
        self.count = 0
        self.listener = None
        self._retry = None
        self._listen(port)
        self.port = self.listener.getsockname()[1]

    def _listen(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((self.host, port))
            s.listen(8)
        except OSError:
            s.close()
            raise
        s.setblocking(False)
        self.listener = s
        self.loop.add_reader(s.fileno(), self._accept)

    def endpoint(self):
        return "%s:%d" % (self.host, self.port)

    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError, AttributeError):
            return
        except OSError:
            return
        if self.module.down:
            # refusing in "reset" mode: the connection is reset at once
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            self.module.anomaly("refused_while_down", "connection reset")
            return
        self.count += 1
        link = TcpLink(self.loop, self.module, self, sock, "tcp#%d" % self.count)
        self.links.add(link)
        self.module.link_opened(link)

    def drop_links(self):
        for link in list(self.links):
            link.close()

    def on_down(self):
        self.drop_links()
        if self.module.settings["refuse"] == "close" and self.listener is not None:
            self.loop.forget(self.listener.fileno())
            self.listener.close()
            self.listener = None

    def on_up(self):
        if self.listener is None:
            self._rebind()

    def _rebind(self):
        self._retry = None
        if self.listener is not None or self.module.down:
            return
        try:
            self._listen(self.port)
        except OSError as exc:
            self.module.anomaly("rebind_failed", "port %d: %s" % (self.port, exc))
            self._retry = self.loop.call_later(0.05, self._rebind)

    def close(self):
        self.drop_links()
        if self.listener is not None:
            self.loop.forget(self.listener.fileno())
            self.listener.close()
            self.listener = None


class PtyLink(Link):
    """The one link of a pseudo-terminal. It counts as connected once a good
    frame has arrived, since a pty cannot tell whether the host opened it."""

    def __init__(self, loop, module, transport):
        super().__init__(loop, module, "pty")
        self.transport = transport
        self.active = False
        self.decoder = FrameDecoder()

    def is_open(self):
        return self.transport.master is not None

    def take(self, data):
        events = []
        for ev in self.decoder.feed(data):
            if ev[0] == "packet" and len(ev[1]) != ev[1][1] + 2:
                events.append(("anomaly", "bad_frame", "frame length disagrees"))
                continue
            if ev[0] == "packet" and not self.active:
                self.active = True
                self.module.link_activated(self)
            events.append(ev)
        self._feed_events(events)

    def send_packet(self, packet, corrupt=False, truncate=None):
        raw = packet.to_bytes()
        if truncate is not None:
            enc = cobs_encode(raw + bytes([crc8(raw)]))
            frame = enc[:truncate if truncate else len(enc) // 2] + b"\x00"
        else:
            frame = encode_frame(raw, bad_crc=corrupt)
        self.transport.write(frame)

    def write(self, raw):
        self.transport.write(raw)


class PtyTransport:
    kind = "pty"

    def __init__(self, loop, module):
        self.loop, self.module = loop, module
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.out = bytearray()
        self.link = PtyLink(loop, module, self)
        self.silent = False
        module.links.append(self.link)
        loop.add_reader(self.master, self._readable)

    def endpoint(self):
        return self.path

    def _readable(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            if exc.errno == errno.EIO:
                return
            raise
        if self.silent:
            self.module.anomaly("ignored_while_down", "pty: %d bytes" % len(data))
            return
        self.link.take(data)

    def write(self, raw):
        if self.master is None or self.silent:
            return
        if len(self.out) + len(raw) > MAX_OUT:
            self.module.anomaly("write_overflow", "pty: host does not read")
            return
        self.out += raw
        self._flush()

    def _flush(self):
        flush_pty(self.loop, self.master, self.out, self._flush)

    def drop_links(self):
        # a serial line cannot be closed from the module's side: the frames
        # already queued are lost and the decoder starts afresh
        self.out.clear()
        self.link.decoder = FrameDecoder()
        self.link.rx_count = 0

    def on_down(self):
        self.drop_links()
        self.silent = True

    def on_up(self):
        self.silent = False

    def close(self):
        if self.master is not None:
            self.loop.forget(self.master)
            os.close(self.master)
            os.close(self.slave)
            self.master = None
