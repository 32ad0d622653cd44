"""tolvarin.simpleblob, the simple blob read from its bytes: where it reads
an array it is the bundled reader's to the bit, on every protobuf runtime,
and every blob it is not sure of it leaves to protobuf (None); on Python 3
the command's conversion takes it first and imports no protobuf for it.

The differential run (tests/blobmutants.py: the reader's blob tables, their
cuts and seeded mutants of simple blobs) runs in a fresh interpreter for
each runtime; at length: tools/fuzz-simpleblob.

    TOLVARIN_SIMPLEBLOB_MUTANTS=N   mutants on each runtime (3,000)
    TOLVARIN_SIMPLEBLOB_SEED=N      another seed
"""
from __future__ import absolute_import, division, print_function

import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import blobmutants
import blobwire
from conftest import PY2, RUNTIMES, TESTS, child_environment, communicate
from tolvarin import simpleblob

MUTANTS = int(os.environ.get('TOLVARIN_SIMPLEBLOB_MUTANTS', '3000'))
SEED = int(os.environ.get('TOLVARIN_SIMPLEBLOB_SEED', '20270107'))

VALUES = [0.5, -1.25, 2.0, 3.5, -0.1, 7.0]
DIMS = ((1, 1), (2, 1), (3, 2), (4, 3))  # num, channels, height, width
LEGACY = b''.join(blobwire.varint_field(number, value) for number, value in DIMS)
SHAPE = blobwire.bytes_field(7, blobwire.encode_shape([1, 1, 2, 3]))
DATA = blobwire.packed_floats(5, VALUES)
EDGES = struct.pack('<6I', 0x80000000, 0x00000001, 0x807fffff, 0x7f7fffff, 0xff800000,
                    0x7f800000)


def long_varint(value, size):
    """value's varint in size bytes, more than it needs."""
    raw = bytearray(blobwire.varint(value))
    raw[-1] |= 0x80
    return bytes(raw + b'\x80' * (size - len(raw) - 1) + b'\x00')


def dim(number, encoded):
    return blobwire.tag(number, 0) + encoded


def run_of(number, payload, length):
    return blobwire.tag(number, 2) + length + payload


# (id, bytes): read, to the protobuf way's array.
READ = [
    ('legacy dims', LEGACY + DATA),
    ('a shape', DATA + SHAPE),
    ('the shape first', SHAPE + DATA),
    ('legacy dims in reverse order, the data between',
     b''.join(blobwire.varint_field(n, v) for n, v in DIMS[2:][::-1]) + DATA
     + b''.join(blobwire.varint_field(n, v) for n, v in DIMS[:2][::-1])),
    ('legacy dims win over a shape that disagrees',
     LEGACY + DATA + blobwire.bytes_field(7, blobwire.encode_shape([6, 1, 1, 1]))),
    ('legacy dims beside an empty shape', LEGACY + blobwire.bytes_field(7, b'') + DATA),
    ('legacy dims beside a shape of no dims', LEGACY + DATA
     + blobwire.bytes_field(7, blobwire.bytes_field(1, b''))),
    ('edge values', blobwire.bytes_field(5, EDGES) + SHAPE),
    ('varints in more bytes than they need', dim(1, long_varint(1, 10)) + dim(2, long_varint(1, 3))
     + dim(3, b'\x82\x00') + dim(4, b'\x83\x80\x00')
     + run_of(5, struct.pack('<6f', *VALUES), long_varint(24, 5))),
    ('dims in the shape in more bytes', DATA + run_of(7, b'\x0a\x0b' + long_varint(1, 5)
                                                       + b'\x01' + long_varint(2, 4) + b'\x03',
                                                       b'\x0d')),
    ('num past int32, its low bits 1', dim(1, blobwire.varint(2 ** 32 + 1)) + LEGACY[2:] + DATA),
    ('num in ten bytes, its low bits 1', dim(1, blobwire.varint(-2 ** 40 + 1)) + LEGACY[2:]
     + DATA),
    ('3 x 64 x 64', blobwire.encode_blob(data=list(np.linspace(0, 255, 3 * 64 * 64)),
                                         shape=[1, 3, 64, 64])),
]

# (id, bytes): left to protobuf, which parses some of them.
LEFT = [
    ('a quiet NaN', blobwire.bytes_field(5, struct.pack('<6I', *[0x7fc00000] + [0] * 5)) + SHAPE),
    ('a signalling NaN with a payload',
     blobwire.bytes_field(5, struct.pack('<6I', *[0] * 5 + [0xffa00001])) + SHAPE),
    ('a dim of -1', DATA + blobwire.bytes_field(7, blobwire.encode_shape([1, -1, 2, 3]))),
    ('legacy num -1', dim(1, blobwire.varint(-1)) + LEGACY[2:] + DATA),
    ('legacy channels 2**31, -2**31 in int32', LEGACY[:2] + dim(2, blobwire.varint(2 ** 31))
     + LEGACY[4:] + DATA),
    ('a varint past 64 bits', dim(1, b'\x81' + b'\x80' * 8 + b'\x02') + LEGACY[2:] + DATA),
    ('a varint of eleven bytes', dim(1, b'\x81' + b'\x80' * 9 + b'\x00') + LEGACY[2:] + DATA),
    ('a length in six bytes', LEGACY + run_of(5, struct.pack('<6f', *VALUES), long_varint(24, 6))),
    ('a tag in two bytes', b'\x88\x00\x01' + LEGACY[2:] + DATA),
    ('a field twice', LEGACY + LEGACY[:2] + DATA),
    ('the data in two runs', LEGACY + blobwire.packed_floats(5, VALUES[:2])
     + blobwire.packed_floats(5, VALUES[2:])),
    ('the data unpacked', LEGACY + b''.join(blobwire.fixed32_field(5, struct.pack('<f', v))
                                            for v in VALUES)),
    ('dims unpacked in the shape', DATA + blobwire.bytes_field(
        7, b''.join(blobwire.varint_field(1, d) for d in (1, 1, 2, 3)))),
    ('a diff', LEGACY + DATA + blobwire.packed_floats(6, VALUES)),
    ('double_data', LEGACY + DATA + blobwire.packed_doubles(8, [0.5])),
    ('an unknown field', LEGACY + DATA + blobwire.varint_field(15, 1)),
    ('an unknown field in the shape', DATA + blobwire.bytes_field(
        7, blobwire.encode_shape([1, 1, 2, 3]) + blobwire.varint_field(2, 1))),
    ('a group', LEGACY + DATA + blobwire.tag(15, 3) + blobwire.tag(15, 4)),
    ('a trailing zero tag', LEGACY + DATA + b'\x00'),
    ('a trailing end-group tag', LEGACY + DATA + b'\x0c'),
    ('cut short', (LEGACY + DATA)[:-1]),
    ('a data length of no whole float', LEGACY + blobwire.bytes_field(5, b'\x00' * 23)),
    ('values that do not fit the dims', LEGACY + blobwire.packed_floats(5, VALUES[:5])),
    ('three dims', DATA + blobwire.bytes_field(7, blobwire.encode_shape([1, 2, 3]))),
    ('five dims', DATA + blobwire.bytes_field(7, blobwire.encode_shape([1, 1, 2, 3, 1]))),
    ('no dims at all', DATA),
    ('one legacy dim, with values', blobwire.varint_field(3, 6) + DATA),
    # No values: NumPy's array of protobuf 7's empty field is float32.
    ('a shape of a zero dim, no data',
     blobwire.bytes_field(7, blobwire.encode_shape([1, 0, 2, 3]))),
    ('a zero dim and an empty run', blobwire.bytes_field(5, b'')
     + blobwire.bytes_field(7, blobwire.encode_shape([1, 3, 0, 2]))),
    ('one legacy dim, no data', blobwire.varint_field(2, 3)),
    ('nothing', b''),
]


@pytest.mark.parametrize('raw', [row[1] for row in READ], ids=[row[0] for row in READ])
def test_a_simple_blob_reads_as_the_protobuf_way_reads_it(raw):
    read = simpleblob.blob_array(raw)
    assert read is not None
    today = blobmutants.protobuf_way(raw)
    assert blobmutants.facts(read) == blobmutants.facts(today)
    assert read.dtype == np.float64 and read.ndim == 4


@pytest.mark.parametrize('raw', [row[1] for row in LEFT], ids=[row[0] for row in LEFT])
def test_any_other_blob_is_left_to_protobuf(raw):
    assert simpleblob.blob_array(raw) is None


def run_child(args, env=None, cwd=None):
    process = subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=child_environment(env), cwd=cwd)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


@pytest.mark.parametrize('runtime', RUNTIMES)
def test_the_two_ways_agree_on_the_tables_and_on_mutants(runtime):
    status, out, err = run_child(
        [os.path.join(TESTS, 'blobmutants.py'), str(SEED), '0', str(MUTANTS), '--tables'],
        env={'PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION': runtime})
    assert err == ''
    report = json.loads(out)
    assert (status, report['mismatch']) == (0, None)
    assert report['runtime'] == runtime
    # The run reaches every ending, and reads a good share of its blobs.
    endings = report['endings']
    assert set(endings) == set([blobmutants.READ, blobmutants.LEFT_PARSED,
                                blobmutants.LEFT_REFUSED])
    assert endings[blobmutants.READ] > MUTANTS // 20


def test_a_mismatch_is_reported_with_the_case_that_makes_it(monkeypatch):
    # A blob_array that reads one value wrong, which the run must catch.
    real = simpleblob.blob_array

    def wrong(raw):
        array = real(raw)
        if array is not None and array.size:
            array.flat[-1] = np.nextafter(array.flat[-1], np.inf)
        return array
    monkeypatch.setattr(simpleblob, 'blob_array', wrong)
    report = blobmutants.run(SEED, 0, 200)
    assert report['mismatch']['what'].startswith('another array')
    index = int(report['mismatch']['case'].split()[1])
    assert bytearray(blobmutants.mutant(SEED, index)) == bytearray.fromhex(
        report['mismatch']['bytes'])


# ---------------------------------------------------------------------------
# No protobuf on the simple path

# protobuf's modules (on 2.7 a .pth file of protobuf's imports the bare
# namespace package google as the interpreter starts).
MODULES_AT_EXIT = r'''
import atexit, json, sys
def report():
    with open('modules.json', 'w') as f:
        json.dump(sorted(name for name in sys.modules if name.startswith('google.')), f)
atexit.register(report)
'''

READ_ALONE = MODULES_AT_EXIT + r'''
from tolvarin import simpleblob
array = simpleblob.blob_array(open('mean.binaryproto', 'rb').read())
print(json.dumps(array.tolist()))
'''

# The command's own process, as python -m tolvarin runs it (its exit
# functions run before it ends).
COMMAND = MODULES_AT_EXIT + r'''
from tolvarin.cli import command
sys.argv[0] = 'tolvarin'
command()
'''

UNPACKED = LEGACY + b''.join(blobwire.fixed32_field(5, struct.pack('<f', v)) for v in VALUES)


def test_simpleblob_reads_a_blob_importing_no_protobuf(tmpdir):
    tmpdir.join('mean.binaryproto').write_binary(LEGACY + DATA)
    status, out, err = run_child(['-c', READ_ALONE], cwd=str(tmpdir))
    assert (status, err) == (0, '')
    assert json.loads(out) == np.float32(VALUES).astype(float).reshape(1, 1, 2, 3).tolist()
    assert json.loads(tmpdir.join('modules.json').read()) == []


@pytest.mark.skipif(PY2, reason="2.7's command converts with the module data.tolvarin")
@pytest.mark.parametrize('raw, protobuf', [(LEGACY + DATA, False), (UNPACKED, True)],
                         ids=['a simple blob: no protobuf', 'an unpacked one: protobuf'])
def test_the_python3_command_imports_protobuf_only_for_a_blob_that_needs_it(tmpdir, raw,
                                                                            protobuf):
    tmpdir.join('mean.binaryproto').write_binary(raw)
    status, out, err = run_child(['-c', COMMAND, 'mean.binaryproto', 'mean.npy', '-v'],
                                 cwd=str(tmpdir))
    assert (status, out) == (0, '')
    assert err.startswith('tolvarin: using the bundled Caffe-compatible reader: ')
    assert err.count('\n') == 1
    assert np.load(str(tmpdir.join('mean.npy'))).tolist() == \
        np.float32(VALUES).astype(float).reshape(1, 2, 3).tolist()
    imported = json.loads(tmpdir.join('modules.json').read())
    assert bool(imported) == protobuf, imported


# ---------------------------------------------------------------------------
# The command both ways, to the byte

# The command's process as it was before the simple path: the simple path
# off.
PROTOBUF_COMMAND = r'''
import sys
from tolvarin import cli, reader
reader._SIMPLE_FIRST = False
sys.argv[0] = 'tolvarin'
cli.command()
'''

# Children at once.
SIDE_BY_SIDE = 8


def command_blobs():
    import conversionblobs
    import readerblobs
    return ([('conversion %s' % name, raw) for name, raw in conversionblobs.BLOBS]
            + [('reader %s' % row[0], row[1]) for row in readerblobs.BLOBS])


def run_both(folder, names, runtime):
    """For each blob file: {way: (status, stderr, the .npy's bytes)} of the
    command and of its protobuf way, a few children side by side."""
    env = child_environment({'PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION': runtime})
    waiting = [(name, way, code) for name in names
               for way, code in (('simple', COMMAND), ('protobuf', PROTOBUF_COMMAND))]
    running, results = [], {}
    while waiting or running:
        while waiting and len(running) < SIDE_BY_SIDE:
            name, way, code = waiting.pop(0)
            out = '%s.%s.npy' % (name, way)
            running.append((name, way, out, subprocess.Popen(
                [sys.executable, '-c', code, name, out, '-v'], cwd=folder, env=env,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        name, way, out, child = running.pop(0)
        _, err = communicate(child)
        path = os.path.join(folder, out)
        written = open(path, 'rb').read() if os.path.exists(path) else None
        results.setdefault(name, {})[way] = (child.returncode, err.decode('utf-8'), written)
    return results


@pytest.mark.skipif(PY2, reason="2.7's command converts with the module data.tolvarin")
@pytest.mark.parametrize('runtime', RUNTIMES)
def test_the_command_ends_the_same_either_way_on_the_reader_tables(tmpdir, runtime):
    blobs = command_blobs()
    names = []
    for index, (_, raw) in enumerate(blobs):
        names.append('blob%d.binaryproto' % index)
        tmpdir.join(names[-1]).write_binary(raw)
    results = run_both(str(tmpdir), names, runtime)
    read = 0
    for (label, raw), name in zip(blobs, names):
        simple, protobuf = results[name]['simple'], results[name]['protobuf']
        assert simple == protobuf, label
        assert simple[1].startswith('tolvarin: using the bundled Caffe-compatible reader'), label
        read += simpleblob.blob_array(raw) is not None
    assert read >= 5  # the tables hold simple blobs, which took the simple path
