"""Behaviour of data.tolvarin.save, driven from Python.

These run in the test process itself: save keeps no state between calls
except the traceback code cache, which these tests only ever fill with
entries for "data.tolvarin.save".
"""

import errno
import io
import itertools
import os
import sys
import traceback
import types

import __builtin__
import numpy as np
import pytest
from google.protobuf.message import DecodeError

import blobwire
from caffe.io import blobproto_to_array
from caffe.proto import caffe_pb2
from data import tolvarin

SOURCE = 'data\\tolvarin'
SAVE = 'data.tolvarin.save'
PREVIOUS = b'previous contents'
REAL_OPEN = open

COUNT = 'save() takes exactly 2 positional arguments (%d given)'
MULTIPLE = "save() got multiple values for keyword argument '%s'"
UNEXPECTED = "save() got an unexpected keyword argument '%s'"
NOT_STRINGS = 'save() keywords must be strings'


def sample_values(count):
    # Not representable in float32, so a lost rounding step would show.
    return [i * 0.1 - 1.7 for i in range(count)]


def as_float32(values):
    return np.float32(values).astype(np.float64).tolist()


def open_paths():
    """What the process's open descriptors point at."""
    paths = []
    for fd in os.listdir('/proc/self/fd'):
        try:
            paths.append(os.readlink('/proc/self/fd/' + fd))
        except OSError:
            pass  # the descriptor listdir itself used
    return paths


class Failure(object):
    """What one failing call left: the exception, its full traceback
    summary, and the module's own entries as (line, code object, globals).
    Holds no traceback, so frames (and any file they reach) go at once."""

    def __init__(self, call):
        try:
            call()
        except Exception as exc:
            self.exc = exc
            tb = sys.exc_info()[2]
            self.extracted = traceback.extract_tb(tb)
            self.summary = []
            self.module_entries = []
            while tb is not None:
                code = tb.tb_frame.f_code
                self.summary.append((code.co_filename, tb.tb_lineno, code.co_name))
                if code.co_filename == SOURCE:
                    self.module_entries.append((tb.tb_lineno, code, tb.tb_frame.f_globals))
                tb = tb.tb_next
            return
        raise AssertionError('the call did not fail')

    @property
    def lines(self):
        return [(SOURCE, line, code.co_name) for line, code, _ in self.module_entries]


def check_single_entry(failure, line):
    """One entry for save at the failing line, right below the caller's
    frame (any frames after it are the callee's), with a code object made
    for that very line."""
    assert failure.lines == [(SOURCE, line, SAVE)]
    position = failure.summary.index((SOURCE, line, SAVE))
    assert failure.summary[position - 1][2] == '<lambda>'
    _, code, frame_globals = failure.module_entries[0]
    assert code.co_firstlineno == line
    assert code.co_filename == SOURCE
    assert frame_globals is vars(tolvarin)


@pytest.fixture
def blob(tmpdir):
    """Writes a BlobProto file from the given fields and returns its path."""
    names = itertools.count()

    def write(**fields):
        path = str(tmpdir.join('mean%d.binaryproto' % next(names)))
        blobwire.write_blob(path, **fields)
        return path
    return write


@pytest.fixture
def standard_blob(blob):
    return blob(data=sample_values(24), num=1, channels=2, height=3, width=4)


def reference_npy(path):
    """The .npy bytes save must write for a blob file, made without save."""
    message = caffe_pb2.BlobProto()
    with open(path, 'rb') as f:
        message.ParseFromString(f.read())
    array = blobproto_to_array(message)
    out = io.BytesIO()
    np.save(out, array.reshape(array.shape[1:4]))
    return out.getvalue()


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


# ---------------------------------------------------------------------------
# Conversion

@pytest.mark.parametrize('layout', ['legacy dims', 'shape'])
@pytest.mark.parametrize('chw', [(2, 3, 4), (1, 1, 1), (3, 1, 5), (2, 0, 3)])
def test_converts_blob_dropping_first_axis(blob, tmpdir, layout, chw):
    values = sample_values(int(np.prod(chw)))
    if layout == 'shape':
        path = blob(data=values, shape=(1,) + chw)
    else:
        path = blob(data=values, num=1, channels=chw[0], height=chw[1], width=chw[2])
    out = str(tmpdir.join('mean.npy'))

    assert tolvarin.save(path, out) is None

    loaded = np.load(out)
    assert loaded.shape == chw
    assert loaded.ravel().tolist() == as_float32(values)
    assert read_bytes(out) == reference_npy(path)


def test_output_replaces_longer_file_and_is_closed_on_return(standard_blob, tmpdir):
    out = str(tmpdir.join('mean.npy'))
    with open(out, 'wb') as f:
        f.write(b'x' * 100000)
    expected = reference_npy(standard_blob)
    before = len(open_paths())

    tolvarin.save(standard_blob, out)

    # Flushed and closed by the time save returns: no descriptor left, and
    # the file already has its final size.
    assert len(open_paths()) == before
    assert os.path.realpath(out) not in open_paths()
    assert os.path.getsize(out) == len(expected)
    assert read_bytes(out) == expected


class ProbedMessage(object):
    """A real BlobProto whose parse first runs a probe."""

    def __init__(self, probe):
        self._message = caffe_pb2.BlobProto()
        self._probe = probe

    def ParseFromString(self, raw):
        self._probe(raw)
        return self._message.ParseFromString(raw)

    def __getattr__(self, name):
        return getattr(self._message, name)


def fake_message_module(make_message):
    module = types.ModuleType('caffe_pb2')
    module.BlobProto = make_message
    return module


def test_input_is_closed_before_the_parse(monkeypatch, standard_blob, tmpdir):
    seen = []

    def probe(raw):
        seen.append((len(raw), os.path.realpath(standard_blob) in open_paths(),
                     len(open_paths())))

    monkeypatch.setattr(tolvarin, 'caffe_pb2',
                        fake_message_module(lambda: ProbedMessage(probe)))
    before = len(open_paths())
    tolvarin.save(standard_blob, str(tmpdir.join('mean.npy')))

    assert seen == [(os.path.getsize(standard_blob), False, before)]


# ---------------------------------------------------------------------------
# Argument binding

def built(text):
    # Equal to the parameter name, but not the interned object.
    name = ''.join([text[:5], text[5:]])
    assert name is not intern(name)
    return name


# (positional, keywords or None for no keyword dict at all)
BINDINGS = {
    'positional': (2, None),
    'both by keyword': (0, {'MEAN_BIN': 0, 'MEAN_NPY': 1}),
    'first by position': (1, {'MEAN_NPY': 1}),
    'empty keyword dict': (2, {}),
    'unicode keys': (0, {u'MEAN_BIN': 0, u'MEAN_NPY': 1}),
    'unicode key with position': (1, {u'MEAN_NPY': 1}),
    'keys built at run time': (0, {built('MEAN_BIN'): 0, built('MEAN_NPY'): 1}),
}


@pytest.mark.parametrize('binding', sorted(BINDINGS))
def test_every_binding_gives_the_same_output(standard_blob, tmpdir, binding):
    positional, keywords = BINDINGS[binding]
    out = str(tmpdir.join('mean.npy'))
    paths = (standard_blob, out)
    args = paths[:positional]
    if keywords is None:
        result = tolvarin.save(*args)
    else:
        result = tolvarin.save(*args, **dict((k, paths[v]) for k, v in keywords.items()))

    assert result is None
    assert read_bytes(out) == reference_npy(standard_blob)


class RecordingModule(object):
    """Records every attribute the module asks it for."""

    def __init__(self):
        self.fetched = []

    def __getattr__(self, name):
        self.fetched.append(name)
        raise AttributeError(name)


BAD_BINDINGS = [
    ((), None, COUNT % 0),
    (('b',), None, COUNT % 1),
    (('b', 'n', 'x'), None, COUNT % 3),
    (('b', 'n', 'x'), {'MEAN_BIN': 'b'}, COUNT % 3),
    (tuple(range(10)), None, COUNT % 10),
    (tuple(range(1203)), {'MEAN_BIN': 'b'}, COUNT % 1203),
    ((), {}, COUNT % 0),
    ((), {'MEAN_BIN': 'b'}, COUNT % 1),
    ((), {'MEAN_NPY': 'n'}, COUNT % 0),
    (('b',), {'MEAN_BIN': 'b'}, COUNT % 1),
    (('b',), {'MEAN_NPY': 'n', 'MEAN_BIN': 'b'}, MULTIPLE % 'MEAN_BIN'),
    (('b', 'n'), {'MEAN_BIN': 'b'}, MULTIPLE % 'MEAN_BIN'),
    (('b', 'n'), {'MEAN_NPY': 'n'}, MULTIPLE % 'MEAN_NPY'),
    (('b', 'n'), {u'MEAN_BIN': 'b'}, MULTIPLE % 'MEAN_BIN'),
    (('b', 'n'), {'x': 1}, UNEXPECTED % 'x'),
    ((), {'MEAN_BIN': 'b', 'MEAN_NPY': 'n', 'x': 1}, UNEXPECTED % 'x'),
    (('b',), {'MEAN_NPY': 'n', 'x': 1}, UNEXPECTED % 'x'),
    (('b', 'n'), {u'x': 1}, UNEXPECTED % 'x'),
    # Not encodable in the default encoding: shown escaped.
    (('b', 'n'), {u'\xe9': 1}, UNEXPECTED % '\\xe9'),
    (('b', 'n'), {'k' * 300: 1}, UNEXPECTED % ('k' * 200)),
    (('b', 'n'), {1: 2}, NOT_STRINGS),
    ((), {'MEAN_BIN': 'b', 'MEAN_NPY': 'n', None: 1}, NOT_STRINGS),
]


@pytest.mark.parametrize('args, keywords, message', BAD_BINDINGS)
def test_binding_errors(monkeypatch, tmpdir, args, keywords, message):
    spy = RecordingModule()
    monkeypatch.setattr(tolvarin, 'caffe_pb2', spy)
    # Real paths, so a body that ran anyway would leave traces.
    paths = {'b': str(tmpdir.join('in')), 'n': str(tmpdir.join('out'))}
    args = tuple(paths.get(a, a) for a in args)
    if keywords is None:
        failure = Failure(lambda: tolvarin.save(*args))
    else:
        keywords = dict((k, paths.get(v, v)) for k, v in keywords.items())
        failure = Failure(lambda: tolvarin.save(*args, **keywords))

    assert type(failure.exc) is TypeError
    assert str(failure.exc) == message
    check_single_entry(failure, 6)
    # As tools show it: no source text, since the file is no real path.
    assert failure.extracted[-1] == (SOURCE, 6, SAVE, None)
    assert spy.fetched == []
    assert tmpdir.listdir() == []


# ---------------------------------------------------------------------------
# Failures of the statements

class Unsaveable(object):
    """A four-axis 'array' that NumPy cannot turn into an array."""
    shape = (1, 1, 1, 1)

    def reshape(self, *lengths):
        return self

    def __array__(self, *args):
        raise FloatingPointError('not an array')


class NoReshape(object):
    shape = (3,)


def raising(exc):
    def call(*args):
        raise exc
    return call


CONVERSION_ERROR = KeyError('conversion failed')


def case_missing_input(env):
    return str(env.tmpdir.join('absent.binaryproto'))


def case_garbage(env):
    path = str(env.tmpdir.join('garbage.binaryproto'))
    with open(path, 'wb') as f:
        f.write(b'\xff\xff\xff\xff')
    return path


def case_three_axes(env):
    return env.blob(data=sample_values(12), shape=[3, 2, 2])


def case_first_axis_two(env):
    return env.blob(data=sample_values(12), num=2, channels=1, height=2, width=3)


def case_five_axes(env):
    return env.blob(data=sample_values(120), shape=[1, 2, 3, 4, 5])


def case_output_dir_missing(env):
    env.out = str(env.tmpdir.join('absent', 'mean.npy'))
    return env.good()


def case_output_is_dir(env):
    env.out = str(env.tmpdir.mkdir('mean.npy'))
    return env.good()


def case_no_caffe_pb2(env):
    env.monkeypatch.delattr(tolvarin, 'caffe_pb2')
    return env.good()


def case_no_blob_proto(env):
    env.monkeypatch.setattr(tolvarin, 'caffe_pb2', types.ModuleType('caffe_pb2'))
    return env.good()


def case_no_parse_method(env):
    # ParseFromString is fetched before the file is opened.
    env.monkeypatch.setattr(tolvarin, 'caffe_pb2', fake_message_module(object))
    return case_missing_input(env)


def case_numpy_not_importable(env):
    env.monkeypatch.setitem(sys.modules, 'numpy', None)
    return env.good()


def case_no_blobproto_to_array(env):
    env.monkeypatch.delattr(tolvarin, 'blobproto_to_array')
    return env.good()


def case_conversion_raises(env):
    env.monkeypatch.setattr(tolvarin, 'blobproto_to_array', raising(CONVERSION_ERROR))
    return env.good()


def case_no_shape(env):
    env.monkeypatch.setattr(tolvarin, 'blobproto_to_array', lambda blob: object())
    return env.good()


def case_no_reshape(env):
    # reshape is fetched before the shape items.
    env.monkeypatch.setattr(tolvarin, 'blobproto_to_array', lambda blob: NoReshape())
    return env.good()


def case_local_np_without_save(env):
    env.monkeypatch.setitem(sys.modules, 'numpy', types.ModuleType('numpy'))
    return env.good()


def case_numpy_save_fails(env):
    env.monkeypatch.setattr(tolvarin, 'blobproto_to_array', lambda blob: Unsaveable())
    return env.good()


# (case, exception type, its message, or (errno, the path it names) for an
# IOError, or None, line, what becomes of an existing output file: 'kept',
# 'emptied', or None where the output path is no file)
STATEMENT_FAILURES = [
    (case_missing_input, IOError, (errno.ENOENT, 'input'), 8, 'kept'),
    (case_garbage, DecodeError, None, 8, 'kept'),
    (case_no_parse_method, AttributeError, None, 8, 'kept'),
    (case_three_axes, IndexError, 'tuple index out of range', 13, 'kept'),
    (case_first_axis_two, ValueError, None, 13, 'kept'),
    (case_five_axes, ValueError, None, 13, 'kept'),
    (case_no_reshape, AttributeError, None, 13, 'kept'),
    (case_output_dir_missing, IOError, (errno.ENOENT, 'output'), 15, None),
    (case_output_is_dir, IOError, (errno.EISDIR, 'output'), 15, None),
    (case_no_caffe_pb2, NameError, "name 'caffe_pb2' is not defined", 7, 'kept'),
    (case_no_blob_proto, AttributeError, None, 7, 'kept'),
    (case_numpy_not_importable, ImportError, 'No module named numpy', 10, 'kept'),
    (case_no_blobproto_to_array, NameError, "name 'blobproto_to_array' is not defined",
     11, 'kept'),
    (case_conversion_raises, KeyError, None, 11, 'kept'),
    (case_no_shape, AttributeError, None, 12, 'kept'),
    (case_local_np_without_save, AttributeError, None, 15, 'kept'),
    (case_numpy_save_fails, FloatingPointError, None, 15, 'emptied'),
]


class Env(object):
    def __init__(self, tmpdir, monkeypatch, blob):
        self.tmpdir = tmpdir
        self.monkeypatch = monkeypatch
        self.blob = blob
        self.out = str(tmpdir.join('mean.npy'))

    def good(self):
        return self.blob(data=sample_values(6), shape=[1, 1, 2, 3])


@pytest.mark.parametrize('case, exc_type, message, line, output', STATEMENT_FAILURES,
                         ids=[row[0].__name__[5:] for row in STATEMENT_FAILURES])
def test_statement_failures(tmpdir, monkeypatch, blob, case, exc_type, message, line, output):
    env = Env(tmpdir, monkeypatch, blob)
    path = case(env)
    if output is not None:
        with open(env.out, 'wb') as f:
            f.write(PREVIOUS)
    before = open_paths()

    failures = [Failure(lambda: tolvarin.save(path, env.out)) for _ in range(2)]

    for failure in failures:
        assert type(failure.exc) is exc_type
        if isinstance(message, tuple):
            number, which = message
            assert failure.exc.errno == number
            assert failure.exc.filename == (path if which == 'input' else env.out)
        elif message is not None:
            assert str(failure.exc) == message
        check_single_entry(failure, line)
    # The second failure at the line reuses the first one's code object.
    assert failures[0].module_entries[0][1] is failures[1].module_entries[0][1]
    if exc_type is KeyError:
        assert failures[0].exc is CONVERSION_ERROR
    # Nothing stays open, input or output, once the exception is gone.
    assert sorted(open_paths()) == sorted(before)
    if output == 'kept':
        assert read_bytes(env.out) == PREVIOUS
    elif output == 'emptied':
        assert read_bytes(env.out) == b''


def test_failures_at_one_line_share_code_whatever_the_cause(blob, tmpdir):
    garbage = str(tmpdir.join('garbage'))
    with open(garbage, 'wb') as f:
        f.write(b'\xff\xff')
    out = str(tmpdir.join('mean.npy'))
    missing = Failure(lambda: tolvarin.save(str(tmpdir.join('absent')), out))
    undecodable = Failure(lambda: tolvarin.save(garbage, out))
    unbound = Failure(lambda: tolvarin.save(garbage))

    assert missing.module_entries[0][1] is undecodable.module_entries[0][1]
    assert unbound.module_entries[0][1] is not missing.module_entries[0][1]
    assert unbound.module_entries[0][1].co_firstlineno == 6


def test_message_is_released_on_failure(monkeypatch, tmpdir):
    made = []

    class Message(object):
        def ParseFromString(self, raw):
            pass

    def make():
        made.append(Message())
        return made[-1]
    monkeypatch.setattr(tolvarin, 'caffe_pb2', fake_message_module(make))
    failure = Failure(lambda: tolvarin.save(str(tmpdir.join('absent')),
                                            str(tmpdir.join('out'))))

    assert type(failure.exc) is IOError
    # The list and the getrefcount argument: save kept none.
    references = sys.getrefcount(made[0])
    assert references == 2


# ---------------------------------------------------------------------------
# Code that runs on a failure exit

class SavesWronglyWhenReleased(object):
    """Its release runs a failing save, which records line 6 in this module."""
    inner_lines = []

    def __init__(self, fail_on_call=None):
        self.fail_on_call = fail_on_call

    def __call__(self, *args):
        raise self.fail_on_call

    def __del__(self):
        try:
            tolvarin.save()
        except TypeError:
            tb = sys.exc_info()[2]
            while tb.tb_next is not None:
                tb = tb.tb_next
            self.inner_lines.append(tb.tb_lineno)
            # The traceback reaches this frame, which holds self: kept, it
            # would bring self back for the collector to release again.
            del tb


class MessageWithDoomedParse(object):
    @property
    def ParseFromString(self):
        # The parse method is a temporary of line 8, released on its way out.
        return SavesWronglyWhenReleased(ValueError('cannot parse'))


class ShapeWithDoomedItems(object):
    def __getitem__(self, index):
        if index == 3:
            raise IndexError('no axis 3')
        return SavesWronglyWhenReleased()


class ArrayWithDoomedShape(object):
    shape = ShapeWithDoomedItems()

    def reshape(self, *lengths):
        raise AssertionError('reshape called')


def patch_parse(monkeypatch):
    monkeypatch.setattr(tolvarin, 'caffe_pb2', fake_message_module(MessageWithDoomedParse))
    return ValueError, [6]


def patch_shape_items(monkeypatch):
    monkeypatch.setattr(tolvarin, 'blobproto_to_array', lambda blob: ArrayWithDoomedShape())
    # Items 1 and 2 are held when item 3 fails.
    return IndexError, [6, 6]


@pytest.mark.parametrize('patch, line', [(patch_parse, 8), (patch_shape_items, 13)])
def test_failure_inside_release_keeps_the_statement_line(monkeypatch, standard_blob, tmpdir,
                                                          patch, line):
    del SavesWronglyWhenReleased.inner_lines[:]
    exc_type, inner_lines = patch(monkeypatch)

    failure = Failure(lambda: tolvarin.save(standard_blob, str(tmpdir.join('out'))))

    assert SavesWronglyWhenReleased.inner_lines == inner_lines
    assert type(failure.exc) is exc_type
    check_single_entry(failure, line)


# ---------------------------------------------------------------------------
# Nested calls

def test_failure_in_nested_save_shows_both_entries(monkeypatch, standard_blob, tmpdir):
    def convert_then_fail(blob):
        tolvarin.save()
    monkeypatch.setattr(tolvarin, 'blobproto_to_array', convert_then_fail)

    failure = Failure(lambda: tolvarin.save(standard_blob, str(tmpdir.join('out'))))

    assert type(failure.exc) is TypeError
    assert str(failure.exc) == COUNT % 0
    assert failure.summary[-3:] == [
        (SOURCE, 11, SAVE),
        (convert_then_fail.__code__.co_filename,
         convert_then_fail.__code__.co_firstlineno + 1, 'convert_then_fail'),
        (SOURCE, 6, SAVE),
    ]


def test_nested_successful_save_leaves_the_outer_call_intact(monkeypatch, blob, tmpdir):
    outer_in = blob(data=sample_values(24), shape=[1, 4, 3, 2])
    inner_in = blob(data=sample_values(6)[::-1], num=1, channels=1, height=3, width=2)
    outer_out = str(tmpdir.join('outer.npy'))
    inner_out = str(tmpdir.join('inner.npy'))

    nested = []

    def convert_after_nested_save(message):
        if not nested:
            nested.append(True)
            tolvarin.save(inner_in, inner_out)
        return blobproto_to_array(message)
    monkeypatch.setattr(tolvarin, 'blobproto_to_array', convert_after_nested_save)

    tolvarin.save(outer_in, outer_out)

    assert read_bytes(outer_out) == reference_npy(outer_in)
    assert read_bytes(inner_out) == reference_npy(inner_in)


def test_arguments_outlive_a_keyword_dict_cleared_during_the_call(monkeypatch, standard_blob,
                                                                  tmpdir):
    # save(**d) hands save the caller's own dict; code that save calls may
    # empty it, and a freed path must not be reused for another string.
    wanted = ''.join([str(tmpdir.join('wanted')), '.npy'])
    keywords = {'MEAN_BIN': standard_blob, 'MEAN_NPY': wanted}
    del wanted
    decoys = []

    def clear_then_convert(message):
        keywords.clear()
        decoys.extend(''.join([str(tmpdir.join('decoy')), '.npy']) for _ in range(50))
        return blobproto_to_array(message)
    monkeypatch.setattr(tolvarin, 'blobproto_to_array', clear_then_convert)

    tolvarin.save(**keywords)

    assert sorted(os.listdir(str(tmpdir))) == sorted([os.path.basename(standard_blob),
                                                      'wanted.npy'])
    assert read_bytes(str(tmpdir.join('wanted.npy'))) == reference_npy(standard_blob)


# ---------------------------------------------------------------------------
# Rebinding names after import

@pytest.mark.parametrize('rebind', ['replace', 'delete'])
def test_module_global_np_is_not_what_save_uses(monkeypatch, standard_blob, tmpdir, rebind):
    if rebind == 'replace':
        monkeypatch.setattr(tolvarin, 'np', types.ModuleType('np'))
    else:
        monkeypatch.delattr(tolvarin, 'np')
    out = str(tmpdir.join('mean.npy'))
    tolvarin.save(standard_blob, out)
    assert read_bytes(out) == reference_npy(standard_blob)


def counting(function, calls):
    def wrapper(*args):
        calls.append(args)
        return function(*args)
    return wrapper


@pytest.mark.parametrize('name', ['caffe_pb2', 'blobproto_to_array'])
def test_rebound_caffe_names_take_effect_at_next_call(monkeypatch, standard_blob, tmpdir, name):
    out = str(tmpdir.join('mean.npy'))
    tolvarin.save(standard_blob, out)
    calls = []
    if name == 'caffe_pb2':
        replacement = fake_message_module(counting(caffe_pb2.BlobProto, calls))
    else:
        replacement = counting(blobproto_to_array, calls)
    monkeypatch.setattr(tolvarin, name, replacement)

    tolvarin.save(standard_blob, out)
    tolvarin.save(standard_blob, out)

    assert len(calls) == 2
    assert read_bytes(out) == reference_npy(standard_blob)


class TrapFile(file):
    opened = []

    def __init__(self, *args):
        self.opened.append(args)
        file.__init__(self, *args)


def trap_open(*args):
    TrapFile.opened.append(args)
    return REAL_OPEN(*args)


@pytest.mark.parametrize('where', ['builtins', 'module globals'])
def test_open_and_file_are_the_builtins_cached_at_import(monkeypatch, standard_blob, tmpdir,
                                                          where):
    del TrapFile.opened[:]
    out = str(tmpdir.join('mean.npy'))
    # numpy asks isinstance(f, file) of the output file, so the replacement
    # for file has to stay a type.
    target = __builtin__ if where == 'builtins' else tolvarin
    monkeypatch.setattr(target, 'open', trap_open, raising=False)
    monkeypatch.setattr(target, 'file', TrapFile, raising=False)
    try:
        tolvarin.save(standard_blob, out)
    finally:
        monkeypatch.undo()

    assert [args for args in TrapFile.opened if standard_blob in args or out in args] == []
    assert read_bytes(out) == reference_npy(standard_blob)


# ---------------------------------------------------------------------------
# Release order of the locals, as finalizers see it

class Released(object):
    """Records its name in `log` when its last reference goes."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __del__(self):
        self.log.append(self.name)


@pytest.mark.parametrize('output', ['out.npy', 'absent/out.npy'],
                         ids=['success', 'failure at line 15'])
def test_locals_are_released_in_source_order(monkeypatch, standard_blob, tmpdir, output):
    log = []

    class Message(Released):
        def ParseFromString(self, raw):
            pass

    class Shape(Released):
        def __getitem__(self, index):
            return 1

    class Array(Released):
        @property
        def shape(self):
            return Shape(log, 'mean_npy_shape')

        def reshape(self, *lengths):
            return Array(log, 'mean_npy')

    class NumPy(Released):
        def save(self, output, array):
            pass

    real_import = __builtin__.__import__

    def import_(name, *args):
        # A new object for each `import numpy`, so its release shows.
        if name == 'numpy':
            return NumPy(log, 'np')
        return real_import(name, *args)
    monkeypatch.setattr(tolvarin, 'caffe_pb2',
                        fake_message_module(lambda: Message(log, 'mean_blob')))
    monkeypatch.setattr(tolvarin, 'blobproto_to_array',
                        lambda blob: Array(log, 'the array before the reshape'))
    monkeypatch.setattr(__builtin__, '__import__', import_)
    try:
        tolvarin.save(standard_blob, str(tmpdir.join(output)))
    except IOError:
        assert output.startswith('absent')
    monkeypatch.undo()
    assert log == ['the array before the reshape', 'mean_blob', 'np', 'mean_npy',
                   'mean_npy_shape']

