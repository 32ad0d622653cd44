"""A run whose output blocks (a FIFO no one opens to read, standard output a
pipe whose reader never reads) ends at once on SIGINT, SIGTERM or SIGHUP,
with 128 + the signal's number and its one line; and a signal that came
while the write was blocked is never followed by status 0 when the reader
reads at last."""
from __future__ import absolute_import

import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import blobwire
from childwatch import wait_for
from conftest import MODULE_RUN, child_environment, communicate

try:
    import PIL  # noqa: F401
    NO_PILLOW = None
except ImportError as exc:
    NO_PILLOW = 'Pillow does not import here (%s)' % exc

# Larger than a pipe holds (64 KiB), so that its writes block; noise, so
# that its PNG is too.
MEAN = np.random.RandomState(7).randint(0, 256, (3, 160, 160)).astype(np.float64)

SIGNALS = [(signal.SIGINT, 'interrupted'), (signal.SIGTERM, 'terminated'),
           (signal.SIGHUP, 'hung up')]

# (id, the command's arguments, OUT standing for the output)
FORMS = [
    ('convert', ['mean.binaryproto', 'OUT']),
    ('convert --hwc', ['mean.binaryproto', 'OUT', '--hwc']),
    ('to-blob', ['to-blob', 'mean.npy', 'OUT']),
    ('from-values', ['from-values', '1', '2', '3', '--size', '160', '160', 'OUT']),
    ('preview', ['preview', 'mean.binaryproto', 'OUT', '--scale', '4']),
]


@pytest.fixture
def folder(tmpdir):
    tmpdir.join('mean.binaryproto').write(blobwire.encode_blob(
        num=1, channels=3, height=160, width=160, data=MEAN.ravel().tolist()), 'wb')
    np.save(str(tmpdir.join('mean.npy')), MEAN)
    return tmpdir


def blocked(pid):
    # Waiting in the kernel to write to a pipe, or to open a FIFO.
    try:
        with open('/proc/%d/wchan' % pid) as wchan:
            where = wchan.read()
    except IOError:
        return False
    return 'pipe' in where or 'fifo' in where or where == 'wait_for_partner'


def start(folder, args, output):
    """The command with args, OUT its output: 'fifo' a FIFO without a reader,
    'pipe' standard output a pipe this test reads only when told."""
    if output == 'fifo':
        os.mkfifo(str(folder.join('out.fifo')))
        args = [str(folder.join('out.fifo')) if arg == 'OUT' else arg for arg in args]
        stdout = open(os.devnull, 'wb')
    else:
        args = ['-' if arg == 'OUT' else arg for arg in args]
        stdout = subprocess.PIPE
    process = subprocess.Popen([sys.executable] + MODULE_RUN + args, cwd=str(folder),
                               stdout=stdout, stderr=subprocess.PIPE, env=child_environment())
    if output == 'fifo':
        stdout.close()
    return process


def cases():
    for name, args in FORMS:
        marks = [pytest.mark.skipif(NO_PILLOW is not None, reason=NO_PILLOW or '')] \
            if name == 'preview' else []
        for output in 'fifo', 'pipe':
            for signum, word in SIGNALS:
                yield pytest.param(args, output, signum, word, marks=marks,
                                   id='%s, %s, %s' % (name, output, word))


@pytest.mark.parametrize('args, output, signum, word', list(cases()))
def test_a_blocked_output_ends_at_once(folder, args, output, signum, word):
    process = start(folder, args, output)
    try:
        wait_for(lambda: blocked(process.pid) or process.poll() is not None)
        assert process.poll() is None, process.stderr.read()
        process.send_signal(signum)
        wait_for(lambda: process.poll() is not None)  # the reader never reads
    finally:
        if process.poll() is None:
            process.kill()
    _, err = communicate(process)
    assert process.returncode == 128 + signum
    assert err.decode().splitlines()[-1] == 'tolvarin: %s' % word
    assert [name for name in os.listdir(str(folder)) if name.endswith('.tmp')] == []


@pytest.mark.parametrize('args', [args for _, args in FORMS if 'preview' not in args],
                         ids=[name for name, args in FORMS if 'preview' not in args])
def test_a_signal_during_a_blocked_write_is_not_lost_when_the_reader_comes(folder, args):
    process = start(folder, args, 'pipe')
    try:
        wait_for(lambda: blocked(process.pid) or process.poll() is not None)
        process.send_signal(signal.SIGTERM)
    finally:
        out, err = communicate(process)  # reads all there is, at last
    assert process.returncode == 128 + signal.SIGTERM, (len(out), err)
    assert err.decode().splitlines()[-1] == 'tolvarin: terminated'
