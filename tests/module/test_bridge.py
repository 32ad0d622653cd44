"""The interpreter bridge's operations, driven one at a time through the
test-only extension bridgetest, and compared with what the interpreter
itself does for the same statement."""

import __builtin__
import array
import gc
import operator
import os
import sys
import traceback
import types

import numpy as np
import pytest

import caffe.proto.caffe_pb2  # noqa: F401 (the imports below find it loaded)
from conftest import NATIVE, run_python

if NATIVE not in sys.path:
    sys.path.insert(0, NATIVE)
import bridgetest as bt  # noqa: E402

SAVE = 'data.tolvarin.save'
INIT = 'init data.tolvarin'
NULL_RESULT = 'NULL result without error in PyObject_Call'


class Raises(object):
    """An expected failure: the exception type and its message."""

    def __init__(self, type_, message):
        self.type, self.message = type_, message

    def __repr__(self):
        return 'Raises(%s, %r)' % (self.type.__name__, self.message)


def outcome(function, *args):
    """What a call did: ('returns', value), ('generator', its items) or
    ('raises', type, message)."""
    try:
        result = function(*args)
    except Exception as error:
        return ('raises', type(error), str(error))
    if isinstance(result, types.GeneratorType):
        return ('generator', list(result))
    return ('returns', result)


def expected_outcome(expected):
    if isinstance(expected, Raises):
        return ('raises', expected.type, expected.message)
    return ('returns', expected)


def raised(function, *args):
    """Calls function, which must fail, and returns sys.exc_info()."""
    try:
        function(*args)
    except BaseException:
        return sys.exc_info()
    raise AssertionError('%r did not fail' % (function,))


def last_entry(tb):
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


@pytest.fixture
def bind_global(monkeypatch):
    """Binds a global of the module whose dict the bridge reads."""
    def bind(name, value):
        monkeypatch.setattr(bt, name, value, raising=False)
    return bind


# ---------------------------------------------------------------------------
# GetGlobal and GetBuiltin

@pytest.mark.parametrize('operation, bindings, name, expected', [
    ('get_global', {}, 'len', len),
    ('get_global', {'len': 'shadow'}, 'len', 'shadow'),
    ('get_global', {'answer': None}, 'answer', None),
    ('get_builtin', {'len': 'shadow'}, 'len', len),
    ('get_builtin', {'answer': 42}, 'answer',
     Raises(NameError, "name 'answer' is not defined")),
    ('get_global', {}, 'not_bound_anywhere',
     Raises(NameError, "name 'not_bound_anywhere' is not defined")),
    ('get_global', {}, 'n' * 200,
     Raises(NameError, "name '%s' is not defined" % ('n' * 200))),
    ('get_builtin', {}, 'n' * 250,
     Raises(NameError, "name '%s' is not defined" % ('n' * 200))),
    ('get_global', {}, 'g' * 201,
     Raises(NameError, "name '%s' is not defined" % ('g' * 200))),
])
def test_name_lookup(bind_global, operation, bindings, name, expected):
    for bound, value in bindings.items():
        bind_global(bound, value)
    assert outcome(getattr(bt, operation), name) == expected_outcome(expected)


# ---------------------------------------------------------------------------
# GetAttr

class WithGetattr(object):
    def __getattr__(self, name):
        if name.startswith('computed'):
            return 'computed ' + name
        raise AttributeError(name)


class RaisingProperty(object):
    ERROR = KeyError('from the property')

    @property
    def broken(self):
        raise self.ERROR


class OldStyle:
    attribute = 'old'


@pytest.mark.parametrize('target, name', [
    (os, 'sep'),
    (os, 'no_such_attribute'),
    (WithGetattr(), 'computed_value'),
    (WithGetattr(), 'plain_missing'),
    (RaisingProperty(), 'broken'),
    (OldStyle(), 'attribute'),
    (OldStyle(), 'missing'),
    (OldStyle, '__name__'),
    (int, 'real'),
    # A type with only the attribute slot that takes the name's characters.
    (bt.StringAttributes(), 'x'),
    (bt.StringAttributes(), 'missing_here'),
])
def test_get_attr_matches_getattr(target, name):
    assert outcome(bt.get_attr, target, name) == outcome(getattr, target, name)


def test_get_attr_uses_the_string_slot():
    assert bt.get_attr(bt.StringAttributes(), 'abc') == 'attribute abc'


def test_get_attr_passes_the_error_unchanged():
    assert raised(bt.get_attr, RaisingProperty(), 'broken')[1] is RaisingProperty.ERROR


# ---------------------------------------------------------------------------
# Import and ImportFrom

@pytest.mark.parametrize('name, from_list, expected', [
    ('os', None, 'os'),
    ('os.path', None, 'os'),
    ('os.path', ['sep'], os.path.__name__),
    ('xml.dom', None, 'xml'),
    ('xml.dom', ['Node'], 'xml.dom'),
    ('caffe.proto', None, 'caffe'),
    ('caffe.proto', ['caffe_pb2'], 'caffe.proto'),
    ('caffe.io', ['blobproto_to_array'], 'caffe.io'),
])
def test_import_yields_the_top_package_or_the_named_module(name, from_list, expected):
    assert bt.import_(name, from_list, -1) is sys.modules[expected]


@pytest.mark.parametrize('name, message', [
    ('no_such_module_zq', 'No module named no_such_module_zq'),
    ('os.no_such_module_zq', 'No module named no_such_module_zq'),
    ('caffe.no_such_module_zq', 'No module named no_such_module_zq'),
])
def test_import_of_a_missing_module(name, message):
    assert outcome(bt.import_, name) == ('raises', ImportError, message)


@pytest.fixture
def recorded_imports():
    """Replaces __import__ with one that records its arguments."""
    calls = []
    original = __builtin__.__import__

    def recording(*args):
        calls.append(args)
        return original(*args)

    __builtin__.__import__ = recording
    try:
        yield calls
    finally:
        __builtin__.__import__ = original


@pytest.mark.parametrize('from_list, level', [(None, -1), (['path'], -1), (['path'], 0)])
def test_import_calls_import_with_five_arguments(recorded_imports, from_list, level):
    assert bt.import_('os', from_list, level) is os
    [(name, globals_, locals_, passed_list, passed_level)] = recorded_imports
    assert name == 'os'
    assert globals_ is bt.__dict__
    assert type(locals_) is dict and locals_ == {}
    assert type(passed_list) is list
    assert passed_list == (from_list or [])
    if from_list is not None:
        assert passed_list is from_list
    assert passed_level == level


def test_import_without_import_function():
    original = __builtin__.__import__
    del __builtin__.__import__
    try:
        error = outcome(bt.import_, 'os')
    finally:
        __builtin__.__import__ = original
    # The builtins module's own error, not a NameError.
    assert error == ('raises', AttributeError,
                     "'module' object has no attribute '__import__'")


@pytest.mark.parametrize('level, expected', [
    (-1, sys.modules['caffe.proto']),
    (0, Raises(ImportError, 'No module named proto')),
])
def test_import_resolves_against_the_module_dict(bind_global, level, expected):
    # Level -1 tries the name inside the importing module's package first;
    # that package is read from the module dict at the call.
    bind_global('__package__', 'caffe')
    assert outcome(bt.import_, 'proto', ['caffe_pb2'], level) == expected_outcome(expected)


def test_import_ignores_a_global_named_import(bind_global):
    bind_global('__import__', raise_it)
    assert bt.import_('os') is os


class AttributeErrorSubclass(AttributeError):
    pass


class FailingModule(types.ModuleType):
    """A module whose attribute lookup fails with a given error."""

    def __init__(self, error):
        types.ModuleType.__init__(self, 'failing')
        self.error = error

    def __getattr__(self, name):
        raise self.error


LONG_NAME = 'x' * 300


@pytest.mark.parametrize('module, name, expected', [
    (os, 'no_such_name', Raises(ImportError, 'cannot import name no_such_name')),
    (os, LONG_NAME, Raises(ImportError, 'cannot import name ' + LONG_NAME[:230])),
    (FailingModule(AttributeError('gone')), 'thing',
     Raises(ImportError, 'cannot import name thing')),
    (FailingModule(AttributeErrorSubclass('gone')), 'thing',
     Raises(ImportError, 'cannot import name thing')),
    (FailingModule(KeyError('kept')), 'thing', Raises(KeyError, "'kept'")),
    (FailingModule(ValueError('kept')), 'thing', Raises(ValueError, 'kept')),
    (bt.StringAttributes(), 'missing_name', Raises(ImportError, 'cannot import name missing_name')),
    (bt.StringAttributes(), 'name', 'attribute name'),
])
def test_import_from(module, name, expected):
    assert outcome(bt.import_from, module, name) == expected_outcome(expected)


def test_import_from_yields_the_attribute():
    assert bt.import_from(os, 'path') is os.path
    proto = bt.import_('caffe.proto', ['caffe_pb2'])
    assert bt.import_from(proto, 'caffe_pb2') is sys.modules['caffe.proto.caffe_pb2']


def test_import_from_passes_other_errors_unchanged():
    error = ValueError('kept')
    assert raised(bt.import_from, FailingModule(error), 'thing')[1] is error


# ---------------------------------------------------------------------------
# Calls of interpreted functions: the frame fast path (flags exactly 0x43,
# arguments filling the parameters exactly) and PyEval_EvalCodeEx for the rest.

def no_params():
    return 'none'


def one_param(a):
    return ('one', a)


def two_params(a, b):
    return ('two', a, b)


def three_params(a, b, c):
    return ('three', a, b, c)


def more_locals_than_params(a):
    b = [a]
    c = (a, b)
    return c


def all_defaults(a=1, b='two'):
    return ('defaults', a, b)


def keeps_defaults(a=[], b={}):
    return a, b


def some_defaults(a, b=2):
    return ('some', a, b)


def reads_its_globals():
    return __name__, SAVE


def star_args(*args):
    return args


def star_kwargs(**kwargs):
    return kwargs


def mixed(a, *args, **kwargs):
    return a, args, kwargs


def generator(n):
    yield n
    yield n * 2


def generator_with_default(n=3):
    yield n


def raises_value_error(a):
    raise ValueError(a)


def make_closure():
    offset = 7

    def add(a=1):
        return a + offset
    return add


closure = make_closure()
all_defaults_lambda = lambda a=5, b=6: a * b  # noqa: E731

FAST_FLAGS = 0x43


def call_exactly(function, args):
    """The bridge call a statement with len(args) arguments uses."""
    if len(args) == 0:
        return bt.call_no_args(function)
    if len(args) == 1:
        return bt.call_one_arg(function, args[0])
    if len(args) == 2:
        return bt.call_two_args(function, args[0], args[1])
    return bt.call_positional(function, *args)


CALLERS = {
    'exact': call_exactly,
    'positional': lambda function, args: bt.call_positional(function, *args),
    'call': lambda function, args: bt.call(function, tuple(args)),
}


@pytest.mark.parametrize('caller', sorted(CALLERS))
@pytest.mark.parametrize('function, args', [
    # frame fast path
    (no_params, ()),
    (one_param, (1,)),
    (two_params, (1, 2)),
    (three_params, (1, 2, 3)),
    (more_locals_than_params, (5,)),
    (reads_its_globals, ()),
    (raises_value_error, ('boom',)),
    (all_defaults, ()),
    (all_defaults_lambda, ()),
    # PyEval_EvalCodeEx
    (all_defaults, (10,)),
    (all_defaults, (10, 20)),
    (some_defaults, ()),
    (some_defaults, (1,)),
    (some_defaults, (1, 5)),
    (no_params, (1,)),
    (one_param, ()),
    (one_param, (1, 2)),
    (all_defaults, (1, 2, 3)),
    (closure, ()),
    (closure, (5,)),
    (star_args, ()),
    (star_args, (1, 2, 3)),
    (star_kwargs, ()),
    (star_kwargs, (1,)),
    (mixed, (1, 2, 3)),
    (generator, (4,)),
    (generator_with_default, ()),
])
def test_interpreted_call_matches_the_interpreter(caller, function, args):
    assert outcome(CALLERS[caller], function, args) == outcome(function, *args)


@pytest.mark.parametrize('function', [no_params, one_param, two_params, three_params,
                                      more_locals_than_params, reads_its_globals,
                                      all_defaults, all_defaults_lambda, keeps_defaults])
def test_fast_path_cases_have_the_fast_flags(function):
    # Anything else in the flag word (a __future__ import in this file, or
    # nesting the function in another) would send the fast-path cases of
    # the tables down the general path.
    assert function.__code__.co_flags == FAST_FLAGS


def test_fast_path_binds_the_default_objects_themselves():
    first, second = bt.call_no_args(keeps_defaults)
    assert first is keeps_defaults.__defaults__[0]
    assert second is keeps_defaults.__defaults__[1]


# ---------------------------------------------------------------------------
# Calls of other callables

SELF = object()
ARG = object()


@pytest.mark.parametrize('call, slot_calls', [
    # built-in functions: the direct call, with the bound self
    (lambda: bt.call_no_args(bt.make_builtin('noargs_probe', SELF)), 0),
    (lambda: bt.call_one_arg(bt.make_builtin('o_probe', SELF), ARG), 0),
    (lambda: bt.call(bt.make_builtin('o_probe', SELF), (ARG,)), 0),
    # the module's own function type and its subtypes, without arguments
    (lambda: bt.call_no_args(bt.make_function('noargs_probe', SELF)), 0),
    (lambda: bt.call_no_args(bt.make_function('noargs_probe', SELF, True)), 0),
    # ... but not with one argument: that goes through the call slot
    (lambda: bt.call_one_arg(bt.make_function('o_probe', SELF), ARG), 1),
    (lambda: bt.call_one_arg(bt.make_function('o_probe', SELF, True), ARG), 1),
    (lambda: bt.call(bt.make_function('noargs_probe', SELF), ()), 1),
])
def test_native_callee_gets_its_self_and_argument(call, slot_calls):
    before = bt.function_slot_calls()
    result = call()
    assert bt.function_slot_calls() - before == slot_calls
    assert result[1] is SELF
    assert result in [('noargs', SELF), ('o', SELF, ARG)]


@pytest.mark.parametrize('callee, args', [
    # arity errors come from the interpreter's argument parsing
    (bt.make_builtin('noargs_probe'), (1,)),
    (bt.make_builtin('o_probe'), ()),
    (bt.make_builtin('o_probe'), (1, 2)),
    (bt.make_function('o_probe'), ()),
    (bt.make_function('noargs_probe'), (1,)),
    (len, ()),
    (len, (5,)),
    (len, ('abc',)),
    ({1: 2}.keys, ()),
    (operator.add, (2, 3)),
    (max, (1, 5, 3)),
    (int, ('x',)),
    (5, ()),
    (5, (1,)),
    (None, (1, 2)),
    (dict, ()),
])
@pytest.mark.parametrize('caller', sorted(CALLERS))
def test_native_call_matches_the_interpreter(caller, callee, args):
    assert outcome(CALLERS[caller], callee, args) == outcome(callee, *args)


@pytest.mark.parametrize('call', [
    lambda: bt.call(bt.NullResult(), ()),
    lambda: bt.call_no_args(bt.NullResult()),
    lambda: bt.call_one_arg(bt.NullResult(), 1),
    lambda: bt.call_two_args(bt.NullResult(), 1, 2),
    lambda: bt.call_positional(bt.NullResult(), 1, 2, 3),
    lambda: bt.call(bt.make_builtin('null_noargs'), ()),
    lambda: bt.call_no_args(bt.make_builtin('null_noargs')),
    lambda: bt.call_one_arg(bt.make_builtin('null_o'), 1),
    lambda: bt.call_no_args(bt.make_function('null_noargs')),
    lambda: bt.call_method_no_args(types.MethodType(bt.make_builtin('null_o'), 1)),
])
def test_null_result_without_error_becomes_system_error(call):
    assert outcome(call) == ('raises', SystemError, NULL_RESULT)


class CallableRaising(object):
    def __init__(self, error):
        self.error = error

    def __call__(self, *args):
        raise self.error


def raise_it(error, *args):
    raise error


@pytest.mark.parametrize('call', [
    lambda error: bt.call(CallableRaising(error), ()),
    lambda error: bt.call_no_args(CallableRaising(error)),
    lambda error: bt.call_one_arg(CallableRaising(error), 1),
    lambda error: bt.call_two_args(CallableRaising(error), 1, 2),
    lambda error: bt.call_one_arg(raise_it, error),
    lambda error: bt.call_two_args(raise_it, error, 1),
    lambda error: bt.call_positional(raise_it, error, 1, 2),
    lambda error: bt.call_no_args(lambda: raise_it(error)),
    lambda error: bt.call_method_no_args(CallableRaising(error).__call__),
])
def test_callee_exception_is_kept(call):
    error = LookupError('from the callee')
    assert raised(call, error)[1] is error


# ---------------------------------------------------------------------------
# The recursion guard

def recurse_no_args():
    return bt.call_no_args(recurse_no_args)


def recurse_all_defaults(a=0):
    return bt.call_no_args(recurse_all_defaults)


def recurse_one_arg(a):
    return bt.call_one_arg(recurse_one_arg, a)


def recurse_two_args(a, b):
    return bt.call_two_args(recurse_two_args, a, b)


def recurse_positional(a, b, c):
    return bt.call_positional(recurse_positional, a, b, c)


def recurse_star_args(*args):
    return bt.call_positional(recurse_star_args, *args)


def recurse_call():
    return bt.call(recurse_call, ())


class Recursing(object):
    def method(self):
        return bt.call_method_no_args(self.method)


def native_chain():
    """call(call, (call, (... (len, ((),))))): only the guard counts depth."""
    nested = (len, ((),))
    for _ in range(200):
        nested = (bt.call, nested)
    return bt.call(*nested)


def recursion_error(start, args, limit):
    """The RuntimeError of start(*args) under the given recursion limit."""
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        start(*args)
    except RuntimeError as error:
        return error
    finally:
        sys.setrecursionlimit(old_limit)
    raise AssertionError('no recursion error')


@pytest.mark.parametrize('start, args', [
    (recurse_no_args, ()),
    (recurse_all_defaults, ()),
    (recurse_one_arg, (1,)),
    (recurse_two_args, (1, 2)),
    (recurse_positional, (1, 2, 3)),
    (recurse_star_args, (1, 2)),
    (recurse_call, ()),
    (Recursing().method, ()),
    (native_chain, ()),
])
def test_recursion_limit(start, args):
    # A level of interpreted recursion raises the depth twice, once in the
    # bridge's guard and once on entering the frame, and either may cross
    # the limit first; of two limits one apart, one is crossed in the guard.
    depth = bt.recursion_depth()
    messages = set()
    for limit in (depth + 20, depth + 21):
        messages.add(str(recursion_error(start, args, limit)))
        assert bt.recursion_depth() == depth
    assert 'maximum recursion depth exceeded while calling a Python object' in messages
    assert messages <= {'maximum recursion depth exceeded while calling a Python object',
                        'maximum recursion depth exceeded'}


@pytest.mark.parametrize('call', [
    lambda: bt.call_no_args(no_params),
    lambda: bt.call_no_args(all_defaults),
    lambda: bt.call_one_arg(generator, 1),
    lambda: bt.call_one_arg(raises_value_error, 1),
    lambda: bt.call_two_args(one_param, 1, 2),
    lambda: bt.call(no_params, ()),
    lambda: bt.call(bt.NullResult(), ()),
    lambda: bt.call_no_args(bt.make_builtin('null_noargs')),
    lambda: bt.call_one_arg(len, 5),
    lambda: bt.call_no_args(bt.make_function('noargs_probe')),
    lambda: bt.call_method_one_arg(Target().one, 1),
    lambda: bt.call_method_positional(Target().many, *range(10)),
])
def test_calls_leave_the_recursion_depth_as_they_found_it(call):
    depth = bt.recursion_depth()
    outcome(call)
    assert bt.recursion_depth() == depth


# ---------------------------------------------------------------------------
# Bound-method unpacking

class Target(object):
    def zero(self):
        return ('zero', self)

    def one(self, a):
        return ('one', self, a)

    def two(self, a, b):
        return ('two', self, a, b)

    def three(self, a, b, c):
        return ('three', self, a, b, c)

    def many(self, *args):
        return ('many', self, args)

    @classmethod
    def of_class(cls, a):
        return ('class', cls, a)

    @staticmethod
    def static(a):
        return ('static', a)


class OldTarget:
    def one(self, a):
        return ('old', self, a)


TARGET = Target()

METHOD_CALLERS = {
    'no_args': lambda method, args: bt.call_method_no_args(method, *args),
    'one_arg': lambda method, args: bt.call_method_one_arg(method, *args),
    'positional': lambda method, args: bt.call_method_positional(method, *args),
}


@pytest.mark.parametrize('caller, method, args', [
    # bound: the self goes first
    ('no_args', TARGET.zero, ()),
    ('one_arg', TARGET.one, (1,)),
    ('positional', TARGET.zero, ()),
    ('positional', TARGET.one, (1,)),
    ('positional', TARGET.two, (1, 2)),
    ('positional', TARGET.three, (1, 2, 3)),
    ('positional', TARGET.many, tuple(range(6))),
    ('positional', TARGET.many, tuple(range(7))),
    ('positional', TARGET.many, tuple(range(8))),
    ('positional', TARGET.many, tuple(range(9))),
    ('no_args', TARGET.one, ()),
    ('one_arg', TARGET.zero, (1,)),
    ('one_arg', Target.of_class, (1,)),
    ('one_arg', OldTarget().one, (1,)),
    # a bound method over a built-in function
    ('no_args', types.MethodType(len, [1, 2, 3]), ()),
    ('one_arg', types.MethodType(operator.add, 2), (3,)),
    ('positional', types.MethodType(max, 2), (3, 1)),
    # unbound: called as written, with the interpreter's type check
    ('one_arg', Target.zero, (TARGET,)),
    ('one_arg', Target.zero, (5,)),
    ('no_args', Target.zero, ()),
    ('positional', Target.two, (TARGET, 1, 2)),
    ('positional', Target.two, (1, 2, 3)),
    ('positional', Target.many, (TARGET,) + tuple(range(9))),
    # not methods at all
    ('one_arg', Target.static, (1,)),
    ('no_args', bt.make_builtin('noargs_probe', SELF), ()),
    ('positional', two_params, (1, 2)),
])
def test_method_call_matches_the_interpreter(caller, method, args):
    assert outcome(METHOD_CALLERS[caller], method, args) == outcome(method, *args)


def test_bound_method_receives_self_then_argument():
    assert bt.call_method_one_arg(TARGET.one, ARG) == ('one', TARGET, ARG)
    assert bt.call_method_positional(TARGET.three, 1, 2, ARG) == ('three', TARGET, 1, 2, ARG)


def method_counting_references(count):
    """A bound method of count parameters after self that returns how many
    references its first argument has while it runs."""
    names = ', '.join('a%d' % i for i in range(count))
    namespace = {'sys': sys}
    exec('def counting(self, %s):\n    return sys.getrefcount(a0)\n' % names, namespace)
    return types.MethodType(namespace['counting'], TARGET)


@pytest.mark.parametrize('count', [1, 3, 7, 8, 9, 40])
def test_bound_method_gets_any_number_of_arguments_without_a_tuple(count):
    # A tuple of the arguments would hold one more reference to the first.
    first = object()
    seen = bt.call_method_positional(method_counting_references(count), first,
                                     *range(count - 1))
    assert seen == bt.call_method_positional(method_counting_references(1), first)


def test_long_method_call_without_room_for_its_arguments_raises_memory_error():
    # In a child: the armed allocation failure stays out of this process.
    status, out, err = run_python('''
        import sys
        sys.path.insert(0, %r)
        import bridgetest_alloc as bt
        class Target(object):
            def many(self, *args):
                return args
        first = object()
        before = sys.getrefcount(first)
        bt.fail_allocations(malloc=0)
        try:
            bt.call_method_positional(Target().many, first, *range(8))
        except MemoryError:
            print('MemoryError ' + str(sys.getrefcount(first) - before))
        ''' % NATIVE, caffe=False)
    assert (status, out.strip()) == (0, 'MemoryError 0'), err


# ---------------------------------------------------------------------------
# GetItemInt

class ListOverridingGetitem(list):
    def __getitem__(self, index):
        return ('override', index)


class PlainTupleSubclass(tuple):
    pass


class OldSequence:
    def __getitem__(self, index):
        return ('old', index)


class GetitemRaising(object):
    def __getitem__(self, index):
        raise KeyError('from __getitem__')


@pytest.mark.parametrize('target, index, expected', [
    ((1, 2), 2, Raises(IndexError, 'tuple index out of range')),
    ((1, 2), 1, 2),
    ((), 0, Raises(IndexError, 'tuple index out of range')),
    ([1, 2, 3], 2, 3),
    ([1, 2, 3], 3, Raises(IndexError, 'list index out of range')),
    ([1, 2, 3], 2 ** 40, Raises(IndexError, 'list index out of range')),
    ('abc', 1, 'b'),
    ('abc', 3, Raises(IndexError, 'string index out of range')),
    (u'abc', 2, u'c'),
    (xrange(5), 3, 3),
    (xrange(5), 5, Raises(IndexError, 'xrange object index out of range')),
    (array.array('i', [4, 5, 6]), 2, 6),
    (bytearray('xyz'), 0, ord('x')),
    ({1: 'x'}, 1, 'x'),
    ({}, 1, Raises(KeyError, '1')),
    (np.zeros((1, 3, 4, 5)).shape, 3, 5),
    (np.arange(4) * 2, 2, 4),
    (ListOverridingGetitem([1, 2, 3]), 2, ('override', 2)),
    (PlainTupleSubclass((1, 2)), 1, 2),
    (OldSequence(), 1, ('old', 1)),
    (GetitemRaising(), 0, Raises(KeyError, "'from __getitem__'")),
    (object(), 0, Raises(TypeError, "'object' object has no attribute '__getitem__'")),
    (None, 0, Raises(TypeError, "'NoneType' object has no attribute '__getitem__'")),
])
def test_get_item_int(target, index, expected):
    result = outcome(bt.get_item_int, target, index)
    assert result == expected_outcome(expected)
    assert result == outcome(operator.getitem, target, index)


# ---------------------------------------------------------------------------
# IsTrue

class Truth(object):
    def __init__(self, nonzero):
        self.nonzero = nonzero

    def __nonzero__(self):
        if isinstance(self.nonzero, Exception):
            raise self.nonzero
        return self.nonzero


class Sized(object):
    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length


@pytest.mark.parametrize('value, expected', [
    (True, 1),
    (False, 0),
    (None, 0),
    (0, 0),
    (7, 1),
    (0.0, 0),
    ('', 0),
    ('x', 1),
    ([], 0),
    ([0], 1),
    ({}, 0),
    (object(), 1),
    (Truth(False), 0),
    (Truth(True), 1),
    (Sized(0), 0),
    (Sized(3), 1),
    (np.array([2]), 1),
    (Truth(ValueError('no truth')), Raises(ValueError, 'no truth')),
    (Truth('yes'), Raises(TypeError, '__nonzero__ should return bool or int, returned str')),
    (Sized(KeyError('no length')), Raises(KeyError, "'no length'")),
    (np.array([1, 2]), Raises(ValueError, 'The truth value of an array with more than one '
                                          'element is ambiguous. Use a.any() or a.all()')),
])
def test_is_true(value, expected):
    result = outcome(bt.is_true, value)
    assert result == expected_outcome(expected)
    python = outcome(bool, value)
    assert result == (python if python[0] == 'raises' else ('returns', int(python[1])))


def test_is_true_passes_the_error_unchanged():
    error = ValueError('no truth')
    assert raised(bt.is_true, Truth(error))[1] is error


# ---------------------------------------------------------------------------
# Equals

def copy(text):
    """A str equal to text, shared with nothing, with its hash not computed."""
    return bt.distinct_copy(text)


def hashed(text):
    hash(text)
    return text


@pytest.mark.parametrize('text', ['', 'a', 'abc', 'a\0b', '__main__'])
def test_string_helpers(text):
    # The premises of the table below: a copy is a distinct, equal str
    # without a cached hash, and hashed() computes it.
    duplicate = copy(text)
    assert duplicate == text and duplicate is not text and type(duplicate) is str
    assert bt.cached_hash(duplicate) == -1
    assert bt.cached_hash(hashed(duplicate)) == hash(text)


class Contrary(str):
    """A str that equals nothing."""

    def __eq__(self, other):
        return False


@pytest.mark.parametrize('make_a, make_b, expected', [
    # byte strings, decided without a comparison call
    (lambda: copy('abc'), lambda: 'abc', 1),
    (lambda: ''.join(['ab', 'c']), lambda: 'abc', 1),
    (lambda: copy('abc'), lambda: copy('abc'), 1),
    (lambda: hashed(copy('abc')), lambda: hashed(copy('abc')), 1),
    (lambda: hashed(copy('abc')), lambda: copy('abc'), 1),
    (lambda: hashed(copy('abc')), lambda: hashed(copy('abd')), 0),
    (lambda: copy('abc'), lambda: copy('abd'), 0),
    (lambda: copy('abc'), lambda: copy('xbc'), 0),
    (lambda: copy('abc'), lambda: copy('abcd'), 0),
    (lambda: copy('a\0b'), lambda: copy('a\0c'), 0),
    (lambda: copy('a\0b'), lambda: copy('a\0b'), 1),
    (lambda: copy('a'), lambda: 'a', 1),
    (lambda: copy('a'), lambda: copy('b'), 0),
    (lambda: copy(''), lambda: '', 1),
    (lambda: copy(''), lambda: copy(''), 1),
    (lambda: '', lambda: copy('a'), 0),
    (lambda: None, lambda: '__main__', 0),
    (lambda: '__main__', lambda: None, 0),
    (lambda: None, lambda: copy(''), 0),
    (lambda: None, lambda: None, 1),
    # everything else through the rich comparison
    (lambda: 'abc', lambda: u'abc', 1),
    (lambda: type('S', (str,), {})('abc'), lambda: 'abc', 1),
    (lambda: Contrary('abc'), lambda: 'abc', 0),
    (lambda: 'abc', lambda: Contrary('abc'), 0),
    (lambda: 1, lambda: 1.0, 1),
    (lambda: 1, lambda: 2, 0),
    (lambda: [1, copy('x')], lambda: [1, 'x'], 1),
    (lambda: None, lambda: 0, 0),
])
def test_equals(make_a, make_b, expected):
    a, b = make_a(), make_b()
    assert bt.equals(a, b) == expected
    assert expected == int(a == b)


class Recorder(object):
    """Records the comparisons it is asked for and answers with answer."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __eq__(self, other):
        self.calls.append(other)
        return self.answer


@pytest.mark.parametrize('answer, expected', [
    (True, 1),
    (False, 0),
    ([], 0),
    ('non-empty', 1),
    (Sized(2), 1),
])
@pytest.mark.parametrize('recorder_first', [True, False])
def test_equals_calls_the_rich_comparison_once(answer, expected, recorder_first):
    recorder = Recorder(answer)
    args = (recorder, 'other') if recorder_first else ('other', recorder)
    assert bt.equals(*args) == expected
    assert recorder.calls == ['other']


def test_equals_of_one_object_makes_no_call():
    recorder = Recorder(False)
    assert bt.equals(recorder, recorder) == 1
    assert recorder.calls == []


class EqualityRaising(object):
    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error


@pytest.mark.parametrize('make', [
    lambda error: Recorder(Truth(error)),
    lambda error: Recorder(Sized(error)),
    lambda error: EqualityRaising(error),
])
def test_equals_fails_with_the_comparisons_error(make):
    error = ArithmeticError('no answer')
    assert raised(bt.equals, make(error), 'x')[1] is error


# ---------------------------------------------------------------------------
# Traceback entries

ENTRY_KEYS = [(SAVE, 13), (SAVE, 6), (INIT, 1), (INIT, 21), (SAVE, 100000)]


@pytest.mark.parametrize('function_name, line', ENTRY_KEYS)
def test_entry_names_file_function_and_line(function_name, line):
    error = ValueError('boom')
    kind, value, tb = raised(bt.fail_with_entry, error, function_name, line)
    entry = last_entry(tb)
    assert entry.tb_lineno == line
    assert entry.tb_frame.f_lineno == line
    code = entry.tb_frame.f_code
    assert (code.co_filename, code.co_name, code.co_firstlineno) == (
        'data\\tolvarin', function_name, line)
    assert entry.tb_frame.f_globals is bt.__dict__
    lines = traceback.format_exception(kind, value, tb)
    assert lines[-2:] == ['  File "data\\tolvarin", line %d, in %s\n' % (line, function_name),
                          'ValueError: boom\n']


@pytest.mark.parametrize('exception, kind', [
    (ValueError('boom'), ValueError),
    (KeyError, KeyError),
    (SystemExit(3), SystemExit),
    (AttributeErrorSubclass('x'), AttributeErrorSubclass),
])
def test_entry_leaves_the_exception_unchanged(exception, kind):
    caught_kind, value, tb = raised(bt.fail_with_entry, exception, SAVE, 13)
    assert caught_kind is kind
    if isinstance(exception, BaseException):
        assert value is exception
    else:
        assert type(value) is kind and value.args == ()
    # One entry for the caller's frame, one added by the bridge.
    assert len(traceback.extract_tb(tb)) == 2


def test_entry_takes_the_functions_own_line():
    # A later failure overwrote the module-wide record before the failure
    # exit ran; the entry still names the line that failed.
    entry = last_entry(raised(bt.fail_with_entry, ValueError(), SAVE, 13, 99)[2])
    assert bt.error_line() == 99
    assert (entry.tb_lineno, entry.tb_frame.f_code.co_firstlineno) == (13, 13)


def failing_callee():
    raise KeyError('deep')


def test_entry_sits_between_the_caller_and_the_callee():
    kind, value, tb = raised(bt.call_with_entry, failing_callee, SAVE, 11)
    assert kind is KeyError and value.args == ('deep',)
    extracted = traceback.extract_tb(tb)
    assert [name for _, _, name, _ in extracted] == ['raised', SAVE, 'failing_callee']
    assert extracted[1][:3] == ('data\\tolvarin', 11, SAVE)


@pytest.mark.parametrize('function_name, line, file_name', [
    (SAVE, 13, 'data\\tolvarin'),
    (INIT, 1, 'data\\tolvarin'),
    ('other', 2 ** 31 - 1, '/some/where.py'),
])
def test_make_traceback_code(function_name, line, file_name):
    code = bt.make_traceback_code(function_name, line, file_name)
    assert (code.co_name, code.co_firstlineno, code.co_filename) == (function_name, line, file_name)
    # Every call builds a new one; the cache is not consulted.
    assert bt.make_traceback_code(function_name, line, file_name) is not code


# ---------------------------------------------------------------------------
# References: arguments are borrowed, results are the caller's, and nothing
# an operation takes for itself outlives it.

WATCHED = object()
WATCHED_LIST = [WATCHED]


def ignore_errors(operation):
    def run():
        try:
            operation()
        except Exception:
            pass
    return run


@pytest.mark.parametrize('operation, watched', [
    (lambda: bt.get_attr(Target, 'zero'), Target),
    (lambda: bt.get_global('__name__'), bt.__name__),
    (lambda: bt.get_builtin('len'), len),
    (lambda: bt.get_global('not_bound_anywhere'), bt.__dict__),
    (lambda: bt.import_('os'), os),
    (lambda: bt.import_('os.path', ['sep']), os.path),
    (lambda: bt.import_('os.path', WATCHED_LIST), WATCHED_LIST),
    (lambda: bt.import_from(os, 'path'), os.path),
    (lambda: bt.import_from(os, 'missing'), os),
    (lambda: bt.call(one_param, (WATCHED,)), WATCHED),
    (lambda: bt.call_no_args(all_defaults_lambda), all_defaults_lambda),
    (lambda: bt.call_one_arg(one_param, WATCHED), WATCHED),
    (lambda: bt.call_one_arg(len, WATCHED_LIST), WATCHED_LIST),
    (lambda: bt.call_two_args(two_params, WATCHED, 1), WATCHED),
    (lambda: bt.call_two_args(operator.add, WATCHED_LIST, []), WATCHED_LIST),
    (lambda: bt.call_positional(three_params, 1, WATCHED, 2), WATCHED),
    (lambda: bt.call_positional(max, 1, WATCHED_LIST, 2), WATCHED_LIST),
    (lambda: bt.call_one_arg(raises_value_error, WATCHED), WATCHED),
    (lambda: bt.call_no_args(bt.NullResult()), bt.NullResult),
    (lambda: bt.call_method_no_args(TARGET.zero), TARGET),
    (lambda: bt.call_method_one_arg(TARGET.one, WATCHED), TARGET),
    (lambda: bt.call_method_positional(TARGET.three, 1, 2, WATCHED), WATCHED),
    (lambda: bt.call_method_positional(TARGET.many, *range(9)), TARGET),
    (lambda: bt.call_method_one_arg(Target.zero, 5), Target.__dict__['zero']),
    (lambda: bt.get_item_int(WATCHED_LIST, 0), WATCHED),
    (lambda: bt.get_item_int({1: WATCHED}, 1), WATCHED),
    (lambda: bt.get_item_int('abc', 1), 'b'),
    (lambda: bt.equals(Recorder(WATCHED_LIST), 'x'), WATCHED_LIST),
    (lambda: bt.fail_with_entry(ValueError(), SAVE, 13), bt.__dict__),
    (lambda: bt.call_with_entry(failing_callee, SAVE, 11), failing_callee.__code__),
])
def test_operation_keeps_reference_counts(operation, watched):
    run = ignore_errors(operation)
    run()
    sys.exc_clear()
    # A traceback's frames sit in cycles that only the collector frees, and
    # when it runs depends on the whole suite: count after it has.
    gc.collect()
    before = sys.getrefcount(watched)
    for _ in range(20):
        run()
    sys.exc_clear()
    gc.collect()
    assert sys.getrefcount(watched) == before


def test_repeated_entries_keep_the_cached_code_count():
    run = ignore_errors(lambda: bt.fail_with_entry(ValueError(), SAVE, 14))
    run()
    code = bt.cache_lookup(14, SAVE)
    before = sys.getrefcount(code)
    for _ in range(20):
        run()
    sys.exc_clear()
    assert sys.getrefcount(code) == before
