"""Single-threaded event loop: file descriptors through selectors, timers on a
heap. Every simulated module, transport and the control channel run on it, so
no state needs a lock."""
import heapq
import itertools
import selectors
import time


class Loop:
    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.seq = itertools.count()
        self.running = True
        self.t0 = time.monotonic()

    def now(self):
        return time.monotonic()

    def ms(self):
        """Milliseconds since the simulator started (time stamps in exports)."""
        return int((time.monotonic() - self.t0) * 1000)

    def call_later(self, delay_s, fn, *args):
        """Runs fn(*args) after delay_s seconds; returns a handle for cancel()."""
        entry = [self.now() + max(0.0, delay_s), next(self.seq), fn, args, True]
        heapq.heappush(self.timers, entry)
        return entry

    @staticmethod
    def cancel(handle):
        if handle is not None:
            handle[4] = False

    def add_reader(self, fd, fn):
        self._update(fd, selectors.EVENT_READ, fn, None)

    def remove_reader(self, fd):
        self._update(fd, selectors.EVENT_READ, None, None, remove=True)

    def add_writer(self, fd, fn):
        self._update(fd, selectors.EVENT_WRITE, None, fn)

    def remove_writer(self, fd):
        self._update(fd, selectors.EVENT_WRITE, None, None, remove=True)

    def _update(self, fd, event, rfn, wfn, remove=False):
        try:
            key = self.sel.get_key(fd)
            events, (r, w) = key.events, key.data
        except KeyError:
            key, events, r, w = None, 0, None, None
        if remove:
            events &= ~event
            if event == selectors.EVENT_READ:
                r = None
            else:
                w = None
        else:
            events |= event
            if event == selectors.EVENT_READ:
                r = rfn
            else:
                w = wfn
        if key is not None:
            if events == key.events and (r, w) == key.data:
                return          # nothing changes (a writer removed after every flush)
            self.sel.unregister(fd)
        if events:
            self.sel.register(fd, events, (r, w))

    def forget(self, fd):
        try:
            self.sel.unregister(fd)
        except (KeyError, ValueError):
            pass

    def run(self):
        while self.running:
            timeout = None
            while self.timers and not self.timers[0][4]:
                heapq.heappop(self.timers)
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - self.now())
            for key, events in self.sel.select(timeout):
                r, w = key.data
                if events & selectors.EVENT_READ and r:
                    r()
                if events & selectors.EVENT_WRITE and w:
                    # the reader may have unregistered the descriptor
                    try:
                        cur = self.sel.get_key(key.fd).data[1]
                    except (KeyError, ValueError):
                        cur = None
                    if cur:
                        cur()
            now = self.now()
            while self.timers and self.timers[0][0] <= now:
                entry = heapq.heappop(self.timers)
                if entry[4]:
                    entry[2](*entry[3])
                if not self.running:
                    break

    def stop(self):
        self.running = False
