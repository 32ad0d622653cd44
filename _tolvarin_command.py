"""The tolvarin command's way in: run() is the console script's target
(setup.py), and what python -m tolvarin and python2.7 -m data run.

Its first statement takes the command's signals (SIGINT, SIGTERM, SIGHUP),
before anything of the package is imported: a signal that comes while the
package, NumPy and protobuf load is recorded, and acted on at the command's
first safe point as tolvarin.signals acts on any (its line, 128 + its
number), never a traceback or a silent kill. It is a module of its own,
beside the package and not in it, because importing any module of
tolvarin runs tolvarin/__init__.py, the library face, first; it imports
signal alone. What comes before it is the interpreter's own start-up."""
import signal

# The command's signals, as tolvarin.signals.SIGNAL_WORDS names them (no
# SIGHUP on Windows).
NAMES = ('SIGINT', 'SIGTERM', 'SIGHUP')


def run():
    """Runs the command (tolvarin.cli.command) and returns its exit status."""
    received = _take_signals()
    from tolvarin.signals import SIGNAL_WORDS, safe_points
    # Its handler in place of the one here, then what this one took.
    safe_points.install(sorted(SIGNAL_WORDS), received)
    from tolvarin.cli import command
    return command()


def _take_signals():
    """Records the command's signals in a list, from here until
    tolvarin.signals takes them over; leaves alone those the process was
    started with ignored (nohup, a background job), as it does."""
    received = []

    def record(signum, frame):
        received.append(signum)

    # In the order tolvarin.signals takes them, by number.
    for signum in sorted(getattr(signal, name) for name in NAMES if hasattr(signal, name)):
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, record)
    return received
