"""The command tolvarin preprocess PROTOTXT: its parser's words and
arguments (tolvarin.arguments adds them to its parser) and its run
(tolvarin.cli dispatches to it)."""
from __future__ import absolute_import

import errno
import sys

from tolvarin.messages import FormError, say

STANDARD_OUTPUT = '-'

DESCRIPTION = """\
Prints what an input image must go through to be what the Caffe net of
PROTOTXT saw (a train_val.prototxt, a deploy.prototxt, or a solver, whose
net is read): the image size and channel order (Caffe's: BGR, 0..255), the
crop and its offsets, the mean (its file and shape, or its values) and the
scale of the data layer of the test phase (--phase train for the other),
then lines to paste for torchvision, OpenCV and NumPy, each computing what
Caffe's test phase computes: (pixel - mean) * scale, in float32, of the
centre crop at (H - h) // 2, (W - w) // 2."""

EPILOG = """\
A mean_file is looked for as given, then in the folder of PROTOTXT; --mean
FILE (a Caffe blob, or a .npy) takes the place of the net's mean. A deploy
file with no data layer takes its crop from its input shape and --mean.
--json prints one JSON object instead of the block. --onnx OUT writes an
ONNX model of the transformation (input 'image', float32 (N, C, H, W) BGR
0..255; output the network's input at the crop size; Slice, Sub, Mul) at
opset --opset (13 by default) and prints nothing, or with --json the JSON;
it needs the onnx package (pip install onnx; in a clone: pip install
'.[onnx]'), and Python 3.

example: tolvarin preprocess models/bvlc_alexnet/train_val.prototxt
example: tolvarin preprocess deploy.prototxt --mean imagenet_mean.binaryproto --onnx pre.onnx"""


def arguments(parser, common_arguments):
    """Adds preprocess's arguments to parser; common_arguments adds the
    options every command has."""
    from tolvarin.arguments import positive  # loaded by now: it calls this
    parser.add_argument('PROTOTXT', help='the Caffe net (or solver) in text to read')
    parser.add_argument('--phase', choices=('test', 'train'), default='test',
                        help='the phase whose data layer to read (default test)')
    parser.add_argument('--mean', metavar='FILE',
                        help="the mean file (a Caffe blob or a .npy) in place of the net's mean")
    parser.add_argument('--layer', metavar='NAME',
                        help='the data layer to read, where the phase has more than one')
    parser.add_argument('--size', nargs=2, type=positive, metavar=('HEIGHT', 'WIDTH'),
                        help='the image size, where the net does not give it (for --onnx '
                        'with a crop)')
    parser.add_argument('--json', action='store_true',
                        help='print one JSON object instead of the block')
    parser.add_argument('--onnx', metavar='OUT',
                        help='write the ONNX model of the transformation to OUT (replaced if '
                        'it exists)')
    parser.add_argument('--opset', type=positive, metavar='N',
                        help='the ONNX opset of --onnx (default 13; the converted net\'s, to '
                        'merge them)')
    common_arguments(parser)
    parser.set_defaults(command='preprocess', input='PROTOTXT', output=None)


PARSER = dict(description=DESCRIPTION, epilog=EPILOG)


def run(options, reader, onnx_target=None):
    """The command's run: the Preprocessing of options.PROTOTXT (a mean blob
    read with reader), printed, or written as ONNX to onnx_target (the path
    --onnx names, as the command opens it)."""
    from tolvarin.preprocess import lines, plan, onnxmodel
    if options.json and options.onnx == STANDARD_OUTPUT:
        raise FormError('--json and --onnx - would both write to standard output: give --onnx '
                        'a file')
    if options.onnx is not None:
        onnxmodel.onnx_module()  # before anything is read: without onnx, say so at once
    found = plan.load(options.PROTOTXT, reader, options.phase, options.mean, options.layer,
                      options.size)
    if options.onnx is not None:
        found.to_onnx(onnx_target or options.onnx, options.opset)
        if not options.json:
            return
    text = lines.json_text(found) if options.json else lines.block(found)
    if not say(text, sys.stdout):
        raise IOError(errno.EIO, 'the result could not be written', '<stdout>')
