"""The allocation-failure sweep: every interpreter call of data.tolvarin
that can fail is made to fail, one call index at a time, in each scenario
of allocsweep.SCENARIOS (a conversion, binding errors, a failure at line
13, initializations, the function's own slots, and the bridge's code cache
growth), and every run must end in an exception with the right traceback
entry, nothing left behind and no output file written before line 15.

The sweeps run in child interpreters (allocsweep.py is their side), side by
side, once per test session; the tests below read what they reported.
"""

import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import allocsweep
from allocsweep import INIT, SAVE
from conftest import INSTALL_CAFFE, ROOT, TESTS

SHIPPED_SO = os.path.join(ROOT, 'data', 'tolvarin' + allocsweep.SUFFIX)

SAVE_LINES = set([6, 7, 8, 10, 11, 12, 13, 15])
INIT_LINES = set([1, 2, 3, 4, 6, 8, 15, 17, 18, 19, 21])

# What making a traceback entry calls: when one of these fails, the entry is
# lost and MemoryError replaces the pending exception.
ENTRY_CALLS = set(['PyString_FromString', 'PyCode_New', 'PyFrame_New', 'PyTraceBack_Here'])
# The traceback code cache's allocations, which fail without an exception:
# the entry is still made, only not cached.
CACHE_CALLS = set(['PyMem_Malloc', 'PyMem_Realloc'])
# Its failure reads as "not there": a global then comes from __builtin__,
# or is missing (NameError), and an argument is missing (TypeError).
LOOKUP = 'PyDict_GetItem'

# Wrapped calls that no scenario of the module reaches, and why.
UNREACHED = {
    'PyObject_GetAttr': 'the bridge\'s last resort for a type with neither attribute slot; '
                        'every type the interpreter has readied has one, from object',
    'PyMem_Realloc': 'grows the traceback code cache past 64 entries; the module adds one '
                     'per line and function, far fewer (the code cache growth scenario '
                     'reaches it through bridgetest_sweep)',
}

# The module's other imports from the interpreter, which are not wrapped.
DATA = 'an object, not a call'
NOT_WRAPPED = {
    'PyCFunction_Type': DATA, 'PyFile_Type': DATA, 'PyFrame_Type': DATA, 'PyFunction_Type': DATA,
    'PyList_Type': DATA, 'PyMethod_Type': DATA, 'PyString_Type': DATA, 'PyTuple_Type': DATA,
    'PyExc_AttributeError': DATA, 'PyExc_ImportError': DATA, 'PyExc_NameError': DATA,
    'PyExc_SystemError': DATA, 'PyExc_TypeError': DATA,
    '_PyThreadState_Current': DATA, '_Py_CheckRecursionLimit': DATA, '_Py_NoneStruct': DATA,
    '_Py_TrueStruct': DATA, '_Py_ZeroStruct': DATA, '_Py_RefTotal': DATA,
    '_Py_PackageContext': DATA,
    'PyDict_Next': 'walks a dict; its 0 means the end',
    'PyDict_Size': 'of the keyword dict, always a dict',
    'PyErr_Clear': 'clears the pending exception',
    'PyErr_ExceptionMatches': 'reads the pending exception',
    'PyErr_Occurred': 'reads the pending exception',
    'PyErr_Fetch': 'takes the pending exception', 'PyErr_Restore': 'puts it back',
    'PyErr_SetObject': 'sets the pending exception',
    'PyImport_GetModuleDict': 'reads the interpreter\'s sys.modules',
    'PyOS_snprintf': 'formats into the caller\'s buffer',
    'PyObject_GC_Del': 'frees', 'PyMem_Free': 'frees',
    'PyErr_NoMemory': 'raises MemoryError', 'PyObject_GC_Track': 'links an object into the collector',
    'PyObject_GC_UnTrack': 'unlinks an object from the collector',
    'PyType_IsSubtype': 'reads a type\'s method resolution order',
    '_PyString_Eq': 'compares bytes',
    '_Py_Dealloc': 'a debug interpreter\'s release', '_Py_NegativeRefcount': 'reports, then aborts',
    'Py_GetVersion': 'a constant string',
    'PyObject_GenericGetAttr': 'not called by the module: the attribute slot of its function type',
    '_Py_CheckRecursiveCall': 'called only past the recursion limit, where raising is its job '
                              '(tests/module/test_bridge.py drives it there)',
}

# A child that runs longer than this is stopped and its sweep reported as hung.
CHILD_SECONDS = 300


# ---------------------------------------------------------------------------
# Running the sweeps

def batches():
    """The scenarios as the children take them: an initialization loads the
    module for good, so each has a process of its own; the rest share."""
    shared = [[s.name, 1] for s in allocsweep.SCENARIOS if s.kind in ('save', 'slots')]
    alone = [[[s.name, 1]] for s in allocsweep.SCENARIOS if s.kind in ('init', 'growth')]
    return [shared] + alone


def child_path():
    paths = [ROOT, TESTS, os.environ.get('PYTHONPATH', '')]
    return os.pathsep.join(p for p in paths if p)


def child_command(batch):
    return [sys.executable, '-c', INSTALL_CAFFE + 'import allocsweep; allocsweep.main()',
            json.dumps(batch)]


def start_child(batch, folder):
    environment = dict(os.environ, PYTHONPATH=child_path())
    out = tempfile.TemporaryFile(dir=folder)
    err = tempfile.TemporaryFile(dir=folder)
    process = subprocess.Popen(child_command(batch), stdout=out, stderr=err, env=environment)
    return dict(batch=batch, process=process, out=out, err=err, started=time.time())


def rerun_command(name, n):
    """The shell command that runs one scenario from call n, for gdb."""
    quoted = ["'%s'" % word.replace("'", "'\\''") for word in child_command([[name, n]])]
    return 'PYTHONPATH=%s %s' % (child_path(), ' '.join(quoted))


def new_sweep():
    return dict(runs=[], totals={}, problems=[], resume=None)


def finish_child(child, sweeps):
    """Files what the child reported; returns the batch items still to run."""
    for stream in ('out', 'err'):
        child[stream].seek(0)
        child[stream] = child[stream].read().decode('utf-8', 'replace')
    lines = []
    for text in child['out'].splitlines():
        try:
            lines.append(json.loads(text))
        except ValueError:
            pass  # cut off by the child's end, which is reported below
    for line in lines:
        sweep = sweeps.setdefault(line['scenario'], new_sweep())
        if 'done' in line:
            for name, count in line['totals'].items():
                sweep['totals'][name] = sweep['totals'].get(name, 0) + count
            sweep['resume'] = line['resume']
        else:
            sweep['runs'].append(line)
    finished = set(line['scenario'] for line in lines if 'done' in line)
    left = [item for item in child['batch'] if item[0] not in finished]
    status = child['process'].returncode
    if status != 0 or child.get('hung'):
        # The first unfinished scenario broke the child; with none, its exit did.
        broken = left.pop(0)[0] if left else child['batch'][-1][0]
        sweep = sweeps.setdefault(broken, new_sweep())
        calls = [run['n'] for run in sweep['runs']]
        n = max(calls) + 1 if calls else dict(child['batch'])[broken]
        where = ('in the run with call %d failing' % n if broken not in finished
                 else 'on its way out')
        sweep['problems'].append('the child %s (exit status %s) %s; to run it again:\n%s\n%s' % (
            'hung' if child.get('hung') else 'died', status, where, rerun_command(broken, n),
            child['err']))
    for name, _ in child['batch']:
        resume = sweeps.get(name, {}).get('resume')
        if resume:
            sweeps[name]['resume'] = None
            left.insert(0, [name, resume])
    return left


def run_sweeps():
    workers = max(2, min(multiprocessing.cpu_count(), 6))
    folder = tempfile.mkdtemp(prefix='tolvarin-sweeps-')
    sweeps = {}
    pending = batches()
    running = []
    try:
        while pending or running:
            while pending and len(running) < workers:
                running.append(start_child(pending.pop(0), folder))
            time.sleep(0.02)
            for child in list(running):
                if child['process'].poll() is None:
                    if time.time() - child['started'] < CHILD_SECONDS:
                        continue
                    child['hung'] = True
                    child['process'].kill()
                    child['process'].wait()
                running.remove(child)
                left = finish_child(child, sweeps)
                if left:
                    pending.append(left)
    finally:
        for child in running:
            child['process'].kill()
            child['process'].wait()
        shutil.rmtree(folder, ignore_errors=True)
    return sweeps


_SWEEPS = []


def sweeps():
    """Every scenario's sweep, run once per session."""
    if not _SWEEPS:
        _SWEEPS.append(run_sweeps())
    return _SWEEPS[0]


# ---------------------------------------------------------------------------
# What a run must have done

def allowed_errors(scenario, fired):
    """The exceptions (None: none) a run may end in with the call fired failing."""
    if fired is None or fired in CACHE_CALLS:
        return set([scenario.error])
    # The scenario's own exception too: its failure may come first, or the
    # module may have handled the injected one (a key's text shown escaped).
    allowed = set(['MemoryError', scenario.error]) - set([None])
    if fired == LOOKUP:
        allowed |= set(['NameError', 'TypeError'])
        if scenario.kind == 'init':
            allowed.add(None)  # the main guard read __builtin__'s __name__
    return allowed


def expected_entries(scenario, run, module_exists):
    """The module's traceback entries the run must show. After the failing
    function's own entry come those of the functions it called, which
    check_entries looks at."""
    if run['error'] is None or scenario.kind == 'slots':
        return []
    if run['fired'] in ENTRY_CALLS and run['error'] == 'MemoryError' and not run['entries']:
        return []  # the entry itself could not be made
    if scenario.kind == 'init' and not module_exists:
        return []  # no module dict yet for the entry's frame
    function = INIT if scenario.kind == 'init' else SAVE
    return [[run['line'], function]] + run['entries'][1:]


def check_entries(scenario, run, module_exists):
    entries = run['entries']
    assert entries == expected_entries(scenario, run, module_exists)
    if not entries:
        return
    lines = INIT_LINES if scenario.kind == 'init' else SAVE_LINES
    if scenario.kind == 'growth':
        lines = set([scenario.line])
    assert entries[0][0] in lines
    if len(entries) > 1:
        # A save run by the initialization, failing inside.
        assert scenario.kind == 'init' and entries[0][0] == 21
        assert len(entries) == 2 and entries[1][1] == SAVE and entries[1][0] in SAVE_LINES


def check_run(scenario, run, module_exists):
    assert run['error'] in allowed_errors(scenario, run['fired'])
    check_entries(scenario, run, module_exists)
    # A failed initialization leaves sys.modules, so that the next import
    # runs it again; only a failed lookup or removal there keeps it.
    if scenario.kind == 'init' and run['error'] is not None and module_exists:
        assert not run['left_in_modules'] or run['fired'] in ('PyDict_GetItem', 'PyDict_DelItem')
    # Nothing is written before line 15. An initialization may fail after
    # the save it ran has written the whole output.
    if run['output']:
        assert (run['error'] is None or [15, SAVE] in run['entries'] or
                scenario.kind == 'init' and run['converted'])
        if run['error'] is None:
            assert run['converted']
    # A load that fails leaves the module loaded before as it was; one that
    # succeeds has it run on the new state.
    if scenario.first:
        assert run['first_converts'] is True
    # A second run at the same call did the same, with nothing left behind.
    if run['repeats']:
        assert run['same']
        assert run['fds'] == 0
        assert run['refs'] == 0 if run['repeats'] == 1 else run['refs'] < run['repeats']


def check_final_run(scenario, run):
    """The run past the last call: nothing failed, so the scenario did what
    it does without the sweep."""
    assert run['error'] == scenario.error
    if scenario.error is not None:
        assert run['line'] == scenario.line
    if scenario.kind == 'save' and scenario.error is None:
        assert run['converted']
    if scenario.kind == 'init' and scenario.error is None:
        assert set(['save', 'np', 'sys', 'caffe_pb2', 'blobproto_to_array', '__test__']) \
            <= set(run['names'])
        assert run['output'] == ('main module' in scenario.name)
    if scenario.kind == 'slots':
        assert run['value'] == ['<function save ', 'save', 'save']
    if scenario.kind == 'growth':
        assert run['cache'] == [allocsweep.CACHE_GROWTH + 1, 2 * allocsweep.CACHE_GROWTH]


def check_cache_growth(run):
    # The 64 entries are kept; the 65th is cached unless its code object or
    # the larger array could not be made.
    assert run['kept']
    grows = run['fired'] not in set(['PyString_FromString', 'PyCode_New', 'PyMem_Realloc'])
    full = allocsweep.CACHE_GROWTH
    assert run['cache'] == ([full + 1, 2 * full] if grows else [full, full])


@pytest.mark.parametrize('name', [scenario.name for scenario in allocsweep.SCENARIOS])
def test_every_failure_point(name):
    scenario = allocsweep.BY_NAME[name]
    sweep = sweeps().get(name)
    assert sweep is not None, 'the scenario never ran'
    assert not sweep['problems'], '\n'.join(sweep['problems'])
    runs = sorted(sweep['runs'], key=lambda run: run['n'])
    # Every call index from the first to one past the last, each failing.
    assert [run['n'] for run in runs] == list(range(1, len(runs) + 1))
    assert all(run['fired'] is not None for run in runs[:-1])
    assert runs[-1]['fired'] is None and runs[-1]['calls'] == len(runs) - 1
    # The state holds the module loaded before from the start.
    module_exists = scenario.first
    for run in runs:
        context = 'call %(n)d (%(fired)s): %(error)s %(message)r, entries %(entries)s' % run
        try:
            check_run(scenario, run, module_exists)
            if scenario.kind == 'growth':
                check_cache_growth(run)
        except AssertionError:
            raise AssertionError('%s failed at %s\n%r' % (name, context, run))
        # An initialization has its module dict after this call.
        module_exists = module_exists or run['fired'] == 'PyModule_GetDict'
    check_final_run(scenario, runs[-1])


# ---------------------------------------------------------------------------
# Coverage of the wrapped calls

def undefined_interpreter_symbols(path):
    listing = subprocess.check_output(['nm', '-D', '--undefined-only', path]).decode('ascii')
    names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    return set(name for name in names if name.startswith(('Py', '_Py')))


def test_every_interpreter_call_that_can_fail_is_wrapped():
    wrapped = set(allocsweep.Control(allocsweep.MODULE_SO).names)
    imported = undefined_interpreter_symbols(SHIPPED_SO)
    assert imported - set(NOT_WRAPPED) == wrapped
    assert not wrapped & set(NOT_WRAPPED)


def test_every_wrapped_call_is_made_to_fail():
    failed = {}
    calls = {}
    for scenario in allocsweep.SCENARIOS:
        sweep = sweeps().get(scenario.name, new_sweep())
        for run in sweep['runs']:
            if run['fired'] is not None:
                failed.setdefault(run['fired'], set()).add(scenario.kind)
        for name, count in sweep['totals'].items():
            calls[name] = calls.get(name, 0) + count
    wrapped = set(allocsweep.Control(allocsweep.MODULE_SO).names)
    by_module = set(name for name, kinds in failed.items() if kinds - set(['growth']))
    # A call made only after an earlier failure is counted, but never fails.
    missed = ['%s (made %d times)' % (name, calls.get(name, 0))
              for name in sorted(wrapped - set(UNREACHED) - by_module)]
    assert not missed, 'never made to fail: ' + ', '.join(missed)
    assert not by_module & set(UNREACHED)
    assert 'growth' in failed.get('PyMem_Realloc', set())
