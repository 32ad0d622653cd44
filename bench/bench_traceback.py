"""Cost of a repeated failure at one source line: with the code object taken
from the cache, against building it each time (the cache's first allocation
made to fail before every failure, so the cache never fills). Both loops make
the same calls; only the state of the cache differs.

Run: bench/run (with the test-only extensions built).
"""
import os
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'native'))
import bridgetest_alloc as bt  # noqa: E402

ERROR = ValueError('bad blob')
COUNT = 20000


def fail_once():
    bt.fail_allocations(malloc=0)
    try:
        bt.fail_with_entry(ERROR, 'data.tolvarin.save', 8)
    except ValueError:
        pass


def setting(cached):
    if cached:
        # One failure that allocates the array and caches the code object.
        try:
            bt.fail_with_entry(ERROR, 'data.tolvarin.save', 8)
        except ValueError:
            pass


def loop(cached, count):
    setting(cached)
    for _ in range(count):
        fail_once()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--loop':
        return loop(sys.argv[2] == 'cached', int(sys.argv[3]))
    which = sys.argv[1] if len(sys.argv) > 1 else 'cached'
    setting(which == 'cached')
    best = min(timeit.repeat(fail_once, number=COUNT, repeat=7)) / COUNT
    print('failure at one line, %-8s %6.2f us' % (which, best * 1e6))


if __name__ == '__main__':
    main()
