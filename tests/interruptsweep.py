"""Ctrl-C in a program that calls tolvarin.cli.main(), at each line event of
one run: a server child sets up a folder and runs the command once, then
forks one child per N, which raises KeyboardInterrupt at the Nth line event
(sys.settrace) and reports what it left: the status, the output, the files
of the folder, its descriptors (and any closed twice), the frames marked
stoppable. N = 1, 2, ... until a run ends before its Nth event. A fork is a
fresh run of main() in a process that has imported what the first run
imported, as a program's second call finds it.

Run by tests/package/test_program_interrupts.py, and by
tools/interrupt-sweep for every line event of every module."""
from __future__ import absolute_import, division, print_function

import errno
import json
import os
import shutil
import signal
import sys

OLD = b'the output as it was'
BLOB_VALUES = [float(value) for value in range(12)]

# (id, arguments, the output, whether the run fails without an interrupt,
# whether a Caffe is on the path: on 2.7, the module converts, reading the
# bytes checked whole from a pipe that a thread fills)
FORMS = [
    ('plain', ['mean.binaryproto', 'out.npy'], 'out.npy', False, False),
    ('plain, with Caffe', ['mean.binaryproto', 'out.npy'], 'out.npy', False, True),
    ('a form', ['mean.binaryproto', 'out.npy', '--rgb'], 'out.npy', False, False),
    ('to-blob', ['to-blob', '--force', 'mean.npy', 'back.binaryproto'], 'back.binaryproto',
     False, False),
    ('preview', ['preview', 'mean.binaryproto', 'mean.png'], 'mean.png', False, False),
    ('from-values', ['from-values', '1', '2', '3', '--size', '2', '2', '--force',
                     'values.binaryproto'], 'values.binaryproto', False, False),
    ('from-image', ['from-image', '--force', 'picture.png', 'image.binaryproto'],
     'image.binaryproto', False, False),
    # Fails inside the replace, after the temporary file is made: its
    # clean-up is the run's.
    ('a failed conversion', ['short.binaryproto', 'out.npy'], 'out.npy', True, False),
]
FORM_IDS = [row[0] for row in FORMS]

# A child that has not ended by then hangs: SIGALRM's default action ends it.
CHILD_SECONDS = 60


# The modules of the package that open, write, rename or close a file, or
# run the command and act on its signals, and wholeblob's functions that do:
# scope 'files' counts every line of theirs and of contextlib, which runs
# their with statements.
FILE_MODULES = ('cli', 'safefile', 'reading', 'signals', 'paths', 'conversion', 'sniff',
                'forms/__init__', 'forms/layout', 'forms/blob', 'forms/picture')
FILE_FUNCTIONS = {'wholeblob': ('save_checked', '_taken_back')}


def in_scope(scope):
    """Whether the line events of a code object (called from the code
    caller) count: 'files' those above, and those of what they call
    (os.fdopen, numpy.save); 'own' every module of the package, and the
    standard library's that runs its with statements, its file objects and
    threads; 'all' every line."""
    import contextlib
    import threading
    import tolvarin
    package = os.path.dirname(os.path.abspath(tolvarin.__file__))

    def stem(name):
        return os.path.splitext(os.path.abspath(name))[0]

    library = set(stem(module.__file__) for module in (contextlib, threading, os))
    files = set(os.path.join(package, *name.split('/')) for name in FILE_MODULES)
    functions = dict((os.path.join(package, name), names)
                     for name, names in FILE_FUNCTIONS.items())

    def listed(code):
        name = stem(code.co_filename)
        return (name in files or name == stem(contextlib.__file__)
                or code.co_name in functions.get(name, ()))

    def counts(code, caller=None):
        if stem(code.co_filename) == stem(__file__):
            return False  # this module's watch on os.close
        if scope == 'all':
            return True
        if scope == 'files':
            return listed(code) or caller is not None and listed(caller)
        name = stem(code.co_filename)
        return (name.startswith(package + os.sep) or name in library
                or code.co_filename == '<frozen os>')
    return counts


def make_inputs(folder):
    import numpy
    import blobwire
    blobwire.write_blob(os.path.join(folder, 'mean.binaryproto'), data=BLOB_VALUES, num=1,
                        channels=3, height=2, width=2)
    blobwire.write_blob(os.path.join(folder, 'short.binaryproto'), data=BLOB_VALUES[:11], num=1,
                        channels=3, height=2, width=2)
    numpy.save(os.path.join(folder, 'mean.npy'), numpy.arange(12.0).reshape(3, 2, 2))


class _Stream(object):
    # Standard error, as main() writes it.
    def __init__(self):
        self.text = []

    def write(self, text):
        self.text.append(text)

    def flush(self):
        pass


def _descriptors():
    return sorted(os.listdir('/proc/self/fd'))


def _run(argv, at, counts):
    """main(argv) with KeyboardInterrupt at the line event number at (none
    for 0); what came of it."""
    from tolvarin import cli
    state = dict(seen=0, calls=0, where=None, before_run=False)
    begins = _run_begins(cli.main)

    def local(frame, event, arg):
        if event == 'line':
            state['seen'] += 1
            if state['seen'] == at:
                state['where'] = '%s:%d %s' % (os.path.basename(frame.f_code.co_filename),
                                               frame.f_lineno, frame.f_code.co_name)
                state['before_run'] = (frame.f_code is cli.main.__code__ and state['calls'] == 1
                                       and frame.f_lineno < begins)
                raise KeyboardInterrupt()
        return local

    def called(frame, event, arg):
        if not counts(frame.f_code, frame.f_back and frame.f_back.f_code):
            return None
        state['calls'] += 1
        return local

    stderr, sys.stderr = sys.stderr, _Stream()
    try:
        if at:
            sys.settrace(called)
        try:
            outcome = cli.main(argv)
        finally:
            sys.settrace(None)
    except KeyboardInterrupt:
        outcome = 'raised'
    finally:
        said, sys.stderr = ''.join(sys.stderr.text), stderr
    return outcome, said, state


def _run_begins(main):
    """The line of main's first statement in its try: a line of main before
    it, before main called anything, is before the run began (an interrupt
    at a try line escapes the try)."""
    import inspect
    lines, first = inspect.getsourcelines(main)
    for number, line in enumerate(lines, first):
        if line.strip() == 'try:':
            return number + 1
    return first


def _child(argv, output, new, at, counts, report):
    signal.alarm(CHILD_SECONDS)
    before = _descriptors()
    listed = sorted(os.listdir('.'))
    # A close of a descriptor that is not open (EBADF) is one closed twice.
    closed_twice, close = [], os.close

    def watched_close(descriptor):
        try:
            close(descriptor)
        except OSError as exc:
            if exc.errno == errno.EBADF:
                closed_twice.append(descriptor)
            raise
    os.close = watched_close
    outcome, said, state = _run(argv, at, counts)
    os.close = close
    after = _descriptors()
    from tolvarin.signals import safe_points
    try:
        with open(output, 'rb') as written:
            contents = written.read()
        found = 'old' if contents == OLD else 'new' if contents == new else 'other'
    except IOError:
        found = 'missing'
    row = dict(at=at, fired=state['where'] is not None, where=state['where'],
               before_run=state['before_run'],
               outcome=outcome, said=said, output=found,
               files=sorted(set(os.listdir('.')) ^ set(listed)), closed_twice=closed_twice,
               marks=len(safe_points.frames),
               descriptors=[name for name in after if name not in before] if after != before
               else [])
    os.write(report, (json.dumps(row) + '\n').encode('ascii'))


def serve(folder, form, scope='own', first=1, stride=1, limit=None):
    """In the server child: runs the form's command line once, then once per
    N in a fork, N = first, first + stride, ... until a run ends before its
    Nth event (or limit runs); prints a JSON line per run, the first run's
    last."""
    argv, output, _, caffe = [row[1:] for row in FORMS if row[0] == form][0]
    if caffe:
        import fakecaffe
        for relative, text in fakecaffe.WHOLE.items():
            path = os.path.join(folder, 'caffe', *relative.split('/'))
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            with open(path, 'w') as source:
                source.write(text)
        sys.path.insert(0, os.path.join(folder, 'caffe'))
    warm = os.path.join(folder, 'first')
    os.mkdir(warm)
    make_inputs(warm)
    os.chdir(warm)
    from tolvarin import cli
    cli.main(['preview', 'mean.binaryproto', 'picture.png'])
    first_status, said, _ = _run(argv, 0, None)
    new = None
    if os.path.exists(output):
        with open(output, 'rb') as written:
            new = written.read()
    inputs = sorted(name for name in os.listdir('.') if name != output)
    work = os.path.join(folder, 'runs')
    os.mkdir(work)
    counts = in_scope(scope)
    at, runs = first, 0
    while limit is None or runs < limit:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        for name in inputs:
            shutil.copy(os.path.join(warm, name), work)
        with open(os.path.join(work, output), 'wb') as old:
            old.write(OLD)
        os.chdir(work)
        reading, writing = os.pipe()
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            os.close(reading)
            try:
                _child(argv, output, new, at, counts, writing)
            finally:
                os._exit(0)
        os.close(writing)
        lines = []
        while True:
            chunk = os.read(reading, 65536)
            if not chunk:
                break
            lines.append(chunk)
        os.close(reading)
        _, status = os.waitpid(pid, 0)
        text = b''.join(lines).decode('ascii')
        row = json.loads(text) if text else dict(at=at, fired=True, where=None,
                                                 outcome='ended: %d' % status)
        print(json.dumps(row))
        runs += 1
        if not row['fired']:
            break
        at += stride
    print(json.dumps(dict(first=first_status, said=said, new=new is not None)))


def check(row, fails):
    """What is wrong with a run's report, or None: no file left or taken
    away, no descriptor left open, and the status as the output says: 130
    (the one line, the output as it was) while the run was under way;
    raised when the interrupt came once the run was done (the output in
    place) or before it began; the run's own outcome when no interrupt
    came."""
    if row.get('where') is None and row['fired']:
        return 'the child ended without a report: %s' % row['outcome']
    if row['files'] or row['descriptors'] or row['closed_twice'] or row['marks']:
        return 'left files %r, descriptors %r, %d frames marked; closed twice %r' % (
            row['files'], row['descriptors'], row['marks'], row['closed_twice'])
    outcome, output = row['outcome'], row['output']
    if not row['fired']:
        expected = (1, 'old') if fails else (0, 'new')
        return None if (outcome, output) == expected else 'not interrupted: %r' % ((outcome,
                                                                                    output),)
    if outcome == 130:
        # After a failure's line, the interrupt's: it came as the failure
        # was said.
        if output == 'old' and (row['said'] == 'tolvarin: interrupted\n' or fails and (
                row['said'].endswith('\ntolvarin: interrupted\n'))):
            return None
    elif outcome == 'raised':
        if output == 'new' or (output == 'old' and row['before_run']):
            return None
    elif outcome == 1 and fails and output == 'old':
        return None  # the interrupt came after the failure: its line is said
    return '%r, output %s, said %r' % (outcome, output, row['said'])


def verdict(row, fails):
    """check()'s, but 'lost' for an interrupt that never reached main() and
    left nothing behind: the interpreter said it was ignored (raised in a
    callback, of a weak reference, that cannot raise) and the run went on,
    or a library made another error of it (NumPy's test of a path-like
    object), which failed the run with the output as it was."""
    problem = check(row, fails)
    if (problem is None or row['files'] or row['descriptors'] or row['closed_twice']
            or row['marks'] or not row['fired']):
        return problem
    if (row['outcome'], row['output']) == (0, 'new') and 'Exception ignored' in row['said']:
        return 'lost'
    if (row['outcome'], row['output']) == (1, 'old') and not fails:
        return 'lost'
    return problem


def summary(form, scope, path):
    """Prints a line of counts for the rows of a server's output at path and
    one for each run whose outcome is wrong or lost; returns 1 if any is
    wrong."""
    with open(path) as rows:
        lines = [json.loads(line) for line in rows if line.strip()]
    fails = [row[3] for row in FORMS if row[0] == form][0]
    if not lines or 'first' not in lines[-1]:
        print('%s: the server ended early' % form)
        return 1
    runs = lines[:-1]
    verdicts = [(row, verdict(row, fails)) for row in runs]
    wrong = [(row, said) for row, said in verdicts if said not in (None, 'lost')]
    lost = [row for row, said in verdicts if said == 'lost']
    complete = bool(runs) and not runs[-1]['fired']
    print('%-22s %5d runs (%s lines)%s: %d wrong, %d lost to the interpreter or a library'
          % (form, len(runs), scope, '' if complete else ', not to the end', len(wrong), len(lost)))
    for row, said in wrong:
        print('  wrong at line event %d, %s: %s' % (row['at'], row['where'], said))
    for row in lost:
        print('  lost at line event %d, %s' % (row['at'], row['where']))
    return 1 if wrong or not complete else 0


if __name__ == '__main__':
    if sys.argv[1] == 'summary':
        sys.exit(summary(*sys.argv[2:5]))
    serve(sys.argv[1], sys.argv[2], *sys.argv[3:4])
