"""A program that calls the library, or the command's main() in its own
process, keeps its process as it was: no caffe module appears in
sys.modules, and `import caffe` fails afterwards as it failed before. Each
case runs in a fresh interpreter, where the import state is its own."""
from __future__ import absolute_import

import json

import pytest

import blobwire
from conftest import run_python

# (id, the calls, after a blob mean.binaryproto and an array mean.npy are written)
CALLS = [
    ('load_mean of a blob', "tolvarin.load_mean('mean.binaryproto')"),
    ('load_mean of a blob in a form', "tolvarin.load_mean('mean.binaryproto', rgb=True, hwc=True)"),
    ('load_mean of a .npy', "tolvarin.load_mean('mean.npy', per_channel=True)"),
    ('load_mean that fails', "tolvarin.load_mean('missing.binaryproto')"),
    ('save_mean_blob', "tolvarin.save_mean_blob(numpy.zeros((3, 2, 2)), 'again.binaryproto')"),
    ('main: the plain conversion', "cli.main(['mean.binaryproto', 'out.npy'])"),
    ('main: a form', "cli.main(['mean.binaryproto', 'out.npy', '--rgb'])"),
    ('main: describe', "cli.main(['describe', 'mean.binaryproto'])"),
    ('main: to-blob', "cli.main(['to-blob', 'mean.npy', 'back.binaryproto'])"),
    ('main: from-values', "cli.main(['from-values', '1', '2', '3', '--size', '2', '2', 'v.binaryproto'])"),
    ('main: a failed conversion', "cli.main(['missing.binaryproto', 'out.npy'])"),
]

PROGRAM = '''
import json, sys
import numpy
before = sorted(name for name in sys.modules if name.split('.')[0] == 'caffe')
import tolvarin
from tolvarin import cli
open('mean.binaryproto', 'wb').write(BLOB)
numpy.save('mean.npy', numpy.ones((3, 2, 2)))
try:
    CALL
except tolvarin.FormError:
    pass
after = sorted(name for name in sys.modules if name.split('.')[0] == 'caffe')
try:
    import caffe
    imports = True
except ImportError:
    imports = False
print(json.dumps(dict(before=before, after=after, imports=imports)))
'''


@pytest.mark.parametrize('call', [call for _, call in CALLS], ids=[name for name, _ in CALLS])
def test_the_callers_process_gets_no_caffe(tmpdir, call):
    blob = blobwire.encode_blob(data=[float(value) for value in range(12)], num=1, channels=3,
                                height=2, width=2)
    code = PROGRAM.replace('BLOB', repr(blob)).replace('CALL', call)
    status, out, err = run_python(code, cwd=str(tmpdir), caffe=False)
    assert status == 0, err
    seen = json.loads(out.splitlines()[-1])
    assert seen == dict(before=[], after=[], imports=False)
