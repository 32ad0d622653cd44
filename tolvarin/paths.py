"""The files a run names: '-' for a standard stream, and what is refused
before anything is read or written (an output that names a folder, the
input as the output, a device as the input), each in one line that says
whether it is the input or the output."""
from __future__ import absolute_import

import os
import stat

from tolvarin._compat import STANDARD_STREAM_FILES
from tolvarin.messages import Refused
from tolvarin.reading import STANDARD
from tolvarin.signals import safe_points

# The paths the native module opens for '-'. Where the system has no such
# files (Windows), '-' as the input stays '-', which read_whole reads by
# descriptor, and STDOUT is written by descriptor (safefile.open_output).
STDIN = '/dev/stdin'
STDOUT = '/dev/stdout'


def input_path(name):
    """The path to open for an input argument: '-' is standard input."""
    return STDIN if name == STANDARD and STANDARD_STREAM_FILES else name


def output_path(name):
    """The path to write for an output argument: '-' is standard output,
    refused where that is closed, or a terminal (the output is binary)."""
    if name != STANDARD:
        return name
    try:
        os.fstat(1)
    except OSError:
        raise Refused("the output '-' is standard output, which is closed here: redirect it "
                      "to a file (> FILE) or a pipe (| COMMAND)")
    if os.isatty(1):
        raise Refused("the output '-' is standard output, a terminal here, and the file is "
                      "binary: redirect it to a file (> FILE) or a pipe (| COMMAND)")
    return STDOUT


def as_given(exc, input_name, output_name):
    """exc, naming '-' where it names the path opened for it (/dev/stdin,
    /dev/stdout): a failure's line names the argument as given."""
    given = {STDIN: input_name, STDOUT: output_name}.get(getattr(exc, 'filename', None))
    if given == STANDARD:
        exc.filename = given
    return exc


def same_file(first, second):
    """Whether the input path first and the output path second name one
    file."""
    try:
        if first == STANDARD:  # standard input, where no file names it
            return os.path.samestat(os.fstat(0), os.stat(second))
    except (OSError, AttributeError):  # no such file, or no samestat
        return False
    if first == second or os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except (OSError, AttributeError):  # one of them does not exist; no samefile
        return False


def check_paths(input_name, output_name):
    """The path to write for output_name, once the output, the pair and the
    input are checked, in that order."""
    check_output(output_name)
    target = output_path(output_name)
    if same_file(input_path(input_name), target):
        raise Refused('the output %r is the input %r' % (output_name, input_name))
    check_input(input_name)
    return target


def check_output(name):
    """Refuses an output name that can only be a folder's."""
    if name.endswith(os.sep):
        # save refuses it (EISDIR); the rename would replace the file before
        # the slash, or make one.
        raise Refused("the output %r ends with %r, which names a folder, not a file: give the "
                      "file's name without it" % (name, os.sep))


def check_input(name):
    """Refuses an input that is a device, which no mean file is."""
    safe_points.check()
    path = input_path(name)
    try:
        mode = (os.fstat(0) if path == STANDARD else os.stat(path)).st_mode
    except OSError:
        return  # the read names it as it opens it
    for is_kind, kind in (stat.S_ISCHR, 'character'), (stat.S_ISBLK, 'block'):
        if is_kind(mode):
            raise Refused('the input %r is a %s device, not a mean file' % (name, kind))


# What an output's name says it is, by its ending, where that is not what
# the command writes.
NAMED_AS = (
    (('.npy', '.npz'), 'a NumPy file'),
    (('.png',), 'a PNG picture'),
    (('.jpg', '.jpeg'), 'a JPEG picture'),
    (('.gif',), 'a GIF picture'),
    (('.bmp',), 'a BMP picture'),
    (('.tif', '.tiff'), 'a TIFF picture'),
    (('.binaryproto', '.caffemodel'), 'a Caffe blob'),
)


def named_as(name):
    """What the ending of the file name says the file is, or None."""
    lowered = name.lower()
    for endings, kind in NAMED_AS:
        if lowered.endswith(endings):
            return kind
    return None


def check_named(name, kind, suggestion):
    """Refuses an output named as another kind of file than the kind
    written (a blob into x.npy, PNG bytes into x.jpg)."""
    said = named_as(name)
    if said is not None and said != kind:
        raise Refused('the output %r is named as %s, and this writes %s: name it %s'
                      % (name, said, kind, suggestion))


def check_new_blob(name, force):
    """Refuses to replace an existing file with a Caffe blob unless force:
    a blob's name is often a model's own mean.binaryproto."""
    if force or name == STANDARD:
        return
    try:
        mode = os.stat(name).st_mode
    except OSError:
        return  # a new file; any other fault is the write's to name
    if stat.S_ISREG(mode):
        raise Refused('the output %r exists, and this would replace it with a new Caffe blob: '
                      'give another name, or --force to replace it' % name)
