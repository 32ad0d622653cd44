"""Hostile callers, fuzzed: seeded calls to save from tests/hostile.py, run
in fresh interpreters so that a crash is reported with the call that made it.

Every call must end as the interpreted equivalent says (a conversion, or
the failure of a statement) or in one of the module's four TypeErrors, or
in the exception the caller's own code raised; on a debug interpreter the
reference total stays flat over the run, and no descriptor stays open.

    TOLVARIN_FUZZ_CALLS=100000 tools/test -k end_in_a_conversion   # the deep run
    TOLVARIN_FUZZ_SEED=N      another seed (the default is fixed)
    TOLVARIN_FUZZ_START=I     start at call I (with TOLVARIN_FUZZ_CALLS=1: that call alone)
    TOLVARIN_FUZZ_SECONDS=S   the bound on each child's time

A deep run splits the calls among children, one per core.
"""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import hostile
from conftest import TESTS, child_environment

CALLS = int(os.environ.get('TOLVARIN_FUZZ_CALLS', '3000'))
SEED = int(os.environ.get('TOLVARIN_FUZZ_SEED', '20261223'))
START = int(os.environ.get('TOLVARIN_FUZZ_START', '0'))
DEBUG = hasattr(sys, 'gettotalrefcount')
# Calls per child in a deep run; children run side by side, one per core.
SHARD = 10000
# A leak of one reference in one call of twenty shows as hundreds.
REFCOUNT_NOISE = 50


def seconds_allowed(calls):
    # Over 20 times what a call takes on the debug interpreter: only a hang
    # or a collapse of speed trips it.
    default = 60 + 0.03 * calls
    return float(os.environ.get('TOLVARIN_FUZZ_SECONDS', default))


def shards(start, count):
    """(start, count) of each child's part of the run."""
    parts = []
    while count > 0:
        size = min(SHARD, count)
        parts.append((start, size))
        start += size
        count -= size
    return parts


def reproduce(seed, index):
    return ('TOLVARIN_FUZZ_SEED=%d TOLVARIN_FUZZ_START=%d TOLVARIN_FUZZ_CALLS=1 '
            'tools/test -k end_in_a_conversion' % (seed, index))


class Child(object):
    """One interpreter making calls start .. start+count-1 of the run."""

    def __init__(self, folder, seed, start, count, target='module'):
        self.folder, self.seed, self.start, self.count = folder, seed, start, count
        os.makedirs(folder)
        self.report_path = os.path.join(folder, 'report.json')
        self.output_path = os.path.join(folder, 'output')
        environment = child_environment()
        with open(self.output_path, 'w') as output:
            self.process = subprocess.Popen(
                [sys.executable, os.path.join(TESTS, 'hostile.py'), str(seed), str(start),
                 str(count), folder, self.report_path, target],
                stdout=output, stderr=subprocess.STDOUT, env=environment, cwd=folder)
        self.deadline = time.time() + seconds_allowed(count)

    def last_call(self):
        with open(os.path.join(self.folder, 'progress')) as f:
            lines = f.read().split()
        return int(lines[-1]) if lines else self.start

    def problem(self):
        """What went wrong in words, or None once the child has passed."""
        status = self.process.returncode
        if status is None:
            return 'no end within %d seconds' % seconds_allowed(self.count)
        if status != 0 or not os.path.exists(self.report_path):
            with open(self.output_path) as output:
                tail = output.read()[-3000:]
            how = 'signal %d' % -status if status < 0 else 'status %d' % status
            return 'the interpreter ended by %s\n%s' % (how, tail)
        return None

    def call_text(self, index):
        return '%r\nreproduce: %s' % (hostile.describe(self.seed, index),
                                      reproduce(self.seed, index))


def run_children(tmpdir, seed, start, count, target='module'):
    """Runs the calls in children side by side and waits for them within
    their time bound; returns the children."""
    parts = shards(start, count)
    children = []
    waiting = []
    for number, (part_start, part_count) in enumerate(parts):
        folder = str(tmpdir.join('%s%d' % (target, number)))
        waiting.append((folder, part_start, part_count))
    running = []
    width = max(1, min(len(waiting), _cores()))
    while waiting or running:
        while waiting and len(running) < width:
            folder, part_start, part_count = waiting.pop(0)
            child = Child(folder, seed, part_start, part_count, target)
            children.append(child)
            running.append(child)
        time.sleep(0.05)
        for child in list(running):
            if child.process.poll() is not None:
                running.remove(child)
            elif time.time() > child.deadline:
                child.process.send_signal(signal.SIGKILL)
                child.process.wait()
                child.process.returncode = None
                running.remove(child)
    return children


def _cores():
    # The cores this process may run on (nproc reads the affinity mask).
    try:
        return int(subprocess.check_output(['nproc']))
    except (OSError, ValueError, subprocess.CalledProcessError):
        import multiprocessing
        return multiprocessing.cpu_count()


def read_report(child):
    with open(child.report_path) as f:
        return json.load(f)


def test_hostile_callers_end_in_a_conversion_or_an_allowed_error(tmpdir):
    children = run_children(tmpdir, SEED, START, CALLS)
    totals = {}
    loads = 0
    for child in children:
        problem = child.problem()
        if problem is not None:
            index = child.last_call()
            pytest.fail('seed %d, call %d: %s\nthe call: %s'
                        % (SEED, index, problem, child.call_text(index)), pytrace=False)
        report = read_report(child)
        failure = report['failure']
        if failure is not None:
            pytest.fail('seed %d, call %d: %s\nthe call: %s'
                        % (SEED, failure['index'], failure['reason'],
                           child.call_text(failure['index'])), pytrace=False)
        assert report['calls'] == child.count
        if report['descriptor_drift'] is not None:
            assert report['descriptor_drift'] == 0, 'descriptors left open (seed %d)' % SEED
        if DEBUG and report['refcount_drift'] is not None:
            assert abs(report['refcount_drift']) < REFCOUNT_NOISE, (
                'the reference total moved by %d over calls %d..%d (seed %d)'
                % (report['refcount_drift'], child.start, child.start + child.count - 1, SEED))
        for kind, number in report['kinds'].items():
            totals[kind] = totals.get(kind, 0) + number
        loads += report['loads']
    # The run reaches every kind of ending; the caller's own error gets
    # through the module only by way of a codec, about once in 500 calls.
    if CALLS >= 1000:
        assert set(totals) >= set(['converted', 'body', 'binding']), totals
        # Some calls initialize the library again while they run.
        assert loads > 0
    if CALLS >= 20000:
        assert 'caller' in totals, totals
    summary = os.environ.get('TOLVARIN_FUZZ_SUMMARY')
    if summary:
        with open(summary, 'a') as f:
            f.write(json.dumps({'seed': SEED, 'calls': CALLS, 'debug': DEBUG,
                                'kinds': totals}) + '\n')


# Each fault is one the checks above must report: a reference kept per call
# (seen only by the debug interpreter's reference total), the paths swapped,
# an output file created before the input is read, and the interpreter's
# wording of the count message in place of the module's.
FAULTS = [('leaky', None), ('swapped', ''), ('early_output', 'left output'),
          ('wordy', '')]


@pytest.mark.parametrize('fault, words', FAULTS, ids=[row[0] for row in FAULTS])
def test_the_checks_catch_a_faulty_save(tmpdir, fault, words):
    if fault == 'leaky' and not DEBUG:
        pytest.skip('a kept reference shows only in the debug interpreter\'s total')
    child, = run_children(tmpdir, 1, 0, 800, target=fault)
    assert child.problem() is None
    report = read_report(child)
    if fault == 'leaky':
        assert report['failure'] is None
        assert report['refcount_drift'] >= REFCOUNT_NOISE
    else:
        assert report['failure'] is not None, 'the checks missed the fault %r' % fault
        assert words in report['failure']['reason']
