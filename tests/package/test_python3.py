"""Python 3 beside Python 2.7: the Python 3 command (python3 -m tolvarin,
converting with tolvarin.conversion) writes, for every blob of the
conversion tables, the very .npy file the 2.7 command writes with the
native module data.tolvarin, header and every bit, on the matching protobuf
runtimes (upb beside C++, Python beside Python); and what needs 2.7 says
so in one line on Python 3.

The cross-check runs from the 2.7 session, with the Python 3 of $PY3VENV
(or of .py2/env); the one-line checks from either session."""
from __future__ import absolute_import, division, print_function, unicode_literals

import io
import json
import os
import struct
import subprocess
import sys

import pytest

from conftest import PY2, ROOT, TESTS, child_environment, communicate
# (id, the blob file's bytes), for every kind of value and of field
from conversionblobs import BLOBS

CONVERT_ALL = r'''
import io, json, sys
from tolvarin import cli


class Lines(object):
    def __init__(self):
        self.text = ''

    def write(self, text):
        self.text += text

    def flush(self):
        pass


results = {}
for name in json.loads(sys.argv[1]):
    lines, stderr = Lines(), sys.stderr
    sys.stderr = lines
    try:
        status = cli.main([name + '.binaryproto', name + '.npy'], prog='tolvarin')
    finally:
        sys.stderr = stderr
    results[name] = [status, lines.text]
print(json.dumps(results))
'''


def python3():
    """The Python 3 interpreter to check against: $PY3VENV, or the one
    .py2/env names; None where there is none."""
    found = os.environ.get('PY3VENV')
    if not found:
        try:
            with io.open(os.path.join(ROOT, '.py2', 'env'), encoding='utf-8') as env:
                for line in env:
                    if line.startswith('PY3VENV='):
                        found = line.split('=', 1)[1].strip()
        except IOError:
            pass
    return found if found and os.access(found, os.X_OK) else None


PYTHON3 = sys.executable if not PY2 else python3()
needs_python3 = pytest.mark.skipif(PYTHON3 is None,
                                   reason='no Python 3 here ($PY3VENV, .py2/env: tools/bootstrap)')
from_python2 = pytest.mark.skipif(not PY2, reason='the cross-check runs from the 2.7 session, '
                                  'which has the native module to check against')


def python3_environment(env=None):
    # The repository alone on the path: 2.7's site is not Python 3's.
    environment = dict((k, v) for k, v in os.environ.items() if not k.startswith('PYTHON'))
    environment['PYTHONPATH'] = ROOT
    environment.update(env or {})
    return environment


NAMES = dict(('blob%d' % index, row[0]) for index, row in enumerate(BLOBS))

# The 2.7 runtime and the Python 3 one it is checked against.
RUNTIME_PAIRS = [('cpp', 'upb'), ('python', 'python')]


def _run(command, folder, env):
    process = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8'), err.decode('utf-8')


def _read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except IOError:
        return None


def _failure_type(err):
    # 'tolvarin: DecodeError: ...' -> 'DecodeError', past the bundled line.
    lines = [line for line in err.splitlines() if 'bundled Caffe-compatible reader' not in line]
    return [line.split(': ')[1] for line in lines]


@pytest.fixture(scope='module', params=RUNTIME_PAIRS, ids=['%s and %s' % p for p in RUNTIME_PAIRS])
def both(request, tmpdir_factory):
    """For each blob: (status, failure types, the .npy bytes) of the 2.7
    command and of the Python 3 command, on the pair of runtimes."""
    runtime2, runtime3 = request.param
    if runtime2 == 'cpp':
        try:
            import google.protobuf.pyext._message  # noqa: F401
        except ImportError:
            pytest.skip("this 2.7 build's protobuf has no C++ runtime")
    results = {}
    for python, runtime in (('2.7', runtime2), ('3', runtime3)):
        folder = str(tmpdir_factory.mktemp('python' + python.replace('.', '')))
        for name in NAMES:
            with open(os.path.join(folder, name + '.binaryproto'), 'wb') as f:
                f.write(BLOBS[int(name[4:])][1])
        env = {'PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION': runtime}
        if python == '2.7':
            status, out, err = _run([sys.executable, '-c', CONVERT_ALL, json.dumps(sorted(NAMES))],
                                    folder, child_environment(env))
            assert status == 0, err
            runs = json.loads(out)
        for name in sorted(NAMES):
            if python == '3':
                status, out, err = _run([PYTHON3, '-m', 'tolvarin', name + '.binaryproto',
                                         name + '.npy'], folder, python3_environment(env))
                assert out == ''
                failure = _failure_type(err)
            else:
                status, failure = runs[name][0], _failure_type(runs[name][1])
            results.setdefault(name, []).append(
                (status, failure, _read(os.path.join(folder, name + '.npy'))))
    nans = None
    if runtime2 == 'python':
        env = {'PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION': 'python'}
        nan2 = _run([sys.executable, '-c', NAN_BITS], None, child_environment(env))[1]
        nan3 = _run([PYTHON3, '-c', NAN_BITS], None, python3_environment(env))[1]
        nans = struct.pack('<Q', int(nan2)), struct.pack('<Q', int(nan3))
    for name in results:
        results[name].append(nans)
    return results


# The bits of the NaN the Python runtime parses, for any NaN on the wire.
NAN_BITS = '''
import struct
from tolvarin import caffe_compat
blob = caffe_compat.BlobProto.FromString(b'\\x2a\\x04\\x01\\x00\\xc0\\x7f')
print(struct.unpack('<Q', struct.pack('<d', blob.data[0]))[0])
'''
# Every .npy of the table has a header of 128 bytes: its values follow.
HEADER = 128


def _with_nan(values, nan2, nan3):
    out = bytearray(values)
    for start in range(0, len(values) - 7, 8):
        if values[start:start + 8] == nan2:
            out[start:start + 8] = nan3
    return out


@needs_python3
@from_python2
@pytest.mark.parametrize('name', sorted(NAMES, key=lambda n: int(n[4:])),
                         ids=[row[0] for row in BLOBS])
def test_the_python3_command_writes_the_npy_of_the_module(both, name):
    (status2, failure2, npy2), (status3, failure3, npy3), nans = both[name]
    assert (status3, failure3) == (status2, failure2)
    if nans is not None and npy2 is not None:
        # The Python runtime makes every NaN it parses one NaN of its own:
        # 2.7's and Python 3's differ in the sign bit.
        npy2 = npy2[:HEADER] + bytes(_with_nan(npy2[HEADER:], *nans))
    assert npy3 == npy2
    if status2 == 0:
        assert npy2 is not None and npy2.startswith(b'\x93NUMPY')
    else:
        assert len(failure2) == 1 and npy2 is None


# ---------------------------------------------------------------------------
# What needs 2.7, on Python 3

def run_python3(args, folder):
    return _run([PYTHON3] + args, folder, python3_environment())


@needs_python3
@pytest.mark.parametrize('args', [
    ['-m', 'data', 'mean.binaryproto', 'mean.npy'],
    ['-m', 'data', 'describe', 'mean.npy'],
    ['-m', 'data'],
], ids=['a conversion', 'describe', 'no arguments'])
def test_python3_m_data_says_in_one_line_what_to_run(tmpdir, args):
    status, out, err = run_python3(args, str(tmpdir))
    python = os.path.basename(PYTHON3)
    version = run_python3(['-c', 'import sys; print("%d.%d" % sys.version_info[:2])'],
                          str(tmpdir))[1].strip()
    assert (status, out) == (1, '')
    assert err == ('tolvarin: %s -m data runs the module data.tolvarin, which is for Python '
                   '2.7; on Python %s run %s -m tolvarin with the same arguments instead\n'
                   % (python, version, python))
    assert tmpdir.listdir() == []


@needs_python3
def test_import_data_tolvarin_on_python3_says_in_one_line_what_to_run(tmpdir):
    code = ('try:\n    import data.tolvarin\nexcept ImportError as exc:\n'
            '    print(type(exc).__name__, str(exc).count("\\n"), exc)\n')
    status, out, err = run_python3(['-c', code], str(tmpdir))
    assert (status, err) == (0, '')
    kind, newlines, message = out.rstrip('\n').split(' ', 2)
    assert (kind, newlines) == ('ImportError', '0')
    assert message.startswith('data.tolvarin is a module for Python 2.7; on Python 3.')
    assert message.endswith('use the package tolvarin: python3 -m tolvarin MEAN_BIN MEAN_NPY')
