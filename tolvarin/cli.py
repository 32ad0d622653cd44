"""The command line, tolvarin MEAN_BIN MEAN_NPY (or python -m tolvarin, or
python2.7 -m data): data.tolvarin.save for one file on Python 2.7, and the
same steps in Python (tolvarin.conversion) on Python 3, with Caffe's Python
interface or, where that does not import, the bundled reader. Its other
forms (describe, to-blob, preview, the options of convert) are tolvarin.forms
and its parsers tolvarin.arguments; this module dispatches."""
from __future__ import absolute_import

import errno
import gc
import os
import signal
import stat
import sys

from tolvarin import safefile
from tolvarin.messages import NAME, FormError, say

# What NumPy's BLAS reads for its thread count, as it loads.
BLAS_THREADS = ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS')

# The command words, each with its parser in tolvarin.arguments.
COMMAND_WORDS = ('convert', 'describe', 'to-blob', 'preview', 'from-values', 'from-image')

# The signals the command's process acts on, each with the word of its line;
# the exit status is 128 + the signal's number.
SIGNAL_WORDS = {signal.SIGINT: 'interrupted', signal.SIGTERM: 'terminated',
                signal.SIGHUP: 'hung up'}


# The argument that names standard input, or standard output, and the
# paths the native module opens for them.
STANDARD = safefile.STANDARD_INPUT
STDIN = '/dev/stdin'
STDOUT = '/dev/stdout'


class Refused(Exception):
    """What the command itself declines to do, before anything is read or
    written; its message is the whole line."""


def program_name(argv0):
    """The program as it was invoked: the command's name, or the
    interpreter's with -m and the package (tolvarin, or data on 2.7) for a
    module run."""
    folder, name = os.path.split(argv0)
    if name in ('__main__.py', '__main__.pyc'):
        package = os.path.basename(folder) or NAME
        return '%s -m %s' % (os.path.basename(sys.executable) or 'python', package)
    return name or NAME


def describe(exc):
    """'ExceptionType: message', as a traceback ends, on one line; the type
    by its own name, as Python 2.7 writes it (Python 3 puts the module in
    front of any but a builtin's: google.protobuf.message.DecodeError)."""
    kind = type(exc)
    text = _plain_text(exc)
    if text is None:
        # A syntax error's lines, notes, a str() that fails: traceback's
        # own form (only a failure gets here; it takes a while to import).
        import traceback
        text = traceback.format_exception_only(kind, exc)[-1]
        qualified = '%s.%s' % (kind.__module__, getattr(kind, '__qualname__', kind.__name__))
        if text.startswith(qualified):
            text = kind.__name__ + text[len(qualified):]
    return ' '.join(part for part in text.splitlines() if part.strip())


def _plain_text(exc):
    """The line traceback ends with for an exception of no special form,
    as describe gives its type; None for any other."""
    if isinstance(exc, SyntaxError) or getattr(exc, '__notes__', None) is not None:
        return None
    kind = type(exc)
    name = kind.__name__
    if sys.version_info[0] != 2 and kind.__module__ in ('__main__', 'builtins'):
        name = kind.__qualname__  # traceback names these by it alone
    try:
        message = str(exc)
    except Exception:  # traceback has its fallbacks for it
        return None
    return '%s: %s' % (name, message) if message else name


def _same_file(first, second):
    if first == second or os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False  # one of them does not exist


def input_path(name):
    """The path to open for an input argument: '-' is standard input."""
    return STDIN if name == STANDARD else name


def output_path(name):
    """The path to write for an output argument: '-' is standard output,
    refused where that is a terminal (the output is binary)."""
    if name != STANDARD:
        return name
    if os.isatty(1):
        raise Refused("the output '-' is standard output, a terminal here, and the file is "
                      "binary: redirect it to a file (> FILE) or a pipe (| COMMAND)")
    return STDOUT


def _check_paths(mean_bin, mean_npy):
    check_output(mean_npy)
    target = output_path(mean_npy)
    if _same_file(input_path(mean_bin), target):
        raise Refused('the output %r is the input %r' % (mean_npy, mean_bin))
    check_input(mean_bin)
    return target


def check_output(mean_npy):
    """Refuses an output name that can only be a folder's."""
    if mean_npy.endswith(os.sep):
        # save refuses it (EISDIR); the rename would replace the file before
        # the slash, or make one.
        raise Refused("the output %r ends with %r, which names a folder, not a file: give the "
                      "file's name without it" % (mean_npy, os.sep))


def check_input(mean_bin):
    """Refuses an input that is a device, which no mean file is."""
    safefile.safe_points.check()
    try:
        mode = os.stat(input_path(mean_bin)).st_mode
    except OSError:
        return  # save names it as it opens it
    for is_kind, kind in (stat.S_ISCHR, 'character'), (stat.S_ISBLK, 'block'):
        if is_kind(mode):
            raise Refused('the input %r is a %s device, not a mean file' % (mean_bin, kind))


def _caffe(options):
    """Puts the bundled reader in place where Caffe's Python interface does
    not import (unless --caffe); returns the notice to print as a blob is
    read with it, or None."""
    if not options.caffe:
        from tolvarin import caffe_compat
        if caffe_compat.install() and not options.quiet:
            return _notice(caffe_compat.reason)
    return None


def _notice(reason):
    return ("%s: using the bundled Caffe-compatible reader: Caffe's Python interface "
            "does not import (%s)\n" % (NAME, describe(reason)))


def _bundled_later(options):
    """Python 3's plain conversion, in the command's own process, where
    neither of Caffe's names imports (unless --caffe): says the bundled
    reader's notice and returns True; the conversion puts the reader in
    place only where a blob needs protobuf. Elsewhere False, and nothing
    said: a program's cli.main still finds Caffe's names in place after."""
    if (sys.version_info[0] == 2 or options.caffe or any(_form(options).values())
            or not safefile.safe_points.installed):
        return False
    from tolvarin import caffe_import
    reason = caffe_import.neither_imports()
    if reason is None:
        return False
    if not options.quiet:
        say(_notice(reason))
    return True


def _blob_notice(options):
    """What forms call as they read a blob: says the bundled reader's
    notice, once."""
    notice = [_caffe(options)]

    def reading_blob():
        if notice[0]:
            say(notice.pop())
    return reading_blob


def _form(options):
    return dict(per_channel=options.per_channel, rgb=options.rgb, hwc=options.hwc,
                float32=options.float32, crop=options.crop, keepdims=options.keepdims)


def _convert_form(options):
    # --keepdims only shapes the per-channel mean: refused before any read.
    if options.keepdims and not options.per_channel:
        raise Refused('%s: --keepdims needs --per-channel: it keeps the axes of the mean of '
                      'each channel, (C, 1, 1)' % options.MEAN_BIN)
    _convert(options)


def _convert(options):
    target = _check_paths(options.MEAN_BIN, options.MEAN_NPY)
    bundled = _bundled_later(options)
    if not bundled:
        _blob_notice(options)()  # every conversion reads a blob
    source = input_path(options.MEAN_BIN)
    if sys.version_info[0] != 2:
        _convert_in_python(source, target, options, bundled)
        return
    from data import tolvarin
    from tolvarin import wholeblob
    if any(_form(options).values()):
        from tolvarin import forms
        forms.convert(source, target, **_form(options))
        return
    with safefile.replacing(target) as temporary:
        if wholeblob.parses_whole(tolvarin):
            tolvarin.save(source, temporary)
        else:
            wholeblob.save_checked(tolvarin.save, source, temporary)


def _convert_in_python(source, target, options, bundled):
    # Python 3: the module's steps in Python; its parse takes only whole
    # blobs on every runtime there.
    if any(_form(options).values()):
        from tolvarin import forms
        forms.convert(source, target, **_form(options))
        return
    from tolvarin import conversion
    with safefile.replacing(target) as temporary:
        conversion.save(source, temporary, bundled)


def _describe(options):
    from tolvarin import forms
    check_input(options.FILE)
    facts = forms.description(options.FILE, _blob_notice(options))
    if options.json:
        text = forms.description_json(facts) + '\n'
    else:
        text = ''.join(line + '\n' for line in forms.description_lines(facts))
    if not say(text, sys.stdout):
        raise IOError(errno.EIO, 'the result could not be written', '<stdout>')


def _to_blob(options):
    from tolvarin import forms
    target = _check_paths(options.MEAN_NPY, options.MEAN_BIN)
    _caffe(options)  # its messages write the blob; none is read
    notice = forms.to_blob(options.MEAN_NPY, target, options.channels_last, options.rgb)
    if notice and not options.quiet:
        say('%s: %s\n' % (NAME, notice))


def _preview(options):
    from tolvarin import forms
    forms.png_module()  # before anything is read: without Pillow, say so at once
    target = _check_paths(options.FILE, options.PNG)
    forms.preview(options.FILE, target, options.stretch, options.channels_last,
                  options.rgb, options.scale, _blob_notice(options))


def _from_values(options):
    from tolvarin import forms
    safefile.safe_points.check()
    target = output_path(options.OUT)
    check_output(options.OUT)
    if not options.OUT.endswith('.npy'):
        _caffe(options)  # Caffe's messages write the blob
    notice = forms.from_values(options.VALUES, options.size, target)
    if notice and not options.quiet:
        say('%s: %s\n' % (NAME, notice))


def _from_image(options):
    from tolvarin import forms
    forms.png_module('from-image')
    target = _check_paths(options.IMAGE, options.MEAN_BIN)
    _caffe(options)  # its messages write the blob; none is read
    forms.from_image(options.IMAGE, target)  # '-' read as the other forms read it


def _failure(options, exc):
    """The one line of a failure, after 'tolvarin: ': failure_line's, but
    that one of reading or writing that names no file comes after the
    output's name, and an input the conversion could not take after its
    name, with what the file is and what to do (tolvarin.sniff)."""
    name = getattr(options, options.input)
    if not isinstance(exc, FormError) and not _says_itself(exc):
        if isinstance(exc, EnvironmentError):
            return '%s: %s' % (getattr(options, options.output or options.input), describe(exc))
        if options.command == 'convert':
            from tolvarin import sniff
            return sniff.not_a_blob(name, sniff.head(input_path(name)), describe(exc))
    return failure_line(exc, name)


def _says_itself(exc):
    # A missing Caffe, or an exception that names its file.
    return isinstance(exc, ImportError) or getattr(exc, 'filename', None) is not None


def failure_line(exc, path):
    """The one line of a failure, after 'tolvarin: ': a form's own message,
    or the exception, after the path of the file it read where the
    exception names no file and is no missing Caffe."""
    if isinstance(exc, FormError):
        return str(exc)
    if _says_itself(exc):
        return describe(exc)
    return '%s: %s' % (path, describe(exc))


# The options of the plain conversion that need no parser.
QUIET = ('-q', '--quiet')


class PlainOptions(object):
    """The options of tolvarin MEAN_BIN MEAN_NPY with no option but -q, as
    the plain parser gives them: the two files need no parser."""

    def __init__(self, mean_bin, mean_npy, quiet=False):
        self.MEAN_BIN = mean_bin
        self.MEAN_NPY = mean_npy
        self.caffe = self.traceback = False
        self.quiet = quiet
        self.per_channel = self.rgb = self.hwc = self.float32 = self.keepdims = False
        self.crop = None
        self.command = 'convert'
        self.input = 'MEAN_BIN'
        self.output = 'MEAN_NPY'


def _command(argv):
    """The command word of argv and the arguments around it, or None and
    argv when its first argument that is no option names no command: the
    plain conversion, where a file named like a command is ./describe, or
    follows --."""
    for index, arg in enumerate(argv):
        if arg == '--':
            break
        if arg.startswith('-') and arg != '-':
            continue  # those before a command word take no value (--crop follows the files)
        if arg in COMMAND_WORDS:
            return arg, argv[:index] + argv[index + 1:]
        break
    return None, argv


def _options(argv, prog):
    """The options of argv, or the exit status when there is nothing to run
    (help, version or a usage error)."""
    command, args = _command(argv)
    files = [arg for arg in args if arg not in QUIET]
    if command is None and len(files) == 2 and not any(a.startswith('-') for a in files):
        return PlainOptions(files[0], files[1], quiet=len(files) < len(args))
    from tolvarin import arguments
    if command is None:
        parser = arguments.plain_parser(prog)
    else:
        parser = arguments.command_parser(prog, command)
    try:
        return parser.parse_args(args)
    except SystemExit as stop:
        return stop.code or int(parser.write_failed)


RUNS = {'convert': _convert_form, 'describe': _describe, 'to-blob': _to_blob,
        'preview': _preview, 'from-values': _from_values, 'from-image': _from_image}


def command(argv=None, prog=None):
    """The tolvarin command's process: main(argv, prog), then the end of the
    process with its exit status.

    From its first statement, SIGINT, SIGTERM and SIGHUP are only recorded,
    and acted on at safe points (tolvarin.safefile.SafePoints): the run ends
    with one line and 128 + the signal's number, leaving no temporary file,
    or, once its output is in place, ends as it would have. This is also
    where BLAS is told its thread count: both are the process's, never a
    program's that calls main().

    A run makes tens of thousands of objects as NumPy and protobuf load, and
    next to no garbage in cycles, so the cyclic collector is off: it would
    only walk them again and again. When main returns, the exit functions
    run and standard output and error are flushed, as at any exit, and the
    process ends there, without the interpreter's teardown, which would free
    those objects one by one (every file of the run is closed by then)."""
    safefile.safe_points.install(sorted(SIGNAL_WORDS))
    gc.disable()
    if 'numpy' not in sys.modules:
        # A conversion does no linear algebra: BLAS threads would only spin.
        for name in BLAS_THREADS:
            os.environ.setdefault(name, '1')
    status = main(argv, prog)
    threading = sys.modules.get('threading')
    if threading is not None and threading.active_count() > 1:
        return status  # threads of its own: the interpreter waits for them
    if sys.version_info[0] != 2:
        import atexit
        atexit._run_exitfuncs()  # each failure said, as the interpreter does
    exit_functions = getattr(sys, 'exitfunc', None)
    if exit_functions is not None:
        try:
            exit_functions()
        except Exception:  # as the interpreter does: say so, and end anyway
            import traceback
            say('Error in sys.exitfunc:\n' + traceback.format_exc())
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, IOError, OSError, ValueError):  # None where closed
            pass  # a closed or full stream, as say() allows
    os._exit(status)


def main(argv=None, prog=None):
    """Runs the command for argv (sys.argv[1:] by default) and returns its
    exit status: 0 done, 1 failed, 2 wrong arguments, 130 interrupted
    (Ctrl-C; in the command's process 128 + the number of the signal it
    acted on). It changes none of the process's signal handlers."""
    if argv is None:
        argv = sys.argv[1:]
    options = _options(list(argv), prog or program_name(sys.argv[0]))
    if isinstance(options, int):
        return options
    try:
        safefile.safe_points.check()
        RUNS[options.command](options)
    except KeyboardInterrupt as stop:
        return _stopped(getattr(stop, 'signum', signal.SIGINT))
    except Refused as refusal:
        return _failed('%s: %s\n' % (NAME, refusal))
    except Exception as exc:
        import traceback
        return _failed(traceback.format_exc() if options.traceback
                       else '%s: %s\n' % (NAME, _failure(options, exc)))
    return 0


def _stopped(signum):
    say('%s: %s\n' % (NAME, SIGNAL_WORDS[signum]))
    return 128 + signum


def _failed(text):
    # A failure after a signal is the signal's doing (the open of a FIFO
    # broken off, say): the line says so.
    if safefile.safe_points.received is not None:
        return _stopped(safefile.safe_points.received)
    say(text)
    return 1
