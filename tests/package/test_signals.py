"""SIGINT, SIGTERM and SIGHUP sent to the command's own process (the console
script's way in, and python -m data on 2.7 or python -m tolvarin), at random
moments of its start and of a large write, and while it waits for input. Each run checks the exit
status, the one line, that no temporary file is left and what became of the
existing output."""
from __future__ import absolute_import, division, print_function

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import blobwire
from childwatch import temporary_files, wait_for
from conftest import MODULE_RUN, child_environment, communicate

# The console script as pip writes it for setup.py's entry point.
ENTRY_POINT = ('import re\nimport sys\nfrom _tolvarin_command import run\n'
               "if __name__ == '__main__':\n"
               "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
               '    sys.exit(run())\n')
WAYS_IN = {'console script': ['-c', ENTRY_POINT], ' '.join(MODULE_RUN): MODULE_RUN,
           '-m tolvarin': ['-m', 'tolvarin']}
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
NAMES = {signal.SIGINT: 'SIGINT', signal.SIGTERM: 'SIGTERM', signal.SIGHUP: 'SIGHUP'}
LINES = {signal.SIGINT: b'tolvarin: interrupted', signal.SIGTERM: b'tolvarin: terminated',
         signal.SIGHUP: b'tolvarin: hung up'}
FALLBACK = b"tolvarin: using the bundled Caffe-compatible reader: "
OLD_OUTPUT = b'an existing output'
SMALL = np.arange(6, dtype=np.float32).reshape(1, 2, 3)
# 3 x 1024 x 1024: 12 MB of floats, converted and written for a while.
LARGE = (np.arange(3 << 20, dtype=np.float32) % 251).reshape(3, 1024, 1024)


def blob_bytes(array):
    return (blobwire.encode_blob(shape=(1,) + array.shape)
            + blobwire.bytes_field(5, array.astype('<f4').tobytes()))


@pytest.fixture(scope='module')
def large_blob(tmpdir_factory):
    path = tmpdir_factory.mktemp('large').join('large.binaryproto')
    path.write(blob_bytes(LARGE), mode='wb')
    return str(path)


@pytest.fixture
def folder(tmpdir, large_blob):
    tmpdir.join('mean.binaryproto').write(blob_bytes(SMALL), mode='wb')
    os.symlink(large_blob, str(tmpdir.join('large.binaryproto')))
    tmpdir.join('out.npy').write(OLD_OUTPUT, mode='wb')
    return tmpdir


def default_signals():
    # A suite run under nohup or in the background hands on ignored
    # signals, which the command leaves ignored.
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_DFL)


def start(folder, args, way_in):
    return subprocess.Popen([sys.executable] + WAYS_IN[way_in] + args, cwd=str(folder),
                            env=child_environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=default_signals)


def takes_signals(pid):
    """Whether the command's handlers are in place: its process catches
    SIGTERM (the last it takes), which nothing before them does."""
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('SigCgt:'):
                return bool(int(line.split()[1], 16) >> (signal.SIGTERM - 1) & 1)
    return False


def proc_holds(pid, name, text):
    """Whether the child's /proc file NAME holds text (False once it ended)."""
    try:
        with open('/proc/%d/%s' % (pid, name)) as proc:
            return text in proc.read()
    except IOError:
        return False


def after(delay):
    def send(process, folder):
        time.sleep(delay)
        return takes_signals(process.pid)
    return send


def once_handled(process, folder):
    # As soon as the entry's first statement has taken the signals: the
    # package, NumPy and protobuf are still to be imported.
    for _ in range(100000):
        if process.poll() is not None:
            return False
        if takes_signals(process.pid):
            return True
    return False


def once_loaded(library):
    # A moment of the start that is surely the command's own: a library
    # that only its imports load is in place.
    def send(process, folder):
        wait_for(lambda: proc_holds(process.pid, 'maps', library) or process.poll() is not None)
        return True
    return send


def waiting_for_a_writer(process, folder):
    wait_for(lambda: proc_holds(process.pid, 'wchan', 'wait_for_partner'))
    return True


def reading_a_silent_writer(process, folder):
    # The test holds the FIFO open to write, and writes nothing.
    wait_for(lambda: proc_holds(process.pid, 'wchan', 'pipe'))
    return True


def seeded_delays(seed, low, high, count):
    draw = random.Random(seed)
    return [round(draw.uniform(low, high), 3) for _ in range(count)]


# (id, arguments, the array a finished run writes, how the signal is sent)
HOSTILE_RUNS = (
    [('start-up, %s, %s after %.3fs' % (way, NAMES[signum], delay), way,
      ['mean.binaryproto', 'out.npy'], SMALL, signum, after(delay))
     for signum in SIGNALS for way in sorted(WAYS_IN)
     for delay in seeded_delays(signum * 100 + len(way), 0.0, 0.15, 3)]
    + [('start-up, %s once %s is loaded' % (NAMES[signum], library), 'console script',
        ['mean.binaryproto', 'out.npy'], SMALL, signum, once_loaded(library))
       for signum in SIGNALS for library in ('_multiarray_umath', 'protobuf/pyext/_message')]
    + [('large write, %s after %.3fs' % (NAMES[signum], delay), 'console script',
        ['large.binaryproto', 'out.npy'], LARGE, signum, after(delay))
       for signum in SIGNALS for delay in seeded_delays(signum, 0.1, 0.6, 3)]
    + [('FIFO without a writer, %s%s' % (NAMES[signum], ' '.join([''] + form)),
        'console script', ['in.fifo', 'out.npy'] + form, None, signum, waiting_for_a_writer)
       for signum in SIGNALS for form in ([], ['--rgb'])]
    + [('FIFO with a silent writer, %s' % NAMES[signum], 'console script',
        ['in.fifo', 'out.npy'], None, signum, reading_a_silent_writer) for signum in SIGNALS]
)


@pytest.mark.parametrize('way_in, args, written, signum, send',
                         [row[1:] for row in HOSTILE_RUNS], ids=[row[0] for row in HOSTILE_RUNS])
def test_a_signalled_run_ends_cleanly(folder, way_in, args, written, signum, send):
    writer = None
    if args[0] == 'in.fifo':
        os.mkfifo(str(folder.join('in.fifo')))
    if send is reading_a_silent_writer:
        writer = os.open(str(folder.join('in.fifo')), os.O_RDWR)
    try:
        process = start(folder, args, way_in)
        handled = send(process, folder)
        if process.poll() is None:
            process.send_signal(signum)
        out, err = communicate(process)
    finally:
        if writer is not None:
            os.close(writer)
    status = process.returncode
    lines = [line for line in err.splitlines() if not line.startswith(FALLBACK)]
    assert temporary_files(folder) == []
    assert out == b''
    if status == 0:
        # Done before the signal came, or renamed into place when it did.
        assert lines == []
        assert np.array_equal(np.load(str(folder.join('out.npy'))), written)
        return
    assert folder.join('out.npy').read_binary() == OLD_OUTPUT
    if handled:
        assert (status, lines) == (128 + signum, [LINES[signum]])
    else:
        # Still in the interpreter's start, before the entry's first
        # statement (_tolvarin_command.run), when looked at: the signal's own
        # action, or Python's KeyboardInterrupt; or the command's handlers,
        # in place by the time the signal came.
        assert (status == -signum or (signum == signal.SIGINT and status == 1
                                      and b'KeyboardInterrupt' in err)
                or (status, lines) == (128 + signum, [LINES[signum]])), (status, err)


@pytest.mark.parametrize('signum', SIGNALS, ids=[NAMES[signum] for signum in SIGNALS])
@pytest.mark.parametrize('way_in', sorted(WAYS_IN))
def test_a_signal_as_the_package_imports_ends_the_run(folder, way_in, signum):
    # Sent as soon as the entry took the signals, while the package imports:
    # taken over by tolvarin.signals and acted on at the first safe point.
    # A run that got done all the same (the send came late) is run again.
    for _ in range(5):
        folder.join('out.npy').write(OLD_OUTPUT, mode='wb')
        process = start(folder, ['mean.binaryproto', 'out.npy'], way_in)
        handled = once_handled(process, folder)
        if process.poll() is None:
            process.send_signal(signum)
        out, err = communicate(process)
        if process.returncode != 0:
            break
    lines = [line for line in err.splitlines() if not line.startswith(FALLBACK)]
    assert handled
    assert (process.returncode, out, lines) == (128 + signum, b'', [LINES[signum]])
    assert folder.join('out.npy').read_binary() == OLD_OUTPUT
    assert temporary_files(folder) == []


# A child's first lines: a finder first on the import path notes, as the
# module WATCHED is first asked for, whether SIGINT, SIGTERM and SIGHUP are
# taken, and the note is said at the exit. Then the way in, a module run as
# python -m runs it.
WATCH = r'''
import atexit, signal, sys
seen = []

class Watch(object):
    def find_module(self, name, path=None):
        self.look(name)

    def find_spec(self, name, path=None, target=None):
        self.look(name)

    def look(self, name):
        if name == WATCHED and not seen:
            seen.append([signal.getsignal(getattr(signal, signal_name)) not in (
                signal.SIG_DFL, signal.default_int_handler)
                for signal_name in ('SIGINT', 'SIGTERM', 'SIGHUP')])

sys.meta_path.insert(0, Watch())
atexit.register(lambda: sys.stderr.write('taken: %r\n' % seen))
'''
MODULE_AS_MAIN = "import runpy\nrunpy.run_module(%r, run_name='__main__', alter_sys=True)\n"

# (way in, the first module of the package's that it imports once its first
# statement has run: python -m imports the package, then runs its __main__)
FIRST_IMPORTS = [('console script', ENTRY_POINT, 'tolvarin'),
                 ('-m tolvarin', MODULE_AS_MAIN % 'tolvarin', 'tolvarin.signals')] + (
    [('-m data', MODULE_AS_MAIN % 'data', 'tolvarin')] if MODULE_RUN == ['-m', 'data'] else [])


@pytest.mark.parametrize('way_in, watched', [row[1:] for row in FIRST_IMPORTS],
                         ids=[row[0] for row in FIRST_IMPORTS])
def test_the_signals_are_taken_before_the_package_imports(folder, way_in, watched):
    process = subprocess.Popen([sys.executable, '-c', WATCH.replace('WATCHED', repr(watched))
                                + way_in, 'mean.binaryproto', 'out.npy'], cwd=str(folder),
                               env=child_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=default_signals)
    out, err = communicate(process)
    assert (process.returncode, out) == (0, b''), err
    assert err.splitlines()[-1] == b'taken: [[True, True, True]]'
    assert np.array_equal(np.load(str(folder.join('out.npy'))), SMALL)


def test_nohup_leaves_a_hangup_ignored(folder):
    def ignore_hangups():
        default_signals()
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.mkfifo(str(folder.join('in.fifo')))
    process = subprocess.Popen([sys.executable, '-c', ENTRY_POINT, 'in.fifo', 'out.npy'],
                               cwd=str(folder), env=child_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=ignore_hangups)
    waiting_for_a_writer(process, folder)
    process.send_signal(signal.SIGHUP)
    with open(str(folder.join('in.fifo')), 'wb') as fifo:
        fifo.write(blob_bytes(SMALL))
    out, err = communicate(process)
    assert (process.returncode, out) == (0, b'')
    assert np.array_equal(np.load(str(folder.join('out.npy'))), SMALL)
