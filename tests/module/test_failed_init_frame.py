"""What the traceback entry of a failed initialization shows a post-mortem
debugger: its frame's globals are the failed module's dict, with what the
statements before the failing one bound, for as long as the entry lives;
released, the module and those values go. One fresh interpreter per case."""

import sys

import pytest

from conftest import INSTALL_CAFFE
from fakecaffe import write as make_package
from modulechild import (CONVERTED, DROP_CAFFE, DROP_FAKE_CAFFE, INIT, NO_BLOBPROTO_TO_ARRAY, SO,
                         USE_FAKE_CAFFE, run)

DEBUG = hasattr(sys, 'gettotalrefcount')
REPEATS = 40

# The names the module binds, in source order.
NAMES = ['sys', 'np', 'caffe_pb2', 'blobproto_to_array', 'save', 'MEAN_BIN', 'MEAN_NPY',
         '__test__']

# A load whose main guard holds: a module named '__main__' registered under
# the name (that only sys.modules holds), and the paths given as values that
# report their release. Only the module holds them once the load is over.
MAIN_LOAD = '''
class Path(str):
    def __del__(self):
        released.append(str(self))

def attempt():
    sys.modules['data.tolvarin'] = imp.new_module('__main__')
    sys.argv = ['prog'] + [Path(p) for p in ARGV]
    try:
        imp.load_dynamic('data.tolvarin', SO)
    finally:
        sys.argv = ['prog']
'''
IMPORT = '''
def attempt():
    __import__('data.tolvarin')
'''
# A load of the library again, as the top-level 'tolvarin' from a path spelt
# as never before, after data.tolvarin loaded: the module-wide state goes
# back to data.tolvarin's, and the failed module is the entry's alone.
LOAD_AGAIN = '''
import data.tolvarin
# The library loads again as the top-level module 'tolvarin': the command's
# package of that name, which the bundled reader is in, stands aside.
sys.modules.pop('tolvarin')
spellings = [0]

def attempt():
    spellings[0] += 1
    folder, library = os.path.split(SO)
    real_io = sys.modules['caffe.io']
    sys.modules['caffe.io'] = imp.new_module('caffe.io')
    try:
        imp.load_dynamic('tolvarin', os.path.join(folder, *['.'] * spellings[0] + [library]))
    finally:
        sys.modules['caffe.io'] = real_io
'''

# (id, fake caffe files or None, setup, the load, undo, paths of the main
# guard, the module's __name__, line, what the frame's globals hold: 'same'
# for the object the statement bound, else the value's type; every other
# name of NAMES is absent)
FAILURES = [
    ('import numpy', None, "sys.modules['numpy'] = None\n", IMPORT,
     "sys.modules['numpy'] = numpy\n", [], 'data.tolvarin', 2, dict(sys='same')),
    ('from caffe.proto', None, DROP_CAFFE, IMPORT, INSTALL_CAFFE, [], 'data.tolvarin', 3,
     dict(sys='same', np='same')),
    ('from caffe.io', NO_BLOBPROTO_TO_ARRAY, USE_FAKE_CAFFE, IMPORT, DROP_FAKE_CAFFE, [],
     'data.tolvarin', 4, dict(sys='same', np='same', caffe_pb2='same')),
    ('from caffe.io, loaded again', None, '', LOAD_AGAIN, '', [], 'tolvarin', 4,
     dict(sys='same', np='same', caffe_pb2='same')),
    ('main guard, one path', None, '', MAIN_LOAD, '', ['BIN'], '__main__', 19,
     dict(sys='same', np='same', caffe_pb2='same', blobproto_to_array='same',
          save='tolvarin_function', MEAN_BIN='Path')),
    ('main guard, save failing', None, '', MAIN_LOAD, '', ['ABSENT', 'NPY'], '__main__', 21,
     dict(sys='same', np='same', caffe_pb2='same', blobproto_to_array='same',
          save='tolvarin_function', MEAN_BIN='Path', MEAN_NPY='Path')),
]

CHILD = '''
import gc, pdb, types
from StringIO import StringIO
import data
released = []

def bound_objects():
    return dict(sys=sys, np=numpy, caffe_pb2=sys.modules.get('caffe.proto.caffe_pb2'),
                blobproto_to_array=getattr(sys.modules.get('caffe.io'), 'blobproto_to_array',
                                           None))

def shown(globals_, name):
    if name not in globals_:
        return 'absent'
    value = globals_[name]
    if value is None:
        return 'None'
    return 'same' if value is bound_objects().get(name) else type(value).__name__

def debugger_says(frame, command):
    out = StringIO()
    debugger = pdb.Pdb(stdin=StringIO(command + '\\nq\\n'), stdout=out)
    debugger.rcLines = []
    debugger.prompt = ''
    debugger.reset()
    debugger.interaction(frame, None)
    return [line for line in out.getvalue().splitlines() if line and not line.startswith('>')]

def module_ids(globals_):
    return [id(o) for o in gc.get_objects() if type(o) is types.ModuleType and vars(o) is globals_]

counts = [sys.getrefcount(sys), sys.getrefcount(numpy)]
try:
    attempt()
except BaseException:
    tb = sys.exc_info()[2]
while tb.tb_frame.f_code.co_name != INIT:
    tb = tb.tb_next
frame = tb.tb_frame
g = frame.f_globals
result = dict(line=tb.tb_lineno,
              registered=any(vars(m) is g for m in sys.modules.values() if m is not None))
result.update(shown=dict((name, shown(g, name)) for name in NAMES),
              name=g['__name__'], locals_are_globals=frame.f_locals is g,
              debugger=debugger_says(frame, 'p sys.__name__'),
              released_while_held=sorted(released))
kept = module_ids(g)
result['kept'] = len(kept)
del tb, frame
sys.exc_clear()
# Released with the entry: the module, whose end sets its dict's values to
# None and so lets go of them, and nothing more.
result.update(module_alive=any(i in kept for i in module_ids(g)),
              cleared=g['sys'] is None, released=sorted(released),
              counts_kept=[sys.getrefcount(sys), sys.getrefcount(numpy)] == counts)
del g
if DEBUG:
    def once():
        try:
            attempt()
        except BaseException:
            pass
        sys.exc_clear()
        del released[:]
    for _ in range(20):  # the interpreter's caches fill on first use
        once()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(REPEATS):
        once()
    gc.collect()
    result['total_gained'] = sys.gettotalrefcount() - before
'''
LATER = '''
import data.tolvarin as t
write_blob(BIN)
t.save(BIN, LATER_NPY)
result['later'] = converted(LATER_NPY)
report(**result)
'''


@pytest.mark.parametrize('fake, setup, load, undo, argv, name, line, held',
                         [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_failed_initialization_frame_keeps_the_module_values(python, tmpdir, fake, setup, load,
                                                             undo, argv, name, line, held):
    paths = dict(BIN=str(tmpdir.join('mean.binaryproto')), NPY=str(tmpdir.join('mean.npy')),
                 ABSENT=str(tmpdir.join('absent')))
    constants = dict(paths, SO=SO, INIT=INIT, NAMES=NAMES, DEBUG=DEBUG, REPEATS=REPEATS,
                     LATER_NPY=str(tmpdir.join('later.npy')),
                     ARGV=[paths[p] for p in argv])
    if fake is not None:
        constants['FAKE'] = make_package(tmpdir.mkdir('fake'), fake)
    report = run(python, setup + load + CHILD + undo + LATER, **constants)
    assert report.pop('line') == line
    assert report.pop('shown') == dict((name, held.get(name, 'absent')) for name in NAMES)
    held_paths = sorted(constants['ARGV'])
    assert report.pop('debugger') == ["'sys'"]
    total_gained = report.pop('total_gained', 0)
    assert report == dict(
        registered=False, name=name,
        locals_are_globals=True, released_while_held=[], kept=1, module_alive=False,
        cleared=True, released=held_paths, counts_kept=True, later=CONVERTED)
    # A leak of one reference in each failed load would show as REPEATS.
    assert abs(total_gained) < REPEATS // 4
