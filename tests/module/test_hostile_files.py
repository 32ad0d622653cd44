"""Hostile input files: each ends as the same statements as interpreted code
end (tests/interpreted.py) -- the same conversion, or the same exception
with the module's traceback entry at the same line -- with no descriptor
left open and, on a failure before line 15, the output file untouched."""
import os
import random
import struct
import subprocess
import sys
import threading
import traceback
import warnings

import numpy as np
import pytest

import blobwire as wire
import interpreted
from data import tolvarin

SOURCE = interpreted.SOURCE
PREVIOUS = b'previous contents'
INTERPRETED = interpreted.load()['save']

SMALL = wire.encode_blob(data=[0.5, -1.25, 2.0, 3.5, -0.1, 7.0], shape=[1, 1, 2, 3])
SMALL_LEGACY = wire.encode_blob(data=[0.5, -1.25, 2.0, 3.5, -0.1, 7.0], num=1, channels=3,
                                height=1, width=2)
SMALL_ARRAY = [[[0.5, -1.25, 2.0], [3.5, -0.1, 7.0]]]


def floats(count):
    return [0.25 * i - 2 for i in range(count)]


# (name, the file's bytes)
CONTENTS = [
    ('empty', b''),
    ('small', SMALL),
    ('small legacy dims', SMALL_LEGACY),
]
CONTENTS += [('truncated shape blob at %d' % n, SMALL[:n]) for n in range(1, len(SMALL))]
CONTENTS += [('truncated legacy blob at %d' % n, SMALL_LEGACY[:n])
             for n in range(1, len(SMALL_LEGACY))]

# Every wire type for a field of each kind: int32 dims, packed floats, the
# nested shape. Types 3 and 4 open and close groups; 6 and 7 do not exist.
WIRE_PAYLOADS = {0: wire.varint(3), 1: struct.pack('<d', 1.5), 2: wire.varint(4) + b'\0' * 4,
                 3: b'', 4: b'', 5: struct.pack('<f', 1.5), 6: b'', 7: b''}
for number in (1, 5, 7):
    for wire_type in sorted(WIRE_PAYLOADS):
        CONTENTS.append(('field %d as wire type %d' % (number, wire_type),
                         wire.tag(number, wire_type) + WIRE_PAYLOADS[wire_type] + SMALL))
CONTENTS += [
    ('field number 0', wire.tag(0, 0) + wire.varint(1) + SMALL),
    ('unknown field, then the blob', wire.varint_field(99, 5) + SMALL),
    ('varint of 11 bytes', wire.tag(1, 0) + b'\xff' * 10 + b'\x01'),
    ('varint cut short', wire.tag(1, 0) + b'\xff\xff'),
    ('data field as single floats', wire.varint_field(1, 1) + wire.varint_field(2, 1) +
     wire.varint_field(3, 1) + wire.varint_field(4, 2) +
     wire.fixed32_field(5, struct.pack('<f', 1.5)) + wire.fixed32_field(5, struct.pack('<f', 2.5))),
    # Length prefixes past the end: of the data, of the shape, of the dims
    # inside the shape, and one no file can hold.
    ('data length past the end', wire.length_prefix_field(5, 100, struct.pack('<2f', 1, 2))),
    ('shape length past the end', wire.packed_floats(5, [1.0]) +
     wire.length_prefix_field(7, 50, wire.encode_shape([1, 1, 1, 1]))),
    ('dims length past the shape', wire.packed_floats(5, [1.0]) +
     wire.bytes_field(7, wire.length_prefix_field(1, 9, wire.varint(1) * 4))),
    ('length of 2**62', wire.length_prefix_field(5, 2 ** 62, b'\0' * 8)),
    ('length of 2**64 - 1', wire.length_prefix_field(5, 2 ** 64 - 1, b'\0' * 8)),
    # Dims: negative (NumPy takes a negative length as "whatever fits"),
    # zero, too large for the data, past int32 and int64.
    ('shape dim -1', wire.encode_blob(data=floats(6), shape=[1, -1, 2, 3])),
    ('shape dims -1 twice', wire.encode_blob(data=floats(6), shape=[1, -1, -1, 3])),
    ('shape dim -5', wire.encode_blob(data=floats(6), shape=[1, 2, -5, 3])),
    ('first dim -1', wire.encode_blob(data=floats(6), shape=[-1, 1, 2, 3])),
    ('legacy num -1', wire.encode_blob(data=floats(6), num=-1, channels=1, height=2, width=3)),
    ('legacy channels -2**31', wire.encode_blob(data=floats(6), num=1, channels=-2 ** 31,
                                                height=2, width=3)),
    ('legacy channels 2**31 (past int32)', wire.encode_blob(data=floats(6), num=1,
                                                            channels=2 ** 31, height=2, width=3)),
    ('legacy width 2**32 + 3 (past uint32)', wire.encode_blob(data=floats(6), num=1, channels=1,
                                                              height=2, width=2 ** 32 + 3)),
    ('shape dim 2**40', wire.encode_blob(data=floats(6), shape=[1, 2 ** 40, 2, 3])),
    ('shape dims overflowing int64 in product', wire.encode_blob(
        data=floats(6), shape=[1, 2 ** 62, 2 ** 62, 4])),
    ('shape dim 2**63 (past int64)', wire.encode_blob(data=floats(6), shape=[1, 2 ** 63, 1, 1])),
    ('shape dim 2**64 - 1', wire.encode_blob(data=floats(6), shape=[1, 2 ** 64 - 1, 2, 3])),
    ('zero-sized dims', wire.encode_blob(data=[], shape=[1, 0, 2, 3])),
    ('no data, dims set', wire.encode_blob(num=1, channels=1, height=2, width=3)),
    # The data field shorter or longer than the dims.
    ('data one short', wire.encode_blob(data=floats(23), shape=[1, 2, 3, 4])),
    ('data one long', wire.encode_blob(data=floats(25), shape=[1, 2, 3, 4])),
    ('data twice as long', wire.encode_blob(data=floats(48), num=1, channels=2, height=3, width=4)),
    ('data only in double_data', wire.encode_blob(double_data=floats(6), shape=[1, 1, 2, 3])),
    ('data split over two fields', wire.packed_floats(5, floats(3)) + wire.packed_floats(5, floats(3))
     + wire.bytes_field(7, wire.encode_shape([1, 1, 2, 3]))),
    ('first axis 2', wire.encode_blob(data=floats(12), shape=[2, 1, 2, 3])),
    ('three axes', wire.encode_blob(data=floats(6), shape=[1, 2, 3])),
    ('five axes', wire.encode_blob(data=floats(6), shape=[1, 1, 1, 2, 3])),
    ('shape after legacy dims that disagree', wire.encode_blob(
        data=floats(6), num=1, channels=6, height=1, width=1, shape=[1, 1, 2, 3])),
    ('20,000 floats', wire.encode_blob(data=[0.0] * 20000, shape=[1, 100, 200, 1])),
]

_random = random.Random(9)
CONTENTS += [('random bytes %d' % n, bytes(bytearray(_random.randrange(256)
                                                    for _ in range(_random.randrange(1, 80)))))
             for n in range(40)]
CONTENTS += [('random bytes after a valid blob %d' % n,
              SMALL + bytes(bytearray(_random.randrange(256) for _ in range(8))))
             for n in range(10)]


def open_descriptors():
    paths = set()
    for fd in os.listdir('/proc/self/fd'):
        try:
            paths.add((fd, os.readlink('/proc/self/fd/' + fd)))
        except OSError:
            pass  # the descriptor listdir itself used
    return paths


class Ending(object):
    """How one call ended, holding no traceback: the exception's type and
    message, the source entries and their formatted lines, the warnings it
    raised, and what became of the output file."""

    def __init__(self, save, mean_bin, mean_npy):
        self.exc_type = self.message = None
        self.entries = []
        self.formatted = ''
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            try:
                save(mean_bin, mean_npy)
            except Exception as exc:
                self.exc_type, self.message = type(exc), str(exc)
                tb = sys.exc_info()[2]
                self.entries = interpreted.source_entries(tb)
                self.formatted = ''.join(traceback.format_tb(tb))
                del exc, tb
                sys.exc_clear()
        self.warnings = [(w.category, str(w.message)) for w in caught]
        self.output = None
        if os.path.isfile(mean_npy):
            with open(mean_npy, 'rb') as f:
                self.output = f.read()

    @property
    def line(self):
        return self.entries[0][0] if self.entries else None


def expect_same_ending(module, reference, mean_npy):
    assert (module.exc_type, module.message) == (reference.exc_type, reference.message)
    assert module.warnings == reference.warnings
    assert module.output == reference.output
    if reference.exc_type is None:
        assert module.entries == []
        return
    assert reference.entries == [(reference.line, 'save')]
    assert module.entries == [(reference.line, 'data.tolvarin.save')]
    assert ('  File "data\\tolvarin", line %d, in data.tolvarin.save\n' % reference.line
            in module.formatted)
    if module.line < 15:
        # Nothing is written before line 15 opens the output.
        assert module.output == PREVIOUS


def compare(tmpdir, make_input, check_descriptors=True):
    """Runs the interpreted statements, then the module, on the same input
    (made afresh for each) and the same output path holding PREVIOUS."""
    mean_npy = str(tmpdir.join('mean.npy'))
    endings = []
    for save in (INTERPRETED, tolvarin.save):
        with open(mean_npy, 'wb') as f:
            f.write(PREVIOUS)
        mean_bin, finish = make_input()
        before = open_descriptors()
        try:
            endings.append(Ending(save, mean_bin, mean_npy))
        finally:
            finish()
        if check_descriptors:
            assert open_descriptors() == before
    reference, module = endings
    expect_same_ending(module, reference, mean_npy)
    names = set(os.listdir(str(tmpdir))) - set(['mean.npy'])
    return reference, module, names


def no_finish():
    pass


@pytest.mark.parametrize('content', [row[1] for row in CONTENTS], ids=[row[0] for row in CONTENTS])
def test_file_contents(tmpdir, content):
    path = str(tmpdir.join('mean.binaryproto'))
    with open(path, 'wb') as f:
        f.write(content)

    reference, module, names = compare(tmpdir, lambda: (path, no_finish))

    assert names == set(['mean.binaryproto'])
    if module.exc_type is None:
        # A conversion gives a (C, H, W) array of the blob's floats.
        loaded = np.load(str(tmpdir.join('mean.npy')))
        assert loaded.ndim == 3 and loaded.dtype == np.float64


def test_the_small_blobs_convert(tmpdir):
    for content in (SMALL, SMALL_LEGACY):
        path = str(tmpdir.join('small'))
        with open(path, 'wb') as f:
            f.write(content)
        out = str(tmpdir.join('small.npy'))
        tolvarin.save(path, out)
        expected = np.float32(SMALL_ARRAY).astype(np.float64)
        assert np.load(out).reshape(-1).tolist() == expected.reshape(-1).tolist()


def test_the_table_reaches_every_kind_of_ending(tmpdir):
    # A guard on the table itself: conversions and failures at lines 8, 11
    # and 13 are all among its rows.
    lines = set()
    for name, content in CONTENTS:
        path = str(tmpdir.join('in'))
        with open(path, 'wb') as f:
            f.write(content)
        lines.add(Ending(INTERPRETED, path, str(tmpdir.join('out.npy'))).line)
    assert lines >= set([None, 8, 11, 13])


def odd_path_input(kind):
    def make(tmpdir):
        if kind == 'directory':
            return lambda: (str(tmpdir.ensure('folder', dir=True)), no_finish)
        if kind == '/dev/null':
            return lambda: ('/dev/null', no_finish)
        if kind == 'missing':
            return lambda: (str(tmpdir.join('absent')), no_finish)
        if kind == 'symlink loop':
            loop = tmpdir.join('loop')
            if not loop.check(link=1):
                loop.mksymlinkto(loop)
            return lambda: (str(loop), no_finish)
        raise AssertionError(kind)
    return make


@pytest.mark.parametrize('kind', ['directory', '/dev/null', 'missing', 'symlink loop'])
def test_paths_that_are_no_plain_file(tmpdir, kind):
    reference, module, _ = compare(tmpdir, odd_path_input(kind)(tmpdir))
    assert module.exc_type is not None


# A FIFO whose writer sends the chunks, pausing between them, then closes.

def thread_writer(path, chunks):
    def write():
        with open(path, 'wb') as f:
            for chunk in chunks:
                f.write(chunk)
                f.flush()
    thread = threading.Thread(target=write)
    thread.start()
    return thread.join


def process_writer(path, chunks):
    code = ('import sys, time\n'
            'f = open(sys.argv[1], "wb")\n'
            'for chunk in eval(sys.argv[2]):\n'
            '    f.write(chunk); f.flush(); time.sleep(0.02)\n'
            'f.close()\n')
    process = subprocess.Popen([sys.executable, '-c', code, path, repr(list(chunks))])
    return process.wait


def fifo_input(tmpdir, writer, chunks):
    path = str(tmpdir.join('fifo'))

    def make():
        if os.path.exists(path):
            os.remove(path)
        os.mkfifo(path)
        wait = writer(path, chunks)

        def finish():
            # A writer still blocked in its open is let go by a reader.
            release = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            try:
                wait()
            finally:
                os.close(release)
        return path, finish
    return make


FIFO_CASES = [
    ('whole blob', [SMALL]),
    ('blob in pieces', [SMALL[:3], SMALL[3:10], SMALL[10:]]),
    ('partial blob', [SMALL[:-3]]),
    ('nothing', []),
    ('garbage', [b'\xff\xff\xff\xff']),
]


@pytest.mark.parametrize('writer', [thread_writer, process_writer],
                         ids=['thread writer', 'process writer'])
@pytest.mark.parametrize('chunks', [row[1] for row in FIFO_CASES], ids=[row[0] for row in FIFO_CASES])
def test_fifo_with_a_writer(tmpdir, writer, chunks):
    # The descriptors are compared once the writer has gone.
    reference, module, _ = compare(tmpdir, fifo_input(tmpdir, writer, chunks))
    if b''.join(chunks) == SMALL:
        assert module.exc_type is None
    else:
        assert module.exc_type is not None
