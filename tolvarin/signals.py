"""The signals of the command's process: SIGINT, SIGTERM and SIGHUP are
recorded by a handler and acted on at safe points, as GNU sort removes its
temporary files on a signal and then ends.

The handler sets a flag and returns; check() raises Interrupted for it
between steps. Code that blocks in the system (a read of a FIFO or a pipe,
a write to one) marks its frame stoppable for the time it blocks, and the
handler raises there too, so that such a call ends at once: Python 3
retries a call that a signal broke off (PEP 475) unless the handler raises.
Anywhere else, in Caffe's, protobuf's or NumPy's code, an exception raised
by a handler could be swallowed, or crash them, so the handler only asks to
be called again soon (SIGALRM) and waits for a safe point.

Nothing here is in effect until install() runs, which only the command's
process does."""
from __future__ import absolute_import

import signal

# The signals the command's process acts on, each with the word of its line;
# the exit status is 128 + the signal's number. SIGHUP is missing on some
# systems (Windows).
SIGNAL_WORDS = dict((getattr(signal, name), word) for name, word in (
    ('SIGINT', 'interrupted'), ('SIGTERM', 'terminated'), ('SIGHUP', 'hung up'))
    if hasattr(signal, name))

# After a signal, until a safe point acts on it, a blocking system call is
# broken off this often (SIGALRM): a wait that began just after the signal,
# such as the open of a FIFO that never gets a writer, still ends.
NUDGE_SECONDS = 0.05


class Interrupted(KeyboardInterrupt):
    """A signal the command's process acts on. A KeyboardInterrupt, so that
    whatever cleans up after Ctrl-C cleans up after it too."""

    def __init__(self, signum):
        KeyboardInterrupt.__init__(self, signum)
        self.signum = signum


class SafePoints(object):
    """The flag, the handler, and the frames where the handler may raise."""

    def __init__(self):
        self.received = None
        self.installed = False
        self.frames = []  # stoppable frames, innermost last

    def install(self, signals, earlier=()):
        """Takes signals, except those the process was started with ignored
        (nohup, a background job). earlier is where a handler in place
        before these recorded the signals it took (the command's entry,
        _tolvarin_command): the first is acted on as if this one had taken
        it, read once these are in place, so that none falls between."""
        for signum in signals:
            if signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, self._handle)
        self.installed = True
        for signum in earlier[:1]:
            self._handle(signum, None)

    def stoppable(self, frame):
        """A context in which the handler raises in frame: the frame of code
        of the command's own that only calls and waits. Marks nest: leaving
        one gives the outer mark back. Until install() runs (in a program's
        process, where no handler of these is called) a mark keeps no
        frame: a program's Ctrl-C that lands as a mark ends would leave a
        dead frame here."""
        if frame is None or not self.installed:
            return _UNMARKED
        return _Mark(self, frame)

    def _handle(self, signum, frame):
        if signum != getattr(signal, 'SIGALRM', None) and self.received is None:
            self.received = signum
        if self.received is None:
            return
        if frame is not None and any(frame is marked for marked in self.frames):
            # Once: a second signal does not break off the clean-up there.
            self.frames[:] = [marked for marked in self.frames if marked is not frame]
            _nudge(0)
            raise Interrupted(self.received)
        if hasattr(signal, 'SIGALRM'):
            signal.signal(signal.SIGALRM, self._handle)
            _nudge(NUDGE_SECONDS)

    def check(self):
        """Raises Interrupted for a signal received and not yet acted on."""
        if self.received is not None:
            _nudge(0)
            raise Interrupted(self.received)


def _nudge(seconds):
    if hasattr(signal, 'setitimer'):
        signal.setitimer(signal.ITIMER_REAL, seconds)


class _Mark(object):
    # A class, not a generator: entering and leaving are one statement each.
    __slots__ = ('points', 'frame')

    def __init__(self, points, frame):
        self.points = points
        self.frame = frame

    def __enter__(self):
        self.points.frames.append(self.frame)

    def __exit__(self, *exc_info):
        frames = self.points.frames
        for index in range(len(frames) - 1, -1, -1):
            if frames[index] is self.frame:
                del frames[index]
                break


class _Unmarked(object):
    __slots__ = ()

    def __enter__(self):
        pass

    def __exit__(self, *exc_info):
        pass


_UNMARKED = _Unmarked()

safe_points = SafePoints()
