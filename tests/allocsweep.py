"""The allocation-failure sweep, as run inside a child interpreter.

tests/module/test_alloc_sweep.py starts children with a list of scenarios:

    python -c 'import tolvarin.caffe_compat; tolvarin.caffe_compat.install(); import allocsweep; allocsweep.main()' '[[SCENARIO, FIRST_N], ...]'

For each scenario the child loads a sweep build (tests/native/failing_calls.cpp
wraps every interpreter call the build makes) and runs the scenario with its
N-th wrapped call failing, for N = FIRST_N, FIRST_N + 1, ... until a run sees
no failure injected. Each N runs twice: the first run fills whatever the
interpreter and the libraries cache on first use, the second is measured
(reference total on a debug interpreter, open descriptors). One JSON line
per N goes to stdout as soon as it is known, so a crash shows where it
happened. The last line holds the calls of each wrapped function over the
whole sweep, and where a new child must go on when an initialization
succeeded although a failure was injected (it cannot run again in this
process).

The scenarios are the table SCENARIOS below; test_alloc_sweep.py reads it
for the outcomes it expects.
"""

import ctypes
import gc
import imp
import json
import os
import shutil
import sys
import tempfile
import traceback
import warnings

import blobwire

SOURCE = 'data\\tolvarin'
SAVE = 'data.tolvarin.save'
INIT = 'init data.tolvarin'
NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'native')
SUFFIX = '_d.so' if hasattr(sys, 'gettotalrefcount') else '.so'
MODULE_SO = os.path.join(NATIVE, 'sweep', 'tolvarin' + SUFFIX)
BRIDGE_SO = os.path.join(NATIVE, 'bridgetest_sweep' + SUFFIX)
# Far above the calls of any scenario: a sweep that gets here is looping.
MAX_N = 3000
# The traceback code cache grows by this many entries.
CACHE_GROWTH = 64

CONVERTED = [[[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]]]


class Control(object):
    """The sweep functions of a build, through ctypes. PyDLL keeps the
    interpreter lock across each call, which clearing the code cache needs."""

    def __init__(self, path):
        library = ctypes.PyDLL(path)
        library.sweep_start.argtypes = [ctypes.c_long]
        library.sweep_stop.restype = ctypes.c_long
        library.sweep_call_name.restype = ctypes.c_char_p
        library.sweep_call_name.argtypes = [ctypes.c_int]
        library.sweep_call_total.restype = ctypes.c_long
        library.sweep_call_total.argtypes = [ctypes.c_int]
        self.library = library
        self.names = [library.sweep_call_name(i) for i in range(library.sweep_call_count())]

    def start(self, n):
        self.library.sweep_start(n)

    def stop(self):
        return self.library.sweep_stop()

    def fired(self):
        index = self.library.sweep_fired()
        return None if index < 0 else self.names[index]

    def failed_line(self):
        return self.library.sweep_failed_line()

    def totals(self):
        return dict((name, self.library.sweep_call_total(i)) for i, name in enumerate(self.names))

    def clear_code_cache(self):
        self.library.sweep_clear_code_cache()


class Paths(object):
    """The scenario's files, in a folder of its own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix='tolvarin-sweep-')
        self.bin = os.path.join(self.folder, 'mean.binaryproto')
        self.three_axes = os.path.join(self.folder, 'three_axes.binaryproto')
        self.npy = os.path.join(self.folder, 'mean.npy')
        blobwire.write_blob(self.bin, data=[0.5 * i for i in range(6)], num=1, channels=1,
                            height=2, width=3)
        blobwire.write_blob(self.three_axes, data=[1.0] * 6, shape=[1, 2, 3])

    def clear_output(self):
        if os.path.exists(self.npy):
            os.remove(self.npy)

    def converted(self):
        """Whether the output holds the whole conversion."""
        import numpy
        try:
            return numpy.load(self.npy).tolist() == CONVERTED
        except (IOError, ValueError):
            return False


def descriptors():
    return len(os.listdir('/proc/self/fd'))


def reference_total():
    return sys.gettotalrefcount() if hasattr(sys, 'gettotalrefcount') else 0


# ---------------------------------------------------------------------------
# Scenarios. Each has an act, run inside the window, and optionally a
# prepare and a cleanup around it; kind picks the build and the function
# whose traceback entries count:
#   save    the module's save, from the sweep build loaded once
#   init    the module's initialization, loaded again for every run
#   slots   the module function's own type slots (no traceback entries)
#   growth  the bridge's traceback code cache, through bridgetest_sweep

class Scenario(object):
    def __init__(self, name, kind, act, error=None, line=None, prepare=None, cleanup=None,
                 first=False):
        self.name, self.kind, self.act = name, kind, act
        self.error, self.line = error, line  # the outcome with no failure injected
        self.prepare, self.cleanup = prepare, cleanup
        # An initialization with the library loaded once before, as another
        # module; after every run that module's save must still convert.
        self.first = first


class NameComparedByItsOwnEquality(object):
    """A module name whose comparison gives an int, so the main guard asks
    for its truth."""

    def __eq__(self, other):
        return 0

    def __ne__(self, other):
        return 1


def patched(namespace, name, value, call):
    """call() with namespace[name] set to value, and set back afterwards."""
    kept = namespace[name]
    namespace[name] = value
    try:
        return call()
    finally:
        namespace[name] = kept


def message_module():
    from caffe.proto import caffe_pb2
    return vars(caffe_pb2)


def returns_null_without_exception():
    """A built-in that fails without setting an exception, from the
    bridge's plain test extension (which keeps a bridge state of its own)."""
    if NATIVE not in sys.path:
        sys.path.insert(0, NATIVE)
    import bridgetest
    return bridgetest.make_builtin('null_noargs')


def convert_plainly(blob):
    """An interpreted converter with no defaults and no free variables:
    the bridge runs it in a frame of its own making."""
    import caffe.io
    return caffe.io.blobproto_to_array(blob)


def load_module(world, paths):
    return imp.load_dynamic('data.tolvarin', MODULE_SO)


def load_first():
    """The library loaded under another name and path spelling, so that the
    scenario's load runs the initialization again; the module state is all
    that holds the module, besides the sweep."""
    folder, name = os.path.split(MODULE_SO)
    module = imp.load_dynamic('tolvarin', os.path.join(folder, '.', name))
    del sys.modules['tolvarin']
    return module


def first_converts(module, paths):
    """True, or how the earlier module's save failed."""
    paths.clear_output()
    try:
        module.save(paths.bin, paths.npy)
    except Exception as error:
        sys.exc_clear()
        return '%s: %s' % (type(error).__name__, error)
    return paths.converted()


def as_main(argv):
    """A prepare step: the module loads into a module named __main__ that
    is already registered, with sys.argv as argv(paths)."""
    def prepare(world, paths):
        sys.modules['data.tolvarin'] = imp.new_module('__main__')
        sys.argv = argv(paths)
    return prepare


def other_version_and_name(world, paths):
    os.environ['TOLVARIN_FAKE_VERSION'] = '2.6.9 (fake)'
    module = imp.new_module('data.tolvarin')
    module.__name__ = NameComparedByItsOwnEquality()
    sys.modules['data.tolvarin'] = module


def without_blobproto_to_array(world, paths):
    import caffe.io
    world.kept = caffe.io.blobproto_to_array
    del caffe.io.blobproto_to_array


def with_blobproto_to_array(world, paths):
    import caffe.io
    caffe.io.blobproto_to_array = world.kept


def forget_version(world, paths):
    os.environ.pop('TOLVARIN_FAKE_VERSION', None)


def fill_code_cache(world, paths):
    """The cache full at its first size: the next new entry grows it."""
    bridge = world.bridge
    for line in range(1, CACHE_GROWTH + 1):
        try:
            bridge.fail_with_entry(ValueError(line), SAVE, line)
        except ValueError:
            pass
    sys.exc_clear()


def fail_past_full_cache(world, paths):
    line = CACHE_GROWTH + 1
    world.bridge.fail_with_entry(ValueError(line), SAVE, line)


def function_slots(world, paths):
    save = world.module.save
    return [repr(save)[:15], save.__name__, save.func_name]


SCENARIOS = [
    # Conversions
    Scenario('conversion', 'save', lambda save, p: save(p.bin, p.npy)),
    Scenario('conversion by keyword', 'save', lambda save, p: save(MEAN_NPY=p.npy, MEAN_BIN=p.bin)),
    Scenario('conversion with an interpreted converter', 'save',
             lambda save, p: patched(save.__globals__, 'blobproto_to_array', convert_plainly,
                                     lambda: save(p.bin, p.npy))),
    # Binding errors
    Scenario('too few arguments', 'save', lambda save, p: save(p.bin), 'TypeError', 6),
    Scenario('keyword argument missing', 'save',
             lambda save, p: save(**{'MEAN_BIN': p.bin, 'x': 1}), 'TypeError', 6),
    Scenario('unexpected keyword', 'save', lambda save, p: save(p.bin, p.npy, x=1), 'TypeError', 6),
    Scenario('multiple values by unicode keywords', 'save',
             lambda save, p: save(p.bin, **{u'MEAN_NPY': p.npy, u'MEAN_BIN': p.bin}),
             'TypeError', 6),
    # Not encodable in the default encoding: the message shows it escaped.
    Scenario('unexpected unicode keyword', 'save',
             lambda save, p: save(**{u'MEAN_BIN': p.bin, u'MEAN_NPY': p.npy, u'\xe9t\xe9': 1}),
             'TypeError', 6),
    Scenario('keyword not a string', 'save',
             lambda save, p: save(**{'MEAN_BIN': p.bin, 'MEAN_NPY': p.npy, 1: 2}), 'TypeError', 6),
    # Failures of the body
    Scenario('blob with three axes', 'save', lambda save, p: save(p.three_axes, p.npy),
             'IndexError', 13),
    Scenario('message class not callable', 'save',
             lambda save, p: patched(message_module(), 'BlobProto', None,
                                     lambda: save(p.bin, p.npy)), 'TypeError', 7),
    Scenario('message class failing without an exception', 'save',
             lambda save, p: patched(message_module(), 'BlobProto',
                                     returns_null_without_exception(),
                                     lambda: save(p.bin, p.npy)), 'SystemError', 7),
    # Initializations
    Scenario('import', 'init', load_module),
    Scenario('run as the main module', 'init', load_module,
             prepare=as_main(lambda p: ['prog', p.bin, p.npy])),
    Scenario('run as the main module, argv a mapping', 'init', load_module,
             prepare=as_main(lambda p: {1: p.bin, 2: p.npy})),
    # These fail by themselves, so the sweep reaches the failure exit's own calls.
    Scenario('import failing at line 4', 'init', load_module, 'ImportError', 4,
             prepare=without_blobproto_to_array, cleanup=with_blobproto_to_array),
    Scenario('run as the main module, argv too short', 'init', load_module, 'IndexError', 19,
             prepare=as_main(lambda p: ['prog', p.bin])),
    Scenario('other version, name with its own equality', 'init', load_module,
             prepare=other_version_and_name, cleanup=forget_version),
    # Loaded again: whatever fails, the module loaded first keeps working.
    Scenario('import, loaded before', 'init', load_module, first=True),
    Scenario('import failing at line 4, loaded before', 'init', load_module, 'ImportError', 4,
             prepare=without_blobproto_to_array, cleanup=with_blobproto_to_array, first=True),
    # The function's type
    Scenario('function repr and name', 'slots', function_slots),
    # The code cache's growth, past the module's reach
    Scenario('code cache growth', 'growth', fail_past_full_cache, 'ValueError', CACHE_GROWTH + 1,
             prepare=fill_code_cache),
]

BY_NAME = dict((scenario.name, scenario) for scenario in SCENARIOS)


# ---------------------------------------------------------------------------
# The sweep

class World(object):
    """What the runs share: the build's controls, the module or bridge."""

    def __init__(self, scenario):
        self.module = self.bridge = None
        if scenario.kind == 'growth':
            self.control = Control(BRIDGE_SO)
            sys.path.insert(0, NATIVE)
            import bridgetest_sweep
            self.bridge = bridgetest_sweep
        else:
            self.control = Control(MODULE_SO)
            if scenario.kind != 'init':
                self.module = imp.load_dynamic('data.tolvarin', MODULE_SO)


def module_entries(tb):
    return [[line, function] for path, line, function, _ in traceback.extract_tb(tb)
            if path == SOURCE]


def run_once(scenario, world, paths, n):
    """One run with call n failing; what it did, as plain data."""
    argv = sys.argv
    paths.clear_output()
    world.control.clear_code_cache()
    if scenario.first and world.module is None:
        world.module = load_first()
    if scenario.prepare is not None:
        scenario.prepare(world, paths)
    target = world.module.save if scenario.kind == 'save' else world
    result = dict(error=None, message=None, entries=[])
    value = None
    world.control.start(n)
    try:
        value = scenario.act(target, paths)
    except Exception as error:
        result.update(error=type(error).__name__, message=str(error),
                      entries=module_entries(sys.exc_info()[2]))
    finally:
        result['calls'] = world.control.stop()
    sys.exc_clear()
    result.update(fired=world.control.fired(), line=world.control.failed_line(),
                  output=os.path.exists(paths.npy))
    if result['output']:
        result['converted'] = paths.converted()
    if scenario.kind == 'init':
        result['left_in_modules'] = 'data.tolvarin' in sys.modules
        module = sys.modules.pop('data.tolvarin', None)
        if result['error'] is None:
            result['names'] = sorted(name for name in vars(module) if not name.startswith('__')
                                     or name == '__test__')
        del module
    if scenario.kind == 'slots':
        result['value'] = value
    if scenario.kind == 'growth':
        count, capacity, cached = world.bridge.cache_state()
        result['cache'] = [count, capacity]
        result['kept'] = [line for line, _ in cached[:CACHE_GROWTH]] == range(1, CACHE_GROWTH + 1)
    sys.argv = argv
    if scenario.cleanup is not None:
        scenario.cleanup(world, paths)
    if scenario.first:
        result['first_converts'] = first_converts(world.module, paths)
    paths.clear_output()
    return result


def measured(run):
    """run() as JSON text, with the change in the reference total and in
    the open descriptors over it, less what the measuring itself holds."""
    gc.collect()
    references, files = reference_total(), descriptors()
    text = json.dumps(run(), sort_keys=True)
    gc.collect()
    return text, reference_total() - references, descriptors() - files


class Emitter(object):
    def __init__(self, scenario):
        self.scenario = scenario

    def __call__(self, **values):
        values['scenario'] = self.scenario
        sys.stdout.write(json.dumps(values) + '\n')
        sys.stdout.flush()


# A measured run that leaves references or descriptors behind is measured
# again over this many runs: a leak shows as one a run, noise as less.
REPEATS = 8


def sweep(scenario, first):
    """Runs the sweep from call first; returns the call to resume from in a
    new process, or None when the sweep is complete."""
    emit = Emitter(scenario.name)
    world = World(scenario)
    paths = Paths()
    for _ in range(3):  # the first measurements fill caches of their own
        _, own_references, own_files = measured(lambda: None)
    earlier = world.control.totals()  # of the scenarios before, in this process
    resume = None
    try:
        for n in range(first, MAX_N):
            first_run = run_once(scenario, world, paths, n)
            if scenario.kind == 'init' and first_run['error'] is None:
                # Loaded: this process cannot run the initialization again.
                emit(n=n, refs=None, fds=None, repeats=0, same=None, **first_run)
                if first_run['fired'] is not None:
                    resume = n + 1
                break
            first_text = json.dumps(first_run, sort_keys=True)
            del first_run
            run = lambda: run_once(scenario, world, paths, n)  # noqa: E731
            text, references, files = measured(run)
            repeats = 1
            if (references, files) != (own_references, own_files):
                repeats = REPEATS
                _, references, files = measured(lambda: [run() for _ in range(repeats)])
            result = json.loads(text)
            emit(n=n, refs=references - own_references, fds=files - own_files, repeats=repeats,
                 same=text == first_text, **result)
            if result['fired'] is None:
                break
    finally:
        shutil.rmtree(paths.folder)
    totals = world.control.totals()
    emit(done=True, resume=resume,
         totals=dict((name, count - earlier[name]) for name, count in totals.items()))
    return resume


def main():
    """argv[1]: a JSON list of [scenario name, first call]. An initialization
    that loads the module ends the list: nothing after it can load it again."""
    import data  # noqa: F401 (the package the module loads into)
    warnings.simplefilter('ignore')
    for name, first in json.loads(sys.argv[1]):
        scenario = BY_NAME[name]
        sweep(scenario, first)
        if scenario.kind == 'init':
            break
