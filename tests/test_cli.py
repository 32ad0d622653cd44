"""The command line, data.cli: tolvarin MEAN_BIN MEAN_NPY and python2.7 -m
data MEAN_BIN MEAN_NPY.

Most cases call main() in this process, where the bundled reader (or a real
Caffe) is already in place, so nothing is said about it. What depends on the
process (whether Caffe imports, the note about the fallback, the program's
name, the exit status) runs in a fresh interpreter with `-m data`."""

import os
import subprocess
import sys

import numpy as np
import pytest
from google.protobuf.message import DecodeError

import blobwire
import fakecaffe
from conftest import child_environment
from data import __version__, caffe_compat, cli

PROG = '%s -m data' % os.path.basename(sys.executable)
USAGE = ('usage: %s [-h] [--caffe] [--traceback] [--version] [--per-channel] [--rgb] [--hwc] '
         '[--float32] MEAN_BIN MEAN_NPY')
FALLBACK = ("tolvarin: using the bundled Caffe-compatible reader: Caffe's Python interface "
            "does not import (%s)\n")
NO_CAFFE = 'ImportError: No module named caffe.proto'
VALUES = [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]
CONVERTED = [[[0.5, 1.5, 2.5], [3.5, 4.5, 5.5]]]
GARBAGE = b'\xff\xff\xff\xff'


def decode_message(raw):
    # Its wording depends on protobuf's implementation (C++ or Python).
    try:
        caffe_compat.BlobProto().ParseFromString(raw)
    except DecodeError as exc:
        return str(exc)
    raise AssertionError('parsed')


@pytest.fixture
def folder(tmpdir, monkeypatch):
    """A folder of input files, made the current one: paths are as a user
    types them."""
    blobwire.write_blob(str(tmpdir.join('mean.binaryproto')), data=VALUES, num=1, channels=1,
                        height=2, width=3)
    blobwire.write_blob(str(tmpdir.join('-')), data=VALUES, shape=[1, 1, 2, 3])
    blobwire.write_blob(str(tmpdir.join('-mean.binaryproto')), data=VALUES, shape=[1, 1, 2, 3])
    blobwire.write_blob(str(tmpdir.join('three_axes.binaryproto')), data=VALUES, shape=[1, 2, 3])
    blobwire.write_blob(str(tmpdir.join('two_first.binaryproto')), data=[1.0] * 8,
                        shape=[2, 1, 2, 2])
    blobwire.write_blob(str(tmpdir.join('short.binaryproto')), data=VALUES[:5], num=1,
                        channels=1, height=2, width=3)
    tmpdir.join('garbage.binaryproto').write(GARBAGE, mode='wb')
    tmpdir.mkdir('folder')
    monkeypatch.chdir(tmpdir)
    return tmpdir


def loaded(path):
    return np.load(path).tolist()


def normalized(text):
    # argparse wraps the usage line at the terminal's width.
    return ' '.join(text.split())


# ---------------------------------------------------------------------------
# In this process

# (id, arguments, the file written)
CONVERSIONS = [
    ('two paths', ['mean.binaryproto', 'out.npy'], 'out.npy'),
    ('options first', ['--traceback', '--caffe', 'mean.binaryproto', 'out.npy'], 'out.npy'),
    ('options last', ['mean.binaryproto', 'out.npy', '--traceback'], 'out.npy'),
    ('output replaced', ['mean.binaryproto', 'previous.npy'], 'previous.npy'),
    ('- is an input file like any other', ['-', 'out.npy'], 'out.npy'),
    ('- is an output file like any other', ['mean.binaryproto', '-'], '-'),
    ('a path that starts with -, after --', ['--', '-mean.binaryproto', 'out.npy'], 'out.npy'),
]


@pytest.mark.parametrize('args, written', [row[1:] for row in CONVERSIONS],
                         ids=[row[0] for row in CONVERSIONS])
def test_converts_and_prints_nothing(folder, capsys, args, written):
    folder.join('previous.npy').write('previous contents')
    assert cli.main(args, prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    assert loaded(written) == CONVERTED


# (id, arguments, the one line, whether save got as far as its output file)
FAILURES = [
    ('missing input', ['absent.binaryproto', 'out.npy'],
     "IOError: [Errno 2] No such file or directory: 'absent.binaryproto'", False),
    ('input name as given', ['./sub/../m\xc3\xa9an.binaryproto', 'out.npy'],
     "IOError: [Errno 2] No such file or directory: './sub/../m\\xc3\\xa9an.binaryproto'", False),
    ('input is a folder', ['folder', 'out.npy'], "IOError: [Errno 21] Is a directory: 'folder'",
     False),
    ('unparsable input', ['garbage.binaryproto', 'out.npy'],
     'DecodeError: ' + decode_message(GARBAGE), False),
    ('data shorter than the dims', ['short.binaryproto', 'out.npy'],
     'ValueError: cannot reshape array of size 5 into shape (1,1,2,3)', False),
    ('three axes', ['three_axes.binaryproto', 'out.npy'], 'IndexError: tuple index out of range',
     False),
    ('first axis of two', ['two_first.binaryproto', 'out.npy'],
     'ValueError: cannot reshape array of size 8 into shape (1,2,2)', False),
    ('output folder missing', ['mean.binaryproto', 'no/such.npy'],
     "IOError: [Errno 2] No such file or directory: 'no/such.npy'", True),
    ('output is a folder', ['mean.binaryproto', 'folder'],
     "IOError: [Errno 21] Is a directory: 'folder'", True),
]


@pytest.mark.parametrize('args, line, reached_output', [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
def test_a_failure_is_one_line(folder, capsys, args, line, reached_output):
    assert cli.main(args, prog='tolvarin') == 1
    assert capsys.readouterr() == ('', 'tolvarin: %s\n' % line)
    # Nothing is written before the output file is opened.
    assert folder.join('out.npy').check() is False


# (id, arguments, the module's line)
TRACEBACKS = [
    ('missing input', ['absent.binaryproto', 'out.npy'], 8),
    ('unparsable input', ['garbage.binaryproto', 'out.npy'], 8),
    ('data shorter than the dims', ['short.binaryproto', 'out.npy'], 11),
    ('three axes', ['three_axes.binaryproto', 'out.npy'], 13),
    ('output folder missing', ['mean.binaryproto', 'no/such.npy'], 15),
]


@pytest.mark.parametrize('args, module_line', [row[1:] for row in TRACEBACKS],
                         ids=[row[0] for row in TRACEBACKS])
def test_traceback_instead_of_the_line(folder, capsys, args, module_line):
    assert cli.main(args, prog='tolvarin') == 1
    _, one_line = capsys.readouterr()
    assert cli.main(['--traceback'] + args, prog='tolvarin') == 1
    out, err = capsys.readouterr()
    assert out == ''
    assert err.startswith('Traceback (most recent call last):\n')
    # The call into the module, its own entry, and the same exception.
    assert ('    save(options.MEAN_BIN, options.MEAN_NPY)\n'
            '  File "data\\tolvarin", line %d, in data.tolvarin.save\n' % module_line) in err
    assert err.endswith('\n' + one_line[len('tolvarin: '):])


@pytest.mark.parametrize('args, error', [
    ([], 'too few arguments'),
    (['mean.binaryproto'], 'too few arguments'),
    (['mean.binaryproto', 'out.npy', 'more.npy'], 'unrecognized arguments: more.npy'),
    (['--bogus', 'mean.binaryproto', 'out.npy'], 'unrecognized arguments: --bogus'),
    (['-mean.binaryproto', 'out.npy'], 'too few arguments'),
])
def test_wrong_arguments_print_the_usage(folder, capsys, args, error):
    assert cli.main(args, prog='tolvarin') == 2
    out, err = capsys.readouterr()
    assert out == ''
    assert normalized(err) == USAGE % 'tolvarin' + ' tolvarin: error: ' + error
    assert folder.join('out.npy').check() is False


HELP_PARTS = [
    # What it does, and to what.
    'Converts a Caffe mean blob file MEAN_BIN (a serialized BlobProto',
    'into the NumPy array file MEAN_NPY',
    "float64, the blob's own channel order",
    '1 x C x H x W becomes C x H x W',
    # The arguments.
    'MEAN_BIN the Caffe mean blob file to read',
    'MEAN_NPY the .npy file to write',
    "--caffe use Caffe's own Python interface or fail; never the bundled reader",
    '--traceback on failure, print the full traceback instead of one line',
    '--version print the version and exit',
    # Where the Caffe messages come from.
    "Caffe's messages (caffe.proto.caffe_pb2) and blobproto_to_array (caffe.io) come from "
    "Caffe's own Python interface when it imports; otherwise from the Caffe-compatible "
    'reader bundled with tolvarin',
]


@pytest.mark.parametrize('args', [['-h'], ['--help'], ['mean.binaryproto', 'out.npy', '-h']])
def test_help_goes_to_stdout_and_converts_nothing(folder, capsys, args):
    assert cli.main(args, prog='tolvarin') == 0
    out, err = capsys.readouterr()
    assert err == ''
    assert normalized(out).startswith(USAGE % 'tolvarin' + ' ')
    for part in HELP_PARTS:
        assert part in normalized(out)
    assert folder.join('out.npy').check() is False


@pytest.mark.parametrize('args', [['--version'], ['mean.binaryproto', 'out.npy', '--version']])
def test_version(folder, capsys, args):
    assert cli.main(args, prog='tolvarin') == 0
    assert capsys.readouterr() == ('tolvarin %s\n' % __version__, '')
    assert folder.join('out.npy').check() is False


@pytest.mark.parametrize('argv0, name', [
    ('/usr/local/bin/tolvarin', 'tolvarin'),
    ('tolvarin', 'tolvarin'),
    ('/home/u/tolvarin/data/__main__.py', PROG),
    ('data/__main__.pyc', PROG),
    ('', 'tolvarin'),
])
def test_program_name(argv0, name):
    assert cli.program_name(argv0) == name


@pytest.mark.parametrize('exc, text', [
    (IOError(2, 'No such file or directory', 'x.npy'),
     "IOError: [Errno 2] No such file or directory: 'x.npy'"),
    (DecodeError('Error parsing message'), 'DecodeError: Error parsing message'),
    (KeyError('k'), "KeyError: 'k'"),
    (RuntimeError(), 'RuntimeError'),
    (ValueError('first\nsecond\n'), 'ValueError: first second'),
    (ValueError(u'caf\xe9'), 'ValueError: caf\\xe9'),
])
def test_describe_is_one_line(exc, text):
    assert cli.describe(exc) == text


# ---------------------------------------------------------------------------
# In a fresh interpreter: python -m data

def run_command(args, cwd, pythonpath=()):
    path = os.pathsep.join(list(pythonpath) + [child_environment()['PYTHONPATH']])
    process = subprocess.Popen([sys.executable, '-m', 'data'] + args, cwd=cwd,
                               env=child_environment({'PYTHONPATH': path}),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    return process.returncode, out.decode('utf-8'), err.decode('utf-8')


NOT_WRITTEN = 'not written'

# (id, fake Caffe's files or None, arguments, status, standard error, what
# the output holds)
COMMANDS = [
    ('no caffe: the bundled reader, said once', None, ['mean.binaryproto', 'out.npy'], 0,
     FALLBACK % NO_CAFFE, CONVERTED),
    ('no caffe, a failure', None, ['absent.binaryproto', 'out.npy'], 1,
     FALLBACK % NO_CAFFE + "tolvarin: IOError: [Errno 2] No such file or directory: "
     "'absent.binaryproto'\n", NOT_WRITTEN),
    ('no caffe, --caffe', None, ['--caffe', 'mean.binaryproto', 'out.npy'], 1,
     'tolvarin: %s\n' % NO_CAFFE, NOT_WRITTEN),
    ('caffe', fakecaffe.WHOLE, ['mean.binaryproto', 'out.npy'], 0, '',
     (-np.array(CONVERTED)).tolist()),
    ('caffe, --caffe', fakecaffe.WHOLE, ['--caffe', 'mean.binaryproto', 'out.npy'], 0, '',
     (-np.array(CONVERTED)).tolist()),
    ('caffe without scikit-image', fakecaffe.WITHOUT_SKIMAGE, ['mean.binaryproto', 'out.npy'],
     0, FALLBACK % 'ImportError: No module named skimage.io', CONVERTED),
    ('caffe without scikit-image, --caffe', fakecaffe.WITHOUT_SKIMAGE,
     ['--caffe', 'mean.binaryproto', 'out.npy'], 1,
     'tolvarin: ImportError: No module named skimage.io\n', NOT_WRITTEN),
    ('a full disk', None, ['mean.binaryproto', '/dev/full'], 1,
     FALLBACK % NO_CAFFE + 'tolvarin: IOError: [Errno 28] No space left on device\n', None),
    ('--version', None, ['--version'], 0, '', NOT_WRITTEN),
]


@pytest.mark.parametrize('fake, args, status, err, output', [row[1:] for row in COMMANDS],
                         ids=[row[0] for row in COMMANDS])
def test_command(folder, fake, args, status, err, output):
    pythonpath = [fakecaffe.write(folder.mkdir('fake'), fake)] if fake else []
    result = run_command(args, str(folder), pythonpath)
    out = 'tolvarin %s\n' % __version__ if args == ['--version'] else ''
    assert result == (status, out, err)
    if output is not None:
        assert (loaded('out.npy') if folder.join('out.npy').check() else NOT_WRITTEN) == output


@pytest.mark.parametrize('args, status, stream, start', [
    (['-h'], 0, 0, USAGE % PROG),
    (['mean.binaryproto'], 2, 1, USAGE % PROG),
])
def test_the_module_run_names_itself(folder, args, status, stream, start):
    result = run_command(args, str(folder))
    assert result[0] == status
    assert normalized(result[1 + stream]).startswith(start)
    assert result[2 - stream] == ''


@pytest.mark.parametrize('fake, module_line, function, exc', [
    (None, 3, 'init data.tolvarin', NO_CAFFE),
    (fakecaffe.WITHOUT_SKIMAGE, 4, 'init data.tolvarin', 'ImportError: No module named skimage.io'),
])
def test_caffe_traceback_shows_the_import(folder, fake, module_line, function, exc):
    pythonpath = [fakecaffe.write(folder.mkdir('fake'), fake)] if fake else []
    status, out, err = run_command(['--caffe', '--traceback', 'mean.binaryproto', 'out.npy'],
                                   str(folder), pythonpath)
    assert (status, out) == (1, '')
    assert err.startswith('Traceback (most recent call last):\n')
    assert '  File "data\\tolvarin", line %d, in %s\n' % (module_line, function) in err
    assert err.endswith('\n%s\n' % exc)
