"""The parsers of the command line: the plain conversion, tolvarin MEAN_BIN
MEAN_NPY [options], and one for each command word. tolvarin.cli converts two
files named with no option without them."""
from __future__ import absolute_import

import argparse
import sys

from tolvarin.version import __version__
from tolvarin.blobformat import FLOAT32_HALFWAY_UP
from tolvarin.messages import NAME, say
from tolvarin.preprocess import command as preprocess

DESCRIPTION = """\
Converts a Caffe mean blob file MEAN_BIN (a serialized BlobProto, such as the
mean.binaryproto of a Caffe training set) into the NumPy array file MEAN_NPY.
The blob becomes an array as Caffe's blobproto_to_array makes it (float64,
the blob's own channel order), its first axis (1 for a mean) is dropped, so
1 x C x H x W becomes C x H x W, and numpy.save writes it."""

EPILOG = """\
Caffe's messages (caffe.proto.caffe_pb2) and blobproto_to_array (caffe.io)
come from Caffe's own Python interface when it imports; otherwise from the
Caffe-compatible reader bundled with tolvarin (-v says which, and why). A
failure prints one line on standard error, 'tolvarin: FILE: what the file is
(ERROR_TYPE: message): what to do', and exits with status 1 (130 for
Ctrl-C); success prints nothing.
MEAN_NPY is replaced only by a complete file: on any failure an existing one
stays as it was.

A file argument '-' is standard input, or for an output standard output
(refused where that is a terminal); ./- names a file called -.

The options --per-channel, --rgb, --hwc, --float32, --crop and --keepdims
write the mean in the form another framework takes (any together). Other
commands:
  tolvarin describe FILE [--json]           what a mean file holds
  tolvarin to-blob MEAN_NPY MEAN_BIN        an array back to a Caffe mean blob
  tolvarin preview FILE PNG [--stretch]     the mean as a picture
  tolvarin from-values V1 V2 V3 --size HEIGHT WIDTH OUT
                                            a mean blob of mean_value numbers
  tolvarin from-image IMAGE MEAN_BIN        a mean picture back to a blob
  tolvarin preprocess PROTOTXT [--onnx OUT] a net's whole preprocessing, from its
                                            prototxt: mean, crop, scale, channels
'tolvarin COMMAND -h' tells more; 'tolvarin convert MEAN_BIN MEAN_NPY' is this
command. A file named like a command is reached as ./describe.

examples, the mean for PyTorch tensors (3 x H x W, RGB), for OpenCV images
(H x W x 3, BGR), and for PIL or NumPy RGB pictures (H x W x 3, RGB):
  tolvarin mean.binaryproto mean_rgb.npy --rgb
  tolvarin mean.binaryproto mean_hwc.npy --hwc
  tolvarin mean.binaryproto mean_rgb_hwc.npy --rgb --hwc"""

COMMANDS = {
    'convert': dict(
        description=DESCRIPTION,
        epilog="""\
--crop takes the middle SIZE x SIZE (or HEIGHT x WIDTH) of the mean first,
at the offsets of Caffe's test-phase crop, (H - HEIGHT) // 2 and
(W - WIDTH) // 2; the other options apply to the crop. --per-channel writes
the mean of each channel, shape (C,) (also with --hwc), and with --keepdims
(C, 1, 1), or (1, 1, C) with --hwc, which broadcasts against the (C, H, W) or
(H, W, C) image; --rgb reverses the channels (Caffe's are usually BGR); --hwc
puts them last, H x W x C; --float32 writes float32 values instead of
float64. Give --crop after the two files (or end its numbers with --).

example: tolvarin convert mean.binaryproto mean_rgb.npy --per-channel --rgb
example: tolvarin convert mean.binaryproto mean_224.npy --crop 224
example: tolvarin convert mean.binaryproto means.npy --per-channel --keepdims"""),
    'describe': dict(
        description="""\
Prints what the mean file FILE holds, writing nothing: for a Caffe blob its
stored shape and where that came from (the legacy num, channels, height,
width or shape.dim), and the shape it converts to; the range of its values;
the mean of each channel in the stored order (Caffe's is usually BGR) and, for
3 channels, in RGB order, with the lines that give them to PyTorch's
Normalize and OpenCV's blobFromImage. FILE is a blob or a .npy (or .npz) file;
an array's channels are in the order its maker chose (RGB after convert --rgb),
so for one its means are given in the array's order and reversed.""",
        epilog="""\
With --json, one JSON object: shape (as converted), stored_shape, dims_from
("legacy" or "shape"; both null for a .npy), min, max, channel_means (stored
order), channel_means_rgb (3 channels, else null: the stored order reversed,
which for a .npy is RGB only where the array's order is BGR),
channel_means_rgb_unit (channel_means_rgb / 255: the mean of PyTorch's
Normalize for a model trained on 0..255 input, with std 1/255), and file,
kind, dtype, layout. JSON has no number for infinities and NaN: a value that
is one is the string "Infinity", "-Infinity" or "NaN" (a channel that holds
both infinities has the mean NaN).

example: tolvarin describe mean.binaryproto --json"""),
    'to-blob': dict(
        description="""\
Writes the array of MEAN_NPY (a .npy, or a .npz of one array), of shape
(C, H, W) or (1, C, H, W), as the Caffe mean blob MEAN_BIN: num 1 and the
legacy channels, height, width, as Caffe's own mean tool writes them, with
the values as float32 (one line on standard error says when that changed any
of them). The conversion of MEAN_BIN gives the array back. With --rgb the
array's channels are RGB (as convert --rgb writes them) and are reversed into
Caffe's BGR.""",
        epilog="""\
example: tolvarin to-blob mean.npy again.binaryproto
example: tolvarin to-blob mean_rgb_hwc.npy again.binaryproto --rgb --channels-last"""),
    'preview': dict(
        description="""\
Writes the mean image of FILE (a Caffe blob, or a .npy of shape (C, H, W),
or (H, W, C) with --channels-last) as the PNG file PNG: 3 channels shown in
RGB order (the stored order taken as BGR, or as RGB with --rgb), 1 channel as
grey, values clipped to 0..255. --stretch maps each channel from its own
range to 0..255 (a channel of one value is 0), which shows a mean's structure
where its channels differ in level; --scale N draws each value as N x N
pixels. Needs Pillow: pip install Pillow (in a clone: pip install '.[preview]').""",
        epilog="""\
example: tolvarin preview mean.binaryproto mean.png --stretch
example: tolvarin preview mean_rgb_hwc.npy mean.png --channels-last --rgb --scale 8"""),
    'from-values': dict(
        usage='%(prog)s [-h] [--force] [--caffe] [--traceback] [--version] [-q] [-v] V1 '
        '[V2 ...] --size HEIGHT WIDTH OUT',
        description="""\
Writes a mean of the numbers V1 V2 ... (a prototxt's transform_param
mean_value, in the blob's channel order: B G R for Caffe's 3 channels; one
value makes one channel) with HEIGHT x WIDTH pixels to OUT: a Caffe mean blob
as to-blob writes it (num 1 and the legacy channels, height, width, float32
values), or, where OUT ends in .npy, the array the conversion of that blob
gives (float64, shape (C, HEIGHT, WIDTH)). OUT is replaced only by a complete
file.""",
        epilog="""\
example: tolvarin from-values 104 117 123 --size 256 256 mean_from_values.binaryproto
example: tolvarin from-values 104 117 123 --size 224 224 mean.npy"""),
    'from-image': dict(
        description="""\
Writes the mean picture IMAGE (a PNG or JPEG, such as one preview wrote) as
the Caffe mean blob MEAN_BIN, as to-blob writes one: an RGB picture becomes
Caffe's BGR channels, a grey one one channel, a palette picture RGB by its
colours; a picture with alpha (RGBA, LA) or of another mode is refused. The
reverse of preview: exact for a picture preview wrote without --stretch of
whole-number values in 0..255 (a JPEG holds its pixels only nearly). Needs
Pillow: pip install Pillow (in a clone: pip install '.[preview]').""",
        epilog="example: tolvarin from-image mean.png mean_from_image.binaryproto"),
    'preprocess': preprocess.PARSER,
}


def close_word(word, words):
    """The one of words that word looks like a misspelling of, or None."""
    import difflib
    meant = difflib.get_close_matches(word.replace('_', '-'), words, n=1, cutoff=0.6)
    return meant[0] if meant else None


class _Parser(argparse.ArgumentParser):
    # Help, version and usage are written on a best-effort basis; a failed
    # write is remembered for the exit status.
    write_failed = False

    def error(self, message):
        # An option close to one of the parser's: say which was meant.
        unknown = 'unrecognized arguments: '
        if message.startswith(unknown):
            options = [name for name in self._option_string_actions if name.startswith('--')]
            for word in message[len(unknown):].split():
                meant = close_word(word.split('=')[0], options) if word.startswith('--') else None
                if meant is not None:
                    message += " (did you mean '%s'?)" % meant
                    break
        argparse.ArgumentParser.error(self, message)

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
    parser.add_argument('-q', '--quiet', action='store_true',
                        help="print no notice (to-blob's float32 one); failures are still "
                        'printed')
    parser.add_argument('-v', '--verbose', action='store_true',
                        help="say which reader reads the blob (Caffe's own, or the bundled "
                        'one), and why')


def positive(text):
    """A whole number above 0, as an option's value."""
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError('%r is no whole number above 0' % text)
    return number


class _Crop(argparse.Action):
    # SIZE, or HEIGHT WIDTH: stored as (height, width).
    def __call__(self, parser, namespace, values, option_string=None):
        if len(values) > 2:
            parser.error('argument --crop: takes SIZE or HEIGHT WIDTH, not %d values (give it '
                         'after the files, or end its numbers with --)' % len(values))
        setattr(namespace, self.dest, (values[0], values[-1]))


def _convert_arguments(parser):
    parser.add_argument('MEAN_BIN', help='the Caffe mean blob file to read')
    parser.add_argument('MEAN_NPY', help='the .npy file to write (replaced if it exists)')
    _common_arguments(parser)
    parser.add_argument('--per-channel', action='store_true',
                        help='the mean of each channel, shape (C,)')
    parser.add_argument('--rgb', action='store_true', help='the channels reversed: BGR to RGB')
    parser.add_argument('--hwc', action='store_true', help='channels last, H x W x C')
    parser.add_argument('--float32', action='store_true', help='float32 instead of float64')
    parser.add_argument('--crop', nargs='+', type=positive, action=_Crop,
                        metavar=('SIZE', 'WIDTH'),
                        help="the middle SIZE x SIZE, or HEIGHT x WIDTH, as Caffe's test-phase "
                        "crop takes it")
    parser.add_argument('--keepdims', action='store_true',
                        help='with --per-channel: shape (C, 1, 1), or (1, 1, C) with --hwc')
    parser.set_defaults(command='convert', input='MEAN_BIN', output='MEAN_NPY')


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
    parser.set_defaults(command='describe', input='FILE', output=None)


def _to_blob_arguments(parser):
    parser.add_argument('MEAN_NPY', help='the .npy (or .npz) file to read')
    parser.add_argument('MEAN_BIN', help='the Caffe mean blob file to write')
    parser.add_argument('--force', action='store_true',
                        help='replace MEAN_BIN if it exists (a Caffe blob is not replaced '
                        'without it)')
    parser.add_argument('--channels-last', action='store_true',
                        help='the array is (H, W, C) or (1, H, W, C): move its channels first')
    parser.add_argument('--rgb', action='store_true',
                        help="the array's channels are RGB: reverse them into Caffe's BGR")
    _common_arguments(parser)
    parser.set_defaults(command='to-blob', input='MEAN_NPY', output='MEAN_BIN')


def _preview_arguments(parser):
    parser.add_argument('FILE', help='the Caffe mean blob, or .npy file, to show')
    parser.add_argument('PNG', help='the PNG file to write (replaced if it exists)')
    parser.add_argument('--stretch', action='store_true',
                        help='map each channel from its own range to 0..255 instead of clipping '
                        'the values')
    parser.add_argument('--channels-last', action='store_true',
                        help='the array is (H, W, C) or (1, H, W, C), as convert --hwc writes')
    parser.add_argument('--rgb', action='store_true',
                        help='the channels are in RGB order already (as convert --rgb writes)')
    parser.add_argument('--scale', type=positive, default=1, metavar='N',
                        help='draw each value as N x N pixels (default 1)')
    _common_arguments(parser)
    parser.set_defaults(command='preview', input='FILE', output='PNG')


class _ValuesParser(_Parser):
    """from-values' parser: its numbers and OUT are on both sides of
    --size, and a number may start with '-' (-1e-3, -inf), which argparse
    would take for an option; the words that are no option, in their order,
    are the numbers, and the last one is OUT."""

    def parse_args(self, args=None, namespace=None):
        args = list(sys.argv[1:] if args is None else args)
        words, options_given, values_left = [], [], 0
        for index, word in enumerate(args):
            if values_left:
                options_given.append(word)
                values_left -= 1
            elif word == '--':
                words.extend(args[index + 1:])
                break
            elif word == '-' or not word.startswith('-') or _is_number(word):
                words.append(word)
            else:
                options_given.append(word)
                values_left = 2 if word == '--size' else 0
        options = _Parser.parse_args(self, options_given + ['--'] + words, namespace)
        words = list(options.VALUES)
        if len(words) < 2:
            self.error('give the mean_value numbers, then OUT')
        options.OUT = words.pop()
        if _is_number(options.OUT):
            self.error('the output %r is a number: name the file after the values, such as '
                       'mean_from_values.binaryproto' % options.OUT)
        options.VALUES = [_mean_value(self, word) for word in words]
        return options


def _is_number(word):
    try:
        float(word)
    except ValueError:
        return False
    return True


def _mean_value(parser, word):
    number = float(word) if _is_number(word) else None
    # Caffe reads a mean_value as a float: one that rounds to float32's
    # largest (3.4028235e38, as prototxts write it) is one it holds.
    if number is None or not abs(number) < FLOAT32_HALFWAY_UP:
        parser.error('%r is no mean_value: give finite numbers a float32 holds, such as 104 117 '
                     '123' % word)
    return number


def _from_values_arguments(parser):
    parser.add_argument('VALUES', nargs='+', metavar='V',
                        help="the mean_value numbers, in the blob's channel order, then OUT: "
                        'the mean blob, or .npy file, to write')
    parser.add_argument('--force', action='store_true',
                        help='replace OUT if it exists (a Caffe blob is not replaced without it)')
    parser.add_argument('--size', nargs=2, type=positive, required=True,
                        metavar=('HEIGHT', 'WIDTH'), help="the mean's height and width")
    _common_arguments(parser)
    parser.set_defaults(command='from-values', input='OUT', output='OUT')


def _from_image_arguments(parser):
    parser.add_argument('IMAGE', help='the PNG or JPEG mean picture to read')
    parser.add_argument('MEAN_BIN', help='the Caffe mean blob file to write')
    parser.add_argument('--force', action='store_true',
                        help='replace MEAN_BIN if it exists (a Caffe blob is not replaced '
                        'without it)')
    _common_arguments(parser)
    parser.set_defaults(command='from-image', input='IMAGE', output='MEAN_BIN')


def _preprocess_arguments(parser):
    preprocess.arguments(parser, _common_arguments)


def command_parser(prog, name):
    """The parser of one command word, named 'PROG NAME' in its usage."""
    kind = _ValuesParser if name == 'from-values' else _Parser
    parser = kind(prog='%s %s' % (prog, name),
                  formatter_class=argparse.RawDescriptionHelpFormatter, **COMMANDS[name])
    ARGUMENTS[name](parser)
    return parser


ARGUMENTS = {'convert': _convert_arguments, 'describe': _describe_arguments,
             'to-blob': _to_blob_arguments, 'preview': _preview_arguments,
             'from-values': _from_values_arguments, 'from-image': _from_image_arguments,
             'preprocess': _preprocess_arguments}
