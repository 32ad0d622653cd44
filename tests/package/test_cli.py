"""The command line, tolvarin.cli: tolvarin MEAN_BIN MEAN_NPY, python2.7 -m
data MEAN_BIN MEAN_NPY and python3 -m tolvarin MEAN_BIN MEAN_NPY.

Most cases call main() in this process, where the bundled reader (or a real
Caffe) is already in place, so nothing is said about it. What depends on the
process (whether Caffe imports, the note about the fallback, the program's
name, the exit status) runs in a fresh interpreter with `-m data` (on 2.7)
or `-m tolvarin`."""
from __future__ import absolute_import, division, print_function

import argparse
import contextlib
import errno
import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
from google.protobuf.message import DecodeError

import blobwire
import fakecaffe
from childwatch import temporary_files, wait_for
from conftest import (MODULE_RUN, PROG, PY2, argument, child_environment, communicate,
                      import_failure_line, native_module_only, os_error_line)
from tolvarin import __version__, arguments, caffe_compat, cli, messages

if PY2:
    from data import tolvarin as conversion
else:
    from tolvarin import conversion
USAGE = ('usage: %s [-h] [--caffe] [--traceback] [--version] [-q] [-v] [--per-channel] [--rgb] '
         '[--hwc] '
         '[--float32] [--crop SIZE [WIDTH ...]] [--keepdims] MEAN_BIN MEAN_NPY')
# What -v says of the reader.
FALLBACK = ("tolvarin: using the bundled Caffe-compatible reader: Caffe's Python interface "
            "does not import (%s)\n")
IN_PART = "tolvarin: using the bundled Caffe-compatible reader: Caffe imports only in part (%s)\n"
CAFFE_SAID = "tolvarin: using Caffe's own Python interface (caffe.proto.caffe_pb2, caffe.io)\n"
NO_CAFFE = import_failure_line('import caffe.proto')
NO_SKIMAGE = import_failure_line('import skimage.io')
VALUES = [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]
CONVERTED = [[[0.5, 1.5, 2.5], [3.5, 4.5, 5.5]]]
GARBAGE = b'\xff\xff\xff\xff'
BLOB = blobwire.encode_blob(data=VALUES, shape=[1, 1, 2, 3])
# A blob, then what protobuf's C++ runtime takes for the end of the message.
ZERO_TAIL = BLOB + b'\x00garbage'
END_GROUP_TAIL = BLOB + b'\x0cgarbage'


def decode_message(raw):
    # Its wording depends on protobuf's implementation (C++ or Python).
    try:
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')  # C++'s note of the bytes it left
            caffe_compat.BlobProto().ParseFromString(raw)
    except DecodeError as exc:
        return str(exc)
    raise AssertionError('parsed')


def trailing_garbage_message(raw):
    # The runtime's own words where it refuses the bytes itself (the Python
    # runtime, upb); the C++ runtime parses the leading blob, and the command
    # words its refusal as that runtime words any corrupt message.
    try:
        return decode_message(raw)
    except AssertionError:
        return decode_message(GARBAGE)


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
    tmpdir.join('zero_tail.binaryproto').write(ZERO_TAIL, mode='wb')
    tmpdir.join('end_group_tail.binaryproto').write(END_GROUP_TAIL, mode='wb')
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
    ('./- is an input file like any other', ['./-', 'out.npy'], 'out.npy'),
    ('./- is an output file like any other', ['mean.binaryproto', './-'], '-'),
    ('a path that starts with -, after --', ['--', '-mean.binaryproto', 'out.npy'], 'out.npy'),
]


@pytest.mark.parametrize('args, written', [row[1:] for row in CONVERSIONS],
                         ids=[row[0] for row in CONVERSIONS])
def test_converts_and_prints_nothing(folder, capsys, args, written):
    folder.join('previous.npy').write('previous contents')
    assert cli.main(args, prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    assert loaded(written) == CONVERTED


ODD_NAME = argument(b'./sub/../m\xc3\xa9an.binaryproto')
MEAN_FILE = ": give the mean file itself, the .binaryproto that Caffe's compute_image_mean writes"

# (id, arguments, the one line, whether save got as far as its output file)
FAILURES = [
    ('missing input', ['absent.binaryproto', 'out.npy'],
     'cannot read the input absent.binaryproto: it does not exist', False),
    ('input name as given', [ODD_NAME, 'out.npy'],
     # (2.7's captured standard error is text, decoded from UTF-8)
     'cannot read the input %s: it does not exist' % (ODD_NAME.decode('utf-8') if PY2
                                                      else ODD_NAME), False),
    ('input is a folder', ['folder', 'out.npy'], 'cannot read the input folder: it is a folder',
     False),
    ('unparsable input', ['garbage.binaryproto', 'out.npy'],
     'garbage.binaryproto: not a Caffe blob (DecodeError: %s)%s'
     % (decode_message(GARBAGE), MEAN_FILE), False),
    ('a blob, a zero byte and garbage', ['zero_tail.binaryproto', 'out.npy'],
     'zero_tail.binaryproto: not a Caffe blob (DecodeError: %s)%s'
     % (trailing_garbage_message(ZERO_TAIL), MEAN_FILE), False),
    ('a blob, an end-group tag and garbage', ['end_group_tail.binaryproto', 'out.npy'],
     'end_group_tail.binaryproto: not a Caffe blob (DecodeError: %s)%s'
     % (trailing_garbage_message(END_GROUP_TAIL), MEAN_FILE), False),
    ('data shorter than the dims', ['short.binaryproto', 'out.npy'],
     'short.binaryproto: a Caffe blob of 5 values, not the 6 of its shape (1, 1, 2, 3) '
     '(ValueError: cannot reshape array of size 5 into shape (1,1,2,3)): the file is cut short '
     'or damaged: copy or make it again', False),
    ('three axes', ['three_axes.binaryproto', 'out.npy'],
     'three_axes.binaryproto: a blob of shape (1, 2, 3), not one mean image (IndexError: tuple '
     'index out of range): a mean blob has shape (1, C, H, W)', False),
    ('first axis of two', ['two_first.binaryproto', 'out.npy'],
     'two_first.binaryproto: a blob of shape (2, 1, 2, 2), not one mean image (ValueError: '
     'cannot reshape array of size 8 into shape (1,2,2)): a mean blob has shape (1, C, H, W)',
     False),
    ('output folder missing', ['mean.binaryproto', 'no/such.npy'],
     'cannot write the output no/such.npy: the folder no does not exist', True),
    ('output under a file', ['mean.binaryproto', 'mean.binaryproto/out.npy'],
     'cannot write the output mean.binaryproto/out.npy: a part of its path is a file, not a '
     'folder', True),
    ('output is a folder', ['mean.binaryproto', 'folder'],
     'cannot write the output folder: it is a folder', True),
]


@pytest.mark.parametrize('args, line, reached_output', [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
def test_a_failure_is_one_line(folder, capsys, args, line, reached_output):
    before = sorted(folder.listdir())
    assert cli.main(args, prog='tolvarin') == 1
    assert capsys.readouterr() == ('', 'tolvarin: %s\n' % line)
    # Nothing is written before the output file is opened, and the
    # temporary file is gone.
    assert sorted(folder.listdir()) == before


# (id, arguments, the module's line, or None where the output's folder
# fails before the conversion runs)
TRACEBACKS = [
    ('missing input', ['absent.binaryproto', 'out.npy'], 8),
    ('unparsable input', ['garbage.binaryproto', 'out.npy'], 8),
    ('trailing garbage', ['zero_tail.binaryproto', 'out.npy'], 8),
    ('data shorter than the dims', ['short.binaryproto', 'out.npy'], 11),
    ('three axes', ['three_axes.binaryproto', 'out.npy'], 13),
    ('output folder missing', ['mean.binaryproto', 'no/such.npy'], None),
]


# The Python conversion's own frame in a traceback, on Python 3, and that of
# conversion.convert, which holds the replace of the output.
CONVERSION_ENTRY = None if PY2 else re.compile(
    r'File "%s", line \d+, in save\n' % re.escape(conversion.__file__))
CONVERT_ENTRY = None if PY2 else re.compile(
    r'File "%s", line \d+, in convert\n' % re.escape(conversion.__file__))


@pytest.mark.parametrize('args, module_line', [row[1:] for row in TRACEBACKS],
                         ids=[row[0] for row in TRACEBACKS])
def test_traceback_instead_of_the_line(folder, capsys, args, module_line):
    assert cli.main(args, prog='tolvarin') == 1
    _, one_line = capsys.readouterr()
    assert cli.main(['--traceback'] + args, prog='tolvarin') == 1
    out, err = capsys.readouterr()
    assert out == ''
    assert err.startswith('Traceback (most recent call last):\n')
    # The call into the conversion, its own entry, and the same exception.
    if not PY2:
        assert CONVERT_ENTRY.search(err)
        assert bool(CONVERSION_ENTRY.search(err)) is (module_line is not None)
    elif module_line is None:
        assert 'data\\tolvarin' not in err
    else:
        assert ('    tolvarin.save(source, temporary)\n'
                '  File "data\\tolvarin", line %d, in data.tolvarin.save\n' % module_line) in err
    # The exception's own line, which the one line is or holds (a system
    # error's in words, naming its file's role); Python 3's traceback names
    # the exception's module too.
    last = err.splitlines()[-1]
    kind, _, text = last.partition(':')
    lines = set([last, kind.rsplit('.', 1)[-1] + ':' + text])
    if '[Errno ' in text:
        assert one_line.startswith(('tolvarin: cannot read the input %s: ' % args[0],
                                    'tolvarin: cannot write the output %s: ' % args[1]))
    else:
        assert any(one_line.endswith(': %s\n' % l) or '(%s):' % l in one_line for l in lines)


def make_links(folder):
    os.symlink('mean.binaryproto', str(folder.join('symlink.npy')))
    os.link(str(folder.join('mean.binaryproto')), str(folder.join('hardlink.npy')))
    os.symlink(str(folder.join('out.npy')), str(folder.join('link_to_out.binaryproto')))


# (id, arguments, the line after 'tolvarin: ')
REFUSALS = [
    ('same path', ['mean.binaryproto', 'mean.binaryproto'],
     "the output 'mean.binaryproto' is the input 'mean.binaryproto'"),
    ('same file, other spelling', ['mean.binaryproto', 'folder/../mean.binaryproto'],
     "the output 'folder/../mean.binaryproto' is the input 'mean.binaryproto'"),
    ('output a symlink to the input', ['mean.binaryproto', 'symlink.npy'],
     "the output 'symlink.npy' is the input 'mean.binaryproto'"),
    ('output a hard link of the input', ['mean.binaryproto', 'hardlink.npy'],
     "the output 'hardlink.npy' is the input 'mean.binaryproto'"),
    ('input a symlink to the output', ['link_to_out.binaryproto', 'out.npy'],
     "the output 'out.npy' is the input 'link_to_out.binaryproto'"),
    ('same missing file', ['absent.npy', 'absent.npy'],
     "the output 'absent.npy' is the input 'absent.npy'"),
    ('an empty device', ['/dev/null', 'out.npy'],
     "the input '/dev/null' is a character device, not a mean file"),
    ('a block device', ['/dev/loop0', 'out.npy'],
     "the input '/dev/loop0' is a block device, not a mean file"),
]


@pytest.mark.parametrize('args, line', [row[1:] for row in REFUSALS],
                         ids=[row[0] for row in REFUSALS])
def test_a_refusal_reads_and_writes_nothing(folder, capsys, args, line):
    if args[0] == '/dev/loop0' and not os.path.exists('/dev/loop0'):
        pytest.skip('no block device to name')
    folder.join('out.npy').write('previous contents')
    make_links(folder)
    before = [(path, path.read_binary()) for path in sorted(folder.listdir()) if path.isfile()]
    assert cli.main(args, prog='tolvarin') == 1
    assert capsys.readouterr() == ('', 'tolvarin: %s\n' % line)
    assert [(path, path.read_binary())
            for path in sorted(folder.listdir()) if path.isfile()] == before


def test_output_through_a_symlink_replaces_its_target(folder, capsys):
    folder.join('folder', 'mean.npy').write('previous contents')
    os.symlink('folder/mean.npy', str(folder.join('link.npy')))
    assert cli.main(['mean.binaryproto', 'link.npy'], prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    assert os.readlink(str(folder.join('link.npy'))) == 'folder/mean.npy'
    assert loaded('folder/mean.npy') == CONVERTED
    assert folder.join('folder').listdir() == [folder.join('folder', 'mean.npy')]


@pytest.mark.parametrize('old_mode', [None, 0o600, 0o640, 0o664])
def test_output_keeps_its_permissions(folder, capsys, old_mode):
    umask = os.umask(0o022)
    try:
        if old_mode is not None:
            folder.join('out.npy').write('previous contents')
            os.chmod(str(folder.join('out.npy')), old_mode)
        assert cli.main(['mean.binaryproto', 'out.npy'], prog='tolvarin') == 0
    finally:
        os.umask(umask)
    assert loaded('out.npy') == CONVERTED
    assert stat.S_IMODE(os.stat('out.npy').st_mode) == (0o644 if old_mode is None else old_mode)


def test_the_bytes_are_those_the_conversion_writes(folder):
    conversion.save('mean.binaryproto', 'by_save.npy')
    assert cli.main(['mean.binaryproto', 'by_command.npy'], prog='tolvarin') == 0
    by_command, by_save = folder.join('by_command.npy'), folder.join('by_save.npy')
    assert by_command.read_binary() == by_save.read_binary()


def test_the_conversion_gets_the_message_itself(folder, monkeypatch):
    # The bundled reader reads the floats from a message's own serialization;
    # the command's check for trailing bytes must not hide the message.
    from google.protobuf import message
    # The module holds Caffe's function from its start; the Python
    # conversion imports it from caffe.io as it runs.
    holder = conversion if PY2 else sys.modules['caffe.io']
    seen = []
    convert = holder.blobproto_to_array

    def recording(blob):
        seen.append(blob)
        return convert(blob)
    monkeypatch.setattr(holder, 'blobproto_to_array', recording)
    assert cli.main(['mean.binaryproto', 'out.npy'], prog='tolvarin') == 0
    assert [isinstance(blob, message.Message) for blob in seen] == [True]
    assert holder.blobproto_to_array is recording
    assert loaded('out.npy') == CONVERTED


def missing(*names):
    """argparse's words for positional arguments missing ('too few arguments'
    on 2.7, the names on Python 3)."""
    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise ValueError(message)
    parser = Parser()
    for name in names:
        parser.add_argument(name)
    with pytest.raises(ValueError) as raised:
        parser.parse_args([])
    return str(raised.value)


@pytest.mark.parametrize('args, error', [
    ([], missing('MEAN_BIN', 'MEAN_NPY')),
    (['mean.binaryproto'], missing('MEAN_NPY')),
    (['mean.binaryproto', 'out.npy', 'more.npy'], 'unrecognized arguments: more.npy'),
    (['--bogus', 'mean.binaryproto', 'out.npy'],
     "unrecognized arguments: --bogus (did you mean '--verbose'?)"),
    (['-mean.binaryproto', 'out.npy'], missing('MEAN_NPY')),
])
def test_wrong_arguments_print_the_usage(folder, capsys, args, error):
    assert cli.main(args, prog='tolvarin') == 2
    out, err = capsys.readouterr()
    assert out == ''
    assert normalized(err) == USAGE % 'tolvarin' + ' tolvarin: error: ' + error
    assert folder.join('out.npy').check() is False


@pytest.mark.parametrize('argv', [
    ['mean.binaryproto', 'out.npy'],
    ['', 'out.npy'],
    ['a b.binaryproto', 'describe'],
    ['./convert', 'x.npy'],
    ['-q', 'mean.binaryproto', 'out.npy'],
    ['mean.binaryproto', '--quiet', 'out.npy'],
    ['mean.binaryproto', 'out.npy', '-q', '-q'],
])
def test_two_files_alone_are_read_as_the_parser_reads_them(argv):
    # They need no parser; what the command then does is the same.
    options = cli._options(argv, 'tolvarin')
    assert isinstance(options, cli.PlainOptions)
    assert vars(options) == vars(arguments.plain_parser('tolvarin').parse_args(argv))


def test_every_command_word_has_its_parser():
    assert sorted(cli.COMMAND_WORDS) == sorted(arguments.COMMANDS) == \
        sorted(arguments.ARGUMENTS)


@pytest.mark.parametrize('word', cli.COMMAND_WORDS)
def test_every_usage_line_shows_the_options_of_its_parser(word):
    # from-values writes its usage by hand: it must not fall behind.
    usage = normalized(arguments.command_parser('tolvarin', word).format_usage())
    assert '[-q] [-v]' in usage
    assert ('[--force]' in usage) is (word in ('to-blob', 'from-values', 'from-image'))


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


EXECUTABLE = os.path.basename(sys.executable)


@pytest.mark.parametrize('argv0, name', [
    ('/usr/local/bin/tolvarin', 'tolvarin'),
    ('tolvarin', 'tolvarin'),
    ('/home/u/tolvarin/data/__main__.py', EXECUTABLE + ' -m data'),
    ('data/__main__.pyc', EXECUTABLE + ' -m data'),
    ('/home/u/src/tolvarin/__main__.py', EXECUTABLE + ' -m tolvarin'),
    ('tolvarin/__main__.pyc', EXECUTABLE + ' -m tolvarin'),
    ('', 'tolvarin'),
])
def test_program_name(argv0, name):
    assert cli.program_name(argv0) == name


class Outer(object):
    class Inner(Exception):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError('no text')


@pytest.mark.parametrize('exc, text', [
    (IOError(2, 'No such file or directory', 'x.npy'), os_error_line(errno.ENOENT, 'x.npy')),
    (DecodeError('Error parsing message'), 'DecodeError: Error parsing message'),
    (KeyError('k'), "KeyError: 'k'"),
    (RuntimeError(), 'RuntimeError'),
    (ValueError('first\nsecond\n'), 'ValueError: first second'),
    # Python 2.7 escapes what ASCII does not hold.
    (ValueError(u'caf\xe9'), 'ValueError: caf\\xe9' if PY2 else u'ValueError: caf\xe9'),
    # A class of a module by its own name; one whose str() fails, and a
    # syntax error, as traceback gives them.
    (Outer.Inner('m'), 'Inner: m'),
    (Unprintable(), 'Unprintable: <unprintable Unprintable object>' if PY2
     else 'Unprintable: <exception str() failed>'),
    (SyntaxError('bad', ('f.py', 1, 3, 'x = (\n')), 'SyntaxError: bad'),
])
def test_exception_line_is_one_line(exc, text):
    assert messages.exception_line(exc) == text


# ---------------------------------------------------------------------------
# In a fresh interpreter: python -m data (on 2.7), python -m tolvarin

def run_command(args, cwd, pythonpath=()):
    path = os.pathsep.join(list(pythonpath) + [child_environment()['PYTHONPATH']])
    process = subprocess.Popen([sys.executable] + MODULE_RUN + args, cwd=cwd,
                               env=child_environment({'PYTHONPATH': path}),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8'), err.decode('utf-8')


NOT_WRITTEN = 'not written'

# (id, fake Caffe's files or None, arguments, status, standard error, what
# the output holds)
COMMANDS = [
    ('no caffe: the bundled reader, nothing said', None, ['mean.binaryproto', 'out.npy'], 0, '',
     CONVERTED),
    ('no caffe, -v: the bundled reader, said once', None, ['-v', 'mean.binaryproto', 'out.npy'],
     0, FALLBACK % NO_CAFFE, CONVERTED),
    ('no caffe, a failure', None, ['absent.binaryproto', 'out.npy'], 1,
     'tolvarin: cannot read the input absent.binaryproto: it does not exist\n', NOT_WRITTEN),
    ('no caffe, -v, a failure: the reader said first', None,
     ['absent.binaryproto', 'out.npy', '--verbose'], 1,
     FALLBACK % NO_CAFFE + 'tolvarin: cannot read the input absent.binaryproto: it does not '
     'exist\n', NOT_WRITTEN),
    ('no caffe, --caffe', None, ['--caffe', 'mean.binaryproto', 'out.npy'], 1,
     'tolvarin: %s\n' % NO_CAFFE, NOT_WRITTEN),
    ('caffe', fakecaffe.WHOLE, ['mean.binaryproto', 'out.npy'], 0, '',
     (-np.array(CONVERTED)).tolist()),
    ('caffe, --caffe', fakecaffe.WHOLE, ['--caffe', 'mean.binaryproto', 'out.npy'], 0, '',
     (-np.array(CONVERTED)).tolist()),
    ('caffe, -v', fakecaffe.WHOLE, ['-v', 'mean.binaryproto', 'out.npy'], 0, CAFFE_SAID,
     (-np.array(CONVERTED)).tolist()),
    ('caffe without scikit-image', fakecaffe.WITHOUT_SKIMAGE, ['mean.binaryproto', 'out.npy'],
     0, '', CONVERTED),
    ('caffe without scikit-image, -v', fakecaffe.WITHOUT_SKIMAGE,
     ['-v', 'mean.binaryproto', 'out.npy'], 0, IN_PART % NO_SKIMAGE, CONVERTED),
    ('caffe without scikit-image, --caffe', fakecaffe.WITHOUT_SKIMAGE,
     ['--caffe', 'mean.binaryproto', 'out.npy'], 1,
     'tolvarin: %s\n' % NO_SKIMAGE, NOT_WRITTEN),
    ('a full disk', None, ['mean.binaryproto', '/dev/full'], 1,
     'tolvarin: cannot write the output /dev/full: the disk is full\n', None),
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
    (fakecaffe.WITHOUT_SKIMAGE, 4, 'init data.tolvarin', NO_SKIMAGE),
])
def test_caffe_traceback_shows_the_import(folder, fake, module_line, function, exc):
    pythonpath = [fakecaffe.write(folder.mkdir('fake'), fake)] if fake else []
    status, out, err = run_command(['--caffe', '--traceback', 'mean.binaryproto', 'out.npy'],
                                   str(folder), pythonpath)
    assert (status, out) == (1, '')
    assert err.startswith('Traceback (most recent call last):\n')
    # The module imports Caffe's names as it initializes; the Python
    # conversion's reader refuses the bundled one as the conversion starts.
    if PY2:
        assert '  File "data\\tolvarin", line %d, in %s\n' % (module_line, function) in err
    else:
        assert CONVERT_ENTRY.search(err)
    assert err.endswith('\n%s\n' % exc)


# ---------------------------------------------------------------------------
# In a fresh interpreter, in hostile settings: each case checks the status,
# standard error and what became of an existing output.

OLD_OUTPUT = b'an existing output'
LARGE_VALUES = 100000  # an 800 kB array: written while NumPy's call runs
LARGE_BLOB = blobwire.encode_blob(data=[0.25] * LARGE_VALUES, shape=[1, 1, 1, LARGE_VALUES])

# Writes the header through a file whose write waits: Ctrl-C comes while the
# output is half written. `file` is replaced before the module is imported,
# which then opens its output with it (2.7's builtin file is the module's).
# main() converts with the module where Caffe's names import: the bundled
# ones are put in place first, as a program of its own would.
SLOW_WRITE = r'''
import tolvarin.caffe_compat
tolvarin.caffe_compat.install()
import __builtin__, sys, time
BUILTIN_FILE = file
class SlowFile(BUILTIN_FILE):
    def write(self, data):
        BUILTIN_FILE.write(self, data)
        self.flush()
        sys.stdout.write('writing\n')
        sys.stdout.flush()
        time.sleep(60)
__builtin__.file = SlowFile
from tolvarin.cli import main
sys.exit(main(sys.argv[1:], prog='tolvarin'))
'''


@contextlib.contextmanager
def plain(folder):
    yield {}, None


@contextlib.contextmanager
def memory_limit(folder):
    # An endless input, should it be read, ends in a MemoryError, not in a
    # machine out of memory. AddressSanitizer's shadow memory cannot live
    # under such a limit: there the child goes without it.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    if 'libasan' in os.environ.get('LD_PRELOAD', ''):
        limit = None
    yield {'preexec_fn': limit}, None


@contextlib.contextmanager
def file_size_limit(folder):
    def limit():
        # Past the limit a write fails with EFBIG instead of killing.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
    yield {'preexec_fn': limit}, None


@contextlib.contextmanager
def full_disk(folder):
    # A file system of 64 kB holding the old output: the new one does not fit.
    small = folder.mkdir('small')
    if subprocess.call(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', str(small)]):
        pytest.skip('cannot mount a small file system')
    try:
        small.join('out.npy').write(OLD_OUTPUT, mode='wb')
        yield {}, None
        assert small.join('out.npy').read_binary() == OLD_OUTPUT
        assert temporary_files(small) == []
    finally:
        subprocess.check_call(['umount', str(small)])


def default_interrupt():
    # A suite started with Ctrl-C ignored (nohup, a background job) would
    # hand that on, and the child would never see KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def interrupted_while_writing(folder):
    def interrupt(process):
        assert process.stdout.readline() == b'writing\n'
        [temporary] = temporary_files(folder)
        assert folder.join(temporary).size() > 0
        process.send_signal(signal.SIGINT)
    yield {'command': ['-c', SLOW_WRITE], 'preexec_fn': default_interrupt}, interrupt


@contextlib.contextmanager
def interrupted_while_reading(folder):
    # A FIFO with a writer that never writes: the read waits.
    os.mkfifo(str(folder.join('in.fifo')))
    writer = os.open(str(folder.join('in.fifo')), os.O_RDWR)

    def interrupt(process):
        wait_for(lambda: temporary_files(folder))
        process.send_signal(signal.SIGINT)
    try:
        yield {'preexec_fn': default_interrupt}, interrupt
    finally:
        os.close(writer)


@contextlib.contextmanager
def fed_fifo(folder):
    os.mkfifo(str(folder.join('in.fifo')))

    def feed():
        with open(str(folder.join('in.fifo')), 'wb') as fifo:
            fifo.write(BLOB)
    writer = threading.Thread(target=feed)
    writer.start()
    try:
        yield {}, None
    finally:
        if writer.is_alive():
            # A child that never opened it: a reader of our own lets the
            # writer's open return.
            drain = os.open(str(folder.join('in.fifo')), os.O_RDONLY | os.O_NONBLOCK)
            writer.join()
            os.close(drain)
        writer.join()


@contextlib.contextmanager
def piped_stdin(folder):
    yield {'stdin': folder.join('mean.binaryproto').open('rb')}, None


def gone_reader(stream):
    @contextlib.contextmanager
    def setting(folder):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            yield {stream: writer}, None
        finally:
            os.close(writer)
    return setting


def on_dev_full(stream):
    @contextlib.contextmanager
    def setting(folder):
        with open('/dev/full', 'wb') as full:
            yield {stream: full}, None
    return setting


def closed(stream):
    descriptor = {'stdout': 1, 'stderr': 2}[stream]

    @contextlib.contextmanager
    def setting(folder):
        yield {'preexec_fn': lambda: os.close(descriptor), stream: None}, None
    return setting


def run_in(folder, args, setting):
    with setting(folder) as (options, during):
        command = options.pop('command', MODULE_RUN)
        streams = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        streams.update(options)
        process = subprocess.Popen([sys.executable] + command + args, cwd=str(folder),
                                   env=child_environment(), **streams)
        if during:
            during(process)
        out, err = communicate(process)
    return process.returncode, out, err


def said(line=None):
    # Nothing but a failure's line: the reader goes unsaid without -v.
    return ('tolvarin: %s\n' % line if line else '').encode()


CONVERTED_OUTPUT = 'converted'
UNWRITABLE = None  # standard error, or output, that cannot be read back
INTERRUPTED = b'tolvarin: interrupted\n'

# (id, the setting, arguments, status, standard error, what out.npy holds)
HOSTILE = [
    ('file-size limit, existing output', file_size_limit, ['large.binaryproto', 'out.npy'],
     1, said('out.npy: %s: %d requested and ' % (IOError.__name__, LARGE_VALUES)),
     OLD_OUTPUT),
    ('full disk, existing output', full_disk, ['large.binaryproto', 'small/out.npy'],
     1, said('small/out.npy: %s: %d requested and ' % (IOError.__name__, LARGE_VALUES)), None),
    ('the input as output', plain, ['mean.binaryproto', './mean.binaryproto'], 1,
     b"tolvarin: the output './mean.binaryproto' is the input 'mean.binaryproto'\n", OLD_OUTPUT),
    ('output through a symlink', plain, ['mean.binaryproto', 'link.npy'], 0, said(),
     CONVERTED_OUTPUT),
    pytest.param('Ctrl-C while writing', interrupted_while_writing,
                 ['mean.binaryproto', 'out.npy'], 130, INTERRUPTED, OLD_OUTPUT,
                 marks=native_module_only),
    ('Ctrl-C while reading', interrupted_while_reading, ['in.fifo', 'out.npy'], 130,
     INTERRUPTED, OLD_OUTPUT),
    ('/dev/urandom', memory_limit, ['/dev/urandom', 'out.npy'], 1,
     b"tolvarin: the input '/dev/urandom' is a character device, not a mean file\n", OLD_OUTPUT),
    ('/dev/zero', memory_limit, ['/dev/zero', 'out.npy'], 1,
     b"tolvarin: the input '/dev/zero' is a character device, not a mean file\n", OLD_OUTPUT),
    ('a FIFO fed by a writer', fed_fifo, ['in.fifo', 'out.npy'], 0, said(),
     CONVERTED_OUTPUT),
    ('/dev/stdin from a file', piped_stdin, ['/dev/stdin', 'out.npy'], 0, said(),
     CONVERTED_OUTPUT),
    ('trailing garbage', plain, ['zero_tail.binaryproto', 'out.npy'], 1,
     said('zero_tail.binaryproto: not a Caffe blob (DecodeError: %s)%s'
              % (trailing_garbage_message(ZERO_TAIL), MEAN_FILE)), OLD_OUTPUT),
    ('stderr on /dev/full', on_dev_full('stderr'), ['mean.binaryproto', 'out.npy'], 0,
     UNWRITABLE, CONVERTED_OUTPUT),
    ('stderr closed', closed('stderr'), ['mean.binaryproto', 'out.npy'], 0, UNWRITABLE,
     CONVERTED_OUTPUT),
    ('stderr a pipe without reader', gone_reader('stderr'), ['mean.binaryproto', 'out.npy'], 0,
     UNWRITABLE, CONVERTED_OUTPUT),
    ('stderr closed, a failure', closed('stderr'), ['garbage.binaryproto', 'out.npy'], 1,
     UNWRITABLE, OLD_OUTPUT),
    ('--help, stdout closed', closed('stdout'), ['--help'], 1, b'', OLD_OUTPUT),
    ('--help, stdout a pipe without reader', gone_reader('stdout'), ['--help'], 1, b'',
     OLD_OUTPUT),
    ('--version, stdout on /dev/full', on_dev_full('stdout'), ['--version'], 1, b'', OLD_OUTPUT),
    ('usage error, stderr on /dev/full', on_dev_full('stderr'), ['mean.binaryproto'], 2,
     UNWRITABLE, OLD_OUTPUT),
]


def rows(table):
    # The rows without their ids, each param's marks kept.
    return [pytest.param(*row.values[1:], marks=row.marks) if hasattr(row, 'values')
            else row[1:] for row in table]


def row_ids(table):
    return [row.values[0] if hasattr(row, 'values') else row[0] for row in table]


@pytest.mark.parametrize('setting, args, status, err, output', rows(HOSTILE),
                         ids=row_ids(HOSTILE))
def test_command_in_a_hostile_setting(folder, setting, args, status, err, output):
    folder.join('large.binaryproto').write(LARGE_BLOB, mode='wb')
    folder.join('out.npy').write(OLD_OUTPUT, mode='wb')
    os.symlink('out.npy', str(folder.join('link.npy')))
    result = run_in(folder, args, setting)
    assert result[0] == status, result
    if err is not UNWRITABLE:
        assert result[2].startswith(err.rstrip(b'\n')), result
        assert result[2].count(b'\n') == err.count(b'\n'), result
    if output == CONVERTED_OUTPUT:
        assert loaded('out.npy') == CONVERTED
    elif output is not None:
        assert folder.join('out.npy').read_binary() == output
    assert folder.join('link.npy').islink()
    assert temporary_files(folder) == []
# One BLAS thread for the command's own process

# A caffe.io that reports, as the module imports it (NumPy is loaded by
# then), how many threads its process runs and what it holds for BLAS.
THREAD_PROBE = fakecaffe.CAFFE_IO + '''
import json, os, sys
from tolvarin.cli import BLAS_THREADS
sys.stderr.write(json.dumps([len(os.listdir('/proc/self/task'))]
                            + [os.environ.get(name) for name in BLAS_THREADS]) + '\\n')
'''

# The console script's and tools/convert's way in.
ENTRY_POINT = 'import sys\nfrom tolvarin.cli import command\nsys.exit(command())\n'


def blas_environment(pythonpath, settings):
    environment = child_environment({'PYTHONPATH': pythonpath})
    for name in cli.BLAS_THREADS:
        environment.pop(name, None)
    environment.update(settings)
    return environment


def numpy_threads(settings):
    """The threads of a process that imports NumPy under these settings."""
    code = 'import os, numpy\nprint(len(os.listdir("/proc/self/task")))'
    environment = blas_environment(child_environment()['PYTHONPATH'], settings)
    return int(subprocess.check_output([sys.executable, '-c', code], env=environment))


@pytest.mark.parametrize('way_in', [MODULE_RUN, ['-c', ENTRY_POINT]],
                         ids=[' '.join(MODULE_RUN), 'console script'])
@pytest.mark.parametrize('settings', [
    {},
    {'OPENBLAS_NUM_THREADS': '3'},
    {'OMP_NUM_THREADS': '2'},
    {'OPENBLAS_NUM_THREADS': '2', 'OMP_NUM_THREADS': '4', 'MKL_NUM_THREADS': '5'},
    {'OPENBLAS_NUM_THREADS': ''},
], ids=['none set', 'openblas set', 'omp set', 'all set', 'set empty'])
def test_the_command_runs_one_blas_thread_unless_told(folder, way_in, settings):
    fake = fakecaffe.write(folder.mkdir('fake'), dict(fakecaffe.WHOLE, **{'caffe/io.py':
                                                                          THREAD_PROBE}))
    path = os.pathsep.join([fake, child_environment()['PYTHONPATH']])
    process = subprocess.Popen([sys.executable] + way_in + ['mean.binaryproto', 'out.npy'],
                               cwd=str(folder), env=blas_environment(path, settings),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process)
    assert (process.returncode, out) == (0, b'')
    report = json.loads(err)
    threads, values = report[0], report[1:]
    seen = dict((name, settings.get(name, '1')) for name in cli.BLAS_THREADS)
    assert values == [seen[name] for name in cli.BLAS_THREADS]
    # As many threads as the user's own settings, one for what is not set.
    assert threads == numpy_threads(seen)
    if not settings:
        assert threads == 1


# A caffe.io whose exit function writes to standard output, unflushed.
EXIT_PROBE = fakecaffe.CAFFE_IO + '''
import atexit, sys
atexit.register(lambda: sys.stdout.write('exit function ran\\n'))
'''


@pytest.mark.parametrize('way_in', [MODULE_RUN, ['-c', ENTRY_POINT]],
                         ids=[' '.join(MODULE_RUN), 'console script'])
@pytest.mark.parametrize('args, status, out', [
    (['mean.binaryproto', 'out.npy'], 0, b'exit function ran\n'),
    (['missing.binaryproto', 'out.npy'], 1, b'exit function ran\n'),
    (['describe', 'mean.binaryproto'], 0, b'shape (1, 2, 3)'),
    (['--bogus'], 2, b''),
], ids=['converted', 'failed', 'described', 'usage error'])
def test_the_process_ends_as_any_would(folder, way_in, args, status, out):
    # The command's process ends without the interpreter's teardown, but
    # with its exit functions, its buffered output and its status.
    fake = fakecaffe.write(folder.mkdir('fake'), dict(fakecaffe.WHOLE, **{'caffe/io.py':
                                                                          EXIT_PROBE}))
    environment = child_environment()
    environment['PYTHONPATH'] = os.pathsep.join([fake, environment['PYTHONPATH']])
    environment.pop('PYTHONUNBUFFERED', None)  # its standard output buffered, into a pipe
    process = subprocess.Popen([sys.executable] + way_in + args, cwd=str(folder),
                               env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, _ = communicate(process)
    assert process.returncode == status
    assert out in stdout
    if status == 0 and args[0] != 'describe':
        assert np.load(str(folder.join('out.npy'))).shape == (1, 2, 3)


IMPORTS = [
    'import data.tolvarin' if PY2 else 'import tolvarin.conversion',
    'import tolvarin.caffe_compat',
    'import tolvarin.cli',
    # main() in a program that has NumPy already changes nothing either.
    'import numpy\nfrom tolvarin.cli import main\nmain(["mean.binaryproto", "out.npy"])',
]


@pytest.mark.parametrize('code', IMPORTS, ids=['tolvarin', 'caffe_compat', 'cli', 'main()'])
def test_a_program_keeps_its_blas_settings(python, folder, code):
    status, out, err = python('''
        import os
        for name in %r:
            os.environ.pop(name, None)
        %s
        print([os.environ.get(name) for name in %r])
    ''' % (cli.BLAS_THREADS, code.replace('\n', '\n        '), cli.BLAS_THREADS),
                              cwd=str(folder))
    assert (status, err) == (0, '')
    assert out == '[None, None, None]\n'


# ---------------------------------------------------------------------------
# Every name the file system takes, and each refusal with its own error

def long_name(length):
    return 'n' * (length - len('.npy')) + '.npy'


@pytest.mark.parametrize('length', [244, 250, 255])
def test_a_name_as_long_as_the_file_system_takes_converts(folder, capsys, length):
    assert cli.main(['mean.binaryproto', long_name(length)], prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    assert loaded(long_name(length)) == CONVERTED
    assert [name for name in os.listdir('.') if name.endswith('.tmp')] == []


SLASHED = ("the output '%s' ends with '/', which names a folder, not a file: give the file's "
           "name without it")

# (id, arguments before the output, the output)
TRAILING_SLASHES = [
    ('new name', [], 'newname/'),
    ('existing file', [], 'previous.npy/'),
    ('a layout', ['--rgb'], 'previous.npy/'),
    ('to-blob', ['to-blob', 'previous.npy'], 'newname/'),
    ('preview', ['preview'], 'previous.npy/'),
]


@pytest.mark.parametrize('before, output', [row[1:] for row in TRAILING_SLASHES],
                         ids=[row[0] for row in TRAILING_SLASHES])
def test_a_trailing_slash_is_refused_and_nothing_written(folder, capsys, before, output):
    if 'preview' in before:
        pytest.importorskip('PIL.Image')
    np.save('previous.npy', np.zeros((1, 2, 3)))
    contents = folder.join('previous.npy').read_binary()
    names = sorted(os.listdir('.'))
    source = [] if 'to-blob' in before else ['mean.binaryproto']
    assert cli.main(before + source + [output], prog='tolvarin') == 1
    assert capsys.readouterr() == ('', 'tolvarin: %s\n' % (SLASHED % output))
    assert sorted(os.listdir('.')) == names
    assert folder.join('previous.npy').read_binary() == contents


@contextlib.contextmanager
def read_only_folder(folder):
    # A small tmpfs, remounted read-only with a file on it.
    mount = folder.mkdir('ro')
    if subprocess.call(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', str(mount)]):
        pytest.skip('cannot mount a file system')
    try:
        mount.join('out.npy').write(OLD_OUTPUT, mode='wb')
        if subprocess.call(['mount', '-o', 'remount,ro', str(mount)]):
            pytest.skip('cannot remount it read-only')
        yield
    finally:
        subprocess.check_call(['umount', str(mount)])


@contextlib.contextmanager
def symlink_loop(folder):
    os.symlink('loop.npy', str(folder.join('other.npy')))
    os.symlink('other.npy', str(folder.join('loop.npy')))
    yield


# (id, setting, output, the line after 'tolvarin: ')
OWN_ERRORS = [
    ('read-only file system, existing output', read_only_folder, 'ro/out.npy',
     'cannot write the output ro/out.npy: its file system is read-only'),
    ('read-only file system, new output', read_only_folder, 'ro/new.npy',
     'cannot write the output ro/new.npy: its file system is read-only'),
    ('symlink loop', symlink_loop, 'loop.npy',
     'cannot write the output loop.npy: its symbolic links loop'),
]


@pytest.mark.parametrize('setting, output, line', [row[1:] for row in OWN_ERRORS],
                         ids=[row[0] for row in OWN_ERRORS])
def test_an_output_that_cannot_be_written_says_why(folder, capsys, setting, output, line):
    with setting(folder):
        names = sorted(os.listdir(os.path.dirname(output) or '.'))
        assert cli.main(['mean.binaryproto', output], prog='tolvarin') == 1
        assert capsys.readouterr() == ('', 'tolvarin: %s\n' % line)
        assert sorted(os.listdir(os.path.dirname(output) or '.')) == names


# A program with handlers of its own: main() leaves them, and the BLAS
# settings, as they were.
PROGRAM = '''
import json, os, signal, sys
%s
def mine(signum, frame):
    pass
for name in %r:
    os.environ.pop(name, None)
signal.signal(signal.SIGTERM, mine)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
before = [repr(signal.getsignal(n)) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
from tolvarin.cli import main
statuses = [main(['mean.binaryproto', 'out.npy']), main(['missing.binaryproto', 'out.npy'])]
after = [repr(signal.getsignal(n)) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
print(json.dumps([statuses, after == before, [os.environ.get(name) for name in %r]]))
'''


@pytest.mark.parametrize('numpy_first', [False, True], ids=['without NumPy', 'with NumPy'])
def test_main_leaves_a_programs_process_settings(python, folder, numpy_first):
    code = PROGRAM % ('import numpy' if numpy_first else '', cli.BLAS_THREADS, cli.BLAS_THREADS)
    # Without the bundled reader installed first, which loads NumPy.
    status, out, err = python(code, cwd=str(folder), caffe=False)
    assert status == 0, err
    assert json.loads(out.splitlines()[-1]) == [[0, 1], True, [None, None, None]]
