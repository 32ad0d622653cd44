"""The traceback code cache, seen through bridgetest: its order, its reuse
of code objects, its growth, and its allocation failures (bridgetest_alloc).

The cache is process-wide and never cleared, so every test that looks at
its contents runs in a fresh interpreter."""

import ast
import bisect
import random
import textwrap

import pytest

from conftest import NATIVE, run_python

SAVE = 'data.tolvarin.save'
INIT = 'init data.tolvarin'

PRELUDE = '''
import sys
sys.path.insert(0, %(native)r)
import %(module)s as bt

SAVE = %(save)r
INIT = %(init)r


def fail(line, name=SAVE):
    """Fails at line in function name; returns the entry the bridge added."""
    error = ValueError(line)
    try:
        bt.fail_with_entry(error, name, line)
    except ValueError as caught:
        assert caught is error, 'the exception changed'
        tb = sys.exc_info()[2]
    else:
        raise AssertionError('no failure')
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def code_of(entry):
    return entry.tb_frame.f_code


def describe(entry):
    code = code_of(entry)
    return entry.tb_lineno, code.co_firstlineno, code.co_name, code.co_filename


def emit(value):
    sys.stdout.write(repr(value))
'''


def fresh(body, module='bridgetest'):
    """Runs body after PRELUDE in a new interpreter; returns what it emitted."""
    prelude = PRELUDE % dict(native=NATIVE, module=module, save=SAVE, init=INIT)
    status, out, err = run_python(prelude + textwrap.dedent(body))
    assert status == 0, err
    return ast.literal_eval(out)


# ---------------------------------------------------------------------------
# Order and search

FOUR_KEYS = [13, 7, 21, 8]

SEARCHES = [
    (21, SAVE, 3),   # a hit on the last key
    (22, SAVE, 4),   # past the last key
    (9, SAVE, 2),    # a miss: where 9 belongs
    (1, SAVE, 0),    # before the first key
    (7, SAVE, 0),
    (8, SAVE, 1),
    (13, SAVE, 2),
    # the same line: ordered by the function name's bytes
    (13, 'a', 2),
    (13, 'zz', 3),
    (21, 'zz', 4),
    (7, INIT, 1),
    (8, '', 1),
]


@pytest.fixture(scope='module')
def four_keys():
    return fresh('''
        entries = [describe(fail(line)) for line in %r]
        state = bt.cache_state()
        searches = [bt.cache_search(line, name) for line, name, _ in %r]
        emit((entries, state, searches))
    ''' % (FOUR_KEYS, SEARCHES))


def test_keys_are_kept_in_order(four_keys):
    described, state, _ = four_keys
    assert state == (4, 64, [(7, SAVE), (8, SAVE), (13, SAVE), (21, SAVE)])
    assert described == [(line, line, SAVE, 'data\\tolvarin') for line in FOUR_KEYS]


@pytest.mark.parametrize('index, expected', [(i, case[2]) for i, case in enumerate(SEARCHES)],
                         ids=['%d-%s' % case[:2] for case in SEARCHES])
def test_search_position(four_keys, index, expected):
    assert four_keys[2][index] == expected


def test_search_is_a_lower_bound_in_line_then_name_order():
    generator = random.Random(20240601)
    names = [SAVE, INIT, 'a', 'b', 'ab', 'data', 'data.tolvarin.save\x7f']
    keys = [(generator.randint(1, 40), generator.choice(names)) for _ in range(150)]
    queries = [(line, name) for line in range(0, 43) for name in names + ['', 'zzz']]
    stored, positions = fresh('''
        for line, name in %r:
            bt.cache_insert(line, bt.make_traceback_code(name, line, 'f'))
        positions = [bt.cache_search(line, name) for line, name in %r]
        emit((bt.cache_state()[2], positions))
    ''' % (keys, queries))
    expected = sorted(set(keys))
    assert stored == expected
    assert positions == [bisect.bisect_left(expected, query) for query in queries]


# ---------------------------------------------------------------------------
# Reuse

def test_repeated_failure_reuses_the_code_object():
    assert fresh('''
        first = fail(13)
        state = bt.cache_state()
        second = fail(13)
        emit((code_of(first) is code_of(second),
              bt.cache_lookup(13, SAVE) is code_of(first),
              bt.cache_state() == state, state[0],
              describe(second)))
    ''') == (True, True, True, 1, (13, 13, SAVE, 'data\\tolvarin'))


@pytest.mark.parametrize('first, second', [(SAVE, INIT), (INIT, SAVE)])
def test_same_line_in_another_function_gets_its_own_code(first, second):
    assert fresh('''
        a = fail(8, %r)
        b = fail(8, %r)
        again = fail(8, %r)
        emit((describe(a), describe(b), code_of(a) is code_of(again),
              code_of(a) is code_of(b), bt.cache_state()))
    ''' % (first, second, first)) == (
        (8, 8, first, 'data\\tolvarin'), (8, 8, second, 'data\\tolvarin'), True, False,
        (2, 64, [(8, SAVE), (8, INIT)]))


def test_lookup_needs_line_and_name():
    assert fresh('''
        code = code_of(fail(13))
        emit([bt.cache_lookup(line, name) is code
              for line, name in [(13, SAVE), (13, INIT), (12, SAVE), (14, SAVE),
                                 (13, SAVE[:-1]), (13, SAVE + 'x')]])
    ''') == [True, False, False, False, False, False]


def test_line_zero_is_never_cached():
    assert fresh('''
        first = fail(0)
        second = fail(0)
        before = bt.cache_state()
        bt.cache_insert(0, code_of(first))
        fail(5)
        bt.cache_insert(0, code_of(first))
        emit((describe(first), code_of(first) is code_of(second), before, bt.cache_state(),
              bt.cache_lookup(0, SAVE)))
    ''') == ((0, 0, SAVE, 'data\\tolvarin'), False, (0, 0, []), (1, 64, [(5, SAVE)]),
             None)


def test_insert_of_a_cached_key_replaces_its_code():
    assert fresh('''
        old = bt.make_traceback_code(SAVE, 5, 'f')
        new = bt.make_traceback_code(SAVE, 5, 'f')
        old_count, new_count = sys.getrefcount(old), sys.getrefcount(new)
        bt.cache_insert(5, old)
        bt.cache_insert(6, old)
        bt.cache_insert(5, new)
        for _ in range(10):
            bt.cache_lookup(5, SAVE)
        emit((bt.cache_lookup(5, SAVE) is new, bt.cache_state(),
              sys.getrefcount(old) - old_count, sys.getrefcount(new) - new_count))
    ''') == (True, (2, 64, [(5, SAVE), (6, SAVE)]), 1, 1)


# ---------------------------------------------------------------------------
# Growth

ORDERS = {
    'ascending': list(range(1, 66)),
    'descending': list(range(65, 0, -1)),
    'shuffled': random.Random(65).sample(range(1, 66), 65),
}


@pytest.mark.parametrize('order', sorted(ORDERS))
def test_65th_key_grows_the_array(order):
    keys = ORDERS[order]
    full, grown, lines, reused = fresh('''
        codes = {}
        for line in %r:
            codes[line] = code_of(fail(line))
        full = bt.cache_state()[:2]
        codes[%d] = code_of(fail(%d))
        count, capacity, cached = bt.cache_state()
        reused = all(bt.cache_lookup(line, SAVE) is code for line, code in codes.items())
        emit((full, (count, capacity), [line for line, _ in cached], reused))
    ''' % (keys[:64], keys[64], keys[64]))
    assert full == (64, 64)
    assert grown == (65, 128)
    assert lines == list(range(1, 66))
    assert reused


# ---------------------------------------------------------------------------
# Allocation failures (bridgetest_alloc)

def test_failed_first_allocation_keeps_the_entry_and_caches_nothing():
    first, after_first, calls_first, second, after_second, calls_second, fresh_code = fresh('''
        bt.fail_allocations(malloc=0)
        first = fail(8)
        after_first, calls_first = bt.cache_state(), bt.allocation_calls()
        second = fail(8)
        emit((describe(first), after_first, calls_first, describe(second), bt.cache_state(),
              bt.allocation_calls(),
              code_of(first) is not code_of(second) and
              bt.cache_lookup(8, SAVE) is code_of(second)))
    ''', module='bridgetest_alloc')
    # The exception is unchanged (fail() checks it) and the entry is there.
    assert first == second == (8, 8, SAVE, 'data\\tolvarin')
    assert after_first == (0, 0, [])
    assert calls_first == (1, 0)
    # The next failure at that line tries again, and caches.
    assert after_second == (1, 64, [(8, SAVE)])
    assert calls_second == (2, 0)
    assert fresh_code


@pytest.mark.parametrize('new_line', [129, 1, 41])
def test_failed_growth_keeps_the_full_array(new_line):
    full, entry, after, calls, kept, retried = fresh('''
        lines = range(2, 130, 2)
        codes = dict((line, code_of(fail(line))) for line in lines)
        full = bt.cache_state()
        bt.fail_allocations(realloc=0)
        entry = fail(%d)
        after = bt.cache_state()
        calls = bt.allocation_calls()
        kept = (bt.cache_lookup(%d, SAVE) is None and
                all(bt.cache_lookup(line, SAVE) is code for line, code in codes.items()))
        again = fail(%d)
        retried = (bt.cache_state()[:2], bt.allocation_calls(),
                   bt.cache_lookup(%d, SAVE) is code_of(again) is not code_of(entry))
        emit((full, describe(entry), after, calls, kept, retried))
    ''' % ((new_line,) * 4), module='bridgetest_alloc')
    assert full[:2] == (64, 64)
    assert entry == (new_line, new_line, SAVE, 'data\\tolvarin')
    assert after == full
    assert calls == (1, 1)
    assert kept
    assert retried == ((65, 128), (1, 2), True)


def test_allocations_succeed_unless_armed():
    # bridgetest_alloc is bridgetest with the wrapper in between: with
    # nothing armed it caches as bridgetest does.
    assert fresh('''
        for line in (13, 7, 21, 8):
            fail(line)
        emit((bt.cache_state(), bt.allocation_calls()))
    ''', module='bridgetest_alloc') == (
        (4, 64, [(7, SAVE), (8, SAVE), (13, SAVE), (21, SAVE)]), (1, 0))
