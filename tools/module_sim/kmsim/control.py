"""Control channel: line commands on a TCP socket on 127.0.0.1, one JSON line
answering each. See the program's help text for the commands."""
import json
import socket

from .protocol import Packet


class ControlServer:
    def __init__(self, loop, sim, port=0):
        self.loop, self.sim = loop, sim
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.clients = {}
        loop.add_reader(self.listener.fileno(), self._accept)

    def endpoint(self):
        return "127.0.0.1:%d" % self.port

    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        sock.setblocking(True)
        sock.settimeout(5.0)   # answers are small; a client that never reads is dropped
        self.clients[sock.fileno()] = (sock, bytearray())
        self.loop.add_reader(sock.fileno(), lambda fd=sock.fileno(): self._readable(fd))

    def _close(self, fd):
        sock, _ = self.clients.pop(fd, (None, None))
        if sock is not None:
            self.loop.forget(fd)
            sock.close()

    def _readable(self, fd):
        sock, buf = self.clients[fd]
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._close(fd)
            return
        buf += data
        if len(buf) > 1 << 20:
            self._close(fd)
            return
        while b"\n" in buf:
            line, _, rest = bytes(buf).partition(b"\n")
            buf[:] = rest
            answer = self.execute(line.decode("utf-8", "replace").strip())
            try:
                sock.sendall((json.dumps(answer) + "\n").encode())
            except OSError:
                self._close(fd)
                return
            if answer.get("quit"):
                self.loop.stop()
                return

    def execute(self, line):
        words = line.split(None, 3)
        if not words:
            return {"ok": False, "error": "empty command"}
        cmd, args = words[0].lower(), words[1:]
        try:
            fn = getattr(self, "cmd_" + cmd, None)
            if fn is None:
                return {"ok": False, "error": "unknown command %r" % cmd}
            result = fn(args, line)
            out = {"ok": True}
            out.update(result or {})
            return out
        except Exception as exc:  # a bad command must never stop the simulator
            msg = exc.args[0] if exc.args else str(exc)
            return {"ok": False, "error": str(msg)}

    # -- commands
    def _module(self, args):
        if not args:
            raise ValueError("a module serial number is needed")
        return self.sim.module(args[0])

    def cmd_ping(self, args, line):
        return {}

    def cmd_stats(self, args, line):
        if args:
            return {"stats": self._module(args).export()}
        return {"modules": {"%08X" % m.serial: m.export() for m in self.sim.all_modules()}}

    def cmd_reset_stats(self, args, line):
        mods = [self._module(args)] if args else self.sim.all_modules()
        for m in mods:
            m.stats.reset()
        return {}

    def cmd_set(self, args, line):
        words = line.split(None, 3)
        if len(words) < 4:
            raise ValueError("usage: set SERIAL KEY VALUE")
        module = self._module(words[1:])
        try:
            value = json.loads(words[3])
        except ValueError:
            value = words[3]
        module.configure(words[2], value)
        return {}

    def cmd_fault(self, args, line):
        words = line.split(None, 2)
        if len(words) < 3:
            raise ValueError("usage: fault SERIAL {rule}")
        module = self._module(words[1:])
        try:
            rule = json.loads(words[2])
        except ValueError:
            raise ValueError("the rule is not JSON") from None
        module.faults.add(rule)
        return {}

    def cmd_clear_faults(self, args, line):
        self._module(args).faults.clear()
        return {}

    def _ms(self, args, default):
        return int(args[1]) if len(args) > 1 else default

    def cmd_drop(self, args, line):
        self._module(args).drop(self._ms(args, 0))
        return {}

    def cmd_down(self, args, line):
        # a sub-module that is down is gone from its router's network
        self._module(args).go_down(self._ms(args, -1))
        return {}

    def cmd_up(self, args, line):
        self._module(args).go_up()
        return {}

    def cmd_heartbeat(self, args, line):
        m = self._module(args)
        kind = args[1].lower() if len(args) > 1 else "up"
        if kind not in ("up", "down"):
            raise ValueError("heartbeat is up or down")
        if not m.send_heartbeat(0 if kind == "up" else 1):
            raise ValueError("no host is connected")
        return {}

    def cmd_send(self, args, line):
        m = self._module(args)
        if len(args) < 2:
            raise ValueError("usage: send SERIAL HEX")
        packet = Packet.from_bytes(bytes.fromhex(args[1]))
        links = m.active_links()
        for link in links:
            if m.router is None:
                m._send_up(link, packet, {})
            else:
                m.router.route_up(m, link, packet, {})
        return {"links": len(links)}

    def cmd_raw(self, args, line):
        m = self._module(args)
        if len(args) < 2:
            raise ValueError("usage: raw SERIAL HEX")
        raw = bytes.fromhex(args[1])
        target = m.router or m
        links = [l for l in target.links if l.is_open()]
        for link in links:
            link.write(raw)
        return {"links": len(links)}

    # -- stream samples
    def cmd_stream(self, args, line):
        """stream SERIAL OPTION: sends one sample of a streamable option now,
        whether or not a host subscribed to it."""
        from .protocol import CMD_STREAM
        m = self._module(args)
        if len(args) < 2:
            raise ValueError("usage: stream SERIAL OPTION")
        streams = m.service(CMD_STREAM)
        if streams is None:
            raise ValueError("module %08X streams nothing" % m.serial)
        code, _ = m._option(args[1])
        if code not in streams.sources:
            raise ValueError("option %s is not streamed" % args[1])
        return {"samples": streams.send_sample(code)}

    # -- firmware-upgrade entity
    def _upgrade_entity(self, module):
        from .upgrade import UpgradeEntity
        entity = module.handlers.get(UpgradeEntity.command)
        if not isinstance(entity, UpgradeEntity):
            raise ValueError("module %08X has no firmware-upgrade entity" % module.serial)
        return entity

    def cmd_upgrade(self, args, line):
        """upgrade SERIAL [{keys}]: gives the module the entity or changes the keys given."""
        from .upgrade import attach
        words = line.split(None, 2)
        module = self._module(words[1:])
        cfg = {}
        if len(words) > 2:
            try:
                cfg = json.loads(words[2])
            except ValueError:
                raise ValueError("the upgrade keys are not JSON") from None
        entity = attach(module, cfg)
        return {"upgrade": dict(entity.cfg, faults=[f.export() for f in entity.faults])}

    def cmd_upgrade_reset(self, args, line):
        self._upgrade_entity(self._module(args)).reset()
        return {}

    def cmd_flash(self, args, line):
        entity = self._upgrade_entity(self._module(args))
        return {"flash": entity.export(args[1].lower() if len(args) > 1 else "hex")}

    def cmd_flash_dump(self, args, line):
        words = line.split(None, 2)
        if len(words) < 3:
            raise ValueError("usage: flash_dump SERIAL FOLDER")
        entity = self._upgrade_entity(self._module(words[1:]))
        return {"files": entity.dump(words[2].strip())}

    def cmd_quit(self, args, line):
        return {"quit": True}

    def close(self):
        for fd in list(self.clients):
            self._close(fd)
        self.loop.forget(self.listener.fileno())
        self.listener.close()
