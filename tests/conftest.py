from __future__ import absolute_import, division, print_function

import os
import sys

_TESTS = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_TESTS)

# The repository root makes the packages importable without installing them.
if _ROOT in sys.path:
    sys.path.remove(_ROOT)
sys.path.insert(0, _ROOT)

from tolvarin import caffe_compat  # noqa: E402

# Caffe's Python interface where it imports, the bundled reader otherwise.
caffe_compat.install()

import signal  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

# A run started with SIGINT, SIGTERM or SIGHUP ignored (a background job of a
# shell script, nohup) would hand that to every child, which then never
# stops for the signals the tests send: the children start with the
# default dispositions instead.
for _signum in [getattr(signal, name) for name in ('SIGINT', 'SIGTERM', 'SIGHUP')
                if hasattr(signal, name)]:
    if signal.getsignal(_signum) == signal.SIG_IGN:
        signal.signal(_signum, signal.default_int_handler if _signum == signal.SIGINT
                      else signal.SIG_DFL)
import textwrap  # noqa: E402
import traceback  # noqa: E402

import pytest  # noqa: E402

PY2 = sys.version_info[0] == 2

# module/ tests the native module data.tolvarin itself (its import, its
# references, its allocations, the interpreter bridge it is built on, its
# build and install), which exists for Python 2.7 alone; on Python 3 only
# the package tolvarin is there to test (package/: the command, its forms,
# the bundled reader and the safe replace).
collect_ignore = [] if PY2 else ['module']

ROOT = _ROOT
TESTS = _TESTS
NATIVE = os.path.join(_TESTS, 'native')
PACKAGE_TESTS = os.path.join(_TESTS, 'package')
INSTALL_CAFFE = 'import tolvarin.caffe_compat; tolvarin.caffe_compat.install()\n'

# The command as a module run: python2.7 -m data, which converts with the
# native module, on 2.7; python -m tolvarin on Python 3.
MODULE = 'data' if PY2 else 'tolvarin'
MODULE_RUN = ['-m', MODULE]
PROG = '%s -m %s' % (os.path.basename(sys.executable), MODULE)

# Skips what tests the native module data.tolvarin itself on Python 3.
native_module_only = pytest.mark.skipif(
    not PY2, reason='tests the native module data.tolvarin, which is for Python 2.7')


def _native_runtime():
    # protobuf's runtime in native code: C++ in protobuf 3 (2.7's), upb in
    # 4 and later; some builds (the debug interpreter's) have neither.
    for name, module in (('upb', 'google._upb._message'), ('cpp', 'google.protobuf.pyext._message')):
        try:
            __import__(module)
        except ImportError as exc:
            reason = exc
        else:
            return name, None
    return None, "protobuf's runtime in native code does not import here (%s)" % reason


NATIVE_RUNTIME, NO_NATIVE_RUNTIME = _native_runtime()

# Each runtime a child can choose by PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION,
# the native one skipped where it does not import.
RUNTIMES = [pytest.param(NATIVE_RUNTIME or ('cpp' if PY2 else 'upb'), marks=pytest.mark.skipif(
    NATIVE_RUNTIME is None, reason=NO_NATIVE_RUNTIME or '')), 'python']


def keeps_wire_values(runtime=None):
    """Whether a protobuf runtime (the one at hand by default) parses in
    native code, keeping a message's fields as the wire's values: C++ or
    upb, not the pure-Python one."""
    if runtime is None:
        from google.protobuf.internal import api_implementation
        runtime = api_implementation.Type()
    return runtime in ('cpp', 'upb')


def exception_line(exc):
    """'ExceptionType: message', as the last line of a traceback words it."""
    return traceback.format_exception_only(type(exc), exc)[-1].rstrip('\n')


def os_error_line(number, filename=None):
    """The line of an IOError of that errno: on Python 3 the OSError
    subclass its errno makes (FileNotFoundError, IsADirectoryError, ...)."""
    args = (number, os.strerror(number)) + (() if filename is None else (filename,))
    return exception_line(IOError(*args))


def argument(raw):
    """A command-line argument given as its bytes, as sys.argv holds it: the
    bytes on 2.7, decoded as Python 3 decodes them."""
    return raw if PY2 else os.fsdecode(raw)


_IMPORT_FAILURES = {}


def import_failure_line(statement, path=None, caffe=False):
    """The last line of what statement raises in a fresh interpreter with
    path first on its path, and without Caffe, or with the bundled reader
    installed where caffe is true (ImportError: No module named caffe.proto
    on 2.7, ModuleNotFoundError: No module named 'caffe' on Python 3)."""
    key = statement, path, caffe
    if key not in _IMPORT_FAILURES:
        head = 'import sys\nsys.path.insert(0, %r)\n' % path if path else ''
        status, _, err = run_python(head + (INSTALL_CAFFE if caffe else '') + statement,
                                    caffe=False)
        assert status == 1, err
        _IMPORT_FAILURES[key] = err.splitlines()[-1]
    return _IMPORT_FAILURES[key]


def child_environment(env=None):
    """The environment of a child interpreter: the repository and the tests
    on its path, then whatever PYTHONPATH held; env updates it."""
    environment = dict(os.environ)
    paths = [ROOT, TESTS, environment.get('PYTHONPATH', '')]
    environment['PYTHONPATH'] = os.pathsep.join(p for p in paths if p)
    environment.update(env or {})
    return environment


def run_python(code, env=None, cwd=None, args=(), caffe=True):
    """Runs code in a fresh interpreter (the one running the tests), after
    tolvarin.caffe_compat.install() unless caffe is false (then Caffe's names
    import only where a real Caffe is on the path). Returns (exit status,
    stdout, stderr) as text."""
    code = (INSTALL_CAFFE if caffe else '') + textwrap.dedent(code)
    process = subprocess.Popen(
        [sys.executable, '-c', code] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_environment(env), cwd=cwd)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


# How long a child may take before its case fails: generous, nothing is timed.
CHILD_TIMEOUT = 300


def communicate(process, data=None, timeout=CHILD_TIMEOUT):
    """process.communicate(data); a child that never ends is killed and fails
    its case instead of stopping the run (on 2.7, whose communicate has no
    timeout, by a select loop: a thread in the test process would make a
    fork of it, under AddressSanitizer, wait for ever on a lock that thread
    held)."""
    if PY2:
        return _communicate_by_select(process, data, time.time() + timeout)
    try:
        return process.communicate(data, timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError('the child never ended')


def _communicate_by_select(process, data, deadline):
    import select
    streams = [stream for stream in (process.stdout, process.stderr) if stream is not None]
    read = dict((stream, []) for stream in streams)
    writer, pending = process.stdin, data or b''
    if writer is not None and not pending:
        writer.close()
        writer = None
    while streams or writer is not None:
        left = deadline - time.time()
        if left <= 0:
            process.kill()
            process.wait()
            raise AssertionError('the child never ended')
        ready, writable, _ = select.select(streams, [writer] if writer else [], [], min(left, 1))
        for stream in ready:
            chunk = os.read(stream.fileno(), 1 << 16)
            if chunk:
                read[stream].append(chunk)
            else:
                streams.remove(stream)
                stream.close()
        if writable:
            try:
                pending = pending[os.write(writer.fileno(), pending[:1 << 16]):]
            except OSError:
                pending = b''  # the child closed its end
            if not pending:
                writer.close()
                writer = None
    while process.poll() is None:
        if time.time() > deadline:
            process.kill()
            process.wait()
            raise AssertionError('the child never ended')
        time.sleep(0.01)
    return tuple(None if stream is None else b''.join(read[stream])
                 for stream in (process.stdout, process.stderr))


@pytest.fixture
def python():
    return run_python
