"""The command line, tolvarin MEAN_BIN MEAN_NPY (or python2.7 -m data
MEAN_BIN MEAN_NPY): data.tolvarin.save for one file, with Caffe's Python
interface or, where that does not import, the bundled reader."""
from __future__ import absolute_import

import argparse
import contextlib
import os
import stat
import sys
import traceback
import warnings

from data import __version__, safefile

NAME = 'tolvarin'

# What NumPy's BLAS reads for its thread count, as it loads.
BLAS_THREADS = ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS')

DESCRIPTION = """\
Converts a Caffe mean blob file MEAN_BIN (a serialized BlobProto, such as the
mean.binaryproto of a Caffe training set) into the NumPy array file MEAN_NPY.
The blob becomes an array as Caffe's blobproto_to_array makes it (float64,
the blob's own channel order), its first axis (1 for a mean) is dropped, so
1 x C x H x W becomes C x H x W, and numpy.save writes it."""

EPILOG = """\
Caffe's messages (caffe.proto.caffe_pb2) and blobproto_to_array (caffe.io)
come from Caffe's own Python interface when it imports; otherwise from the
Caffe-compatible reader bundled with tolvarin, and one line on standard error
says so. A failure prints one line, 'tolvarin: ERROR_TYPE: message', on
standard error and exits with status 1 (130 for Ctrl-C); success prints
nothing. MEAN_NPY is replaced only by a complete file: on any failure an
existing one stays as it was."""


class Refused(Exception):
    """What the command itself declines to do, before anything is read or
    written; its message is the whole line."""


class _Parser(argparse.ArgumentParser):
    # Help, version and usage are written on a best-effort basis; a failed
    # write is remembered for the exit status.
    write_failed = False

    def _print_message(self, message, file=None):
        if message and not _say(message, file or sys.stderr):
            self.write_failed = True


class _Version(argparse.Action):
    # argparse of 2.7 prints a version to standard error.
    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super(_Version, self).__init__(option_strings, dest, nargs=0,
                                       default=argparse.SUPPRESS, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        parser._print_message('%s %s\n' % (NAME, __version__), sys.stdout)
        parser.exit()


def _parser(prog):
    parser = _Parser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('MEAN_BIN', help='the Caffe mean blob file to read')
    parser.add_argument('MEAN_NPY', help='the .npy file to write (replaced if it exists)')
    parser.add_argument('--caffe', action='store_true',
                        help="use Caffe's own Python interface or fail; never the bundled reader")
    parser.add_argument('--traceback', action='store_true',
                        help='on failure, print the full traceback instead of one line')
    parser.add_argument('--version', action=_Version, help='print the version and exit')
    return parser


def _say(text, stream=None):
    """Writes text to stream (standard error by default) and returns whether
    that worked: a closed or full stream, or a pipe whose reader has gone,
    never stops the command."""
    stream = stream or sys.stderr
    try:
        stream.write(text)
        stream.flush()
    except (IOError, OSError, ValueError):
        return False
    return True


def program_name(argv0):
    """The program as it was invoked: the command's name, or the
    interpreter's with -m data for a module run."""
    name = os.path.basename(argv0)
    if name in ('__main__.py', '__main__.pyc'):
        return '%s -m data' % (os.path.basename(sys.executable) or 'python2.7')
    return name or NAME


def describe(exc):
    """'ExceptionType: message', as a traceback ends, on one line."""
    text = traceback.format_exception_only(type(exc), exc)[-1]
    return ' '.join(part for part in text.splitlines() if part.strip())


def _same_file(first, second):
    if first == second or os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False  # one of them does not exist


def _check_paths(mean_bin, mean_npy):
    if _same_file(mean_bin, mean_npy):
        raise Refused('the output %r is the input %r' % (mean_npy, mean_bin))
    try:
        mode = os.stat(mean_bin).st_mode
    except OSError:
        return  # save names it as it opens it
    for is_kind, kind in (stat.S_ISCHR, 'character'), (stat.S_ISBLK, 'block'):
        if is_kind(mode):
            raise Refused('the input %r is a %s device, not a mean file' % (mean_bin, kind))


class _WholeBlob(object):
    """A BlobProto whose ParseFromString fails unless the message took every
    byte. Protobuf's C++ runtime stops at a zero byte or a stray end-group
    tag and takes what came before for the whole message, with only a
    warning; its Python runtime raises DecodeError."""
    __slots__ = ('_blob',)

    def __init__(self, blob):
        object.__setattr__(self, '_blob', blob)

    def __getattr__(self, name):
        return getattr(self._blob, name)

    def __setattr__(self, name, value):
        setattr(self._blob, name, value)

    def ParseFromString(self, serialized):
        from google.protobuf.message import DecodeError
        with warnings.catch_warnings():
            # The C++ runtime leaves this warning's exception pending if it
            # raises; it is reported as the DecodeError below.
            warnings.filterwarnings('ignore', 'Unexpected end-group tag', RuntimeWarning)
            size = self._blob.ParseFromString(serialized)
        if size is not None and size != len(serialized):
            raise DecodeError('Error parsing message')
        return size


@contextlib.contextmanager
def _whole_blobs(module):
    # For this call, the module's line 7 makes a _WholeBlob, so that a file
    # with trailing garbage fails where any corrupt file does: at line 8.
    # Line 11 gets the message itself, so that the conversion sees the very
    # object it would see without this (the bundled reader's fast path asks
    # for a message).
    caffe_pb2 = module.caffe_pb2
    message = caffe_pb2.BlobProto
    convert = module.blobproto_to_array
    caffe_pb2.BlobProto = lambda: _WholeBlob(message())
    module.blobproto_to_array = lambda blob: convert(
        blob._blob if isinstance(blob, _WholeBlob) else blob)
    try:
        yield
    finally:
        caffe_pb2.BlobProto = message
        module.blobproto_to_array = convert


def _convert(options):
    _check_paths(options.MEAN_BIN, options.MEAN_NPY)
    if not options.caffe:
        from data import caffe_compat
        if caffe_compat.install():
            _say("%s: using the bundled Caffe-compatible reader: Caffe's Python interface "
                 "does not import (%s)\n" % (NAME, describe(caffe_compat.reason)))
    from data import tolvarin
    with safefile.replacing(options.MEAN_NPY) as temporary, _whole_blobs(tolvarin):
        tolvarin.save(options.MEAN_BIN, temporary)


def main(argv=None, prog=None):
    """Runs the command for argv (sys.argv[1:] by default) and returns its
    exit status: 0 done, 1 failed, 2 wrong arguments, 130 interrupted."""
    if 'numpy' not in sys.modules:
        # A conversion does no linear algebra: BLAS threads would only spin.
        for name in BLAS_THREADS:
            os.environ.setdefault(name, '1')
    if argv is None:
        argv = sys.argv[1:]
    parser = _parser(prog or program_name(sys.argv[0]))
    try:
        options = parser.parse_args(argv)
    except SystemExit as stop:  # help, version and usage errors
        return stop.code or int(parser.write_failed)
    try:
        _convert(options)
    except KeyboardInterrupt:
        _say('%s: interrupted\n' % NAME)
        return 130
    except Refused as refusal:
        _say('%s: %s\n' % (NAME, refusal))
        return 1
    except Exception as exc:
        _say(traceback.format_exc() if options.traceback else '%s: %s\n' % (NAME, describe(exc)))
        return 1
    return 0
