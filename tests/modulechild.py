"""A fresh interpreter around data.tolvarin's initialization, as the tests of
its import, its failed initialization and its initialization again run it:
the library's path, the names of its traceback entries, the child's prelude
and run(), which returns the child's one JSON report, and the set-ups that
take Caffe away from a child."""

import json
import os
import sys
import textwrap

from conftest import INSTALL_CAFFE, ROOT

# A debug interpreter loads the builds made for it, with their own suffix.
SUFFIX = '_d.so' if hasattr(sys, 'gettotalrefcount') else '.so'
SO = os.path.join(ROOT, 'data', 'tolvarin' + SUFFIX)
SOURCE = 'data\\tolvarin'
INIT = 'init data.tolvarin'
SAVE = 'data.tolvarin.save'

# Helpers every child interpreter starts with.
PRELUDE = r'''
import imp, json, os, sys, traceback, warnings
import numpy
import blobwire
SOURCE = 'data\\tolvarin'

def module_entries(tb):
    return [list(e[:3]) for e in traceback.extract_tb(tb) if e[0] == SOURCE]

def failure(call):
    try:
        call()
    except BaseException as exc:
        return {'type': type(exc).__name__, 'message': str(exc),
                'entries': module_entries(sys.exc_info()[2])}
    return None

def write_blob(path):
    blobwire.write_blob(path, data=[0.5 * i for i in range(6)], num=1, channels=1,
                        height=2, width=3)

def converted(path):
    return numpy.load(path).tolist() if os.path.exists(path) else None

def report(**values):
    sys.stdout.write(json.dumps(values) + '\n')
'''
CONVERTED = [[[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]]]


def run(python, body, env=None, caffe=True, **constants):
    """Runs body after the prelude, with each constant bound to its name, and
    returns the child's report. With caffe false the child starts without
    the bundled reader (see run_python)."""
    lines = ['%s = %r' % item for item in sorted(constants.items())]
    code = PRELUDE + '\n'.join(lines) + '\n' + textwrap.dedent(body)
    status, out, err = python(code, env=env, caffe=caffe)
    assert status == 0, err
    return json.loads(out.splitlines()[-1])


def entry(line, function):
    return [SOURCE, line, function]


# caffe.io without blobproto_to_array, for a fake Caffe on the child's path.
NO_BLOBPROTO_TO_ARRAY = {'caffe/__init__.py': '', 'caffe/proto/__init__.py': '',
                         'caffe/proto/caffe_pb2.py': '', 'caffe/io.py': ''}

# The child starts with the bundled reader in place; with it gone no Caffe
# imports until one is put on the path, or the reader is installed again.
DROP_CAFFE = '''
for name in [n for n in sys.modules if n.split('.')[0] == 'caffe']:
    del sys.modules[name]
'''
USE_FAKE_CAFFE = DROP_CAFFE + 'sys.path.insert(0, FAKE)\n'
DROP_FAKE_CAFFE = 'sys.path.remove(FAKE)\n' + DROP_CAFFE + INSTALL_CAFFE
