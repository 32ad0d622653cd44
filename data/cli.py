"""The command line, tolvarin MEAN_BIN MEAN_NPY (or python2.7 -m data
MEAN_BIN MEAN_NPY): data.tolvarin.save for one file, with Caffe's Python
interface or, where that does not import, the bundled reader."""
from __future__ import absolute_import

import argparse
import os
import sys
import traceback

from data import __version__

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
standard error and exits with status 1; success prints nothing."""


class _Version(argparse.Action):
    # argparse of 2.7 prints a version to standard error.
    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super(_Version, self).__init__(option_strings, dest, nargs=0,
                                       default=argparse.SUPPRESS, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write('%s %s\n' % (NAME, __version__))
        parser.exit()


def _parser(prog):
    parser = argparse.ArgumentParser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('MEAN_BIN', help='the Caffe mean blob file to read')
    parser.add_argument('MEAN_NPY', help='the .npy file to write (replaced if it exists)')
    parser.add_argument('--caffe', action='store_true',
                        help="use Caffe's own Python interface or fail; never the bundled reader")
    parser.add_argument('--traceback', action='store_true',
                        help='on failure, print the full traceback instead of one line')
    parser.add_argument('--version', action=_Version, help='print the version and exit')
    return parser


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


def _convert(options):
    if not options.caffe:
        from data import caffe_compat
        if caffe_compat.install():
            sys.stderr.write("%s: using the bundled Caffe-compatible reader: Caffe's Python "
                             "interface does not import (%s)\n"
                             % (NAME, describe(caffe_compat.reason)))
    from data.tolvarin import save
    save(options.MEAN_BIN, options.MEAN_NPY)


def main(argv=None, prog=None):
    """Runs the command for argv (sys.argv[1:] by default) and returns its
    exit status: 0 done, 1 failed, 2 wrong arguments."""
    if 'numpy' not in sys.modules:
        # A conversion does no linear algebra: BLAS threads would only spin.
        for name in BLAS_THREADS:
            os.environ.setdefault(name, '1')
    if argv is None:
        argv = sys.argv[1:]
    try:
        options = _parser(prog or program_name(sys.argv[0])).parse_args(argv)
    except SystemExit as stop:  # help, version and usage errors
        return stop.code
    try:
        _convert(options)
    except Exception as exc:
        if options.traceback:
            traceback.print_exc()
        else:
            sys.stderr.write('%s: %s\n' % (NAME, describe(exc)))
        return 1
    return 0
