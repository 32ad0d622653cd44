"""The set-up's refusals: tools/bootstrap, run from a copy of tools/ in a
folder of its own, stops in one line before it changes anything, when it
cannot finish. (Its full run on a fresh minimal Debian is
tools/check-minimal-debian, which needs root and the registries.)"""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, communicate

release_only = pytest.mark.skipif(hasattr(sys, 'gettotalrefcount'),
                                  reason='the set-up is the same for both runs')

REFUSALS = [
    ('unknown option', ['--bogus'], {},
     'bootstrap: unknown option --bogus '
     '(usage: tools/bootstrap [--all] [--sanitizer] | --python3s)'),
    ('--python3s with another', ['--python3s', '--all'], {},
     'bootstrap: --python3s goes alone '
     '(usage: tools/bootstrap [--all] [--sanitizer] | --python3s)'),
    ('no compiler', [], {'CXX': '/nonexistent/g++'},
     'bootstrap: no C++ compiler (/nonexistent/g++) to build the module: '
     'install g++ (Debian: build-essential), then run again'),
    ('no compiler with --all', ['--all'], {'CXX': '/nonexistent/g++'},
     'bootstrap: no C++ compiler (/nonexistent/g++) to build the module: '
     'install g++ (Debian: build-essential), then run again'),
    ('PY2 no interpreter', [], {'PY2': '/nonexistent/python2.7'},
     'bootstrap: PY2=/nonexistent/python2.7 is not a Python 2.7 with its headers (Python.h)'),
    ('PY2 ignores its arguments', [], {'PY2': '/bin/true'},
     'bootstrap: PY2=/bin/true is not a Python 2.7 with its headers (Python.h)'),
    ('PY2 another Python', [], {'PY2': '/usr/bin/python3'},
     'bootstrap: PY2=/usr/bin/python3 is not a Python 2.7 with its headers (Python.h)'),
]


def apt_files():
    """The files under /etc/apt that the set-up may write, with their times."""
    names = ['/etc/apt/sources.list.d/tolvarin-bullseye.sources',
             '/etc/apt/preferences.d/tolvarin-bullseye']
    return [(n, os.stat(n).st_mtime if os.path.exists(n) else None) for n in names]


@release_only
@pytest.mark.parametrize('args, env, line', [row[1:] for row in REFUSALS],
                         ids=[row[0] for row in REFUSALS])
def test_a_refusal_is_one_line_and_changes_nothing(tmpdir, args, env, line):
    clone = tmpdir.join('clone')
    shutil.copytree(os.path.join(ROOT, 'tools'), str(clone.join('tools')))
    environment = dict((k, v) for k, v in os.environ.items()
                       if k not in ('PY2', 'CXX') and not k.startswith('PYTHON'))
    environment.update(env)
    before = apt_files()
    process = subprocess.Popen([str(clone.join('tools', 'bootstrap'))] + args, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process)
    assert (process.returncode, out, err.decode('utf-8')) == (1, b'', line + '\n')
    assert apt_files() == before
    # Nothing set up: the state folder is there, and empty.
    assert clone.join('.py2').listdir() == []


@release_only
@pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, '.py2', 'ready')),
                    reason='no finished set-up in this tree (a copy, as the sanitizer run uses)')
def test_a_finished_set_up_is_not_checked_again():
    # tools/convert runs the set-up before every conversion: once it has
    # finished, a run only says what it found, and writes nothing.
    state = os.path.join(ROOT, '.py2')
    environment = dict((k, v) for k, v in os.environ.items() if k != 'PY2')
    before = [os.stat(os.path.join(state, name)).st_mtime for name in ('env', 'ready')]
    out = subprocess.check_output([os.path.join(ROOT, 'tools', 'bootstrap')], env=environment)
    with open(os.path.join(state, 'ready')) as ready:
        assert out.decode('utf-8') == ready.read().split('\n', 1)[1]
    assert out.startswith(b'bootstrap: Python 2.7 at ')
    assert [os.stat(os.path.join(state, name)).st_mtime for name in ('env', 'ready')] == before
