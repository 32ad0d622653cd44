"""Reference and descriptor counts of save on every kind of path, measured
with the debug interpreter's total reference count (skipped elsewhere)."""
import gc
import os
import sys

import pytest

import blobwire
from data import tolvarin

pytestmark = pytest.mark.skipif(not hasattr(sys, 'gettotalrefcount'),
                                reason='needs a debug build of the interpreter')

REPEATS = 200


def descriptors():
    return len(os.listdir('/proc/self/fd'))


@pytest.fixture
def paths(tmpdir):
    def path(name):
        return str(tmpdir.join(name))
    blobwire.write_blob(path('good'), data=[0.25 * i for i in range(12)], shape=[1, 3, 2, 2])
    blobwire.write_blob(path('three_axes'), data=[1.0] * 6, shape=[1, 2, 3])
    blobwire.write_blob(path('two_first'), data=[1.0] * 8, shape=[2, 1, 2, 2])
    with open(path('garbage'), 'wb') as f:
        f.write(b'\xff\xff\xff\xff')
    return path


CALLS = [
    ('converts', lambda p: tolvarin.save(p('good'), p('out.npy')), None),
    ('by keyword', lambda p: tolvarin.save(MEAN_NPY=p('out.npy'), MEAN_BIN=p('good')), None),
    ('too few arguments', lambda p: tolvarin.save(p('good')), TypeError),
    ('unexpected keyword', lambda p: tolvarin.save(p('good'), p('out.npy'), x=1), TypeError),
    ('multiple values', lambda p: tolvarin.save(p('good'), MEAN_NPY=p('o'), MEAN_BIN=p('g')),
     TypeError),
    ('missing input', lambda p: tolvarin.save(p('absent'), p('out.npy')), IOError),
    ('unparsable input', lambda p: tolvarin.save(p('garbage'), p('out.npy')), Exception),
    ('three axes', lambda p: tolvarin.save(p('three_axes'), p('out.npy')), IndexError),
    ('first axis of two', lambda p: tolvarin.save(p('two_first'), p('out.npy')), ValueError),
    ('unwritable output', lambda p: tolvarin.save(p('good'), p('no/such/dir.npy')), IOError),
]


@pytest.mark.parametrize('call, error', [row[1:] for row in CALLS], ids=[row[0] for row in CALLS])
def test_no_reference_or_descriptor_outlives_a_call(paths, call, error):
    def once():
        try:
            call(paths)
        except Exception as exc:
            assert error is not None and isinstance(exc, error)
        else:
            assert error is None
        sys.exc_clear()

    for _ in range(20):  # interpreter and library caches fill on first use
        once()
    gc.collect()
    references, files = sys.gettotalrefcount(), descriptors()
    for _ in range(REPEATS):
        once()
    gc.collect()
    # A leak of one reference a call would show as REPEATS.
    assert sys.gettotalrefcount() - references < 10
    assert descriptors() == files
