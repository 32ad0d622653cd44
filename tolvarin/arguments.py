"""The parsers of the command line: the plain conversion, tolvarin MEAN_BIN
MEAN_NPY [options], and one for each command word. tolvarin.cli converts two
files named with no option without them."""
from __future__ import absolute_import

import argparse
import sys

from tolvarin import __version__
from tolvarin.messages import NAME, say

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
layout. JSON has no number for infinities and NaN: a value that is one is the
string "Infinity", "-Infinity" or "NaN" (a channel that holds both infinities
has the mean NaN).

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


class _Parser(argparse.ArgumentParser):
    # Help, version and usage are written on a best-effort basis; a failed
    # write is remembered for the exit status.
    write_failed = False

    def _print_message(self, message, file=None):
        # argparse hands the stream it means: None is one that is closed.
        if message and not say(message, file):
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
    parser.set_defaults(command='convert', input='MEAN_BIN')


def plain_parser(prog):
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
    parser.set_defaults(command='describe', input='FILE')


def _to_blob_arguments(parser):
    parser.add_argument('MEAN_NPY', help='the .npy (or .npz) file to read')
    parser.add_argument('MEAN_BIN',
                        help='the Caffe mean blob file to write (replaced if it exists)')
    parser.add_argument('--channels-last', action='store_true',
                        help='the array is (H, W, C) or (1, H, W, C): move its channels first')
    _common_arguments(parser)
    parser.set_defaults(command='to-blob', input='MEAN_NPY')


def _preview_arguments(parser):
    parser.add_argument('FILE', help='the Caffe mean blob, or .npy file, to show')
    parser.add_argument('PNG', help='the PNG file to write (replaced if it exists)')
    parser.add_argument('--stretch', action='store_true',
                        help='map the values from their own range to 0..255 instead of clipping '
                        'them')
    _common_arguments(parser)
    parser.set_defaults(command='preview', input='FILE')


def command_parser(prog, name):
    """The parser of one command word, named 'PROG NAME' in its usage."""
    parser = _Parser(prog='%s %s' % (prog, name),
                     formatter_class=argparse.RawDescriptionHelpFormatter, **COMMANDS[name])
    ARGUMENTS[name](parser)
    return parser


ARGUMENTS = {'convert': _convert_arguments, 'describe': _describe_arguments,
             'to-blob': _to_blob_arguments, 'preview': _preview_arguments}
