"""Whole conversions as a user runs them, each a process of its own, at
several blob sizes, each against floors on its own Python.

The processes of a round, on Python 2.7 and on each Python 3 (PY3VENV's,
the pinned test versions, and each --python3 NAME=PATH, such as a venv of
an unpinned `pip install .`):

- the tolvarin command (2.7: the native module; Python 3: the same rules
  in Python),
- the floor script (bench/floor.py: the file read, the packed floats
  widened to float64, np.save into a file opened there),
- the floor written as the command writes (bench/floor_synced.py: the
  same, through a temporary file in the folder, fsync, rename, folder
  fsync, and os._exit, as the command ends),
- the import baseline (bench/imports.py: the command's own import set on
  that Python, recorded from a run of the command, imported by a process
  that does nothing else and ends as the command ends),

and on 2.7 the module's statements interpreted with Caffe's rule
(bench/caffe_rule.py), with the BLAS thread variables unset and with one
BLAS thread. Each round runs every process once, the order rotated by one
from round to round, after one round that is not counted (it checks that
every floor writes the command's file, and that the Python 3 commands write
the 2.7 command's values). A ratio of two processes is the median of their
per-round ratios, so that a drift of the machine moves both sides; the
other figures are medians: wall time, CPU time (user + sys) and peak RSS,
from os.wait4. Then, in one process each, the conversion alone (the
bundled blobproto_to_array against Caffe's rule, bench/conversion.py, on
2.7) and tolvarin.load_mean in a warm process against
np.frombuffer(...).astype(np.float64) (bench/load_mean.py, on each
Python 3).

Writes DIR/end_to_end.json (every run, and the machine), DIR/end_to_end.md
(the machine, the tables, the target lines) and, through the plotting
interpreter in TOLVARIN_PLOT_PYTHON, DIR/end_to_end.png: DIR is --out, or
a new temporary folder, so that a run leaves the tracked figures in docs/
alone unless asked (--out docs).

Run: bench/end_to_end (bench/end_to_end -h for the options).

This driver imports no NumPy: a child's peak RSS counts the memory it had
from the fork, before its exec, so the driver stays small.
"""
from __future__ import print_function

import argparse
import filecmp
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, 'bench')
CHANNELS = 3
SIDES = (256, 512, 1024, 2048)
MB = 1e6

# The processes of each Python, in the order of a round (before its
# rotation); a Python 3's are named WHAT_KEY (command_py3 for PY3VENV's).
PY2_RUNS = ('command', 'floor', 'floor_synced', 'caffe_rule', 'caffe_rule_one_thread',
            'baseline')
PY3_RUNS = ('command', 'floor', 'floor_synced', 'baseline')
# PY3VENV's key: the pinned test versions.
PINNED = 'py3'
WHAT = {
    'command': 'tolvarin command',
    'floor': 'floor script',
    'floor_synced': 'floor script, written as the command writes',
    'caffe_rule': "Caffe's rule, interpreted, BLAS threads unset",
    'caffe_rule_one_thread': "Caffe's rule, interpreted, one BLAS thread",
    'baseline': "import baseline: the command's imports",
}

VERSIONS = """\
import sys, numpy, google.protobuf as pb
from google.protobuf.internal import api_implementation
print('python %s, numpy %s, protobuf %s (%s implementation)' % (
    sys.version.split()[0], numpy.__version__, pb.__version__, api_implementation.Type()))
"""

# What the unpinned Python's processes run without: set on some machines
# for older OpenBLAS builds, they slow a current NumPy.
OPENBLAS_OVERRIDES = ('OPENBLAS_CORETYPE', 'OPENBLAS_L2_SIZE')


def python3():
    """The Python 3 of the pinned test versions (PY3VENV), or None."""
    return os.environ.get('PY3VENV') or None


def run_name(what, key):
    """A run's name: WHAT on 2.7, WHAT_KEY on a Python 3."""
    return what if key == '2.7' else '%s_%s' % (what, key)


def environment(*folders):
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([os.environ['PY2SITE']] + list(folders))
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    return env


BLAS_THREADS = ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS')


def blas_threads(env, threads):
    """env with the BLAS thread variables set to threads, or with none of
    them (None): OpenBLAS then starts a thread per core."""
    for name in BLAS_THREADS:
        env.pop(name, None)
        if threads is not None:
            env[name] = threads
    return env


def environment_py3(openblas_default=False):
    """The package from the clone, everything else from the virtualenv;
    with openblas_default, without OPENBLAS_OVERRIDES."""
    env = dict(os.environ)
    env['PYTHONPATH'] = ROOT
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    if openblas_default:
        for name in OPENBLAS_OVERRIDES:
            env.pop(name, None)
    return env


class Python(object):
    """One Python of the run: its key, interpreter, environment, versions
    and the command's import set on it."""

    def __init__(self, key, python, openblas_default=False):
        self.key, self.python, self.openblas_default = key, python, openblas_default
        self.env = environment(ROOT) if key == '2.7' else environment_py3(openblas_default)
        self.versions = subprocess.check_output(
            [python, '-c', VERSIONS],
            env=environment() if key == '2.7' else self.env).decode('ascii').strip()
        self.imports = []

    def runs(self, skip=()):
        return [run_name(what, self.key) for what in (PY2_RUNS if self.key == '2.7' else PY3_RUNS)
                if what not in skip]

    def record_imports(self, tmp):
        """The modules the command imports on this Python (converting a
        small blob of the benchmark's layout), in the order they began."""
        mean_bin = os.path.join(tmp, 'imports.binaryproto')
        write_blob(mean_bin, 8, seed=8)
        names = os.path.join(tmp, 'imports-%s.txt' % self.key)
        module = 'data' if self.key == '2.7' else 'tolvarin'
        with open(os.devnull, 'wb') as quiet:
            subprocess.check_call([self.python, os.path.join(BENCH, 'imports.py'), 'record',
                                   names, module, mean_bin, os.path.join(tmp, 'imports.npy')],
                                  env=self.env, cwd=tmp, stderr=quiet)
        with open(names) as f:
            self.imports = f.read().split()

    def describe(self):
        return {'python': self.python, 'versions': self.versions, 'imports': self.imports,
                'openblas_default': self.openblas_default}


def argv(what, python, mean_bin, mean_npy, side):
    """The process WHAT of a Python."""
    if what == 'command':
        return [python.python, '-m', 'data' if python.key == '2.7' else 'tolvarin', mean_bin,
                mean_npy]
    if what in ('floor', 'floor_synced'):
        return [python.python, os.path.join(BENCH, what + '.py'), mean_bin, mean_npy,
                str(CHANNELS), str(side), str(side)]
    if what in ('caffe_rule', 'caffe_rule_one_thread'):
        return [python.python, os.path.join(BENCH, 'caffe_rule.py'), mean_bin, mean_npy]
    return [python.python, os.path.join(BENCH, 'imports.py'), 'baseline'] + python.imports


def run_environment(what, python):
    if what in ('caffe_rule', 'caffe_rule_one_thread'):
        return blas_threads(environment(ROOT, os.path.join(ROOT, 'tests')),
                            '1' if what == 'caffe_rule_one_thread' else None)
    if what in ('floor', 'floor_synced') and python.key == '2.7':
        return environment()
    return python.env


def measure(args, env, cwd, log):
    """Runs one process; returns its wall and CPU seconds and peak RSS bytes."""
    with open(log, 'wb') as errors:
        start = time.time()
        child = subprocess.Popen(args, env=env, cwd=cwd, stdout=errors, stderr=errors)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.time() - start
    child.returncode = status  # reaped here, not by Popen
    if status != 0:
        with open(log) as errors:
            sys.exit('end_to_end: %s failed (wait status %d):\n%s'
                     % (' '.join(args), status, errors.read()))
    return {'wall': wall, 'user': usage.ru_utime, 'sys': usage.ru_stime,
            'peak': usage.ru_maxrss * 1024}


VALUES = {
    'random': "(np.random.RandomState(seed).random_sample(%d * side * side) * 255)" % CHANNELS,
    # The bundled sample's picture at side x side: smooth, as real means are.
    'mean-like': "__import__('convert_sample').sample_mean(side, side)",
}


def write_blob(path, side, seed, kind='random'):
    """A blob of float32 values in [0, 255), random or mean-like (VALUES),
    written with the tests' encoder, in a child process (NumPy stays out of
    the driver)."""
    code = """\
import sys
import numpy as np
import blobwire
side, seed = int(sys.argv[2]), int(sys.argv[3])
values = (%s).astype('<f4').ravel()
with open(sys.argv[1], 'wb') as f:
    for number, value in zip((1, 2, 3, 4), (1, %d, side, side)):
        f.write(blobwire.varint_field(number, value))
    f.write(blobwire.bytes_field(5, values.tobytes()))
""" % (VALUES[kind], CHANNELS)
    subprocess.check_call([sys.executable, '-c', code, path, str(side), str(seed)],
                          env=environment(os.path.join(ROOT, 'tests'), os.path.join(ROOT, 'tools')))


def same_values(path, other, count):
    """Whether two .npy files end in the same count float64 values. The
    header is each NumPy's own: NumPy 1.23 and later pad it so that its
    first axis can grow, which 2.7's NumPy 1.16 does not."""
    size = 8 * count
    with open(path, 'rb') as f, open(other, 'rb') as g:
        first, second = f.read(), g.read()
    return (first[:6] == second[:6] == b'\x93NUMPY' and len(first) > size
            and len(second) > size and first[-size:] == second[-size:])


def rotated(order, round_):
    turn = round_ % len(order)
    return order[turn:] + order[:turn]


def check_outputs(side, outputs, pythons):
    """After the uncounted round: each Python's floors (and 2.7's Caffe's
    rule) wrote the very file of its command; each Python 3's command the
    2.7 command's values."""
    for python in pythons:
        command = outputs[run_name('command', python.key)]
        for what in ('floor', 'floor_synced', 'caffe_rule', 'caffe_rule_one_thread'):
            which = run_name(what, python.key)
            if which in outputs and not filecmp.cmp(command, outputs[which], shallow=False):
                sys.exit('end_to_end: 3x%dx%d: the %s on %s wrote another file than the '
                         'command' % (side, side, WHAT[what], python.key))
        if python.key != '2.7' and not same_values(outputs['command'], command,
                                                   CHANNELS * side * side):
            sys.exit('end_to_end: 3x%dx%d: the Python 3 command on %s wrote other values than '
                     'the 2.7 command' % (side, side, python.key))


def measure_side(side, repeat, tmp, pythons, skip):
    mean_bin = os.path.join(tmp, 'mean-%d.binaryproto' % side)
    write_blob(mean_bin, side, seed=side)
    plan = [(python.runs(skip), python) for python in pythons]
    order = [(which, python) for names, python in plan for which in names]
    outputs = dict((which, os.path.join(tmp, '%s-%d.npy' % (which, side))) for which, _ in order)
    runs = dict((which, []) for which, _ in order)
    load_before = os.getloadavg()
    for round_ in range(repeat + 1):
        for which, python in rotated(order, round_):
            what = which if python.key == '2.7' else which[:-len(python.key) - 1]
            if os.path.exists(outputs[which]):
                os.unlink(outputs[which])
            result = measure(argv(what, python, mean_bin, outputs[which], side),
                             run_environment(what, python), tmp, os.path.join(tmp, 'stderr'))
            if round_:
                runs[which].append(result)
        if not round_:
            check_outputs(side, outputs, pythons)
    conversion = None
    if 'caffe_rule' not in skip:
        conversion = json.loads(subprocess.check_output(
            [sys.executable, os.path.join(BENCH, 'conversion.py'), mean_bin, str(repeat)],
            env=blas_threads(environment(ROOT, os.path.join(ROOT, 'tests')), '1'), cwd=tmp))
    load_mean = {}
    for python in pythons[1:]:
        load_mean[python.key] = json.loads(subprocess.check_output(
            [python.python, os.path.join(BENCH, 'load_mean.py'), mean_bin, str(repeat)],
            env=python.env, cwd=tmp))
    size = os.path.getsize(mean_bin)
    os.unlink(mean_bin)
    return {'side': side, 'blob': [1, CHANNELS, side, side], 'file_bytes': size,
            'load_before': load_before, 'load_after': os.getloadavg(), 'runs': runs,
            'conversion': conversion, 'load_mean': load_mean}


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    if len(values) % 2:
        return values[middle]
    return (values[middle - 1] + values[middle]) / 2.0


def medians(size):
    """{run: {'wall', 'cpu', 'peak'}}: the median of each figure."""
    out = {}
    for which, runs in size['runs'].items():
        out[which] = {'wall': median([r['wall'] for r in runs]),
                      'cpu': median([r['user'] + r['sys'] for r in runs]),
                      'peak': float(median([r['peak'] for r in runs]))}
    return out


def paired(size, which, reference, figure='wall'):
    """The median of the per-round ratios of which to reference."""
    return median([float(run[figure]) / other[figure] for run, other in
                   zip(size['runs'][which], size['runs'][reference])])


def paired_cases(times, case, reference):
    return median([a / b for a, b in zip(times[case], times[reference])])


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except IOError:
        return ''


def machine():
    cpu = [line.split(':', 1)[1].strip() for line in read_file('/proc/cpuinfo').splitlines()
           if line.startswith('model name')]
    memory = [line.split()[1] for line in read_file('/proc/meminfo').splitlines()
              if line.startswith('MemTotal:')]
    versions = subprocess.check_output([sys.executable, '-c', VERSIONS],
                                       env=environment()).decode('ascii').strip()
    if python3():
        versions += '; ' + subprocess.check_output(
            [python3(), '-c', VERSIONS], env=environment_py3()).decode('ascii').strip()
    return {
        'cpu': cpu[0] if cpu else platform.processor(),
        'cores': os.sysconf('SC_NPROCESSORS_ONLN'),
        'memory_bytes': int(memory[0]) * 1024 if memory else None,
        'debian': read_file('/etc/debian_version').strip(),
        'kernel': platform.release(),
        'date': time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()),
        'temporary_folder': tempfile.gettempdir(),
        'python': versions,
        'openblas_environment': dict((k, v) for k, v in os.environ.items()
                                     if k.startswith(('OPENBLAS_', 'OMP_', 'MKL_'))),
    }


def python_text(results, key):
    """'2.7' or the key of a Python 3, with its versions."""
    info = results['machine'].get('pythons', {}).get(key)
    if info is None:
        return key
    versions = info['versions'].replace('python ', '').replace(' implementation', '')
    overridden = set(OPENBLAS_OVERRIDES) & set(results['machine']['openblas_environment'])
    unset = ''
    if info.get('openblas_default') and overridden:
        unset = ', without %s' % ' and '.join(sorted(overridden))
    return '%s: %s%s' % (key, versions, unset)


def present(size):
    """The runs measured at this size, 2.7's first, each Python's in order."""
    keys = ['2.7'] + sorted(set(split_key(which) for which in size['runs']) - set(['2.7']),
                            key=lambda k: (k != PINNED, k))
    names = []
    for key in keys:
        for what in (PY2_RUNS if key == '2.7' else PY3_RUNS):
            if run_name(what, key) in size['runs']:
                names.append(run_name(what, key))
    return names


def split_key(which):
    for what in sorted(WHAT, key=len, reverse=True):
        if which == what:
            return '2.7'
        if which.startswith(what + '_') and what in PY3_RUNS:
            return which[len(what) + 1:]
    return '2.7'


def table(results):
    """The rows of the table, as lists of text: a header row first."""
    rows = [['blob', 'file', 'Python', 'process', 'wall', 'wall range', 'CPU', 'peak RSS',
             'peak - baseline', 'wall / floor', 'wall / synced floor', 'peak / floor']]
    for size in results['sizes']:
        m = medians(size)
        for which in present(size):
            key = split_key(which)
            what = which if key == '2.7' else which[:-len(key) - 1]
            floor, synced, base = (run_name(w, key) for w in ('floor', 'floor_synced',
                                                                'baseline'))
            f = m[which]
            walls = [run['wall'] * 1e3 for run in size['runs'][which]]
            rows.append([
                '3x%dx%d' % (size['side'], size['side']),
                '%.1f MB' % (size['file_bytes'] / MB),
                python_text(results, key),
                WHAT[what],
                '%.0f ms' % (f['wall'] * 1e3),
                '%.0f-%.0f ms' % (min(walls), max(walls)),
                '%.0f ms' % (f['cpu'] * 1e3),
                '%.1f MB' % (f['peak'] / MB),
                '%.1f MB' % ((f['peak'] - m[base]['peak']) / MB) if base in m else '',
                '%.2f' % paired(size, which, floor) if floor in m else '',
                '%.2f' % paired(size, which, synced) if synced in m else '',
                '%.2f' % paired(size, which, floor, 'peak') if floor in m else '',
            ])
    return rows


def load_mean_table(results):
    rows = [['blob', 'Python', 'load_mean', 'np.frombuffer(...).astype', 'file read, then that',
             'load_mean / frombuffer', 'load_mean / read and frombuffer']]
    for size in results['sizes']:
        for key, times in sorted(size.get('load_mean', {}).items()):
            rows.append(['3x%dx%d' % (size['side'], size['side']), python_text(results, key)]
                        + ['%.1f ms' % (median(times[case]) * 1e3)
                           for case in ('load_mean', 'frombuffer', 'read_frombuffer')]
                        + ['%.2f' % paired_cases(times, 'load_mean', reference)
                           for reference in ('frombuffer', 'read_frombuffer')])
    return rows


# The targets: (blob side, what, its value and its limit from the medians
# and the size's record, whether the value must reach the limit rather than
# stay under it, the runs it needs). Ratios of whole processes, as a user
# sees them, paired round by round; the conversion's speed both ways, whole
# processes and the conversion alone.
TARGETS = (
    (256, '2.7 command wall / floor wall',
     lambda m, size: (paired(size, 'command', 'floor'), 1.2), False, ('floor',)),
    (256, '2.7 command CPU / command wall',
     lambda m, size: (m['command']['cpu'] / m['command']['wall'], 1.2), False, ()),
    (1024, '2.7 command wall / floor wall',
     lambda m, size: (paired(size, 'command', 'floor'), 1.4), False, ('floor',)),
    (1024, '2.7 command CPU / command wall',
     lambda m, size: (m['command']['cpu'] / m['command']['wall'], 1.2), False, ()),
    (1024, '2.7 command peak RSS, MB',
     lambda m, size: (m['command']['peak'] / MB, 90), False, ()),
    (1024, "whole processes, Caffe's rule wall / 2.7 command wall",
     lambda m, size: (paired(size, 'caffe_rule', 'command'), 5), True, ('caffe_rule',)),
    (1024, "conversion alone, Caffe's rule / bundled",
     lambda m, size: (median(size['conversion']['caffe_rule'])
                      / median(size['conversion']['bundled']), 5), True, ('caffe_rule',)),
    (2048, '2.7 command wall / floor wall',
     lambda m, size: (paired(size, 'command', 'floor'), 1.6), False, ('floor',)),
    (2048, '2.7 command peak RSS, MB (limit: import baseline + 4.5 x file)',
     lambda m, size: (m['command']['peak'] / MB,
                      (m['baseline']['peak'] + 4.5 * size['file_bytes']) / MB), False,
     ('baseline',)),
)


def py3_targets(key):
    """Each Python 3's: its command at the floor of its own Python, its
    peak within its import baseline plus 3.2 x the file, load_mean near a
    bare frombuffer."""
    command, synced, base = ('%s_%s' % (what, key) for what in ('command', 'floor_synced',
                                                                 'baseline'))
    targets = []
    for side in (256, 1024, 2048):
        targets.append((side, '%s command wall / synced floor wall, same Python' % key,
                        lambda m, size: (paired(size, command, synced), 1.1), False,
                        (command, synced)))
        targets.append((side, '%s command peak RSS, MB (limit: its import baseline + 3.2 x '
                        'file)' % key,
                        lambda m, size: (m[command]['peak'] / MB,
                                         (m[base]['peak'] + 3.2 * size['file_bytes']) / MB),
                        False, (command, base)))
    for side in (1024, 2048):
        targets.append((side, '%s load_mean, warm / np.frombuffer(...).astype(np.float64)' % key,
                        lambda m, size: (paired_cases(size['load_mean'][key], 'load_mean',
                                                      'frombuffer'), 1.3), False, (command,)))
    return targets


def target_lines(results):
    """PASS or MISS for each target whose blob size and runs were measured."""
    by_side = dict((size['side'], size) for size in results['sizes'])
    keys = sorted(set(split_key(which) for size in results['sizes'] for which in size['runs'])
                  - set(['2.7']), key=lambda k: (k != PINNED, k))
    lines = []
    for side, text, figures, at_least, needs in TARGETS + tuple(
            target for key in keys for target in py3_targets(key)):
        size = by_side.get(side)
        if size is None or any(which not in size['runs'] for which in needs):
            continue
        value, limit = figures(medians(size), size)
        ok = value >= limit if at_least else value <= limit
        lines.append('%s  3x%dx%d  %s: %.2f (target %s %.2f)'
                     % ('PASS' if ok else 'MISS', side, side, text, value,
                        '>=' if at_least else '<=', limit))
    return lines


def conversion_table(results):
    """The conversion alone, in one process: a header row first."""
    rows = [['blob', 'bundled blobproto_to_array', "Caffe's rule", "Caffe's rule / bundled"]]
    for size in results['sizes']:
        if not size.get('conversion'):
            continue
        bundled = median(size['conversion']['bundled'])
        rule = median(size['conversion']['caffe_rule'])
        rows.append(['3x%dx%d' % (size['side'], size['side']), '%.1f ms' % (bundled * 1e3),
                     '%.1f ms' % (rule * 1e3), '%.1f' % (rule / bundled)])
    return rows


def text_table(rows, left=3):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return '\n'.join('  '.join(cell.rjust(w) if i >= left else cell.ljust(w)
                               for i, (cell, w) in enumerate(zip(row, widths))).rstrip()
                     for row in rows)


def markdown_table(rows, left=3):
    lines = ['| ' + ' | '.join(rows[0]) + ' |',
             '| ' + ' | '.join(['---'] * left + ['---:'] * (len(rows[0]) - left)) + ' |']
    lines += ['| ' + ' | '.join(row) + ' |' for row in rows[1:]]
    return '\n'.join(lines)


def load_text(results):
    return ', '.join('3x%dx%d %.1f to %.1f' % (s['side'], s['side'], s['load_before'][0],
                                                s['load_after'][0])
                     for s in results['sizes'])


def python_lines(results):
    lines = []
    for key, info in sorted(results['machine'].get('pythons', {}).items(),
                            key=lambda item: (item[0] != '2.7', item[0] != PINNED, item[0])):
        lines.append('- %s (`%s`): %s; the command imports %d modules'
                     % (key, info['python'], python_text(results, key).split(': ', 1)[1],
                        len(info['imports'])))
    return '\n'.join(lines)


def markdown(results, image):
    info = results['machine']
    memory = info['memory_bytes'] / float(1 << 30) if info['memory_bytes'] else 0
    blas = ', '.join('%s=%s' % item for item in sorted(info['openblas_environment'].items()))
    conversion = conversion_table(results)
    return """\
# End-to-end benchmark

Whole conversions, each a process of its own, as `bench/end_to_end` runs
them ([how, and how to run it](speed.md)); each Python's processes against
the floors on that same Python. Median of {repeat} rounds after one
uncounted round, each round every process once, its order rotated; a ratio
is the median of the per-round ratios. Random float32 values; files in
{tmp}. MB = 10^6 bytes.

![Wall time and peak memory against blob size]({image})

## Machine

- CPU: {cpu}, {cores} cores
- memory: {memory:.1f} GiB
- Debian {debian}, Linux {kernel}
- environment: {blas}
- measured {date}; load average (1 min) before and after each size: {load}

{pythons}

## Whole processes

{table}

## load_mean in a warm process

`tolvarin.load_mean(path)` in a process that has imported it and read a
blob with it, against `np.frombuffer(raw, '<f4', count, offset).astype(np.float64)`
of the same bytes read before, and against the file read with
`open(path, 'rb').read()` and then that (`bench/load_mean.py`).

{load_mean}

## The conversion alone

The bundled reader's `blobproto_to_array` and Caffe's rule on the same
parsed blob, alternating in one process on 2.7, one BLAS thread
(`bench/conversion.py`). An array under glibc's mmap threshold (32 MB at
most) reuses memory freed by the round before, while one above it is new
memory each time, so the times jump between 3x1024x1024 and 3x2048x2048.

{conversion}

## Targets

```
{targets}
```

Raw runs: `end_to_end.json`; `bench/end_to_end --redraw` writes this file and
the plot again from it.
""".format(repeat=results['repeat'], image=image, cpu=info['cpu'], cores=info['cores'],
           tmp=info.get('temporary_folder', 'the temporary folder'), memory=memory,
           debian=info['debian'], kernel=info['kernel'],
           blas=blas or 'no BLAS thread variables set', date=info['date'],
           load=load_text(results), pythons=python_lines(results),
           table=markdown_table(table(results), left=4),
           load_mean=markdown_table(load_mean_table(results), left=2),
           conversion=markdown_table(conversion, left=1) if len(conversion) > 1
           else 'Not measured in this run.',
           targets='\n'.join(target_lines(results)))


def report(results, out):
    print(text_table(table(results), left=4))
    print()
    print('load_mean in a warm process:')
    print(text_table(load_mean_table(results), left=2))
    if len(conversion_table(results)) > 1:
        print()
        print('The conversion alone, in one process:')
        print(text_table(conversion_table(results), left=1))
    print()
    print('\n'.join(target_lines(results)))
    print('load average (1 min) before and after each size: %s' % load_text(results))
    with open(os.path.join(out, 'end_to_end.md'), 'w') as f:
        f.write(markdown(results, 'end_to_end.png'))
    plot_python = os.environ.get('TOLVARIN_PLOT_PYTHON')
    if not plot_python:
        print('wrote %s and %s; no plot (no TOLVARIN_PLOT_PYTHON)'
              % (os.path.join(out, 'end_to_end.json'), os.path.join(out, 'end_to_end.md')))
        return
    subprocess.check_call([plot_python, os.path.join(BENCH, 'plot_end_to_end.py'),
                           os.path.join(out, 'end_to_end.json'),
                           os.path.join(out, 'end_to_end.png')])
    print('wrote %s' % ', '.join(os.path.join(out, 'end_to_end.' + ext)
                                 for ext in ('json', 'md', 'png')))


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog='bench/end_to_end',
        description='Times whole conversions: the tolvarin command on Python 2.7 and on '
                    'each Python 3 (PY3VENV, and each --python3), each against the floors and '
                    'the import baseline of its own Python, with Caffe\'s rule interpreted '
                    'on 2.7, in rounds of every process, the order rotated, at several blob '
                    'sizes. Writes end_to_end.json, .md and .png into a new temporary folder, '
                    'or into DIR with --out DIR (bench/end_to_end --out docs: the figures the '
                    'README shows).')
    parser.add_argument('--sides', default=','.join(str(s) for s in SIDES),
                        help='blob sides, comma-separated: blobs 3 x SIDE x SIDE '
                             '(default %(default)s)')
    parser.add_argument('--repeat', type=int, default=15,
                        help='counted rounds per size (default %(default)s)')
    parser.add_argument('--python3', action='append', default=[], metavar='NAME=PATH',
                        help="another Python 3 to measure, named NAME (letters, digits, '-'), "
                             "such as the python of a venv with an unpinned `pip install .`")
    parser.add_argument('--openblas-default', action='append', default=[], metavar='NAME',
                        help='run the processes of the Python 3 NAME without OPENBLAS_CORETYPE '
                             'and OPENBLAS_L2_SIZE, which slow a current NumPy')
    parser.add_argument('--skip', default='', metavar='RUN,...',
                        help="processes to leave out: caffe_rule, caffe_rule_one_thread "
                             "(Caffe's rule takes most of a run's time)")
    parser.add_argument('--out', metavar='DIR',
                        help='folder for end_to_end.json, .md and .png (made where missing); '
                             'default: a new temporary folder, printed at the end, so that '
                             'the tracked figures change only with --out docs')
    parser.add_argument('--redraw', action='store_true',
                        help="measure nothing: the markdown and the plot again from DIR's "
                             'end_to_end.json (DIR: --out, default docs)')
    return parser.parse_args(arguments)


def pythons_of(options):
    found = [Python('2.7', sys.executable)]
    named = [(PINNED, python3())] if python3() else []
    for given in options.python3:
        key, _, path = given.partition('=')
        if not key or not path or not key.replace('-', '').isalnum():
            sys.exit('end_to_end: --python3 takes NAME=PATH, not %r' % given)
        named.append((key, path))
    for key, path in named:
        found.append(Python(key, path, key in options.openblas_default))
        if key != PINNED:  # prepare.sh compiles for PY3VENV
            subprocess.check_call([path, '-m', 'compileall', '-q', os.path.join(ROOT, 'tolvarin')],
                                  env=found[-1].env)
    return found


def main(arguments=None):
    options = parse(sys.argv[1:] if arguments is None else arguments)
    if options.redraw:
        out = options.out or os.path.join(ROOT, 'docs')
        path = os.path.join(out, 'end_to_end.json')
        if not os.path.exists(path):
            sys.exit('end_to_end: no %s to redraw: measure first' % path)
        with open(path) as f:
            return report(json.load(f), out)
    out = options.out or tempfile.mkdtemp(prefix='tolvarin-end-to-end-')
    if not os.path.isdir(out):
        os.makedirs(out)
    path = os.path.join(out, 'end_to_end.json')
    sides = [int(s) for s in options.sides.split(',')]
    skip = [s for s in options.skip.split(',') if s]
    pythons = pythons_of(options)
    tmp = tempfile.mkdtemp(prefix='tolvarin-bench-')
    try:
        for python in pythons:
            python.record_imports(tmp)
        results = {'machine': machine(), 'repeat': options.repeat, 'sizes': []}
        results['machine']['pythons'] = dict((p.key, p.describe()) for p in pythons)
        for side in sides:
            print('3x%dx%d ...' % (side, side))
            sys.stdout.flush()
            results['sizes'].append(measure_side(side, options.repeat, tmp, pythons, skip))
    finally:
        shutil.rmtree(tmp)
    with open(path, 'w') as f:
        json.dump(results, f, indent=1, sort_keys=True, separators=(',', ': '))
        f.write('\n')
    report(results, out)


if __name__ == '__main__':
    main()
