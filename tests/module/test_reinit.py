"""The library initialized again while data.tolvarin is loaded: by code
that save calls, or between calls, and with success or failure.

The loader runs the initialization again for another spelling of the
library's path under another module name; the second module then shares the
first one's module-wide state. Every case runs in a fresh interpreter.
"""

import sys

import pytest

from modulechild import CONVERTED, INIT, SAVE, SO, entry, run

DEBUG = hasattr(sys, 'gettotalrefcount')

# Bound in every child before the case's own code.
LOADER = r'''
import __builtin__
import data

# The library loads again as the top-level module 'tolvarin': the command's
# package of that name, which the bundled reader is in, stands aside.
sys.modules.pop('tolvarin')
spellings = [0]

def load_again(keep=False, name='tolvarin'):
    """Initializes the library again, as the top-level module 'tolvarin' by
    default, from a path spelt as never before. Unless kept, a module that
    loads leaves sys.modules at once, so that the module-wide state is its
    only holder."""
    spellings[0] += 1
    folder, library = os.path.split(SO)
    module = imp.load_dynamic(name, os.path.join(folder, *['.'] * spellings[0] + [library]))
    if not keep:
        del sys.modules[name]
    return module

class Table(dict):
    """Its get stands in for a builtin. A subclass, so that its release
    frees it instead of keeping it on the interpreter's list of dicts."""

class LoadingPath(str):
    """A path whose hash initializes the library again, once."""
    def __hash__(self):
        if not getattr(self, 'loaded', False):
            self.loaded = True
            load_again()
        return str.__hash__(self)

def broken_caffe_io(keep):
    """A caffe.io without blobproto_to_array, for the next load to fail at
    line 4; with keep, it holds on to the failing module."""
    class BrokenIO(object):
        def __getattr__(self, name):
            if keep and 'tolvarin' in sys.modules:
                keep.append(sys.modules['tolvarin'])
            raise AttributeError(name)
    return BrokenIO()

def settle():
    """Lets go of what the last call kept on purpose."""

def converted_bytes(path):
    with open(path, 'rb') as f:
        return f.read()
'''

# Each case's setup runs once; case() makes one call of the first module's
# save and reports it in a dict, and alone() makes the loads of one case()
# without the call. arm() loads the library with what a case needs in the
# state: a cached builtin, or a module, that only the state holds.
OPEN_FREED = '''
import data.tolvarin as t
real_open = __builtin__.open
def arm():
    __builtin__.open = Table().get
    load_again()
    __builtin__.open = real_open
def alone():
    arm()
    load_again()
def case():
    arm()
    # The next load caches the real open, and so releases the table's get
    # while the get runs.
    return dict(failure=failure(lambda: t.save(LoadingPath(BIN), NPY)))
'''

FILE_FREED = '''
import data.tolvarin as t
real_file = __builtin__.file
os.chdir(FOLDER)
def arm():
    __builtin__.file = Table().get
    load_again()
    __builtin__.file = real_file
def alone():
    arm()
    load_again()
def case():
    arm()
    # The get gives back its default, the mode, which np.save takes for a path.
    result = failure(lambda: t.save(BIN, LoadingPath(NPY)))
    written = converted('wb.npy')
    os.remove('wb.npy')
    return dict(failure=result, converted=written)
'''

DICT_FREED = '''
import data.tolvarin as t
class Colliding(str):
    """Looked at before caffe_pb2 in the state's dict; once armed, comparing
    loads the library again, which releases that dict's module."""
    def __hash__(self):
        return hash('caffe_pb2')
    def __eq__(self, other):
        if armed:
            del armed[:]
            load_again()
        return False
    def __ne__(self, other):
        return not self.__eq__(other)
armed = []
def arm():
    held = vars(load_again())
    value = held.pop('caffe_pb2')
    held[Colliding('colliding')] = 0
    held['caffe_pb2'] = value
def alone():
    arm()
    load_again()
def case():
    arm()
    armed.append(1)
    result = failure(lambda: t.save(BIN, NPY))
    # The lookup ended in the dict it started in, which the release of its
    # module had set to None throughout; the next call reads the new state.
    again = failure(lambda: t.save(BIN, NPY))
    written = converted(NPY)
    os.remove(NPY)
    return dict(failure=result, again=again, converted=written)
'''

FAILED_AGAIN = '''
import data.tolvarin as t
import caffe.io
t.save(BIN, NPY)
normal = converted_bytes(NPY)
os.remove(NPY)
kept = []
def settle():
    del kept[:]
def alone():
    settle()
    sys.modules['caffe.io'], real_io = broken_caffe_io(KEEP and kept), sys.modules['caffe.io']
    second = failure(load_again)
    sys.modules['caffe.io'] = real_io
    return second
def case():
    second = alone()
    t.save(BIN, NPY)
    settle()
    result = dict(second=second, same=converted_bytes(NPY) == normal,
                  module=sys.modules['data.tolvarin'] is t, loaded='tolvarin' in sys.modules)
    os.remove(NPY)
    return result
'''

FAILED_INSIDE = '''
import data.tolvarin as t
import caffe.io
warnings.simplefilter('ignore', RuntimeWarning)  # no package 'inner' for the imports
real_io = sys.modules['caffe.io']
inner = []
class LoadingIO(object):
    """caffe.io for a load that, as it takes blobproto_to_array, runs a load
    of its own, which fails at line 4."""
    def __getattr__(self, name):
        if name == 'blobproto_to_array' and not inner:
            sys.modules['caffe.io'] = broken_caffe_io(False)
            inner.append(failure(lambda: load_again(name='inner.tolvarin')))
            sys.modules['caffe.io'] = self
        return getattr(real_io, name)
def alone():
    del inner[:]
    sys.modules['caffe.io'] = LoadingIO()
    try:
        return load_again()
    finally:
        sys.modules['caffe.io'] = real_io
def case():
    second = alone()
    # The outer load made its module whole; its state is the one in use.
    second.save(BIN, NPY)
    own = converted(NPY)
    os.remove(NPY)
    t.save(BIN, NPY)
    first = converted(NPY)
    os.remove(NPY)
    return dict(inner=inner[0], own=own, first=first)
'''

LOADED_AGAIN = '''
import data.tolvarin as t
seen = []
def arm():
    second = load_again(keep=True)
    convert = second.blobproto_to_array
    second.blobproto_to_array = lambda blob: seen.append(1) or convert(blob)
def alone():
    arm()
    del sys.modules['tolvarin']
def case():
    arm()
    t.save(BIN, NPY)
    del sys.modules['tolvarin']
    result = dict(seen=len(seen), converted=converted(NPY))
    del seen[:]
    os.remove(NPY)
    return result
'''

# (id, setup, constants, the report of one call)
CASES = [
    ('open freed while it runs', OPEN_FREED, {},
     dict(failure=dict(type='AttributeError', message="'str' object has no attribute 'read'",
                       entries=[entry(8, SAVE)]))),
    ('file freed while it runs', FILE_FREED, {},
     dict(failure=None, converted=CONVERTED)),
    ('state module freed during a lookup', DICT_FREED, {},
     dict(failure=dict(type='AttributeError',
                       message="'NoneType' object has no attribute 'BlobProto'",
                       entries=[entry(7, SAVE)]),
          again=None, converted=CONVERTED)),
    ('failed load, its module freed', FAILED_AGAIN, {'KEEP': False},
     dict(second=dict(type='ImportError', message='cannot import name blobproto_to_array',
                      entries=[entry(4, INIT)]),
          same=True, module=True, loaded=False)),
    ('failed load, its module kept', FAILED_AGAIN, {'KEEP': True},
     dict(second=dict(type='ImportError', message='cannot import name blobproto_to_array',
                      entries=[entry(4, INIT)]),
          same=True, module=True, loaded=False)),
    ('failed load inside a load', FAILED_INSIDE, {},
     dict(inner=dict(type='ImportError', message='cannot import name blobproto_to_array',
                     entries=[entry(4, INIT)]),
          own=CONVERTED, first=CONVERTED)),
    ('successful load replaces the state', LOADED_AGAIN, {},
     dict(seen=1, converted=CONVERTED)),
]
IDS = [row[0] for row in CASES]


def case_constants(tmpdir, constants):
    return dict(constants, SO=SO, FOLDER=str(tmpdir), BIN=str(tmpdir.join('mean.binaryproto')),
                NPY=str(tmpdir.join('mean.npy')))


@pytest.mark.parametrize('setup, constants, expected', [row[1:] for row in CASES], ids=IDS)
def test_loading_the_library_again(python, tmpdir, setup, constants, expected):
    report = run(python, LOADER + 'write_blob(BIN)\n' + setup + '''
first = case()
report(first=first, second=case())
''', **case_constants(tmpdir, constants))
    # The same again: nothing of the first call's loads is left to trip over.
    assert report == dict(first=expected, second=expected)


# A leak of one reference in every call shows as REPEATS; loading the
# library leaves some of the interpreter's own behind (its record of each
# path loaded), counted by loading it alone as often. Enough calls that a
# few references the interpreter keeps once (a cache that grows) stay below
# the quarter of them that the check allows.
REPEATS = 80


@pytest.mark.skipif(not DEBUG, reason='needs a debug build of the interpreter')
@pytest.mark.parametrize('setup, constants', [row[1:3] for row in CASES], ids=IDS)
def test_loading_again_keeps_the_reference_total(python, tmpdir, setup, constants):
    report = run(python, LOADER + 'write_blob(BIN)\n' + setup + '''
import gc

def total(run, times):
    settle()
    gc.collect()
    sys.exc_clear()
    before = sys.gettotalrefcount()
    for _ in range(times):
        run()
    settle()
    gc.collect()
    sys.exc_clear()
    return sys.gettotalrefcount() - before

for _ in range(20):  # the interpreter's and the library's caches fill on first use
    case()
    alone()
calls = total(case, REPEATS)
report(calls=calls, alone=total(alone, REPEATS))
''', REPEATS=REPEATS, **case_constants(tmpdir, constants))
    assert abs(report['calls'] - report['alone']) < REPEATS // 4, report
