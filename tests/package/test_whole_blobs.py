"""A blob parsed whole, with no state changed that another thread, a later
call or an interrupted one can see: tags that end a message early are
refused on both runtimes, the in-place reader takes any bytes, and Caffe's
names, the bundled ones and the conversion's (data.tolvarin's on 2.7) stay the same objects before,
during and after a command, whatever threads run beside it.

What depends on the process (the runtime, a stand-in Caffe, threads and
signals) runs in a fresh interpreter."""

from __future__ import absolute_import, division, print_function

import copy
import json
import pickle
import textwrap
import warnings

import numpy as np
import pytest
from google.protobuf import message
from google.protobuf.message import DecodeError

import blobwire
import fakecaffe
from conftest import PY2, RUNTIMES, run_python
from tolvarin import caffe_compat

VALUES = [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]
BLOB = blobwire.encode_blob(data=VALUES, shape=[1, 1, 2, 3])
CONVERTED = [[[0.5, 1.5, 2.5], [3.5, 4.5, 5.5]]]

# What ends a message where it stands: a tag of field number 0 (in one byte
# or more), an end-group tag (of a field of the blob, of another field, in
# more bytes than it needs), and a tag past 32 bits that the C++ runtime
# cuts to 0.
TAILS = [
    ('zero', '00'), ('zero in two bytes', '8000'), ('end group of field 1', '0c'),
    ('end group of field 14', '74'), ('end group of field 14 in two bytes', 'f400'),
    ('end group of the data field', '2c'), ('end group of the last field number', 'fcffffff0f'),
    ('a tag past 32 bits', '8080808010'),
]


def refusal(raw, name):
    """The line of the command's refusal, on the runtime at hand, of a blob
    with a tag that ends it, read from the file name: the runtime's own
    words where it refuses the bytes itself (the Python runtime, upb); the
    C++ runtime parses the leading blob, and the command words its refusal
    as that runtime words any corrupt message."""
    for data in raw, b'\xff\xff\xff\xff':
        try:
            with warnings.catch_warnings():
                warnings.simplefilter('ignore')  # C++'s note of the bytes it left
                caffe_compat.BlobProto().ParseFromString(data)
        except DecodeError as exc:
            return ("tolvarin: %s: not a Caffe blob (DecodeError: %s): give the mean file "
                    "itself, the .binaryproto that Caffe's compute_image_mean writes\n"
                    % (name, exc))
    raise AssertionError('parsed')

CALLER = r'''
import json, os, sys, traceback
import blobwire
from tolvarin import cli

class Lines(object):
    def __init__(self):
        self.text = ''
    def write(self, text):
        self.text += text
    def flush(self):
        pass

def run(args):
    lines, stderr = Lines(), sys.stderr
    sys.stderr = lines
    try:
        status = cli.main(args, prog='tolvarin')
    finally:
        sys.stderr = stderr
    return status, lines.text

BLOB = blobwire.encode_blob(data=[0.5, 1.5, 2.5, 3.5, 4.5, 5.5], shape=[1, 1, 2, 3])
blobwire.write_blob('mean.binaryproto', data=[0.5, 1.5, 2.5, 3.5, 4.5, 5.5], shape=[1, 1, 2, 3])
assert run(['mean.binaryproto', 'warm.npy'])[0] == 0  # every module a run imports, imported
'''

TAILS_CASE = CALLER + r'''
def write_tail(tail):
    with open('tail.binaryproto', 'wb') as f:
        f.write(BLOB + bytearray.fromhex(tail))

report = []
for tail in TAILS:
    write_tail(tail)
    runs = [run(args) for args in (['tail.binaryproto', 'out.npy'],
                                   ['tail.binaryproto', 'out.npy', '--hwc'],
                                   ['describe', 'tail.binaryproto'],
                                   ['preview', 'tail.binaryproto', 'out.png'])]
    report.append(dict(runs=runs, saved=None, files=sorted(os.listdir('.'))))
if SAVE:
    # The module itself, under the bundled names, which main() never puts
    # in place: after every run above.
    import tolvarin.caffe_compat
    tolvarin.caffe_compat.install()
    from data import tolvarin
    for tail, seen in zip(TAILS, report):
        write_tail(tail)
        try:
            tolvarin.save('tail.binaryproto', 'saved.npy')
        except Exception as exc:
            lines = [e[1] for e in traceback.extract_tb(sys.exc_info()[2])
                     if e[0] == 'data\\tolvarin']
            seen['saved'] = [type(exc).__name__, lines[-1:]]
        seen['saved_files'] = sorted(os.listdir('.'))
print(json.dumps(report))
'''


def child(code, tmpdir, runtime=None, fake=None, **constants):
    """Runs code in a fresh interpreter in tmpdir, on the runtime (by default
    the one at hand), with any warning an error, and a stand-in Caffe first
    on the path where given; returns its report."""
    env = {'PYTHONWARNINGS': 'error'}
    if runtime:
        env['PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION'] = runtime
    head = ''
    if fake:
        head = 'import sys\nsys.path.insert(0, %r)\n' % fakecaffe.write(tmpdir.mkdir('fake'), fake)
    head += ''.join('%s = %r\n' % item for item in sorted(constants.items()))
    status, out, err = run_python(head + textwrap.dedent(code), env=env, cwd=str(tmpdir),
                                  caffe=False)
    assert (status, err) == (0, ''), err
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize('fake', [None, fakecaffe.WHOLE], ids=['bundled reader', 'caffe'])
@pytest.mark.parametrize('runtime', RUNTIMES)
def test_a_blob_and_a_tag_that_ends_it_is_refused(tmpdir, runtime, fake):
    report = child(TAILS_CASE, tmpdir, runtime, fake, TAILS=[row[1] for row in TAILS],
                   SAVE=fake is None and PY2)
    for (name, _), seen in zip(TAILS, report):
        plain, layout, described, preview = seen['runs']
        assert plain[0] == 1, name
        assert plain[1].startswith('tolvarin: tail.binaryproto: not a Caffe blob '
                                   '(DecodeError: '), name
        for status, err in (layout, described, preview):
            assert (status, err.count('\n')) == (1, 1), (name, err)
            assert err.startswith('tolvarin: tail.binaryproto: '), (name, err)
        assert plain[1].count('\n') == 1, (name, plain)
        # Nothing written, no temporary left.
        assert sorted(seen['files']) == sorted(['mean.binaryproto', 'tail.binaryproto',
                                                'warm.npy'] + (['fake'] if fake else [])), name
        if fake is None and PY2:
            assert seen['saved'] == ['DecodeError', [8]], name
            assert seen['saved_files'] == seen['files'], name


# ---------------------------------------------------------------------------
# The bundled reader's names, as a program sees them

def bundled():
    from caffe.proto import caffe_pb2
    return caffe_pb2


def parsed(raw=BLOB):
    blob = bundled().BlobProto()
    blob.ParseFromString(raw)
    return blob


def outcome_of(parse, raw):
    """'whole', or the exception's type; and any warning on the way."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter('always')
        try:
            size = parse(raw)
            result = 'whole' if size in (None, len(raw)) else size
        except DecodeError:
            result = 'DecodeError'
    return result, [str(w.message) for w in seen]


FIELDS = b''.join(blobwire.varint_field(15, 1) for _ in range(64))
GROUP = blobwire.tag(15, 3) + blobwire.tag(15, 4)

# (id, the bytes, what the bundled BlobProto makes of them)
PARSES = [
    ('a blob', BLOB, 'whole'),
    ('a blob and an empty group', BLOB + GROUP, 'whole'),
    ('a blob and many fields', BLOB + FIELDS, 'whole'),
    ('a blob, many fields and an end-group tag', BLOB + FIELDS + b'\x0c', 'DecodeError'),
    ('a blob, many fields and a zero byte', BLOB + FIELDS + b'\x00', 'DecodeError'),
    ('a blob, a group and a zero byte', BLOB + GROUP + b'\x00', 'DecodeError'),
    ('a zero inside a group', BLOB + blobwire.tag(15, 3) + b'\x00' + blobwire.tag(15, 4),
     'DecodeError'),
    ('a zero byte inside the shape', blobwire.bytes_field(7, b'\x00') + BLOB, 'DecodeError'),
    ('a zero byte first', b'\x00' + BLOB, 'DecodeError'),
    ('a tag cut short', BLOB + b'\x80', 'DecodeError'),
]


@pytest.mark.parametrize('raw, result', [row[1:] for row in PARSES],
                         ids=[row[0] for row in PARSES])
def test_the_bundled_blob_parses_whole_or_not_at_all(raw, result):
    # Never with the C++ runtime's warning, on the way or left pending.
    assert outcome_of(lambda raw: bundled().BlobProto().ParseFromString(raw), raw) == (result, [])


def round_trips(blob):
    return [pickle.loads(pickle.dumps(blob, protocol)) == blob for protocol in (0, 1, 2)]


# (id, what a program does, what it gets): the bundled BlobProto stands for
# the message class.
PROGRAM = [
    ('a message made by the class parses whole',
     lambda: outcome_of(bundled().BlobProto().ParseFromString, BLOB + b'\x0c')[0], 'DecodeError'),
    ('a message is an instance', lambda: isinstance(caffe_compat.BlobProto(), bundled().BlobProto),
     True),
    ('its own are instances', lambda: isinstance(parsed(), bundled().BlobProto), True),
    ('of the message class', lambda: isinstance(parsed(), caffe_compat.BlobProto), True),
    ('and messages', lambda: isinstance(parsed(), message.Message), True),
    ('not other things', lambda: isinstance(BLOB, bundled().BlobProto), False),
    ('FromString', lambda: parsed() == bundled().BlobProto.FromString(BLOB), True),
    ('its descriptor', lambda: bundled().BlobProto.DESCRIPTOR is caffe_compat.BlobProto.DESCRIPTOR,
     True),
    ('field numbers', lambda: bundled().BlobProto.DATA_FIELD_NUMBER, 5),
    ('its repr', lambda: repr(bundled().BlobProto), "<class 'caffe.proto.caffe_pb2.BlobProto'>"),
    ('a message compares', lambda: parsed() == caffe_compat.BlobProto.FromString(BLOB), True),
    ('and prints', lambda: str(parsed()) == str(caffe_compat.BlobProto.FromString(BLOB)), True),
    ('and pickles', lambda: round_trips(parsed()), [True] * 3),
    ('and copies', lambda: parsed() == copy.deepcopy(parsed()), True),
    ('its values', lambda: list(parsed().data), VALUES),
    ('converted', lambda: caffe_compat.blobproto_to_array(parsed()).tolist(), [CONVERTED]),
    ('edited, then converted', lambda: caffe_compat.blobproto_to_array(
        edited(parsed())).tolist(), [[[[0.5, 1.5, 2.5], [3.5, 4.5, 9.0]]]]),
]


def edited(blob):
    blob.data[5] = 9.0
    return blob


@pytest.mark.parametrize('act, expected', [row[1:] for row in PROGRAM],
                         ids=[row[0] for row in PROGRAM])
def test_a_program_sees_the_bundled_blobproto_as_the_message_class(act, expected):
    assert act() == expected


# ---------------------------------------------------------------------------
# The in-place reader takes any bytes

HOSTILE = [
    ('a trailing zero', BLOB + b'\x00'), ('a trailing end-group tag', BLOB + b'\x0c'),
    ('a tag past 32 bits', BLOB + b'\x80\x80\x80\x80\x10'), ('nothing', b''),
    ('a tag cut short', b'\xff'), ('a tag of eleven bytes', b'\xff' * 10 + b'\x01'),
    ('no length', b'\x2a'), ('a length past the end', b'\x2a\x10\x00\x00\x00\x00'),
    ('a length of 2**64 - 1', b'\x2a' + b'\xff' * 9 + b'\x01'),
    ('a length of eleven bytes', b'\x2a' + b'\xff' * 10 + b'\x01'),
    ('wire type 7', b'\x2f' + BLOB), ('a group under its number', b'\x2b\x2c' + BLOB),
    ('a fixed32 under its number', b'\x2d\x00\x00\x00\x00'), ('a varint cut short', b'\x28\xff'),
    ('a fixed64 cut short', BLOB + b'\x79\x00'),
]


@pytest.mark.parametrize('raw', [row[1] for row in HOSTILE], ids=[row[0] for row in HOSTILE])
def test_the_in_place_reader_takes_any_bytes(raw):
    for only in (False, True):
        floats = caffe_compat._packed_floats(raw, 5, len(VALUES), only=only)
        assert floats is None or floats.tolist() == VALUES
    # Bytes it cannot read the run from: the exact way.
    blob = caffe_compat.BlobProto.FromString(BLOB)
    assert caffe_compat.parsed_blob_to_array(blob, raw).tolist() == [CONVERTED]


# ---------------------------------------------------------------------------
# No state that another thread, a later call or an interrupted one sees

# The names a command reads: Caffe's and the conversion's (data.tolvarin's
# on 2.7), or, where Caffe does not import, the bundled reader's and the
# Python conversion's, which main() puts under no name of Caffe's.
WATCHED = r'''
def caffe_modules():
    # (2.7 keeps a None for each relative import it tried.)
    return sorted(name for name, module in sys.modules.items()
                  if name.split('.')[0] == 'caffe' and module is not None)

try:
    import caffe.io
    from caffe.proto import caffe_pb2
except ImportError:
    import tolvarin.caffe_compat, tolvarin.conversion, tolvarin.reader
    caffe_pb2 = tolvarin.caffe_compat
    MODULES = [tolvarin.caffe_compat, tolvarin.reader, tolvarin.conversion]
else:
    if sys.version_info[0] == 2:
        import data.tolvarin
        MODULES = [caffe_pb2, caffe.io, data.tolvarin]
    else:
        import tolvarin.conversion
        MODULES = [caffe_pb2, caffe.io, tolvarin.conversion]
conversion = MODULES[-1]
'''


def caffe_modules(fake):
    # Those of the stand-in, which the case imports; none of the bundled reader's.
    return [] if fake is None else ['caffe', 'caffe.io', 'caffe.proto', 'caffe.proto.caffe_pb2']


NAMES_CASE = CALLER + WATCHED + r'''
import signal, threading

def names():
    return [dict(vars(module)) for module in MODULES]

def changed(before, now):
    return [sorted(name for name in set(old) | set(new) if old.get(name) is not new.get(name))
            for old, new in zip(before, now)]

before = names()
os.mkfifo('in.fifo')
during = []

def feed():
    with open('in.fifo', 'wb') as fifo:  # the command is reading it
        during.append(names())
        if CASE == 'interrupted':
            os.kill(os.getpid(), signal.SIGINT)
        else:
            fifo.write(BLOB + (b'\x0c' if CASE == 'failed' else b''))
feeder = threading.Thread(target=feed)
feeder.start()
status = run(['in.fifo', 'out.npy'])
feeder.join()
print(json.dumps(dict(status=status, during=changed(before, during[0]),
                      after=changed(before, names()),
                      again=run(['mean.binaryproto', 'again.npy']),
                      caffe_modules=caffe_modules())))
'''


@pytest.mark.parametrize('fake', [None, fakecaffe.WHOLE], ids=['bundled reader', 'caffe'])
@pytest.mark.parametrize('case, status, line', [
    ('converted', 0, ''),
    ('failed', 1, refusal(BLOB + b'\x0c', 'in.fifo')),
    ('interrupted', 130, 'tolvarin: interrupted\n'),
])
def test_the_names_are_the_same_before_during_and_after_a_command(tmpdir, fake, case, status,
                                                                 line):
    report = child(NAMES_CASE, tmpdir, fake=fake, CASE=case)
    assert report == dict(status=[status, line], during=[[], [], []], after=[[], [], []],
                          again=[0, ''], caffe_modules=caffe_modules(fake))


THREADS_CASE = CALLER + WATCHED + r'''
import threading
import numpy as np
message_class = caffe_pb2.BlobProto
statuses = {}

def command(name):
    statuses[name] = run([name + '.fifo', name + '.npy'])

def check():
    """What another thread sees of Caffe's names while commands run."""
    try:
        blob = caffe_pb2.BlobProto.FromString(BLOB)
        conversion.save('mean.binaryproto', 'direct.npy')
        return [isinstance(blob, caffe_pb2.BlobProto), list(blob.data) == VALUES,
                np.load('direct.npy').tolist() == CONVERTED]
    except Exception as exc:
        return repr(exc)

threads, fifos = [], []
for name in 'ab':
    os.mkfifo(name + '.fifo')
    threads.append(threading.Thread(target=command, args=(name,)))
    threads[-1].start()
    fifos.append(open(name + '.fifo', 'wb'))  # its command is reading it
checks = [check() for _ in range(20)]
for fifo, thread in zip(fifos, threads):  # the first to start ends first
    fifo.write(BLOB)
    fifo.close()
    thread.join()
print(json.dumps(dict(statuses=statuses, checks=checks, same=caffe_pb2.BlobProto is message_class,
                      after=check(), outputs=[np.load(n + '.npy').tolist() for n in 'ab'],
                      caffe_modules=caffe_modules())))
'''


@pytest.mark.parametrize('fake', [None, fakecaffe.WHOLE], ids=['bundled reader', 'caffe'])
def test_commands_in_threads_change_nothing_others_see(tmpdir, fake):
    converted = (-np.array(CONVERTED) if fake else np.array(CONVERTED)).tolist()
    report = child(THREADS_CASE, tmpdir, fake=fake, VALUES=VALUES, CONVERTED=converted)
    assert report == dict(statuses=dict(a=[0, ''], b=[0, '']), checks=[[True] * 3] * 20,
                          same=True, after=[True] * 3, outputs=[converted, converted],
                          caffe_modules=caffe_modules(fake))
