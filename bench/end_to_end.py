"""Whole conversions as a user runs them, each a process of its own, at
several blob sizes: the tolvarin command on Python 2.7 (the native module)
and on Python 3 (the same rules in Python, from the virtualenv PY3VENV
names; left out where there is none), the floor script (bench/floor.py)
and the module's statements interpreted with Caffe's rule
(bench/caffe_rule.py; with the BLAS thread variables unset, as a user runs
it, and with one BLAS thread, as the others have it), with a process that
only imports NumPy and the protobuf runtime as the baseline, on each
Python. They run alternating, A B C ... A B C ...,
after one round that is not counted; each figure is the median of the
repetitions: wall time, CPU time (user + sys) and peak RSS of the process,
from os.wait4. Then the conversion alone, the bundled blobproto_to_array
against Caffe's rule in one process (bench/conversion.py).

Writes DIR/end_to_end.json (every run, and the machine), DIR/end_to_end.md
(the machine, the table, the target lines) and, through the plotting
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

# The processes, in the order they alternate; command_py3 and baseline_py3
# only where there is a Python 3 (PY3VENV).
PY3_RUNS = ('command_py3', 'baseline_py3')
RUNS = ('command', 'command_py3', 'floor', 'caffe_rule', 'caffe_rule_one_thread', 'baseline',
        'baseline_py3')
LABELS = {
    'command': 'tolvarin command, 2.7',
    'command_py3': 'tolvarin command, Python 3',
    'floor': 'floor script',
    'caffe_rule': "Caffe's rule, interpreted, BLAS threads unset",
    'caffe_rule_one_thread': "Caffe's rule, interpreted, one BLAS thread",
    'baseline': 'import baseline, 2.7',
    'baseline_py3': 'import baseline, Python 3',
}

BASELINE = """\
import os
for name in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(name, '1')
import numpy
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
"""

VERSIONS = """\
import sys, numpy, google.protobuf as pb
from google.protobuf.internal import api_implementation
print('python %s, numpy %s, protobuf %s (%s implementation)' % (
    sys.version.split()[0], numpy.__version__, pb.__version__, api_implementation.Type()))
"""


def python3():
    """The Python 3 of the Python 3 line, or None."""
    return os.environ.get('PY3VENV') or None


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


def environment_py3():
    """The package from the clone, everything else from the virtualenv."""
    env = dict(os.environ)
    env['PYTHONPATH'] = ROOT
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    return env


def argv(which, mean_bin, mean_npy, side):
    python = sys.executable
    if which == 'command':
        return [python, '-m', 'data', mean_bin, mean_npy]
    if which == 'command_py3':
        return [python3(), '-m', 'tolvarin', mean_bin, mean_npy]
    if which == 'floor':
        return [python, os.path.join(BENCH, 'floor.py'), mean_bin, mean_npy,
                str(CHANNELS), str(side), str(side)]
    if which in ('caffe_rule', 'caffe_rule_one_thread'):
        return [python, os.path.join(BENCH, 'caffe_rule.py'), mean_bin, mean_npy]
    if which == 'baseline_py3':
        return [python3(), '-c', BASELINE]
    return [python, '-c', BASELINE]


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


def measure_side(side, repeat, tmp, order):
    mean_bin = os.path.join(tmp, 'mean-%d.binaryproto' % side)
    write_blob(mean_bin, side, seed=side)
    envs = {'command': environment(ROOT), 'command_py3': environment_py3(),
            'floor': environment(),
            'caffe_rule': blas_threads(environment(ROOT, os.path.join(ROOT, 'tests')), None),
            'caffe_rule_one_thread': blas_threads(
                environment(ROOT, os.path.join(ROOT, 'tests')), '1'),
            'baseline': environment(), 'baseline_py3': environment_py3()}
    outputs = dict((which, os.path.join(tmp, '%s-%d.npy' % (which, side))) for which in order)
    runs = dict((which, []) for which in order)
    load_before = os.getloadavg()
    for round_ in range(repeat + 1):
        for which in order:
            if os.path.exists(outputs[which]):
                os.unlink(outputs[which])
            result = measure(argv(which, mean_bin, outputs[which], side), envs[which], tmp,
                             os.path.join(tmp, 'stderr'))
            if round_:
                runs[which].append(result)
        if not round_:
            for which in ('floor', 'caffe_rule', 'caffe_rule_one_thread'):
                if not filecmp.cmp(outputs['command'], outputs[which], shallow=False):
                    sys.exit('end_to_end: 3x%dx%d: the %s wrote another file than the command'
                             % (side, side, LABELS[which]))
            if 'command_py3' in order and not same_values(
                    outputs['command'], outputs['command_py3'], CHANNELS * side * side):
                sys.exit('end_to_end: 3x%dx%d: the Python 3 command wrote other values than '
                         'the 2.7 command' % (side, side))
    conversion = json.loads(subprocess.check_output(
        [sys.executable, os.path.join(BENCH, 'conversion.py'), mean_bin, str(repeat)],
        env=envs['caffe_rule_one_thread'], cwd=tmp))
    size = os.path.getsize(mean_bin)
    os.unlink(mean_bin)
    return {'side': side, 'blob': [1, CHANNELS, side, side], 'file_bytes': size,
            'load_before': load_before, 'load_after': os.getloadavg(), 'runs': runs,
            'conversion': conversion}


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


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except IOError:
        return ''


def present(size):
    """The processes measured at this size, in the order they alternate."""
    return [which for which in RUNS if which in size['runs']]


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


def table(results):
    """The rows of the table, as lists of text: a header row first."""
    rows = [['blob', 'file', 'process', 'wall', 'wall range', 'CPU', 'CPU/wall', 'peak RSS',
             'peak - baseline', 'wall / floor', 'CPU / floor', 'peak / floor']]
    for size in results['sizes']:
        m = medians(size)
        floor, base = m['floor'], m['baseline']
        for which in present(size):
            f = m[which]
            walls = [run['wall'] * 1e3 for run in size['runs'][which]]
            rows.append([
                '3x%dx%d' % (size['side'], size['side']),
                '%.1f MB' % (size['file_bytes'] / MB),
                LABELS[which],
                '%.0f ms' % (f['wall'] * 1e3),
                '%.0f-%.0f ms' % (min(walls), max(walls)),
                '%.0f ms' % (f['cpu'] * 1e3),
                '%.2f' % (f['cpu'] / f['wall']),
                '%.1f MB' % (f['peak'] / MB),
                '%.1f MB' % ((f['peak'] - base['peak']) / MB),
                '%.2f' % (f['wall'] / floor['wall']),
                '%.2f' % (f['cpu'] / floor['cpu']),
                '%.2f' % (f['peak'] / floor['peak']),
            ])
    return rows


# The targets: (blob side, what, its value and its limit from the medians
# and the size's record, whether the value must reach the limit rather than
# stay under it). Ratios of whole processes, as a user sees them; the
# conversion's speed both ways, whole processes and the conversion alone.
TARGETS = (
    (256, 'command wall / floor wall',
     lambda m, size: (m['command']['wall'] / m['floor']['wall'], 1.2), False),
    (256, 'command CPU / command wall',
     lambda m, size: (m['command']['cpu'] / m['command']['wall'], 1.2), False),
    (1024, 'command wall / floor wall',
     lambda m, size: (m['command']['wall'] / m['floor']['wall'], 1.4), False),
    (1024, 'command CPU / command wall',
     lambda m, size: (m['command']['cpu'] / m['command']['wall'], 1.2), False),
    (1024, 'command peak RSS, MB',
     lambda m, size: (m['command']['peak'] / MB, 90), False),
    (1024, "whole processes, Caffe's rule wall / command wall",
     lambda m, size: (m['caffe_rule']['wall'] / m['command']['wall'], 5), True),
    (1024, "conversion alone, Caffe's rule / bundled",
     lambda m, size: (median(size['conversion']['caffe_rule'])
                      / median(size['conversion']['bundled']), 5), True),
    (2048, 'command wall / floor wall',
     lambda m, size: (m['command']['wall'] / m['floor']['wall'], 1.6), False),
    (2048, 'command peak RSS, MB (limit: import baseline + 4.5 x file)',
     lambda m, size: (m['command']['peak'] / MB,
                      (m['baseline']['peak'] + 4.5 * size['file_bytes']) / MB), False),
)
# The Python 3 command against the 2.7 one, where it was measured.
PY3_TARGETS = (
    (1024, 'Python 3 command wall / 2.7 command wall',
     lambda m, size: (m['command_py3']['wall'] / m['command']['wall'], 1.2), False),
    (1024, 'Python 3 command peak RSS / 2.7 command peak RSS',
     lambda m, size: (m['command_py3']['peak'] / m['command']['peak'], 1.2), False),
)


def conversion_table(results):
    """The conversion alone, in one process: a header row first."""
    rows = [['blob', 'bundled blobproto_to_array', "Caffe's rule", "Caffe's rule / bundled"]]
    for size in results['sizes']:
        bundled = median(size['conversion']['bundled'])
        rule = median(size['conversion']['caffe_rule'])
        rows.append(['3x%dx%d' % (size['side'], size['side']), '%.1f ms' % (bundled * 1e3),
                     '%.1f ms' % (rule * 1e3), '%.1f' % (rule / bundled)])
    return rows


def target_lines(results):
    """PASS or MISS for each target whose blob size was measured."""
    by_side = dict((size['side'], size) for size in results['sizes'])
    lines = []
    rows = [(row, ()) for row in TARGETS] + [(row, ('command_py3',)) for row in PY3_TARGETS]
    for (side, text, figures, at_least), needs in rows:
        if side not in by_side or any(which not in by_side[side]['runs'] for which in needs):
            continue
        value, limit = figures(medians(by_side[side]), by_side[side])
        ok = value >= limit if at_least else value <= limit
        lines.append('%s  3x%dx%d  %s: %.2f (target %s %.2f)'
                     % ('PASS' if ok else 'MISS', side, side, text, value,
                        '>=' if at_least else '<=', limit))
    return lines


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


def markdown(results, image):
    info = results['machine']
    memory = info['memory_bytes'] / float(1 << 30) if info['memory_bytes'] else 0
    blas = ', '.join('%s=%s' % item for item in sorted(info['openblas_environment'].items()))
    return """\
# End-to-end benchmark

Whole conversions, each a process of its own, as `bench/end_to_end` runs
them: the `tolvarin` command on Python 2.7 (`python2.7 -m data MEAN_BIN
MEAN_NPY`, the native module, bundled reader), the same command on Python 3
(`python3 -m tolvarin MEAN_BIN MEAN_NPY` in the virtualenv of
`tools/bootstrap --all`, the same rules in Python; {py3}), the floor script
`bench/floor.py` (reads the file, `np.frombuffer` on the packed floats,
float64, `np.save`; one BLAS thread) and the module's statements
interpreted with Caffe's rule, `np.array(blob.data)` reshaped
(`bench/caffe_rule.py`), twice: as a user runs it, with the BLAS thread
variables unset (OpenBLAS then starts a thread per core, and its CPU time
is mostly those threads waiting), and with one BLAS thread, as the other
processes have it; with an import baseline on each Python (a process that
imports NumPy and protobuf's descriptor_pb2, descriptor_pool and
message_factory and does nothing else, one BLAS thread: on Python 3 most of
the command's time); the floor and Caffe's
rule run on Python 2.7. Random float32 values; all alternating, median of
{repeat} rounds after one uncounted round. CPU is user + sys; peak RSS is the
process's maximum resident set. MB = 10^6 bytes. The floor parses nothing:
it knows that the packed floats are the file's last 4 x C x H x W bytes; the
command, as a user runs it, writes through a synced temporary file and a
rename, which the floor does not, and its modules are compiled to bytecode
beforehand by each Python, as an install has them (a script, such as the floor, is
compiled each time it runs). Files in {tmp}.

![Wall time and peak memory against blob size]({image})

## Machine

- CPU: {cpu}, {cores} cores
- memory: {memory:.1f} GiB
- Debian {debian}, Linux {kernel}
- {python}
- environment: {blas}
- measured {date}; load average (1 min) before and after each size: {load}

## Figures

{table}

The conversion alone (`bench/conversion.py`): the bundled reader's
`blobproto_to_array` and Caffe's rule on the same parsed blob, alternating in
one process, one BLAS thread, median of {repeat} each. Repeated in one
process, an array under glibc's mmap threshold (32 MB at most) reuses memory
freed by the round before, while one above it is new memory each time, so
the times jump between 3x1024x1024 (25 MB of float64) and 3x2048x2048; a
whole process always starts with new memory.

{conversion}

## Targets

```
{targets}
```

Raw runs: `end_to_end.json`; `bench/end_to_end --redraw` writes this file and
the plot again from it.
""".format(repeat=results['repeat'], image=image,
           py3=('the same values as the 2.7 command, checked in the first round'
                if any('command_py3' in size['runs'] for size in results['sizes'])
                else 'not measured in this run: no Python 3 virtualenv'), cpu=info['cpu'], cores=info['cores'],
           tmp=info.get('temporary_folder', 'the temporary folder'), memory=memory,
           debian=info['debian'], kernel=info['kernel'], python=info['python'],
           blas=blas or 'no BLAS thread variables set', date=info['date'],
           load=load_text(results), table=markdown_table(table(results)),
           conversion=markdown_table(conversion_table(results), left=1),
           targets='\n'.join(target_lines(results)))


def report(results, out):
    print(text_table(table(results)))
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
                    'Python 3 (PY3VENV), the floor script and Caffe\'s rule interpreted, '
                    'alternating, at several blob sizes. Writes end_to_end.json, .md and .png '
                    'into a new temporary folder, or into DIR with --out DIR '
                    '(bench/end_to_end --out docs: the figures the README shows).')
    parser.add_argument('--sides', default=','.join(str(s) for s in SIDES),
                        help='blob sides, comma-separated: blobs 3 x SIDE x SIDE '
                             '(default %(default)s)')
    parser.add_argument('--repeat', type=int, default=15,
                        help='counted rounds per size (default %(default)s)')
    parser.add_argument('--out', metavar='DIR',
                        help='folder for end_to_end.json, .md and .png (made where missing); '
                             'default: a new temporary folder, printed at the end, so that '
                             'the tracked figures change only with --out docs')
    parser.add_argument('--redraw', action='store_true',
                        help="measure nothing: the markdown and the plot again from DIR's "
                             'end_to_end.json (DIR: --out, default docs)')
    return parser.parse_args(arguments)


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
    order = [which for which in RUNS if which not in PY3_RUNS or python3()]
    results = {'machine': machine(), 'repeat': options.repeat, 'sizes': []}
    tmp = tempfile.mkdtemp(prefix='tolvarin-bench-')
    try:
        for side in sides:
            print('3x%dx%d ...' % (side, side))
            sys.stdout.flush()
            results['sizes'].append(measure_side(side, options.repeat, tmp, order))
    finally:
        shutil.rmtree(tmp)
    with open(path, 'w') as f:
        json.dump(results, f, indent=1, sort_keys=True, separators=(',', ': '))
        f.write('\n')
    report(results, out)


if __name__ == '__main__':
    main()
