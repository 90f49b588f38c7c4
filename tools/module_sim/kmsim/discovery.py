"""Discovery responder: answers the hosts' module discovery request (a UDP
datagram to group 232.2.2.2, port 9888, whose first byte is 1) with one
16-byte reply per module on TCP, sent from the interface address the TCP
listeners use to the requester's address, port 9889:

    byte 1      module address
    bytes 2-3   TCP port, least significant byte first
    bytes 4-7   serial number, least significant byte first
    byte 12     model code
    other bytes 0

A module's "discovery_reply" key shapes its reply: false (no reply), true
(the default), or {"bytes": N (send only the first N bytes), "delay_ms": M
(answer that much later), "port": P (announce this port instead)}.

Multicast must never reach a real network, so the responder joins the group
only inside a network namespace of its own: it refuses to start in the
namespace of process 1.
"""
import os
import socket
import struct

GROUP = "232.2.2.2"
REQUEST_PORT = 9888
REPLY_PORT = 9889
REPLY_SIZE = 16


def check_reply_option(value):
    """Validates a module's "discovery_reply" description value."""
    if isinstance(value, bool):
        return value
    if not isinstance(value, dict) or set(value) - {"bytes", "delay_ms", "port"}:
        raise ValueError("discovery_reply is true, false or {\"bytes\", \"delay_ms\", \"port\"}")
    for key, hi in (("bytes", REPLY_SIZE), ("delay_ms", 60000), ("port", 65535)):
        v = value.get(key)
        if v is not None and (isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= hi):
            raise ValueError("discovery_reply %s must be an integer from 0 to %d" % (key, hi))
    return value


def in_private_namespace():
    """True unless this process shares the network namespace of process 1.
    When process 1's namespace cannot be read (an unprivileged user namespace),
    this process is not in the host's namespace either."""
    try:
        mine = os.readlink("/proc/self/ns/net")
    except OSError:
        return False
    try:
        init = os.readlink("/proc/1/ns/net")
    except OSError:
        return True
    return mine != init


def build_reply(module, port):
    reply = bytearray(REPLY_SIZE)
    reply[1] = module.address
    reply[2:4] = struct.pack("<H", port)
    reply[4:8] = struct.pack("<I", module.serial)
    reply[12] = module.model
    return bytes(reply)


class DiscoveryResponder:
    def __init__(self, loop, sim, interface):
        if not in_private_namespace():
            raise ValueError("the discovery responder runs only inside a network namespace of its own "
                             "(for example under unshare -n); multicast must not reach a real network")
        self.loop, self.sim, self.interface = loop, sim, interface
        self.requests = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind(("0.0.0.0", REQUEST_PORT))
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(GROUP) + socket.inet_aton(interface))
        except OSError:
            self.sock.close()
            raise
        self.sock.setblocking(False)
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out.bind((interface, 0))
        loop.add_reader(self.sock.fileno(), self._readable)

    def _readable(self):
        try:
            data, (host, _port) = self.sock.recvfrom(2048)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return
        if not data or data[0] != 1:
            return
        self.requests += 1
        for m in self.sim.modules:
            tcp = [t for t in m.transports if t.kind == "tcp"]
            option = m.discovery_reply
            if not tcp or option is False:
                continue
            m.stats.request("discovery")
            option = option if isinstance(option, dict) else {}
            reply = build_reply(m, option.get("port", tcp[0].port))
            if "bytes" in option:
                reply = reply[:option["bytes"]]
            delay = option.get("delay_ms", 0) / 1000.0
            if delay:
                self.loop.call_later(delay, self._send, reply, host)
            else:
                self._send(reply, host)

    def _send(self, reply, host):
        try:
            self.out.sendto(reply, (host, REPLY_PORT))
        except OSError:
            pass

    def close(self):
        for s in (self.sock, self.out):
            if s is not None:
                self.loop.forget(s.fileno())
                s.close()
        self.sock = self.out = None
