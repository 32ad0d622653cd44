"""The command line, tolvarin MEAN_BIN MEAN_NPY (or python -m tolvarin, or
python2.7 -m data): parses (tolvarin.arguments), dispatches to the
conversion (tolvarin.conversion) and the forms (tolvarin.forms), and says
the one line of a failure. The process itself, its signals and its end, is
command()'s."""
from __future__ import absolute_import

import errno
import gc
import os
import signal
import sys

from tolvarin import paths, safefile
from tolvarin._compat import PY2
from tolvarin.formvalue import Form
from tolvarin.messages import (NAME, FormError, Refused, exception_line, failure_line, say,
                               says_itself, system_line)
from tolvarin.signals import SIGNAL_WORDS, safe_points

# What NumPy's BLAS reads for its thread count, as it loads.
BLAS_THREADS = ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS')

# The command words, each with its parser in tolvarin.arguments.
COMMAND_WORDS = ('convert', 'describe', 'to-blob', 'preview', 'from-values', 'from-image',
                 'preprocess')


def program_name(argv0):
    """The program as it was invoked: the command's name, or the
    interpreter's with -m and the package (tolvarin, or data on 2.7) for a
    module run."""
    folder, name = os.path.split(argv0)
    if name in ('__main__.py', '__main__.pyc'):
        package = os.path.basename(folder) or NAME
        return '%s -m %s' % (os.path.basename(sys.executable) or 'python', package)
    return name or NAME


def _reader(options):
    """The reader of this run (tolvarin.reader): Caffe's, or the bundled
    one; with -v, which one reads the blob, and why, is said once as it
    does. With --caffe, Caffe's or its ImportError."""
    from tolvarin import reader
    return reader.choose(caffe_only=options.caffe,
                         notify=_say_reader if options.verbose else None)


def _say_reader(reader):
    say('%s: %s\n' % (NAME, reader.description()))


def _convert(options):
    # --keepdims only shapes the per-channel mean: refused before any read.
    if options.keepdims and not options.per_channel:
        raise Refused('%s: --keepdims needs --per-channel: it keeps the axes of the mean of '
                      'each channel, (C, 1, 1)' % options.MEAN_BIN)
    target = paths.check_paths(options.MEAN_BIN, options.MEAN_NPY)
    reader = _reader(options)
    source, form = paths.input_path(options.MEAN_BIN), Form.of(options)
    if not form.plain:
        reader.reading()  # -v's line, or --caffe's ImportError, before anything is read
        from tolvarin import forms
        forms.convert(source, target, form, reader)
        return
    from tolvarin import conversion
    # The native module's statements import Caffe's names: only the
    # command's own process may have the bundled ones put in place; in a
    # program's, the module runs where its names import as they are.
    conversion.convert(source, target, reader, native=PY2 and (safe_points.installed or not reader.bundled))


def _describe(options):
    from tolvarin import forms
    paths.check_input(options.FILE)
    facts = forms.description(options.FILE, _reader(options))
    if options.json:
        text = forms.description_json(facts) + '\n'
    else:
        text = ''.join(line + '\n' for line in forms.description_lines(facts))
    if not say(text, sys.stdout):
        raise IOError(errno.EIO, 'the result could not be written', '<stdout>')


def _to_blob(options):
    from tolvarin import forms
    _check_blob_output(options.MEAN_BIN, options)
    target = paths.check_paths(options.MEAN_NPY, options.MEAN_BIN)
    notice = forms.to_blob(options.MEAN_NPY, target, _reader(options), options.channels_last,
                           options.rgb)
    if notice and not options.quiet:
        say('%s: %s\n' % (NAME, notice))


def _preview(options):
    from tolvarin import forms
    forms.png_module()  # before anything is read: without Pillow, say so at once
    paths.check_named(options.PNG, 'a PNG picture', '.png')
    target = paths.check_paths(options.FILE, options.PNG)
    forms.preview(options.FILE, target, _reader(options), options.stretch,
                  options.channels_last, options.rgb, options.scale)


def _from_values(options):
    from tolvarin import forms
    safe_points.check()
    if not options.OUT.endswith('.npy'):
        _check_blob_output(options.OUT, options)
    target = paths.output_path(options.OUT)
    paths.check_output(options.OUT)
    notice = forms.from_values(options.VALUES, options.size, target, _reader(options))
    if notice and not options.quiet:
        say('%s: %s\n' % (NAME, notice))


def _from_image(options):
    from tolvarin import forms
    forms.png_module('from-image')
    _check_blob_output(options.MEAN_BIN, options)
    target = paths.check_paths(options.IMAGE, options.MEAN_BIN)
    forms.from_image(options.IMAGE, target, _reader(options))  # '-' read as the other forms read it


def _check_blob_output(name, options):
    paths.check_named(name, 'a Caffe blob', '.binaryproto')
    paths.check_new_blob(name, options.force)


def _preprocess(options):
    from tolvarin.preprocess import command
    for name in (options.PROTOTXT, options.mean):
        if name is not None:
            paths.check_input(name)
    target = paths.output_path(options.onnx) if options.onnx is not None else None
    command.run(options, _reader(options), target)


def _failure(options, exc):
    """The one line of a failure, after 'tolvarin: ': failure_line's, but
    that one of reading or writing that names no file comes after the
    output's name, and an input the conversion could not take after its
    name, with what the file is and what to do (tolvarin.sniff)."""
    name = getattr(options, options.input)
    exc = paths.as_given(exc, name, options.output and getattr(options, options.output))
    if isinstance(exc, EnvironmentError) and exc.errno is not None:
        role = _role(options, exc.filename)
        if role is not None:
            return system_line(exc, role, getattr(options, getattr(options, role)))
    if not isinstance(exc, FormError) and not says_itself(exc):
        if isinstance(exc, EnvironmentError):
            return '%s: %s' % (getattr(options, options.output or options.input),
                               exception_line(exc))
        if options.command == 'convert':
            from tolvarin import sniff
            return sniff.not_a_blob_file(name, paths.input_path(name), exception_line(exc))
    return failure_line(exc, name)


def _role(options, filename):
    """'input' or 'output', whichever file a system error names, as given
    (paths.as_given), or None; one that names no file is the output's, or
    the input's where the command writes none."""
    # The output first: from-values has no input but the numbers.
    for role in 'output', 'input':
        given = getattr(options, role, None) and getattr(options, getattr(options, role))
        if given is not None and filename is not None and filename == given:
            return role
    if filename is None:
        return 'output' if options.output is not None else 'input'
    return None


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
        self.verbose = False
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


def _meant_command(argv):
    """The first word of argv that is no option, and the command word it
    looks like a misspelling of (descrbe, to_blob) where it names no file
    and no command; else None."""
    for arg in argv:
        if arg == '--':
            return None
        if arg.startswith('-') and arg != '-':
            continue
        if arg in COMMAND_WORDS or os.sep in arg or os.path.lexists(arg):
            return None  # ./convert is a path, as the help says a file named so is reached
        from tolvarin.arguments import close_word
        meant = close_word(arg, COMMAND_WORDS)
        return None if meant is None else (arg, meant)
    return None


def _options(argv, prog):
    """The options of argv, or the exit status when there is nothing to run
    (help, version or a usage error)."""
    command, args = _command(argv)
    if command is None:
        meant = _meant_command(args)
        if meant is not None:
            say("%s: %r is no command, and no file here: did you mean '%s'?\n"
                % ((NAME,) + meant))
            return 2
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


RUNS = {'convert': _convert, 'describe': _describe, 'to-blob': _to_blob,
        'preview': _preview, 'from-values': _from_values, 'from-image': _from_image,
        'preprocess': _preprocess}


def command(argv=None, prog=None):
    """The tolvarin command's process: main(argv, prog), then the end of the
    process with its exit status.

    From its first statement (from the first of _tolvarin_command.run, the
    console script's and the module runs' way in, which calls this), SIGINT,
    SIGTERM and SIGHUP are only recorded, and acted on at safe points
    (tolvarin.signals): the run ends with one line and 128 + the signal's
    number, leaving no temporary file, or, once its output is in place,
    ends as it would have. This is also where BLAS is told its thread
    count: both are the process's, never a program's that calls main().

    A run makes tens of thousands of objects as NumPy and protobuf load, and
    next to no garbage in cycles, so the cyclic collector is off: it would
    only walk them again and again. When main returns, the exit functions
    run and standard output and error are flushed, as at any exit, and the
    process ends there, without the interpreter's teardown, which would free
    those objects one by one (every file of the run is closed by then)."""
    safe_points.install(sorted(SIGNAL_WORDS))
    gc.disable()
    if 'numpy' not in sys.modules:
        # A conversion does no linear algebra: BLAS threads would only spin.
        for name in BLAS_THREADS:
            os.environ.setdefault(name, '1')
    status = main(argv, prog)
    threading = sys.modules.get('threading')
    if threading is not None and threading.active_count() > 1:
        return status  # threads of its own: the interpreter waits for them
    if not PY2:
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
    acted on). It changes none of the process's signal handlers.

    A KeyboardInterrupt while the run is under way, from the parse of argv
    to the rename that puts the output in place, returns 130 and leaves
    the output as it was, with no temporary file and no descriptor left
    open. One that comes once the output is in place (as its folder is
    synced, or later) is raised as it came: the run is complete, as if the
    interrupt had come just after main returned 0, and the program's
    Ctrl-C reaches the program."""
    renamed = set()
    try:
        safefile.record_renames(renamed)
        if argv is None:
            argv = sys.argv[1:]
        options = _options(list(argv), prog or program_name(sys.argv[0]))
        if isinstance(options, int):
            return options
        return _run(options)
    except KeyboardInterrupt as stop:
        if renamed and not safe_points.installed:
            raise
        # The command's own process, once its output is in place, ends as
        # it would have.
        return 0 if renamed else _stopped(getattr(stop, 'signum', signal.SIGINT))


def _run(options):
    try:
        safe_points.check()
        RUNS[options.command](options)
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
    if safe_points.received is not None:
        return _stopped(safe_points.received)
    say(text)
    return 1
