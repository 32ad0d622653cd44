"""The differential check of tolvarin.simpleblob against the protobuf way:
blobs of the simple layouts and their mutants, and the blob tables of the
other tests, each compared as simpleblob.blob_array reads it and as the
bundled reader does today (its BlobProto parsed whole, then
caffe_compat.blobproto_to_array). Where blob_array gives an array, the
protobuf way must give that very array (dtype, shape, every bit, layout);
where it gives None, the protobuf way decides, whatever it does.

A mutant is made from (seed, index) alone, so that any one is made again by
itself: a simple blob (legacy dims, a shape or both, in any order, varints
in more bytes than they need, dims past int32 or negative, values with
NaNs now and then), then one to three of bit flips, a cut, an inserted
field, a changed length, a tag in more bytes, a field twice, the data in
two runs or unpacked.

tests/test_simpleblob.py runs this in a fresh interpreter for each
protobuf runtime, and tools/fuzz-simpleblob at length:

    python blobmutants.py SEED START COUNT [--tables]

prints a JSON report: the count of each ending, and the first mismatch
with what makes it again. --tables checks the tables too, each blob and
its cuts.
"""
from __future__ import absolute_import, division, print_function

import ast
import io
import json
import os
import random
import struct
import sys
import warnings

import numpy as np

import blobwire
from tolvarin import caffe_compat, simpleblob, wholeblob

TESTS = os.path.dirname(os.path.abspath(__file__))
BUNDLED_BLOBPROTO = wholeblob.whole_message_class(caffe_compat.BlobProto)

# The endings of a case: read by blob_array (and the same array the
# protobuf way), or left to the protobuf way, which took it or refused it.
READ, LEFT_PARSED, LEFT_REFUSED = 'read', 'left, parsed', 'left, refused'


# ---------------------------------------------------------------------------
# The two ways

def protobuf_way(raw):
    """The bundled reader's array of raw today, or the exception it raised."""
    blob = BUNDLED_BLOBPROTO()
    try:
        wholeblob.parse_whole(blob, raw)
        return caffe_compat.blobproto_to_array(blob)
    except Exception as exc:  # the runtime's own DecodeError, NumPy's ValueError, ...
        return exc


def facts(array):
    return (array.dtype.str, array.shape, array.tobytes(), array.flags.c_contiguous)


def check(raw):
    """(the ending, None) or (None, the mismatch in words)."""
    try:
        read = simpleblob.blob_array(raw)
    except Exception as exc:
        return None, 'blob_array raised %s: %s' % (type(exc).__name__, exc)
    today = protobuf_way(raw)
    if read is None:
        return (LEFT_REFUSED if isinstance(today, Exception) else LEFT_PARSED), None
    if isinstance(today, Exception):
        return None, 'blob_array read an array where the protobuf way raised %s: %s' % (
            type(today).__name__, today)
    if facts(read) != facts(today):
        return None, 'another array: %r, the protobuf way %r' % (
            facts(read)[:2] + (read.ravel()[:8].tolist(),),
            facts(today)[:2] + (today.ravel()[:8].tolist(),))
    return READ, None


# ---------------------------------------------------------------------------
# Simple blobs

# Values a mean holds, and now and then the edges of float32: zeros,
# denormals, infinities, the extremes, NaNs quiet and signalling.
EDGE_BITS = (0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff,
             0xff7fffff, 0x7f800000, 0xff800000, 0x3dcccccd)
NAN_BITS = (0x7fc00000, 0xffc12345, 0x7f800001, 0x7fbfffff)
# Dims that are no mean's: past int32, past int64, negative, one that
# takes the whole ten bytes, and values past 64 bits.
ODD_DIMS = (0, -1, -2, 2 ** 31 - 1, 2 ** 31, 2 ** 32 + 3, -2 ** 31, 2 ** 40, 2 ** 63 - 1,
            2 ** 63, 2 ** 64 - 1, 2 ** 64 + 5, 2 ** 69)


def varint(value, rng=None):
    """value as a varint (negative ones in ten bytes), now and then in more
    bytes than it needs."""
    raw = bytearray(blobwire.varint(value))
    if rng is not None and rng.random() < 0.1 and len(raw) < 10:
        pad = rng.randint(1, 10 - len(raw))
        raw[-1] |= 0x80
        raw += b'\x80' * (pad - 1) + b'\x00'
    return bytes(raw)


def values_bytes(rng, count):
    if rng.random() < 0.7:
        values = (np.array([rng.random() for _ in range(count)]) * 255).astype('<f4')
        raw = bytearray(values.tobytes())
    else:
        raw = bytearray(struct.pack('<%dI' % count, *[rng.choice(EDGE_BITS)
                                                      for _ in range(count)]))
    if count and rng.random() < 0.05:
        at = 4 * rng.randrange(count)
        raw[at:at + 4] = struct.pack('<I', rng.choice(NAN_BITS))
    return bytes(raw)


def dims_for(rng, count):
    """Four dims that count values fill as (1, C, H, W), or now and then
    others: three or five, one odd value."""
    factors = [1, 1, 1]
    left = count
    for index in range(3):
        choices = [d for d in range(1, left + 1) if left % d == 0] if left else [0, 1, 2]
        factors[index] = rng.choice(choices) if index < 2 else left
        if left:
            left //= factors[index]
    dims = [1] + factors
    if not count:
        dims[rng.randrange(4)] = 0
    roll = rng.random()
    if roll < 0.08:
        dims[rng.randrange(4)] = rng.choice(ODD_DIMS)
    elif roll < 0.11:
        dims = dims[1:] if rng.random() < 0.5 else dims + [1]
    elif roll < 0.13:
        dims[0] = 2
    return dims


def field(tag, payload):
    """A length-delimited field: (tag, payload), as a chunk."""
    return [bytearray([tag]), payload]


def simple_chunks(rng):
    """The fields of a simple blob, each [tag bytes, value bytes] (the value
    a varint, or a length and its bytes), in some order."""
    count = rng.choice([0, 1, 2, 3, 6, 12, 24, 48, 60, 64, 300])
    dims = dims_for(rng, count)
    chunks = []
    layout = rng.choice(['legacy', 'legacy', 'shape', 'shape', 'both', 'some legacy'])
    if layout in ('legacy', 'both', 'some legacy'):
        for index, tag in enumerate(simpleblob.LEGACY_TAGS):
            if layout == 'some legacy' and rng.random() < 0.4:
                continue
            value = dims[index] if index < len(dims) else 0
            chunks.append([bytearray([tag]), varint(value, rng)])
    if layout in ('shape', 'both') or rng.random() < 0.1:
        shape = dims if rng.random() < 0.97 else []
        run = b''.join(varint(dim, rng) for dim in shape)
        inner = b'' if not shape and rng.random() < 0.5 else (
            b'\x0a' + varint(len(run), rng) + run)
        chunks.append([bytearray([simpleblob.SHAPE_TAG]), varint(len(inner), rng) + inner])
    if count or rng.random() < 0.5:
        data = values_bytes(rng, count)
        chunks.append([bytearray([simpleblob.DATA_TAG]), varint(len(data), rng) + data])
    rng.shuffle(chunks)
    return chunks


# ---------------------------------------------------------------------------
# Mutations

# Fields of every other kind: unknown, diff, double_data, a float a tag, a
# group, wire types that do not exist, tags that end the message.
EXTRAS = (
    blobwire.varint_field(15, 7), blobwire.varint_field(100, 1),
    blobwire.packed_floats(6, [1.0, 2.0]), blobwire.packed_doubles(8, [0.5]),
    blobwire.packed_doubles(9, [0.5]), blobwire.fixed32_field(5, b'\x00\x00\x80\x3f'),
    blobwire.fixed64_field(5, b'\x00' * 8), blobwire.varint_field(5, 3),
    blobwire.tag(15, 3) + blobwire.tag(15, 4), blobwire.tag(5, 3) + blobwire.tag(5, 4),
    b'\x00', b'\x0c', b'\x74', b'\x2e', b'\x2f', blobwire.bytes_field(7, b''),
    blobwire.bytes_field(5, b''), blobwire.bytes_field(1, b'\x01'),
    blobwire.varint_field(1, 1), blobwire.varint_field(2, 3),
)


def _length_split(chunk):
    """(length, the bytes after it) of a length-delimited chunk's value, or
    None."""
    found = wholeblob.varint(bytes(chunk[1]), 0)
    if found is None:
        return None
    return found[0], chunk[1][found[1]:]


def mutate_chunks(rng, chunks):
    """One change to the fields as fields."""
    kind = rng.choice(['insert', 'twice', 'length', 'long tag', 'two runs', 'unpacked',
                       'dims unpacked', 'drop'])
    lengthy = [c for c in chunks if c[0][:1] in (b'\x2a', b'\x3a')]
    if kind == 'insert':
        chunks.insert(rng.randint(0, len(chunks)), [bytearray(), rng.choice(EXTRAS)])
    elif kind == 'twice' and chunks:
        chunks.insert(rng.randint(0, len(chunks)), list(rng.choice(chunks)))
    elif kind == 'drop' and chunks:
        chunks.pop(rng.randrange(len(chunks)))
    elif kind == 'long tag' and chunks:
        chunk = rng.choice(chunks)
        if chunk[0]:
            chunk[0] = bytearray([chunk[0][0] | 0x80, 0x00])
    elif kind == 'length' and lengthy:
        chunk = rng.choice(lengthy)
        split = _length_split(chunk)
        if split is not None:
            delta = rng.choice([-5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 1 << 32, 1 << 63])
            chunk[1] = blobwire.varint(max(0, split[0] + delta)) + bytes(split[1])
    elif kind in ('two runs', 'unpacked'):
        data = [c for c in chunks if c[0][:1] == b'\x2a']
        split = data and _length_split(data[0])
        if split:
            payload = bytes(split[1])
            index = chunks.index(data[0])
            if kind == 'two runs':
                cut = 4 * rng.randint(0, len(payload) // 4)
                chunks[index:index + 1] = [[bytearray(), blobwire.bytes_field(5, payload[:cut])],
                                           [bytearray(), blobwire.bytes_field(5, payload[cut:])]]
            else:
                chunks[index:index + 1] = [[bytearray(), blobwire.fixed32_field(
                    5, payload[i:i + 4])] for i in range(0, len(payload) - 3, 4)]
    elif kind == 'dims unpacked':
        shapes = [c for c in chunks if c[0][:1] == b'\x3a']
        split = shapes and _length_split(shapes[0])
        if split:
            inner = bytes(split[1])
            dims = []
            run = wholeblob.varint(inner, 1) if inner[:1] == b'\x0a' else None
            if run is not None:
                position = run[1]
                while position < len(inner):
                    value = wholeblob.varint(inner, position)
                    if value is None:
                        break
                    dims.append(value[0])
                    position = value[1]
            unpacked = b''.join(b'\x08' + blobwire.varint(d) for d in dims)
            shapes[0][1] = blobwire.varint(len(unpacked)) + unpacked
    return chunks


def mutate_bytes(rng, raw):
    """One change to the bytes as bytes."""
    raw = bytearray(raw)
    kind = rng.choice(['flip', 'flip', 'cut', 'byte in', 'byte out', 'bytes in'])
    if kind == 'flip' and raw:
        for _ in range(rng.randint(1, 3)):
            raw[rng.randrange(len(raw))] ^= 1 << rng.randrange(8)
    elif kind == 'cut' and raw:
        raw = raw[:rng.randrange(len(raw))]
    elif kind == 'byte in':
        raw.insert(rng.randint(0, len(raw)), rng.randrange(256))
    elif kind == 'byte out' and raw:
        del raw[rng.randrange(len(raw))]
    elif kind == 'bytes in':
        at = rng.randint(0, len(raw))
        raw[at:at] = bytearray(rng.randrange(256) for _ in range(rng.randint(2, 12)))
    return bytes(raw)


def mutant(seed, index):
    """The blob of case index of the run of seed: a simple blob, and no
    change (one case in eight) or one to three."""
    rng = random.Random(seed * 1000003 + index)
    chunks = simple_chunks(rng)
    changes = 0 if rng.random() < 0.125 else rng.randint(1, 3)
    on_bytes = sum(rng.random() < 0.45 for _ in range(changes))
    for _ in range(changes - on_bytes):
        chunks = mutate_chunks(rng, chunks)
    raw = b''.join(bytes(tag) + bytes(value) for tag, value in chunks)
    for _ in range(on_bytes):
        raw = mutate_bytes(rng, raw)
    return raw


# ---------------------------------------------------------------------------
# The other tests' blob tables

def _test_module(name):
    # The package's tests, whose tables are read here as they are.
    folder = os.path.join(TESTS, 'package')
    sys.path.insert(0, folder)
    try:
        return __import__(name)
    finally:
        sys.path.remove(folder)


def hostile_file_contents():
    """test_hostile_files' CONTENTS, made by the statements of its source
    that make it: the module itself imports the 2.7 module data.tolvarin as
    it starts."""
    with io.open(os.path.join(TESTS, 'module', 'test_hostile_files.py'), encoding='utf-8') as f:
        tree = ast.parse(f.read())
    first = [i for i, node in enumerate(tree.body) if isinstance(node, ast.Assign)
             and [t.id for t in node.targets if isinstance(t, ast.Name)] == ['SMALL']][0]
    last = max(i for i, node in enumerate(tree.body)
               if isinstance(node, ast.AugAssign) and getattr(node.target, 'id', '') == 'CONTENTS')
    module = ast.Module(body=tree.body[first:last + 1])
    module.type_ignores = []  # Python 3.8 and later need it
    namespace = {'wire': blobwire, 'struct': struct, 'random': random}
    exec(compile(module, 'test_hostile_files.py', 'exec'), namespace)
    return namespace['CONTENTS']


def table_blobs():
    """(id, bytes) of every blob in the reader's tables: test_caffe_compat's,
    test_python3's, test_whole_blobs' and test_hostile_files'."""
    import conversionblobs
    import readerblobs
    compat = _test_module('test_caffe_compat')
    whole = _test_module('test_whole_blobs')
    rows = [('test_caffe_compat %s' % row[0], row[1]) for row in readerblobs.BLOBS]
    for name, fields, _, shape, _ in compat.ARRAYS:
        count = int(np.prod(shape))
        rows.append(('test_caffe_compat %s' % name, blobwire.encode_blob(
            data=[i * 0.1 - 0.35 for i in range(count)],
            diff=[i * -0.7 + 2.05 for i in range(count)], **fields)))
    rows += [('test_python3 %s' % name, raw) for name, raw in conversionblobs.BLOBS]
    rows += [('test_whole_blobs %s' % name, raw) for name, raw, _ in whole.PARSES]
    rows += [('test_whole_blobs %s' % name, raw) for name, raw in whole.HOSTILE]
    rows += [('test_whole_blobs tail %s' % name, whole.BLOB + bytes(bytearray.fromhex(tail)))
             for name, tail in whole.TAILS]
    rows += [('test_hostile_files %s' % name, raw) for name, raw in hostile_file_contents()]
    return rows


# ---------------------------------------------------------------------------
# The run

def run(seed, start, count, tables=False):
    """The report of cases start .. start+count-1 (and the tables, each blob
    and its cuts, with tables): the count of each ending, the first
    mismatch."""
    report = {'endings': {}, 'mismatch': None, 'cases': 0, 'runtime': _runtime()}
    cases = []
    if tables:
        for name, raw in table_blobs():
            cases.append(('table %s' % name, raw))
            cases += [('table %s, cut at %d' % (name, n), raw[:n]) for n in cuts(len(raw))]
    for name, raw in cases:
        if not _record(report, name, raw):
            return report
    for index in range(start, start + count):
        if not _record(report, 'mutant %d of seed %d' % (index, seed), mutant(seed, index)):
            break
    return report


# A blob is cut at every byte up to this size; a longer one only this near
# its ends, where its fields are.
EVERY_CUT = 512


def cuts(size):
    if size <= EVERY_CUT:
        return range(size)
    return list(range(EVERY_CUT // 2)) + list(range(size - EVERY_CUT // 2, size))


def _record(report, name, raw):
    ending, mismatch = check(raw)
    report['cases'] += 1
    if mismatch is not None:
        report['mismatch'] = {'case': name, 'bytes': bytearray(raw).hex()
                              if hasattr(bytearray, 'hex') else raw.encode('hex'),
                              'what': mismatch}
        return False
    report['endings'][ending] = report['endings'].get(ending, 0) + 1
    return True


def _runtime():
    from google.protobuf.internal import api_implementation
    return api_implementation.Type()


def main(argv):
    seed, start, count = int(argv[1]), int(argv[2]), int(argv[3])
    # A warning is a fault too: blob_array must warn of nothing (NumPy's
    # casts of NaNs and of values past float32 warn).
    warnings.simplefilter('error')
    report = run(seed, start, count, tables='--tables' in argv[4:])
    print(json.dumps(report, sort_keys=True))
    return 0 if report['mismatch'] is None else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
