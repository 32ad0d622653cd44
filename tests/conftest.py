import os
import sys

_TESTS = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_TESTS)

# The stand-in caffe package must shadow any real one; the repository root
# makes the `data` package importable without installing it.
for _path in (_ROOT, os.path.join(_TESTS, 'stub')):
    if _path in sys.path:
        sys.path.remove(_path)
    sys.path.insert(0, _path)

import subprocess
import textwrap

import pytest

ROOT = _ROOT
TESTS = _TESTS
NATIVE = os.path.join(_TESTS, 'native')
STUB = os.path.join(_TESTS, 'stub')


def run_python(code, env=None, cwd=None, args=()):
    """Runs code in a fresh interpreter (the one running the tests) with the
    stand-in caffe, the repository and the tests on its path. Returns
    (exit status, stdout, stderr)."""
    environment = dict(os.environ)
    paths = [STUB, ROOT, TESTS, environment.get('PYTHONPATH', '')]
    environment['PYTHONPATH'] = os.pathsep.join(p for p in paths if p)
    environment.update(env or {})
    process = subprocess.Popen(
        [sys.executable, '-c', textwrap.dedent(code)] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, cwd=cwd)
    out, err = process.communicate()
    return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


@pytest.fixture
def python():
    return run_python
