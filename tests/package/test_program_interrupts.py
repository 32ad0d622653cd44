"""cli.main() called from a program, with KeyboardInterrupt raised at each
line event of one writing command line per form, in turn (sys.settrace in
a fork of a server child: tests/interruptsweep.py). After every run no
temporary file and no descriptor is left, and the status says what became
of the output: 130 and the output as it was while the run was under way,
the interrupt raised once the output was in place. The lines are those of
the modules that handle files and signals, and of what they call
(tools/interrupt-sweep goes through every line of every module). One
server child per form, all at once."""
from __future__ import absolute_import

import json
import os
import subprocess
import sys

import pytest

import interruptsweep
from conftest import child_environment, communicate

pytestmark = pytest.mark.skipif(not os.path.isdir('/proc/self/fd') or not hasattr(os, 'fork'),
                                reason="counts the descriptors in /proc/self/fd, in forks")

SERVE = 'import sys, interruptsweep\ninterruptsweep.serve(*sys.argv[1:])\n'


@pytest.fixture(scope='module')
def sweeps(tmpdir_factory):
    """{form: (the rows of its runs, the first run's)}, the servers run side
    by side."""
    started = []
    for form in interruptsweep.FORM_IDS:
        folder = tmpdir_factory.mktemp('sweep')
        rows = folder.join('rows.json')
        with open(str(rows), 'wb') as out:
            process = subprocess.Popen(
                [sys.executable, '-c', SERVE, str(folder.mkdir('runs')), form, 'files'],
                env=child_environment({'OPENBLAS_NUM_THREADS': '1'}), stdout=out,
                stderr=subprocess.PIPE)
        started.append((form, process, rows))
    done = {}
    for form, process, rows in started:
        _, err = communicate(process)
        assert process.returncode == 0, err.decode('utf-8', 'replace')
        lines = [json.loads(line) for line in rows.read().splitlines()]
        done[form] = lines[:-1], lines[-1]
    return done


@pytest.mark.parametrize('form, fails', [(row[0], row[3]) for row in interruptsweep.FORMS],
                         ids=interruptsweep.FORM_IDS)
def test_an_interrupt_at_any_line_leaves_nothing_and_the_status_says_what_was_done(sweeps, form,
                                                                                  fails):
    runs, first = sweeps[form]
    assert (first['first'], first['new']) == ((1, False) if fails else (0, True)), first
    # The sweep got to the end: the last run came to no Nth line.
    assert runs and not runs[-1]['fired'] and runs[-1]['at'] == len(runs)
    problems = [(row['at'], row['where'], interruptsweep.check(row, fails)) for row in runs]
    assert [problem for problem in problems if problem[2] is not None] == []
    # The interrupt landed in the replace, and both ways out were taken.
    assert any(row['where'].startswith('safefile.py') for row in runs[:-1])
    outcomes = set((row['outcome'], row['output']) for row in runs[:-1])
    assert (130, 'old') in outcomes
    if not fails:
        assert ('raised', 'new') in outcomes
