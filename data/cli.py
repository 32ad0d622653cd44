"""The command line, tolvarin MEAN_BIN MEAN_NPY (or python2.7 -m data
MEAN_BIN MEAN_NPY): data.tolvarin.save for one file, with Caffe's Python
interface or, where that does not import, the bundled reader. Its other
forms (describe, to-blob, preview, the options of convert) are data.forms;
this module parses and dispatches."""
from __future__ import absolute_import

import argparse
import contextlib
import errno
import json
import os
import stat
import sys
import traceback

from data import __version__, safefile

NAME = 'tolvarin'

# What NumPy's BLAS reads for its thread count, as it loads.
BLAS_THREADS = ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS')

# glibc's mallopt setting for the size from which a block gets its own
# mapping, and the size the command fixes it at.
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD = 128 * 1024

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
existing one stays as it was.

The options --per-channel, --rgb, --hwc and --float32 write the mean in the
form another framework takes (any together). Other commands:
  tolvarin describe FILE [--json]           what a mean file holds
  tolvarin to-blob MEAN_NPY MEAN_BIN        an array back to a Caffe mean blob
  tolvarin preview FILE PNG [--stretch]     the mean as a picture
'tolvarin COMMAND -h' tells more; 'tolvarin convert MEAN_BIN MEAN_NPY' is this
command. A file named like a command is reached as ./describe.

example, the mean for PyTorch- or OpenCV-style input (RGB, H x W x C):
  tolvarin mean.binaryproto mean_rgb_hwc.npy --rgb --hwc"""

COMMANDS = {
    'convert': dict(
        description=DESCRIPTION,
        epilog="""\
--per-channel writes the mean of each channel, shape (C,) (also with --hwc);
--rgb reverses the channels (Caffe's are usually BGR); --hwc puts them last,
H x W x C; --float32 writes float32 values instead of float64.

example: tolvarin convert mean.binaryproto mean_rgb.npy --per-channel --rgb"""),
    'describe': dict(
        description="""\
Prints what the mean file FILE holds, writing nothing: for a Caffe blob its
stored shape and where that came from (the legacy num, channels, height,
width or shape.dim), and the shape it converts to; the range of its values;
the mean of each channel in the stored order (Caffe's is usually BGR) and, for
3 channels, in RGB order. FILE is a blob or a .npy (or .npz) file.""",
        epilog="""\
With --json, one JSON object: shape (as converted), stored_shape, dims_from
("legacy" or "shape"; both null for a .npy), min, max, channel_means (stored
order), channel_means_rgb (3 channels, else null), and file, kind, dtype,
layout.

example: tolvarin describe mean.binaryproto --json"""),
    'to-blob': dict(
        description="""\
Writes the array of MEAN_NPY (a .npy, or a .npz of one array), of shape
(C, H, W) or (1, C, H, W), as the Caffe mean blob MEAN_BIN: num 1 and the
legacy channels, height, width, as Caffe's own mean tool writes them, with
the values as float32 (one line on standard error says when that changed any
of them). The conversion of MEAN_BIN gives the array back.""",
        epilog="example: tolvarin to-blob mean.npy mean.binaryproto"),
    'preview': dict(
        description="""\
Writes the mean image of FILE (a Caffe blob, or a .npy of shape (C, H, W))
as the PNG file PNG: 3 channels shown in RGB order (the stored order taken as
BGR), 1 channel as grey, values clipped to 0..255 (or, with --stretch, their
own range stretched to it). Needs Pillow: pip install 'tolvarin[preview]'.""",
        epilog="example: tolvarin preview mean.binaryproto mean.png --stretch"),
}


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


def _common_arguments(parser):
    parser.add_argument('--caffe', action='store_true',
                        help="use Caffe's own Python interface or fail; never the bundled reader")
    parser.add_argument('--traceback', action='store_true',
                        help='on failure, print the full traceback instead of one line')
    parser.add_argument('--version', action=_Version, help='print the version and exit')


def _convert_arguments(parser):
    parser.add_argument('MEAN_BIN', help='the Caffe mean blob file to read')
    parser.add_argument('MEAN_NPY', help='the .npy file to write (replaced if it exists)')
    _common_arguments(parser)
    parser.add_argument('--per-channel', action='store_true',
                        help='the mean of each channel, shape (C,)')
    parser.add_argument('--rgb', action='store_true', help='the channels reversed: BGR to RGB')
    parser.add_argument('--hwc', action='store_true', help='channels last, H x W x C')
    parser.add_argument('--float32', action='store_true', help='float32 instead of float64')
    parser.set_defaults(run=_convert, input='MEAN_BIN')


def _parser(prog):
    """The plain command: the conversion, with no command word."""
    parser = _Parser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    _convert_arguments(parser)
    return parser


def _describe_arguments(parser):
    parser.add_argument('FILE', help='the Caffe mean blob, or .npy file, to describe')
    parser.add_argument('--json', action='store_true',
                        help='print one JSON object instead of lines')
    _common_arguments(parser)
    parser.set_defaults(run=_describe, input='FILE')


def _to_blob_arguments(parser):
    parser.add_argument('MEAN_NPY', help='the .npy (or .npz) file to read')
    parser.add_argument('MEAN_BIN',
                        help='the Caffe mean blob file to write (replaced if it exists)')
    parser.add_argument('--channels-last', action='store_true',
                        help='the array is (H, W, C) or (1, H, W, C): move its channels first')
    _common_arguments(parser)
    parser.set_defaults(run=_to_blob, input='MEAN_NPY')


def _preview_arguments(parser):
    parser.add_argument('FILE', help='the Caffe mean blob, or .npy file, to show')
    parser.add_argument('PNG', help='the PNG file to write (replaced if it exists)')
    parser.add_argument('--stretch', action='store_true',
                        help='map the values from their own range to 0..255 instead of clipping '
                        'them')
    _common_arguments(parser)
    parser.set_defaults(run=_preview, input='FILE')


def _command_parser(prog, name):
    """The parser of one command word, named 'PROG NAME' in its usage."""
    parser = _Parser(prog='%s %s' % (prog, name),
                     formatter_class=argparse.RawDescriptionHelpFormatter, **COMMANDS[name])
    ARGUMENTS[name](parser)
    return parser


def _command(argv):
    """The command word of argv and the arguments around it, or None and
    argv when its first argument that is no option names no command: the
    plain conversion, where a file named like a command is ./describe, or
    follows --."""
    for index, arg in enumerate(argv):
        if arg == '--':
            break
        if arg.startswith('-') and arg != '-':
            continue  # every option of the plain command takes no value
        if arg in COMMANDS:
            return arg, argv[:index] + argv[index + 1:]
        break
    return None, argv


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
    _check_input(mean_bin)


def _check_input(mean_bin):
    try:
        mode = os.stat(mean_bin).st_mode
    except OSError:
        return  # save names it as it opens it
    for is_kind, kind in (stat.S_ISCHR, 'character'), (stat.S_ISBLK, 'block'):
        if is_kind(mode):
            raise Refused('the input %r is a %s device, not a mean file' % (mean_bin, kind))


class _WholeBlob(object):
    """A BlobProto whose ParseFromString fails unless the message took every
    byte (data.forms.parse_whole)."""
    __slots__ = ('_blob',)

    def __init__(self, blob):
        object.__setattr__(self, '_blob', blob)

    def __getattr__(self, name):
        return getattr(self._blob, name)

    def __setattr__(self, name, value):
        setattr(self._blob, name, value)

    def ParseFromString(self, serialized):
        from data.forms import parse_whole
        return parse_whole(self._blob, serialized)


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


def _caffe(options):
    if not options.caffe:
        from data import caffe_compat
        if caffe_compat.install():
            _say("%s: using the bundled Caffe-compatible reader: Caffe's Python interface "
                 "does not import (%s)\n" % (NAME, describe(caffe_compat.reason)))


def _form(options):
    return dict(per_channel=options.per_channel, rgb=options.rgb, hwc=options.hwc,
                float32=options.float32)


def _convert(options):
    _check_paths(options.MEAN_BIN, options.MEAN_NPY)
    _caffe(options)
    from data import tolvarin
    if any(_form(options).values()):
        from data import forms
        with _whole_blobs(tolvarin):
            forms.convert(options.MEAN_BIN, options.MEAN_NPY, **_form(options))
        return
    with safefile.replacing(options.MEAN_NPY) as temporary, _whole_blobs(tolvarin):
        tolvarin.save(options.MEAN_BIN, temporary)


def _describe(options):
    from data import forms
    _check_input(options.FILE)
    _caffe(options)
    facts = forms.description(options.FILE)
    if options.json:
        text = json.dumps(facts, sort_keys=True) + '\n'
    else:
        text = ''.join(line + '\n' for line in forms.description_lines(facts))
    if not _say(text, sys.stdout):
        raise IOError(errno.EIO, 'the result could not be written', '<stdout>')


def _to_blob(options):
    from data import forms
    _check_paths(options.MEAN_NPY, options.MEAN_BIN)
    _caffe(options)
    notice = forms.to_blob(options.MEAN_NPY, options.MEAN_BIN, options.channels_last)
    if notice:
        _say('%s: %s\n' % (NAME, notice))


def _preview(options):
    from data import forms
    forms.png_module()  # before anything is read: without Pillow, say so at once
    _check_paths(options.FILE, options.PNG)
    _caffe(options)
    forms.preview(options.FILE, options.PNG, options.stretch)


def _failure(options, exc):
    """The one line of a failure: the form's own message, or the exception,
    after the name of the file the form read where the exception names no
    file and is no missing Caffe (the plain conversion keeps the exception's
    line alone)."""
    if options.run is _convert and not any(_form(options).values()):
        return describe(exc)
    from data import forms
    if isinstance(exc, forms.FormError):
        return str(exc)
    if isinstance(exc, ImportError) or getattr(exc, 'filename', None) is not None:
        return describe(exc)
    return '%s: %s' % (getattr(options, options.input), describe(exc))


ARGUMENTS = {'convert': _convert_arguments, 'describe': _describe_arguments,
             'to-blob': _to_blob_arguments, 'preview': _preview_arguments}


def _return_large_blocks():
    # glibc raises its mapping threshold each time a large block is freed, so
    # the reader's freed serialization (a whole blob's size) would stay in the
    # heap for the rest of the run; a fixed threshold hands such blocks back
    # to the system as they are freed.
    try:
        import ctypes
        ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)
    except (ImportError, OSError, AttributeError):
        pass  # not glibc: its allocator keeps its own rules


def main(argv=None, prog=None):
    """Runs the command for argv (sys.argv[1:] by default) and returns its
    exit status: 0 done, 1 failed, 2 wrong arguments, 130 interrupted."""
    if 'numpy' not in sys.modules:
        # A conversion does no linear algebra: BLAS threads would only spin.
        for name in BLAS_THREADS:
            os.environ.setdefault(name, '1')
        _return_large_blocks()
    if argv is None:
        argv = sys.argv[1:]
    prog = prog or program_name(sys.argv[0])
    command, args = _command(list(argv))
    parser = _parser(prog) if command is None else _command_parser(prog, command)
    try:
        options = parser.parse_args(args)
    except SystemExit as stop:  # help, version and usage errors
        return stop.code or int(parser.write_failed)
    try:
        options.run(options)
    except KeyboardInterrupt:
        _say('%s: interrupted\n' % NAME)
        return 130
    except Refused as refusal:
        _say('%s: %s\n' % (NAME, refusal))
        return 1
    except Exception as exc:
        _say(traceback.format_exc() if options.traceback
             else '%s: %s\n' % (NAME, _failure(options, exc)))
        return 1
    return 0
