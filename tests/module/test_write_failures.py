"""A write that fails is save's failure, never a silent success: on a full
device and past a file-size limit, for an array that fits in the output
file's buffer (the failure shows only when the file is closed) and for one
that does not (NumPy's own write fails). Each case runs in a child process,
which can lower its file-size limit without touching the tests."""
import os

import pytest

import blobwire

CHILD = r'''
import resource, signal, sys, traceback
from data import tolvarin
MEAN_BIN, MEAN_NPY, LIMIT = sys.argv[1], sys.argv[2], int(sys.argv[3])
if LIMIT:
    # Past the limit a write fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
try:
    result = tolvarin.save(MEAN_BIN, MEAN_NPY)
except Exception as exc:
    entries = [e[:3] for e in traceback.extract_tb(sys.exc_info()[2]) if e[0] == 'data\\tolvarin']
    print('%s %s %r' % (type(exc).__name__, getattr(exc, 'errno', None), entries))
else:
    print('returned %r' % (result,))
'''

FITS_IN_BUFFER = 16      # values: the whole file is a few hundred bytes
EXCEEDS_BUFFER = 200000  # values: 1.6 MB, written while NumPy's call runs
ENTRY = "[('data\\\\tolvarin', 15, 'data.tolvarin.save')]"


@pytest.mark.parametrize('values', [FITS_IN_BUFFER, EXCEEDS_BUFFER],
                         ids=['fits in the buffer', 'exceeds the buffer'])
@pytest.mark.parametrize('output, limit, errno_name', [
    ('/dev/full', 0, 'ENOSPC'),
    ('mean.npy', 100, 'EFBIG'),
], ids=['full device', 'file-size limit'])
def test_a_failed_write_raises_at_line_15(python, tmpdir, values, output, limit, errno_name):
    mean_bin = str(tmpdir.join('mean.binaryproto'))
    blobwire.write_blob(mean_bin, data=[0.5] * values, shape=[1, 1, 1, values])
    mean_npy = output if output.startswith('/') else str(tmpdir.join(output))
    status, out, err = python(CHILD, args=[mean_bin, mean_npy, str(limit)])
    assert status == 0, err
    kind, error_number, entries = out.strip().split(' ', 2)
    assert (kind, entries) == ('IOError', ENTRY)
    if values == FITS_IN_BUFFER:
        # The close's own error; NumPy's write errors carry no number.
        import errno
        assert int(error_number) == getattr(errno, errno_name)
    # The file was closed by save, not left to a destructor that can only
    # print its failure.
    assert 'close failed' not in err


def test_output_that_fits_under_the_limit_is_written(python, tmpdir):
    mean_bin, mean_npy = str(tmpdir.join('mean.binaryproto')), str(tmpdir.join('mean.npy'))
    blobwire.write_blob(mean_bin, data=[0.5, 1.5], shape=[1, 1, 1, 2])
    status, out, err = python(CHILD, args=[mean_bin, mean_npy, '100000'])
    assert (status, out.strip()) == (0, 'returned None'), err
    assert os.path.getsize(mean_npy) > 0


# What `file` gave the module at import, and how line 15 ends with it.
REPLACED_FILE = r'''
import __builtin__, sys, traceback
MEAN_BIN, MEAN_NPY = sys.argv[1], sys.argv[2]
written = []

class NoClose(object):
    # File-like without close (NumPy takes what has read for a file): save
    # must not try to close it.
    def __init__(self, path, mode):
        pass
    def read(self, size=-1):
        return b''
    def write(self, data):
        written.append(data)

class CloseFails(file):
    def close(self):
        raise ValueError('close refused')

builtin_file = __builtin__.file
__builtin__.file = KIND
from data import tolvarin
__builtin__.file = builtin_file
try:
    result = tolvarin.save(MEAN_BIN, MEAN_NPY)
except Exception as exc:
    lines = [e[1] for e in traceback.extract_tb(sys.exc_info()[2]) if e[0] == 'data\\tolvarin']
    print('%s: %s at %r' % (type(exc).__name__, exc, lines))
else:
    print('returned %r, %s' % (result, 'written' if written else 'nothing written'))
'''


@pytest.mark.parametrize('kind, expected', [
    ('NoClose', 'returned None, written'),
    ('CloseFails', "ValueError: close refused at [15]"),
])
def test_close_is_called_only_on_a_built_in_file(python, tmpdir, kind, expected):
    mean_bin, mean_npy = str(tmpdir.join('mean.binaryproto')), str(tmpdir.join('mean.npy'))
    blobwire.write_blob(mean_bin, data=[0.5, 1.5], shape=[1, 1, 1, 2])
    status, out, err = python(REPLACED_FILE.replace('KIND', kind), args=[mean_bin, mean_npy])
    assert (status, out.strip()) == (0, expected), err


# Code that keeps the output file after NumPy's save returns, then writes a
# tail to it: line 15 must leave that file open, since it is not only the
# module's. KEEPER is a wrapper of np.save or a replacement of file made
# before the import.
KEPT_FILE = r'''
import __builtin__, sys
import numpy as np
MEAN_BIN, MEAN_NPY = sys.argv[1], sys.argv[2]
kept = []

def stash_save(f, array):
    numpy_save(f, array)
    kept.append(f)

class Kept(file):
    def __init__(self, *args):
        file.__init__(self, *args)
        kept.append(self)

numpy_save = np.save
builtin_file = __builtin__.file
if KEEPER is Kept:
    __builtin__.file = Kept
from data import tolvarin
__builtin__.file = builtin_file
if KEEPER is stash_save:
    np.save = stash_save
try:
    tolvarin.save(MEAN_BIN, MEAN_NPY)
    kept[0].write(b'tail')
    kept[0].close()
    with open(MEAN_NPY, 'rb') as f:
        print('tail' if f.read().endswith(b'tail') else 'no tail')
except Exception as exc:
    print('%s: %s' % (type(exc).__name__, exc))
'''


@pytest.mark.parametrize('keeper', ['stash_save', 'Kept'])
def test_a_file_that_others_still_hold_is_left_open(python, tmpdir, keeper):
    mean_bin, mean_npy = str(tmpdir.join('mean.binaryproto')), str(tmpdir.join('mean.npy'))
    blobwire.write_blob(mean_bin, data=[0.5, 1.5], shape=[1, 1, 1, 2])
    status, out, err = python(KEPT_FILE.replace('KEEPER', keeper), args=[mean_bin, mean_npy])
    assert (status, out.strip()) == (0, 'tail'), err
