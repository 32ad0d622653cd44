import os
import sys

_TESTS = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_TESTS)

# The repository root makes the `data` package importable without installing it.
if _ROOT in sys.path:
    sys.path.remove(_ROOT)
sys.path.insert(0, _ROOT)

from tolvarin import caffe_compat  # noqa: E402

# Caffe's Python interface where it imports, the bundled reader otherwise.
caffe_compat.install()

import subprocess
import textwrap

import pytest

ROOT = _ROOT
TESTS = _TESTS
NATIVE = os.path.join(_TESTS, 'native')
INSTALL_CAFFE = 'import tolvarin.caffe_compat; tolvarin.caffe_compat.install()\n'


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
    stdout, stderr)."""
    code = (INSTALL_CAFFE if caffe else '') + textwrap.dedent(code)
    process = subprocess.Popen(
        [sys.executable, '-c', code] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_environment(env), cwd=cwd)
    out, err = process.communicate()
    return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


@pytest.fixture
def python():
    return run_python
