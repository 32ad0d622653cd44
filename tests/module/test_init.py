"""Initialization of data.tolvarin: what an import binds, the version check,
the main guard and failed imports.

Import state is per process, so most of these run in a fresh interpreter
that prints one JSON report as its last line.
"""

import os
import re

import pytest

from conftest import INSTALL_CAFFE, NATIVE, ROOT
from fakecaffe import write as make_package
from modulechild import (CONVERTED, DROP_CAFFE, DROP_FAKE_CAFFE, INIT, NO_BLOBPROTO_TO_ARRAY,
                         SAVE, SO, SOURCE, SUFFIX, USE_FAKE_CAFFE, entry, run)
from data import tolvarin

VERSIONED_SO = os.path.join(NATIVE, 'versioned', 'tolvarin' + SUFFIX)
INTERPRETER_NAMES = set(['__name__', '__doc__', '__file__', '__package__'])


@pytest.fixture
def versioned_so():
    if not os.path.exists(VERSIONED_SO):
        pytest.skip('no versioned build; build with TOLVARIN_TEST_MODULES=1')
    return VERSIONED_SO


# ---------------------------------------------------------------------------
# A normal import

def test_import_binds_the_module_level_names(python):
    report = run(python, '''
        import caffe.io, caffe.proto.caffe_pb2, __builtin__
        made = []
        real_blob_proto = caffe.proto.caffe_pb2.BlobProto
        caffe.proto.caffe_pb2.BlobProto = lambda: made.append(1) or real_blob_proto()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            import data.tolvarin as t
        d = vars(t)
        report(names=sorted(d), warnings=[str(w.message) for w in caught], name=t.__name__,
               builtins=d['__builtins__'] is __builtin__, sys=d['sys'] is sys,
               np=d['np'] is numpy, caffe_pb2=d['caffe_pb2'] is caffe.proto.caffe_pb2,
               blobproto_to_array=d['blobproto_to_array'] is caffe.io.blobproto_to_array,
               test=d['__test__'], test_type=type(d['__test__']).__name__,
               save_ran=len(made))
    ''')
    assert sorted(set(report.pop('names')) - INTERPRETER_NAMES) == [
        '__builtins__', '__test__', 'blobproto_to_array', 'caffe_pb2', 'np', 'save', 'sys']
    assert report == dict(warnings=[], name='data.tolvarin', builtins=True, sys=True, np=True,
                          caffe_pb2=True, blobproto_to_array=True, test={}, test_type='dict',
                          save_ran=0)


SAVE_ATTRIBUTES = [
    ('__name__', 'save'),
    ('func_name', 'save'),
    ('__qualname__', 'save'),
    ('__doc__', None),
    ('func_doc', None),
    ('__module__', 'data.tolvarin'),
    ('__closure__', None),
    ('func_closure', None),
    ('__defaults__', None),
    ('func_defaults', None),
    ('__code__.co_argcount', 2),
    ('__code__.co_nlocals', 6),
    ('__code__.co_varnames',
     ('MEAN_BIN', 'MEAN_NPY', 'mean_blob', 'np', 'mean_npy', 'mean_npy_shape')),
    ('__code__.co_filename', SOURCE),
    ('__code__.co_name', 'save'),
    ('__code__.co_firstlineno', 6),
    ('__code__.co_flags', 3),
    ('__code__.co_freevars', ()),
    ('__code__.co_cellvars', ()),
]


def attribute(obj, dotted):
    for name in dotted.split('.'):
        obj = getattr(obj, name)
    return obj


@pytest.mark.parametrize('name, expected', SAVE_ATTRIBUTES)
def test_save_callable_attributes(name, expected):
    assert attribute(tolvarin.save, name) == expected


def test_save_callable_shares_globals_and_code():
    save = tolvarin.save
    assert save.__globals__ is vars(tolvarin)
    assert save.func_globals is vars(tolvarin)
    assert save.func_code is save.__code__
    assert re.match(r'^<function save at 0x[0-9a-f]+>$', repr(save))


def test_save_holds_no_counted_reference_to_itself(python):
    report = run(python, '''
        import data.tolvarin as t
        report(save=sys.getrefcount(t.save), test=sys.getrefcount(t.__test__))
    ''')
    # Both are held by the module dict and the loader's copy of it, and by
    # nothing else: a counted self reference would be one more, and a cycle.
    assert report['save'] == report['test']


def test_imported_at_top_level(python):
    report = run(python, '''
        sys.path.insert(0, DATA_DIR)
        sys.modules.pop('tolvarin')  # the command's package, which the bundled reader is in
        import tolvarin
        report(name=tolvarin.__name__, module=tolvarin.save.__module__,
               guard_held='MEAN_BIN' in vars(tolvarin), test=vars(tolvarin).get('__test__'),
               failure=failure(lambda: tolvarin.save()))
    ''', DATA_DIR=os.path.join(ROOT, 'data'))
    assert report.pop('failure')['entries'] == [entry(6, SAVE)]
    assert report == dict(name='tolvarin', module='data.tolvarin', guard_held=False, test={})


# ---------------------------------------------------------------------------
# The version check

VERSION_MESSAGE = ("compiletime version 2.7 of module 'data.tolvarin' does not match "
                   "runtime version %s")


@pytest.mark.parametrize('version, loaded_as, running', [
    ('2.6.9 (fake)', 'data.tolvarin', '2.6'),
    ('2.6.9 (fake)', 'tolvarin', '2.6'),
    ('3.7.1', 'data.tolvarin', '3.7'),
    # Only the first three characters count.
    ('2.10.0', 'data.tolvarin', '2.1'),
    ('2.', 'data.tolvarin', '2.'),
    ('2.7.18 (fake)', 'data.tolvarin', None),
    ('2.7', 'data.tolvarin', None),
])
def test_version_warning(python, versioned_so, version, loaded_as, running):
    report = run(python, '''
        import data
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            t = imp.load_dynamic(NAME, SO)
        report(warnings=[[w.category.__name__, str(w.message)] for w in caught],
               name=t.__name__, save=t.save.__module__)
    ''', env={'TOLVARIN_FAKE_VERSION': version}, NAME=loaded_as, SO=versioned_so)
    expected = [] if running is None else [['RuntimeWarning', VERSION_MESSAGE % running]]
    assert report == dict(warnings=expected, name=loaded_as, save='data.tolvarin')


def test_version_warning_as_error_fails_the_import(python, versioned_so):
    report = run(python, '''
        import data
        warnings.simplefilter('error')
        first = failure(lambda: imp.load_dynamic('data.tolvarin', SO))
        created = 'data.tolvarin' in sys.modules
        warnings.simplefilter('ignore')
        t = imp.load_dynamic('data.tolvarin', SO)
        report(first=first, created=created, second='save' in vars(t))
    ''', env={'TOLVARIN_FAKE_VERSION': '2.6.9 (fake)'}, SO=versioned_so)
    assert report == dict(
        first=dict(type='RuntimeWarning', message=VERSION_MESSAGE % '2.6', entries=[]),
        created=False, second=True)


def test_version_error_on_a_second_load_keeps_the_first_module(python, tmpdir, versioned_so):
    # The failure comes before this load makes a module; the module held is
    # the first load's, which stays loaded and usable. (A load from the same
    # path would reuse the first module without running the initialization;
    # a link to the library runs it again in the same library.)
    report = run(python, '''
        import data
        first = imp.load_dynamic('data.tolvarin', SO)
        os.environ['TOLVARIN_FAKE_VERSION'] = '2.6.9 (fake)'
        warnings.simplefilter('error')
        os.symlink(SO, LINK)
        second = failure(lambda: imp.load_dynamic('data.tolvarin', LINK))
        warnings.simplefilter('ignore')
        write_blob(BIN)
        first.save(BIN, NPY)
        report(second=second, kept=sys.modules.get('data.tolvarin') is first,
               converted=converted(NPY))
    ''', SO=versioned_so, LINK=str(tmpdir.join(os.path.basename(versioned_so))),
                 BIN=str(tmpdir.join('mean.binaryproto')), NPY=str(tmpdir.join('mean.npy')))
    assert report == dict(
        second=dict(type='RuntimeWarning', message=VERSION_MESSAGE % '2.6',
                    entries=[entry(1, INIT)]),
        kept=True, converted=CONVERTED)


# ---------------------------------------------------------------------------
# Failed imports

NO_CAFFE_PB2 = {'caffe/__init__.py': '', 'caffe/proto/__init__.py': '', 'caffe/io.py': ''}
BROKEN_CAFFE_PB2 = {'caffe/__init__.py': '', 'caffe/proto/__init__.py': '',
                    'caffe/proto/caffe_pb2.py': 'raise ZeroDivisionError("broken")\n',
                    'caffe/io.py': ''}
WITHOUT_BUILTIN = '''
import __builtin__
saved = getattr(__builtin__, BUILTIN)
delattr(__builtin__, BUILTIN)
'''
RESTORE_BUILTIN = 'setattr(__builtin__, BUILTIN, saved)'

# (id, fake caffe files or None, setup, undo, extra constants, exception type,
# message, line, names already bound, names not bound)
INIT_FAILURES = [
    ('no numpy', None, "sys.modules['numpy'] = None", "sys.modules['numpy'] = numpy", {},
     'ImportError', 'No module named numpy', 2, ['sys'], ['np']),
    ('no caffe', None, DROP_CAFFE, INSTALL_CAFFE, {},
     'ImportError', 'No module named caffe.proto', 3, ['sys', 'np'], ['caffe_pb2']),
    ('caffe.proto without caffe_pb2', NO_CAFFE_PB2, USE_FAKE_CAFFE, DROP_FAKE_CAFFE, {},
     'ImportError', 'cannot import name caffe_pb2', 3, ['sys', 'np'], ['caffe_pb2']),
    ('caffe_pb2 failing', BROKEN_CAFFE_PB2, USE_FAKE_CAFFE, DROP_FAKE_CAFFE, {},
     'ZeroDivisionError', 'broken', 3, ['sys', 'np'], ['caffe_pb2']),
    ('caffe.io without blobproto_to_array', NO_BLOBPROTO_TO_ARRAY, USE_FAKE_CAFFE,
     DROP_FAKE_CAFFE, {}, 'ImportError', 'cannot import name blobproto_to_array', 4,
     ['sys', 'np', 'caffe_pb2'], ['blobproto_to_array']),
    ('builtins without open', None, WITHOUT_BUILTIN, RESTORE_BUILTIN, {'BUILTIN': 'open'},
     'NameError', "name 'open' is not defined", 8, [], ['sys']),
    ('builtins without file', None, WITHOUT_BUILTIN, RESTORE_BUILTIN, {'BUILTIN': 'file'},
     'NameError', "name 'file' is not defined", 15, [], ['sys']),
]


@pytest.mark.parametrize('fake, setup, undo, constants, exc_type, message, line, bound, '
                         'unbound', [row[1:] for row in INIT_FAILURES],
                         ids=[row[0] for row in INIT_FAILURES])
def test_failed_import_is_retried_by_the_next_import(python, tmpdir, fake, setup, undo,
                                                     constants, exc_type, message, line, bound,
                                                     unbound):
    constants = dict(constants, BIN=str(tmpdir.join('mean.binaryproto')),
                     NPY=str(tmpdir.join('mean.npy')))
    if fake is not None:
        constants['FAKE'] = make_package(tmpdir.mkdir('fake'), fake)
    report = run(python, setup + '''
import data

def names_bound():
    # The module's dict, as the globals of the module's traceback entry.
    tb = sys.exc_info()[2]
    while tb.tb_frame.f_code.co_filename != SOURCE:
        tb = tb.tb_next
    return sorted(tb.tb_frame.f_globals)

first = names = None
try:
    __import__('data.tolvarin')
except BaseException as exc:
    first = {'type': type(exc).__name__, 'message': str(exc),
             'entries': module_entries(sys.exc_info()[2])}
    names = names_bound()
left_in_modules = 'data.tolvarin' in sys.modules
again = failure(lambda: __import__('data.tolvarin'))
''' + undo + '''
import data.tolvarin as t
write_blob(BIN)
t.save(BIN, NPY)
report(first=first, again=again, names=names, left_in_modules=left_in_modules,
       same=t is sys.modules['data.tolvarin'], converted=converted(NPY))
''', **constants)
    expected = dict(type=exc_type, message=message, entries=[entry(line, INIT)])
    # The import fails the same way while the cause lasts, and succeeds once
    # it is gone, as for a module of interpreted code.
    assert report['first'] == expected
    assert report['again'] == expected
    assert report['left_in_modules'] is False
    names = set(report['names'])
    assert names >= set(bound) | set(['__builtins__'])
    assert not names & set(unbound + ['save', '__test__'])
    assert report['same'] is True
    assert report['converted'] == CONVERTED


def test_failed_import_as_printed(python):
    status, out, err = python('import data.tolvarin', caffe=False)
    assert status == 1
    assert err.endswith('  File "data\\tolvarin", line 3, in init data.tolvarin\n'
                        'ImportError: No module named caffe.proto\n')


# (builtin to remove, the line recorded for it, the paths that make save
# fail at that line: input, output)
SAME_LINE_BOTH_FUNCTIONS = [
    ('open', 8, ('absent', 'mean.npy')),
    ('file', 15, ('mean.binaryproto', 'absent/mean.npy')),
]


@pytest.mark.parametrize('builtin, line, paths', SAME_LINE_BOTH_FUNCTIONS)
def test_init_failure_then_save_failure_at_same_line(python, tmpdir, builtin, line, paths):
    report = run(python, WITHOUT_BUILTIN + '''
import data
first = failure(lambda: __import__('data.tolvarin'))
''' + RESTORE_BUILTIN + '''
t = imp.load_dynamic('data.tolvarin', SO)
write_blob(INPUT)
report(first=first, second=failure(lambda: t.save(BIN, NPY)))
''', BUILTIN=builtin, SO=SO, INPUT=str(tmpdir.join('mean.binaryproto')),
                 BIN=str(tmpdir.join(paths[0])), NPY=str(tmpdir.join(paths[1])))
    assert report['first']['entries'] == [entry(line, INIT)]
    assert report['second']['type'] == 'IOError'
    # Each function keeps its own name at a line both of them record.
    assert report['second']['entries'] == [entry(line, SAVE)]


def test_save_failure_then_init_failure_at_same_line(python, tmpdir):
    report = run(python, '''
import data, __builtin__
sys.modules['data.tolvarin'] = imp.new_module('__main__')
sys.argv = ['prog', ABSENT, NPY]
first = failure(lambda: imp.load_dynamic('data.tolvarin', SO))
saved = __builtin__.open
del __builtin__.open
second = failure(lambda: imp.load_dynamic('data.tolvarin', SO))
__builtin__.open = saved
report(first=first, second=second)
''', SO=SO, ABSENT=str(tmpdir.join('absent')), NPY=str(tmpdir.join('mean.npy')))
    assert report['first']['entries'] == [entry(21, INIT), entry(8, SAVE)]
    assert report['second'] == dict(type='NameError', message="name 'open' is not defined",
                                    entries=[entry(8, INIT)])


# ---------------------------------------------------------------------------
# The main guard

# (id, argv after the program name, module __name__ setup, exception type or
# None, module entries, globals expected afterwards, BlobProto calls)
MAIN_GUARD = [
    ('two paths', ['BIN', 'NPY'], None, None, [], ['MEAN_BIN', 'MEAN_NPY', '__test__'], 1),
    ('extra item', ['BIN', 'NPY', 'extra'], None, None, [],
     ['MEAN_BIN', 'MEAN_NPY', '__test__'], 1),
    ('one path', ['BIN'], None, 'IndexError', [entry(19, INIT)], ['MEAN_BIN'], 0),
    ('no paths', [], None, 'IndexError', [entry(18, INIT)], [], 0),
    ('missing input', ['ABSENT', 'NPY'], None, 'IOError', [entry(21, INIT), entry(8, SAVE)],
     ['MEAN_BIN', 'MEAN_NPY'], 1),
    ('name not comparable', ['BIN', 'NPY'], 'NAME = Uncomparable()', 'LookupError',
     [entry(17, INIT)], [], 0),
]


@pytest.mark.parametrize('argv, name_setup, exc_type, entries, bound, blob_protos',
                         [row[1:] for row in MAIN_GUARD], ids=[row[0] for row in MAIN_GUARD])
def test_main_guard(python, tmpdir, argv, name_setup, exc_type, entries, bound, blob_protos):
    paths = dict(BIN=str(tmpdir.join('mean.binaryproto')), NPY=str(tmpdir.join('mean.npy')),
                 ABSENT=str(tmpdir.join('absent')), AGAIN=str(tmpdir.join('again.npy')))
    report = run(python, '''
import data, caffe.proto.caffe_pb2 as caffe_pb2
class Uncomparable(object):
    def __eq__(self, other):
        raise LookupError('no equality')
made = []
real_blob_proto = caffe_pb2.BlobProto
caffe_pb2.BlobProto = lambda: made.append(1) or real_blob_proto()
write_blob(BIN)
NAME = '__main__'
''' + (name_setup or '') + '''
module = imp.new_module('__main__')
module.__name__ = NAME
# Module creation takes the module already registered under the name.
sys.modules['data.tolvarin'] = module
sys.argv = ['prog'] + ARGV
first = failure(lambda: imp.load_dynamic('data.tolvarin', SO))
bound = dict((n, v) for n, v in vars(module).items()
             if n in ('MEAN_BIN', 'MEAN_NPY', '__test__'))
result = dict(first=first, bound=bound, made=len(made), converted=converted(NPY),
              registered=sys.modules.get('data.tolvarin') is module)
if first is not None:
    module.__name__ = '__main__'
    sys.modules['data.tolvarin'] = module
    sys.argv = ['prog', BIN, AGAIN]
    imp.load_dynamic('data.tolvarin', SO)
    result['again'] = converted(AGAIN)
report(**result)
''', SO=SO, ARGV=[paths[a] if a in paths else a for a in argv], **paths)
    expected_bound = dict(MEAN_BIN=paths[argv[0]] if argv else None,
                          MEAN_NPY=paths[argv[1]] if len(argv) > 1 else None, __test__={})
    assert report['bound'] == dict((n, expected_bound[n]) for n in bound)
    assert report['made'] == blob_protos
    if exc_type is None:
        assert report['first'] is None
        assert report['converted'] == CONVERTED
    else:
        assert report['first']['type'] == exc_type
        assert report['first']['entries'] == entries
        assert report['converted'] is None
        # The failed module leaves sys.modules, whatever its __name__ says;
        # registered again, a second load runs it again, and works.
        assert report['registered'] is False
        assert report['again'] == CONVERTED


def test_save_of_a_failed_initialization_still_works(python, tmpdir):
    # A failure after line 6 leaves save in the module that the interpreter
    # keeps; a later failed load must not take from it what it runs on.
    report = run(python, '''
import data, __builtin__
write_blob(BIN)
module = imp.new_module('__main__')
sys.modules['data.tolvarin'] = module
sys.argv = ['prog']
first = failure(lambda: imp.load_dynamic('data.tolvarin', SO))
save = module.save
save(BIN, FIRST)
saved = __builtin__.open
del __builtin__.open
sys.modules['data.tolvarin'] = module
second = failure(lambda: imp.load_dynamic('data.tolvarin', SO))
__builtin__.open = saved
save(BIN, SECOND)
report(first=first['entries'], second=second['entries'],
       converted=[converted(FIRST), converted(SECOND)])
''', SO=SO, BIN=str(tmpdir.join('mean.binaryproto')), FIRST=str(tmpdir.join('first.npy')),
                 SECOND=str(tmpdir.join('second.npy')))
    assert report == dict(first=[entry(18, INIT)], second=[entry(8, INIT)],
                          converted=[CONVERTED, CONVERTED])


# A module of the package named like a top-level one: the imports run with
# the module's own package first, as `import numpy` does in interpreted code
# of the package.
PACKAGE_NUMPY = {
    'data/__init__.py': '',
    'data/numpy.py': '''from __future__ import absolute_import
import numpy as _numpy
saved = []

def save(output, array):
    saved.append(array.shape)
    _numpy.save(output, array)
''',
}


def test_a_numpy_module_of_the_package_wins_over_numpy(python, tmpdir):
    package = make_package(tmpdir.mkdir('package'), PACKAGE_NUMPY)
    os.symlink(SO, os.path.join(package, 'data', os.path.basename(SO)))
    # The child's data package is this one, the bundled reader included.
    for name in ('caffe_compat.py', 'wholeblob.py'):
        os.symlink(os.path.join(ROOT, 'data', name), os.path.join(package, 'data', name))
    report = run(python, '''
sys.path.insert(0, PACKAGE)
import tolvarin.caffe_compat
tolvarin.caffe_compat.install()
from data import tolvarin
import data.numpy
write_blob(BIN)
tolvarin.save(BIN, NPY)
report(global_np=tolvarin.np.__name__, saved=data.numpy.saved, converted=converted(NPY))
''', caffe=False, PACKAGE=package, BIN=str(tmpdir.join('mean.binaryproto')), NPY=str(tmpdir.join('mean.npy')))
    assert report == dict(global_np='data.numpy', saved=[[1, 2, 3]], converted=CONVERTED)
