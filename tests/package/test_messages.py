"""What the command says: a failure's one line names the file, says what it
is and what to do (tolvarin.sniff); the bundled reader's notice only with -v
and where a blob is read, and none with -q; '-' for standard input and
output.

The command runs in a fresh interpreter (python -m tolvarin, or python2.7 -m data) where its streams,
its notice or its signals matter."""
import gzip
import io
import json
import os
import pty
import signal
import socket
import subprocess
import sys
import tarfile
import textwrap
import time
import zipfile

import numpy as np
import pytest

import blobwire
from conftest import (CHILD_TIMEOUT, MODULE_RUN, child_environment, communicate,
                      keeps_wire_values, native_module_only)
from tolvarin import sniff

NOTICE = b"tolvarin: using the bundled Caffe-compatible reader: "
MEAN = np.arange(12, dtype=np.float32).reshape(3, 2, 2) * 10
BLOB = blobwire.encode_blob(data=MEAN.ravel().tolist(), num=1, channels=3, height=2, width=2)
PNG = b'\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR' + b'\x00' * 17
JPEG = b'\xff\xd8\xff\xe0\x00\x10JFIF\x00' + b'\x00' * 20
PROTOTXT = b'name: "CaffeNet"\ntransform_param {\n  mean_value: 104\n  mean_value: 117\n}\n'
RANDOM = bytes(bytearray((n * 197 + 91) % 256 for n in range(300)))
OLD_OUTPUT = b'an existing output'


def npy_bytes(array):
    import io
    stream = io.BytesIO()
    np.save(stream, array)
    return stream.getvalue()


def npz_bytes(array):
    import io
    stream = io.BytesIO()
    np.savez(stream, array)
    return stream.getvalue()


def gzipped(raw):
    stream = io.BytesIO()
    with gzip.GzipFile(fileobj=stream, mode='wb', mtime=0) as f:
        f.write(raw)
    return stream.getvalue()


def tar_gz(name, raw):
    stream = io.BytesIO()
    with tarfile.open(fileobj=stream, mode='w:gz') as tar:
        member = tarfile.TarInfo(name)
        member.size = len(raw)
        tar.addfile(member, io.BytesIO(raw))
    return stream.getvalue()


def zipped(name, raw):
    stream = io.BytesIO()
    with zipfile.ZipFile(stream, 'w') as archive:
        archive.writestr(name, raw)
    return stream.getvalue()


# A Caffe net's binary file (a .caffemodel): its name, then its layers
# (LayerParameter: name, type, a blob of weights).
LAYER = (blobwire.bytes_field(1, b'conv1') + blobwire.bytes_field(2, b'Convolution') +
         blobwire.bytes_field(7, blobwire.encode_blob(data=[0.5] * 8, shape=[2, 1, 2, 2])))
NET = blobwire.bytes_field(1, b'CaffeNet') + blobwire.bytes_field(100, LAYER) * 2
HTML = (b'\r\n  <!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN">\n<html><head><title>404 Not '
        b'Found</title></head></html>\n')
# A Git LFS pointer: its version line (told by the host it names), its
# object's hash and its size.
LFS_POINTER = (b'version https://git-lfs.github.com/v1\noid sha256:' + b'4d7a' * 16 +
               b'\nsize 786446\n')


FILES = {
    'mean.binaryproto': BLOB,
    'mean.npy': npy_bytes(MEAN),
    'mean.npz': npz_bytes(MEAN),
    'mean.png': PNG,
    'mean.jpg': JPEG,
    'deploy.prototxt': PROTOTXT,
    'empty.binaryproto': b'',
    'double.binaryproto': blobwire.encode_blob(double_data=MEAN.ravel().tolist(), num=1,
                                               channels=3, height=2, width=2),
    'video.binaryproto': blobwire.encode_blob(data=[0.5] * 96, shape=[1, 1, 3, 4, 8]),
    'cut.binaryproto': blobwire.encode_blob(data=[0.5] * 5, num=1, channels=1, height=2, width=3),
    'random.bin': RANDOM,
    'net.caffemodel': NET,
    # Cut short in its first layer, as a download that stopped.
    'cut.caffemodel': blobwire.bytes_field(1, b'CaffeNet') + blobwire.bytes_field(100, LAYER)[:-9],
    'v1.caffemodel': blobwire.bytes_field(2, LAYER),
    'mean.binaryproto.gz': gzipped(BLOB),
    'packed.mean': gzipped(BLOB),
    'caffe_ilsvrc12.tar.gz': tar_gz('imagenet_mean.binaryproto', BLOB),
    'mean.zip': zipped('imagenet_mean.binaryproto', BLOB),
    'page.binaryproto': HTML,
    'index.html': b'<html>\n<body>Moved</body>\n</html>\n',
    'lfs.binaryproto': LFS_POINTER,
    'nonum.binaryproto': blobwire.encode_blob(data=MEAN.ravel().tolist(), channels=3, height=2,
                                              width=2),
    'num0.binaryproto': blobwire.encode_blob(data=MEAN.ravel().tolist(), num=0, channels=3,
                                             height=2, width=2),
    'hwc.binaryproto': blobwire.encode_blob(data=[float(n % 3) for n in range(8 * 8 * 3)],
                                            shape=[1, 8, 8, 3]),
}


@pytest.fixture
def folder(tmpdir):
    for name, raw in FILES.items():
        tmpdir.join(name).write(raw, 'wb')
    tmpdir.join('out').write(OLD_OUTPUT, 'wb')
    return tmpdir


def run(folder, args, stdin=None, stdout=subprocess.PIPE, data=None):
    process = subprocess.Popen([sys.executable] + MODULE_RUN + args, cwd=str(folder),
                               env=child_environment(), stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE)
    out, err = communicate(process, data)
    return process.returncode, out, err


def lines_after_the_notice(err):
    return [line for line in err.splitlines() if not line.startswith(NOTICE)]


# ---------------------------------------------------------------------------
# What a file is, by its bytes

@pytest.mark.parametrize('name, kind', [
    ('mean.binaryproto', 'blob'),
    ('mean.npy', 'npy'),
    ('mean.npz', 'npz'),
    ('mean.png', 'png'),
    ('mean.jpg', 'jpeg'),
    ('deploy.prototxt', 'text'),
    ('empty.binaryproto', 'empty'),
    ('double.binaryproto', 'blob'),
    ('video.binaryproto', 'blob'),
    ('random.bin', None),
    ('net.caffemodel', 'net'),
    ('cut.caffemodel', 'net'),
    ('v1.caffemodel', 'net'),
    ('mean.binaryproto.gz', 'gzip'),
    ('caffe_ilsvrc12.tar.gz', 'targz'),
    ('mean.zip', 'zip'),
    ('page.binaryproto', 'html'),
    ('index.html', 'html'),
    ('lfs.binaryproto', 'lfs'),
    ('nonum.binaryproto', 'blob'),
])
def test_kind_of_a_file_by_its_bytes(name, kind):
    assert sniff.kind(FILES[name]) == kind


@pytest.mark.parametrize('raw, kind', [
    # A net's name alone, or a field of a net's before its name: no net.
    (blobwire.bytes_field(1, b'CaffeNet'), None),
    (blobwire.varint_field(5, 1) + NET, None),
    # A zip whose first member is a .npy is NumPy's, whatever it is named.
    (zipped('mean.npy', FILES['mean.npy']), 'npz'),
    # Gzip's magic and bytes that unpack to nothing.
    (b'\x1f\x8b' + b'\x00' * 20, 'gzip'),
    (b'<htm', 'text'),
])
def test_kind_of_bytes_that_look_like_another(raw, kind):
    assert sniff.kind(raw) == kind


def test_kind_of_bytes_that_cannot_be_read_again():
    assert sniff.kind(None) is None


@pytest.mark.parametrize('raw, shape', [
    (BLOB, (1, 3, 2, 2)),
    (blobwire.encode_blob(data=[1.0] * 6, shape=[1, 2, 3]), (1, 2, 3)),
    # A legacy dim that is not set is 0, as in Caffe's message.
    (blobwire.encode_blob(data=[1.0], channels=1, height=1, width=1), (0, 1, 1, 1)),
    # shape.dim one value at a time rather than packed.
    (blobwire.bytes_field(7, blobwire.varint_field(1, 1) + blobwire.varint_field(1, 4)), (1, 4)),
])
def test_the_shape_of_a_blob_as_caffe_takes_it(raw, shape):
    assert sniff.blob_shape(raw, sniff.blob_fields(raw)) == shape


def test_a_file_is_read_again_only_where_it_can_be(tmpdir):
    path = tmpdir.join('small.binaryproto')
    path.write(BLOB, 'wb')
    with sniff.opened(str(path)) as raw:
        assert raw == BLOB
    for name in str(tmpdir.join('absent')), '/dev/null':
        with sniff.opened(name) as raw:
            assert raw is None


class CountedFile(io.FileIO):
    """A file that counts the bytes read from it."""
    count = 0

    def read(self, size=-1):
        data = io.FileIO.read(self, size)
        self.count += len(data)
        return data


RUN = 1 << 21  # float32 values: a run of 8 MiB
LEGACY_DIMS = (blobwire.varint_field(1, 1) + blobwire.varint_field(2, 3) +
               blobwire.varint_field(3, 1024) + blobwire.varint_field(4, 1024))


def packed_run(number, size):
    return blobwire.tag(number, 2) + blobwire.varint(size) + b'\x01' * size


# (id, the bytes, what the line says the file is)
LARGE_FILES = [
    ('a blob cut short', LEGACY_DIMS + packed_run(5, 4 * RUN),
     'a Caffe blob of 2097152 values, not the 3145728 of its shape (1, 3, 1024, 1024)'),
    ('a blob with num missing', blobwire.varint_field(2, 2) + blobwire.varint_field(3, 1024) +
     blobwire.varint_field(4, 1024) + packed_run(5, 4 * RUN), 'a Caffe blob with num missing'),
    ('a blob of double_data', LEGACY_DIMS + packed_run(8, 8 * RUN),
     'a Caffe blob with its values in double_data'),
    ('a 5-D blob', packed_run(5, 4 * RUN) + blobwire.bytes_field(7, blobwire.encode_shape(
        [1, 1, 2, 1024, 1024])), 'a blob of shape (1, 1, 2, 1024, 1024), not one mean image'),
    ("a blob's run past the end", LEGACY_DIMS + blobwire.tag(5, 2) + blobwire.varint(8 * RUN) +
     b'\x01' * (4 * RUN), 'not a Caffe blob (E)'),
    ("zeros after a blob's start", LEGACY_DIMS + b'\x00' * (4 * RUN), 'not a Caffe blob (E)'),
    ('a net of large layers', blobwire.bytes_field(1, b'VGG') +
     packed_run(100, 4 * RUN) + packed_run(100, 4 * RUN), 'a Caffe net with its trained weights'),
]


@pytest.mark.parametrize('raw, what', [row[1:] for row in LARGE_FILES],
                         ids=[row[0] for row in LARGE_FILES])
def test_a_large_file_is_read_only_as_far_as_its_line_needs(tmpdir, raw, what):
    # The line is the one its whole bytes give; its start and a few pages
    # are read, never the run.
    path = tmpdir.join('large.binaryproto')
    path.write(raw, 'wb')
    with CountedFile(str(path)) as stream:
        line = sniff.not_a_blob('large.binaryproto', sniff.FileBytes(stream), 'E')
        assert stream.count <= sniff.START + 4 * sniff.PAGE
    assert line.startswith('large.binaryproto: ' + what), line
    assert line == sniff.not_a_blob('large.binaryproto', raw, 'E')
    assert line == sniff.not_a_blob_file('large.binaryproto', str(path), 'E')


# The command run in a child of this one, which gives its exit status, its
# peak of memory (ru_maxrss, in KiB) and what it wrote on standard error;
# a command that does not end in time is killed.
PEAK = '''
import json, resource, subprocess, sys, threading
command = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
timer = threading.Timer(float(sys.argv[1]), command.kill)
timer.start()
err = command.communicate()[1]
timer.cancel()
print(json.dumps([command.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
                  err.decode('utf-8', 'replace')]))
'''


def command_peak(folder, args):
    process = subprocess.Popen(
        [sys.executable, '-c', PEAK, str(CHILD_TIMEOUT - 30), sys.executable] + MODULE_RUN + args,
        cwd=str(folder), env=child_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process)
    assert process.returncode == 0, err
    status, peak, text = json.loads(out.decode('utf-8'))
    return status, peak * 1024, text


HUGE = 200 << 20
# (id, the file's start, the byte it is filled with to HUGE)
HUGE_FILES = [
    ("zeros after a blob's start", LEGACY_DIMS, b'\x00'),
    ("a blob's run past the end", LEGACY_DIMS + blobwire.tag(5, 2) + blobwire.varint(2 * HUGE),
     b'\x01'),
]


@pytest.mark.parametrize('start, fill', [row[1:] for row in HUGE_FILES],
                         ids=[row[0] for row in HUGE_FILES])
def test_a_large_file_that_fails_costs_its_size_once(tmpdir, start, fill):
    # The conversion reads the input once; the line's read of it again
    # takes a few pages. Against the same file of a few KiB, in the same
    # kind of process.
    if 'libasan' in os.environ.get('LD_PRELOAD', ''):
        pytest.skip('memory is not measured under AddressSanitizer')
    if not keeps_wire_values():
        pytest.skip("protobuf's pure-Python runtime parses such a file a field a byte, for "
                    'minutes')
    tmpdir.join('small.bin').write(start + fill * 4096, 'wb')
    with open(str(tmpdir.join('large.bin')), 'wb') as f:
        f.write(start)
        for _ in range(HUGE >> 20):
            f.write(fill * (1 << 20))
    peaks = {}
    for name in 'small.bin', 'large.bin':
        try:
            status, peaks[name], err = command_peak(tmpdir, [name, 'new.npy'])
        finally:
            if name == 'large.bin':
                tmpdir.join(name).remove()  # not kept among the runs' folders
        line = err.splitlines()[-1]
        assert status == 1, err
        assert line.startswith('tolvarin: %s: not a Caffe blob (' % name), err
    assert peaks['large.bin'] - peaks['small.bin'] <= 1.25 * HUGE


# ---------------------------------------------------------------------------
# Bad inputs of every command: one line, the file's name, the hint, exit 1,
# nothing written

TO_BLOB = 'to make a blob of it, tolvarin to-blob %s MEAN_BIN'
FROM_IMAGE = 'for a mean picture, tolvarin from-image %s MEAN_BIN'
FROM_VALUES = ("for a prototxt's mean_value numbers, tolvarin from-values V1 V2 V3 --size HEIGHT "
               "WIDTH OUT")
MEAN_FILE = "give the mean file itself, the .binaryproto that Caffe's compute_image_mean writes"

# (command and options before the input, the input, with an output, what the
# line says the file is, the hint)
BAD_INPUTS = [
    ([], 'mean.npy', True, 'not a Caffe blob but a NumPy .npy file', TO_BLOB),
    ([], 'mean.npz', True, 'not a Caffe blob but a NumPy .npz file', TO_BLOB),
    ([], 'mean.png', True, 'not a Caffe blob but a PNG image', FROM_IMAGE),
    ([], 'mean.jpg', True, 'not a Caffe blob but a JPEG image', FROM_IMAGE),
    ([], 'deploy.prototxt', True, 'not a Caffe blob but a text file, such as a prototxt',
     FROM_VALUES),
    ([], 'empty.binaryproto', True, 'an empty file, not a Caffe blob', MEAN_FILE),
    ([], 'double.binaryproto', True, "a Caffe blob with its values in double_data, which "
     "Caffe's blobproto_to_array does not read", 'write them as float data'),
    ([], 'video.binaryproto', True, 'a blob of shape (1, 1, 3, 4, 8), not one mean image',
     'a mean blob has shape (1, C, H, W)'),
    ([], 'cut.binaryproto', True, 'a Caffe blob of 5 values, not the 6 of its shape (1, 1, 2, 3)',
     'the file is cut short or damaged'),
    ([], 'random.bin', True, 'not a Caffe blob', MEAN_FILE),
    (['convert', '--rgb'], 'mean.npy', True, 'not a Caffe blob but a NumPy .npy file', TO_BLOB),
    (['convert', '--per-channel'], 'deploy.prototxt', True, 'not a Caffe blob but a text file',
     FROM_VALUES),
    (['describe'], 'mean.png', False, 'not a Caffe blob but a PNG image', FROM_IMAGE),
    (['describe'], 'deploy.prototxt', False, 'not a Caffe blob but a text file', FROM_VALUES),
    (['describe'], 'empty.binaryproto', False, 'an empty file, not a Caffe blob', MEAN_FILE),
    (['describe'], 'double.binaryproto', False, 'a Caffe blob with its values in double_data',
     'write them as float data'),
    (['describe'], 'random.bin', False, 'not a Caffe blob', MEAN_FILE),
    (['preview'], 'mean.jpg', True, 'not a Caffe blob but a JPEG image', FROM_IMAGE),
    (['preview'], 'double.binaryproto', True, 'a Caffe blob with its values in double_data',
     'write them as float data'),
    (['to-blob', '--force'], 'mean.binaryproto', True,
     'not a NumPy .npy or .npz file but a Caffe blob',
     'to make a .npy of it, tolvarin %s MEAN_NPY'),
    (['to-blob', '--force'], 'mean.png', True, 'not a NumPy .npy or .npz file but a PNG image',
     FROM_IMAGE),
    (['to-blob', '--force'], 'deploy.prototxt', True,
     'not a NumPy .npy or .npz file but a text file', FROM_VALUES),
    (['to-blob', '--force'], 'empty.binaryproto', True,
     'an empty file, not a NumPy .npy or .npz file', 'save the mean with numpy.save'),
    (['to-blob', '--force'], 'random.bin', True, 'not a NumPy .npy or .npz file',
     'save the mean with numpy.save'),
]


@pytest.mark.parametrize('command, name, output, what, hint', BAD_INPUTS,
                         ids=[' '.join(row[0] + [row[1]]) for row in BAD_INPUTS])
def test_a_bad_input_is_one_line_that_says_what_to_do(folder, command, name, output, what,
                                                      hint):
    if 'preview' in command:
        pytest.importorskip('PIL.Image')
    before = dict((path.basename, path.read('rb')) for path in folder.listdir())
    status, out, err = run(folder, command + [name] + (['out'] if output else []))
    assert (status, out) == (1, b'')
    lines = lines_after_the_notice(err)
    assert len(lines) == 1, err
    line = lines[0].decode('utf-8')
    assert line.startswith('tolvarin: %s: %s' % (name, what)), line
    assert line.endswith(': ' + (hint % name if '%s' in hint else hint)) or \
        ': %s' % (hint % name if '%s' in hint else hint) in line, line
    assert dict((path.basename, path.read('rb')) for path in folder.listdir()) == before


NET_WEIGHTS = 'a Caffe net with its trained weights (a .caffemodel)'
OWN_FILE = ("the mean is a file of its own: the mean.binaryproto of the net's training set, or "
            "the mean_value numbers of its prototxt, which tolvarin preprocess reads")
UNZIP = 'unpack it, unzip mean.zip, and give the mean file it holds'
UNTAR = 'unpack it, tar xzf caffe_ilsvrc12.tar.gz, and give the mean file it holds'
DOWNLOAD = 'download the file again, by a link to the file itself'
HTML_PAGE = 'an HTML page, such as a failed download leaves'
LFS = 'a Git LFS pointer, which stands for a file Git LFS has not fetched'
GIT_LFS_PULL = 'fetch the file with git lfs pull, in its repository'
NUM_ONE = "write it again with num 1, or make it with tolvarin to-blob from the mean's array"
CHANNELS_LAST = ("hwc.binaryproto: a Caffe blob of stored shape (1, 8, 8, 3), which looks "
                 "channels-last, (1, H, W, C), where Caffe's blobs are (N, C, H, W), so that the "
                 "forms would take its 8 rows for channels: to write it channels first, tolvarin "
                 "hwc.binaryproto MEAN_NPY, then tolvarin to-blob --channels-last MEAN_NPY "
                 "MEAN_BIN")

# Files named for what they are, each line whole: (command and options
# before the input, the input, the output or None, what the line says the
# file is, the type of the exception it holds in parentheses or None, the
# hint).
WRONG_FILES = [
    ([], 'net.caffemodel', 'new.npy', NET_WEIGHTS + ', not a mean blob', 'ValueError', OWN_FILE),
    ([], 'cut.caffemodel', 'new.npy', NET_WEIGHTS + ', not a mean blob', 'DecodeError', OWN_FILE),
    (['describe'], 'net.caffemodel', None, NET_WEIGHTS + ', not a mean blob', 'ValueError',
     OWN_FILE),
    (['to-blob'], 'net.caffemodel', 'new.binaryproto',
     'not a NumPy .npy or .npz file but ' + NET_WEIGHTS, None, OWN_FILE),
    ([], 'mean.binaryproto.gz', 'new.npy', 'not a Caffe blob but a gzip-compressed file',
     'DecodeError', 'unpack it, gunzip mean.binaryproto.gz, and give mean.binaryproto'),
    ([], 'packed.mean', 'new.npy', 'not a Caffe blob but a gzip-compressed file', 'DecodeError',
     'unpack it, gunzip -c packed.mean > MEAN_BIN, and give MEAN_BIN'),
    (['to-blob'], 'packed.mean', 'new.binaryproto',
     'not a NumPy .npy or .npz file but a gzip-compressed file', None,
     'unpack it, gunzip -c packed.mean > MEAN_NPY, and give MEAN_NPY'),
    ([], 'caffe_ilsvrc12.tar.gz', 'new.npy', 'not a Caffe blob but a gzip-compressed tar archive',
     'DecodeError', UNTAR),
    (['describe'], 'caffe_ilsvrc12.tar.gz', None,
     'not a Caffe blob but a gzip-compressed tar archive', 'DecodeError', UNTAR),
    ([], 'mean.zip', 'new.npy', 'not a Caffe blob but a zip archive that is no NumPy .npz',
     'DecodeError', UNZIP),
    ([], 'page.binaryproto', 'new.npy', 'not a Caffe blob but ' + HTML_PAGE, 'DecodeError',
     DOWNLOAD),
    (['describe'], 'index.html', None, 'not a Caffe blob but ' + HTML_PAGE, 'DecodeError',
     DOWNLOAD),
    (['to-blob'], 'page.binaryproto', 'new.binaryproto',
     'not a NumPy .npy or .npz file but ' + HTML_PAGE, None, DOWNLOAD),
    ([], 'lfs.binaryproto', 'new.npy', 'not a Caffe blob but ' + LFS, 'DecodeError',
     GIT_LFS_PULL),
    (['convert', '--rgb'], 'lfs.binaryproto', 'new.npy', 'not a Caffe blob but ' + LFS,
     'DecodeError', GIT_LFS_PULL),
    (['to-blob'], 'lfs.binaryproto', 'new.binaryproto',
     'not a NumPy .npy or .npz file but ' + LFS, None, GIT_LFS_PULL),
    ([], 'nonum.binaryproto', 'new.npy', 'a Caffe blob with num missing, which Caffe takes for 0, '
     'so of shape (0, 3, 2, 2), though its 12 values are one (3, 2, 2) image', 'ValueError',
     NUM_ONE),
    (['describe'], 'num0.binaryproto', None, 'a Caffe blob with num 0, so of shape (0, 3, 2, 2), '
     'though its 12 values are one (3, 2, 2) image', 'ValueError', NUM_ONE),
    (['convert', '--per-channel'], 'hwc.binaryproto', 'new.npy', CHANNELS_LAST, None, None),
    (['convert', '--rgb', '--hwc'], 'hwc.binaryproto', 'new.npy', CHANNELS_LAST, None, None),
]


@pytest.mark.parametrize('command, name, output, what, exception, hint', WRONG_FILES,
                         ids=[' '.join(row[0] + [row[1]]) for row in WRONG_FILES])
def test_a_wrong_file_is_named_for_what_it_is(folder, command, name, output, what, exception,
                                              hint):
    status, out, err = run(folder, command + [name] + ([output] if output else []))
    assert (status, out) == (1, b'')
    lines = lines_after_the_notice(err)
    assert len(lines) == 1, err
    line = lines[0].decode('utf-8')
    if hint is None:  # the whole line in what
        assert line == 'tolvarin: ' + what
    elif exception is None:
        assert line == 'tolvarin: %s: %s: %s' % (name, what, hint)
    else:
        # The exception's own words, which differ between runtimes.
        start, end = 'tolvarin: %s: %s (%s: ' % (name, what, exception), '): ' + hint
        assert line.startswith(start) and line.endswith(end), line
    assert not folder.join(output or 'new.npy').check()


def test_describe_says_a_blob_looks_channels_last(folder):
    status, out, err = run(folder, ['describe', '-q', 'hwc.binaryproto'])
    assert (status, err) == (0, b'')
    lines = out.decode('utf-8').splitlines()
    assert lines[3:6] == [
        "layout: this blob looks channels-last, (1, H, W, C), where Caffe's blobs are (N, C, H, "
        "W); Caffe would take its 8 rows for channels, and the means below take its last axis: "
        "to write it channels first, tolvarin hwc.binaryproto MEAN_NPY, then tolvarin to-blob "
        "--channels-last MEAN_NPY MEAN_BIN",
        'values: 0.000000 to 2.000000',
        "channel means, stored order (Caffe's is usually BGR): 0.000000, 1.000000, 2.000000"]
    # A mean's blob, and a blob of many channels of 1 x 1, are as they were.
    folder.join('means.binaryproto').write(blobwire.encode_blob(
        data=[1.0] * 64, shape=[1, 64, 1, 1]), 'wb')
    for name, layout, means in [('hwc.binaryproto', 'HWC', [0.0, 1.0, 2.0]),
                                ('mean.binaryproto', 'CHW', [15.0, 55.0, 95.0]),
                                ('means.binaryproto', 'CHW', [1.0] * 64)]:
        status, out, err = run(folder, ['describe', '-q', '--json', name])
        facts = json.loads(out.decode('utf-8'))
        assert (status, facts['layout'], facts['channel_means']) == (0, layout, means)


@native_module_only
def test_the_plain_line_holds_the_modules_exception_and_traceback_shows_it(folder):
    _, _, err = run(folder, ['mean.npy', 'out'])
    line = lines_after_the_notice(err)[0]
    _, _, full = run(folder, ['-v', '--traceback', 'mean.npy', 'out'])
    exception = full.splitlines()[-1]
    assert full.startswith(NOTICE) and b'Traceback (most recent call last):' in full
    assert b'data.tolvarin.save' in full
    assert (b'(%s)' % exception) in line


# ---------------------------------------------------------------------------
# The bundled reader's notice: with -v, where a blob is read; not with -q

# (arguments, status, whether the notice is printed)
NOTICES = [
    (['mean.binaryproto', 'out'], 0, False),
    (['-v', 'mean.binaryproto', 'out'], 0, True),
    (['convert', '--rgb', 'mean.binaryproto', 'out'], 0, False),
    (['convert', '--rgb', '-v', 'mean.binaryproto', 'out'], 0, True),
    (['describe', 'mean.binaryproto'], 0, False),
    (['describe', '--verbose', 'mean.binaryproto'], 0, True),
    (['describe', '-v', 'mean.npy'], 0, False),
    (['to-blob', '-v', 'mean.npy', 'out', '--force'], 0, False),
    (['preview', '-v', 'mean.npy', 'out'], 0, False),
    (['preview', 'mean.binaryproto', 'out'], 0, False),
    (['preview', '-v', 'mean.binaryproto', 'out'], 0, True),
    (['-q', 'mean.binaryproto', 'out'], 0, False),
    (['mean.binaryproto', 'out', '--quiet'], 0, False),
    (['convert', '-q', '--hwc', 'mean.binaryproto', 'out'], 0, False),
    (['describe', '-q', 'mean.binaryproto'], 0, False),
    (['preview', '--quiet', 'mean.binaryproto', 'out'], 0, False),
    (['to-blob', '-q', 'mean.npy', 'out', '--force'], 0, False),
]


@pytest.mark.parametrize('args, status, notice', NOTICES,
                         ids=[' '.join(row[0]) for row in NOTICES])
def test_the_notice_only_where_a_blob_is_read(folder, args, status, notice):
    if 'preview' in args:
        pytest.importorskip('PIL.Image')
    result = run(folder, args)
    assert result[0] == status
    assert result[2].startswith(NOTICE) == notice
    assert result[2].count(NOTICE) == int(notice)
    assert lines_after_the_notice(result[2]) == []


@pytest.mark.parametrize('args', [
    ['-q', 'mean.npy', 'out'],
    ['describe', '-q', 'random.bin'],
    ['to-blob', '--quiet', 'mean.binaryproto', 'out', '--force'],
])
def test_quiet_still_prints_the_failure(folder, args):
    status, out, err = run(folder, args)
    assert (status, out) == (1, b'')
    assert not err.startswith(NOTICE)
    assert err.count(b'\n') == 1 and err.startswith(b'tolvarin: ')


def test_quiet_leaves_out_the_float32_notice(folder):
    folder.join('wide.npy').write(npy_bytes(np.array([[[0.1, 0.5]]])), 'wb')
    assert run(folder, ['to-blob', 'wide.npy', 'out', '--force'])[2] == (
        b'tolvarin: wide.npy: float32 changed 1 of 2 values, by at most 1.49e-09\n')
    assert run(folder, ['to-blob', '-q', 'wide.npy', 'out', '--force'])[2] == b''


def test_two_files_alone_import_no_parser(python, folder):
    status, out, err = python('''
        import sys
        from tolvarin.cli import main
        print([main(['mean.binaryproto', 'out']), 'argparse' in sys.modules,
               main(['-q', 'mean.binaryproto', 'out'])])
    ''', cwd=str(folder))
    assert (status, err) == (0, '')
    assert out == '[0, False, 0]\n'


# ---------------------------------------------------------------------------
# '-': standard input and standard output

def converted_bytes(folder):
    status, _, err = run(folder, ['-q', 'mean.binaryproto', 'by_file.npy'])
    assert (status, err) == (0, b'')
    return folder.join('by_file.npy').read('rb')


# (arguments, what standard output holds, as a function of the folder)
PIPES = [
    (['-', '-'], converted_bytes),
    (['convert', '-', '-'], converted_bytes),
    (['--rgb', '-', '-'], lambda folder: npy_bytes(MEAN[::-1].astype(np.float64))),
    (['--per-channel', '--float32', '-', '-'],
     lambda folder: npy_bytes(MEAN.astype(np.float64).mean(axis=(1, 2)).astype(np.float32))),
    (['-', '/dev/stdout'], converted_bytes),
]


@pytest.mark.parametrize('args, expected', PIPES, ids=[' '.join(row[0]) for row in PIPES])
def test_dash_reads_a_pipe_and_writes_a_pipe(folder, args, expected):
    status, out, err = run(folder, ['-q'] + args, stdin=subprocess.PIPE, data=BLOB)
    assert (status, err) == (0, b'')
    # No file named - (or any other) is made.
    assert sorted(path.basename for path in folder.listdir()) == sorted(list(FILES) + ['out'])
    assert out == expected(folder)


def test_describe_of_standard_input(folder):
    status, out, err = run(folder, ['describe', '-q', '-'], stdin=subprocess.PIPE, data=BLOB)
    assert (status, err) == (0, b'')
    assert out.startswith(b'-: Caffe blob of stored shape (1, 3, 2, 2)')


def test_to_blob_through_pipes_gives_the_blob_back(folder):
    status, blob, err = run(folder, ['to-blob', '-', '-'], stdin=subprocess.PIPE,
                            data=FILES['mean.npy'])
    assert (status, err) == (0, b'')
    status, out, err = run(folder, ['-q', '-', '-'], stdin=subprocess.PIPE, data=blob)
    assert (status, err) == (0, b'')
    assert out == npy_bytes(MEAN.astype(np.float64))


def test_from_image_of_standard_input(folder):
    # The same blob as from the file, and a failure names '-' as given.
    pytest.importorskip('PIL.Image')
    status, picture, err = run(folder, ['preview', '-q', 'mean.binaryproto', '-'])
    assert (status, err) == (0, b'')
    folder.join('picture.png').write(picture, 'wb')
    status, _, err = run(folder, ['from-image', '-q', 'picture.png', 'from-file'])
    assert (status, err) == (0, b'')
    status, _, err = run(folder, ['from-image', '-q', '-', 'from-pipe'], stdin=subprocess.PIPE,
                         data=picture)
    assert (status, err) == (0, b'')
    assert folder.join('from-pipe').read('rb') == folder.join('from-file').read('rb')
    status, _, err = run(folder, ['from-image', '-q', '-', 'out', '--force'],
                         stdin=subprocess.PIPE, data=BLOB)
    assert status == 1 and err.startswith(b'tolvarin: -: not a PNG or JPEG picture')


def test_preview_through_pipes(folder):
    image = pytest.importorskip('PIL.Image')
    status, png, err = run(folder, ['preview', '-q', '-', '-'], stdin=subprocess.PIPE, data=BLOB)
    assert (status, err) == (0, b'')
    import io
    pixels = np.asarray(image.open(io.BytesIO(png)))
    assert pixels.tolist() == np.clip(MEAN[::-1].transpose(1, 2, 0), 0, 255).astype(
        np.uint8).tolist()


def test_dash_output_to_a_regular_file_writes_that_file(folder):
    # The shell's '> out': the file it opened is written, not replaced.
    inode = os.stat(str(folder.join('out'))).st_ino
    with open(str(folder.join('out')), 'wb') as stdout:
        status, _, err = run(folder, ['-q', 'mean.binaryproto', '-'], stdout=stdout)
    assert (status, err) == (0, b'')
    assert folder.join('out').read('rb') == converted_bytes(folder)
    assert os.stat(str(folder.join('out'))).st_ino == inode
    assert [name for name in os.listdir(str(folder)) if name.endswith('.tmp')] == []


def test_a_failure_on_standard_input_names_it(folder):
    status, out, err = run(folder, ['-q', '-', '-'], stdin=subprocess.PIPE,
                           data=FILES['mean.npy'])
    assert (status, out) == (1, b'')
    assert err.startswith(b'tolvarin: -: not a Caffe blob (DecodeError: ')
    # Standard input from a file is read again to tell what it is.
    with open(str(folder.join('mean.npy')), 'rb') as stdin:
        status, out, err = run(folder, ['-q', '-', '-'], stdin=stdin)
    assert err.startswith(b'tolvarin: -: not a Caffe blob but a NumPy .npy file (')
    assert err.endswith(b': to make a blob of it, tolvarin to-blob - MEAN_BIN\n')


@pytest.mark.parametrize('args', [
    ['mean.binaryproto', '-'],
    ['--hwc', 'mean.binaryproto', '-'],
    ['to-blob', 'mean.npy', '-'],
    ['preview', 'mean.npy', '-'],
])
def test_binary_output_to_a_terminal_is_refused(folder, args):
    master, slave = pty.openpty()
    try:
        status, _, err = run(folder, ['-q'] + args, stdout=slave)
    finally:
        os.close(slave)
        os.close(master)
    assert status == 1
    assert err == (b"tolvarin: the output '-' is standard output, a terminal here, and the "
                   b"file is binary: redirect it to a file (> FILE) or a pipe (| COMMAND)\n")
    assert folder.join('out').read('rb') == OLD_OUTPUT
    assert not folder.join('-').check()


@pytest.mark.parametrize('args', [
    ['mean.binaryproto', '-'],
    ['to-blob', 'mean.npy', '-'],
    ['preview', 'mean.npy', '-'],
    ['from-values', '1', '2', '3', '--size', '2', '2', '-'],
])
@pytest.mark.parametrize('stdout', ['closed', 'a socket'])
def test_a_failed_standard_output_is_named_as_given(folder, args, stdout):
    if args[0] == 'preview':
        pytest.importorskip('PIL.Image')
    if stdout == 'closed':
        process = subprocess.Popen([sys.executable] + MODULE_RUN + ['-q'] + args,
                                   cwd=str(folder), env=child_environment(),
                                   stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
        err = communicate(process)[1]
        line = (b"tolvarin: the output '-' is standard output, which is closed here: redirect "
                b"it to a file (> FILE) or a pipe (| COMMAND)\n")
    else:
        # Which /dev/stdout does not open: ENXIO.
        ours, theirs = socket.socketpair()
        try:
            process = subprocess.Popen([sys.executable] + MODULE_RUN + ['-q'] + args,
                                       cwd=str(folder), env=child_environment(),
                                       stdout=theirs.fileno(), stderr=subprocess.PIPE)
            err = communicate(process)[1]
        finally:
            ours.close()
            theirs.close()
        line = (b"tolvarin: cannot write the output -: it does not open (no such device or "
                b"address: a FIFO with no reader, or a socket): redirect it to a file or a pipe\n")
    assert process.returncode == 1
    assert err.startswith(b'tolvarin: ') and err.endswith(line), err
    assert b'/dev/stdout' not in err


def waits_in_a_pipe(pid):
    try:
        with open('/proc/%d/wchan' % pid) as wchan:
            return 'pipe' in wchan.read()
    except IOError:
        return False


@pytest.mark.parametrize('args', [['-', 'out'], ['describe', '-'],
                                  ['to-blob', '-', 'out', '--force'], ['--rgb', '-', 'out']])
def test_ctrl_c_ends_a_read_of_standard_input_that_waits(folder, args):
    reader, writer = os.pipe()  # the writer stays open and silent
    try:
        process = subprocess.Popen([sys.executable] + MODULE_RUN + ['-q'] + args,
                                   cwd=str(folder), env=child_environment(), stdin=reader,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(reader)
        for _ in range(3000):  # no time limit asserted: it gets there
            if waits_in_a_pipe(process.pid) or process.poll() is not None:
                break
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        out, err = communicate(process)
    finally:
        os.close(writer)
    assert (process.returncode, out, err) == (130, b'', b'tolvarin: interrupted\n')
    assert folder.join('out').read('rb') == OLD_OUTPUT
