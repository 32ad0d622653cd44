"""Each form of the tolvarin command against the plain conversion of the
same blob, as a user runs them: whole processes, on Python 2.7 (the native
module) and on Python 3 (PY3VENV; left out where there is none), for a
mean-like blob (the bundled sample's picture, smooth as real means are)
and for one of random values. All runs of a round alternate, after one
round that is not counted; each figure is the median of the rounds: wall
time and peak RSS (os.wait4), and their ratios to the plain conversion on
the same Python, with a PASS or MISS line for each form's target (both
ratios within 1.5).

Writes DIR/forms-speed.json (every run, and the machine) and
DIR/forms-speed.md (the machine, the table, the target lines): DIR is --out, or a new temporary
folder, so that a run leaves the tracked figures in docs/ alone unless
asked (--out docs).

Run: bench/forms (bench/forms -h for the options).
"""
from __future__ import print_function

import argparse
import json
import os
import shutil
import sys
import tempfile

from end_to_end import (MB, ROOT, environment, environment_py3, machine, markdown_table,
                        measure, median, python3, text_table, write_blob)

KINDS = ('mean-like', 'random')
LIMIT = 1.5
# (form, its arguments): {blob} is the blob, {npy} and {hwc_npy} its plain
# and --rgb --hwc conversions, {png} its preview, {out} the output's name
# without its suffix.
FORMS = (
    ('plain conversion', '{blob} {out}.npy'),
    ('--per-channel', '{blob} {out}.npy --per-channel'),
    ('--per-channel --keepdims', '{blob} {out}.npy --per-channel --keepdims'),
    ('--rgb --hwc', '{blob} {out}.npy --rgb --hwc'),
    ('--float32', '{blob} {out}.npy --float32'),
    ('--crop 224', '{blob} {out}.npy --crop 224'),
    ('describe, blob', 'describe {blob}'),
    ('describe, .npy', 'describe {npy}'),
    ('to-blob', 'to-blob {npy} {out}.binaryproto'),
    ('to-blob --rgb --channels-last', 'to-blob {hwc_npy} {out}.binaryproto --rgb --channels-last'),
    ('preview', 'preview {blob} {out}.png'),
    ('preview --stretch', 'preview {blob} {out}.png --stretch'),
    ('from-image', 'from-image {png} {out}.binaryproto'),
    ('from-values', 'from-values 104 117 123 --size {side} {side} {out}.binaryproto'),
)
PLAIN = FORMS[0][0]
SUFFIXES = ('.npy', '.binaryproto', '.png')


def pythons():
    """(name, the command's argv start, its environment) of each Python."""
    found = [('2.7', [sys.executable, '-m', 'data'], environment(ROOT))]
    if python3():
        found.append(('Python 3', [python3(), '-m', 'tolvarin'], environment_py3()))
    return found


def command_words(template, files):
    return ['-q'] + template.format(**files).split()


def make_inputs(files, start, env, tmp):
    """The conversions and the preview that some forms read, written by
    the 2.7 command."""
    for template, name in (('{blob} %s', 'npy'), ('{blob} %s --rgb --hwc', 'hwc_npy'),
                           ('preview {blob} %s', 'png')):
        words = command_words(template % files[name], files)
        measure(start + words, env, tmp, os.path.join(tmp, 'stderr'))


def measure_kind(kind, side, repeat, tmp):
    """{python: {form: [run, ...]}} for one blob."""
    files = {'blob': os.path.join(tmp, '%s-%d.binaryproto' % (kind, side)), 'side': side,
             'npy': os.path.join(tmp, 'input.npy'), 'hwc_npy': os.path.join(tmp, 'input-hwc.npy'),
             'png': os.path.join(tmp, 'input.png'), 'out': os.path.join(tmp, 'out')}
    write_blob(files['blob'], side, seed=side, kind=kind)
    each = pythons()
    make_inputs(files, each[0][1], each[0][2], tmp)
    runs = dict((name, dict((form, []) for form, _ in FORMS)) for name, _, _ in each)
    load_before = os.getloadavg()
    for round_ in range(repeat + 1):
        for name, start, env in each:
            for form, template in FORMS:
                for suffix in SUFFIXES:
                    if os.path.exists(files['out'] + suffix):
                        os.unlink(files['out'] + suffix)
                result = measure(start + command_words(template, files), env, tmp,
                                 os.path.join(tmp, 'stderr'))
                if round_:
                    runs[name][form].append(result)
    size = os.path.getsize(files['blob'])
    for name in ('blob', 'npy', 'hwc_npy', 'png'):
        os.unlink(files[name])
    return {'values': kind, 'side': side, 'file_bytes': size, 'load_before': load_before,
            'load_after': os.getloadavg(), 'runs': runs}


def medians(runs):
    return {'wall': median([r['wall'] for r in runs]),
            'peak': float(median([r['peak'] for r in runs]))}


def ratios(record):
    """[(python, form, its medians, wall / plain, peak / plain)]."""
    rows = []
    for name in sorted(record['runs'], key=lambda n: n != '2.7'):
        forms = record['runs'][name]
        plain = medians(forms[PLAIN])
        for form, _ in FORMS:
            m = medians(forms[form])
            rows.append((name, form, m, m['wall'] / plain['wall'], m['peak'] / plain['peak']))
    return rows


def table(results):
    rows = [['blob', 'values', 'Python', 'form', 'wall', 'peak RSS', 'wall / plain',
             'peak / plain']]
    for record in results['kinds']:
        for name, form, m, wall, peak in ratios(record):
            rows.append(['3x%dx%d' % (record['side'], record['side']), record['values'], name,
                         form, '%.0f ms' % (m['wall'] * 1e3), '%.1f MB' % (m['peak'] / MB),
                         '%.2f' % wall, '%.2f' % peak])
    return rows


def target_lines(results):
    lines = []
    for record in results['kinds']:
        for name, form, _, wall, peak in ratios(record):
            if form == PLAIN:
                continue
            ok = wall <= LIMIT and peak <= LIMIT
            lines.append('%s  3x%dx%d %s, %s, %s: wall %.2f, peak %.2f x the plain conversion '
                         '(target <= %.1f each)' % ('PASS' if ok else 'MISS', record['side'],
                                                    record['side'], record['values'], name,
                                                    form, wall, peak, LIMIT))
    return lines


def markdown(results):
    info = results['machine']
    return """\
# The forms against the plain conversion

Each form of the `tolvarin` command, a process of its own, against the
plain conversion of the same blob on the same Python, as `bench/forms` runs
them: `python2.7 -m data -q ...` (the native module, bundled reader) and
`python3 -m tolvarin -q ...` (the virtualenv of `tools/bootstrap --all`),
for a mean-like blob (the bundled sample's picture at 3 x {side} x {side}:
smooth, as real means are) and for one of random values in [0, 255). The
`.npy` files that `describe` and `to-blob` read are the blob's conversions,
the picture that `from-image` reads is its preview. All runs alternate,
median of {repeat} rounds after one uncounted round; peak RSS is the
process's maximum resident set, MB = 10^6 bytes; every output is written
through a synced temporary file and a rename.

- CPU: {cpu}, {cores} cores; Debian {debian}, Linux {kernel}
- {python}
- measured {date}; load average (1 min) before and after each blob: {load}

{table}

```
{targets}
```
""".format(side=results['side'], repeat=results['repeat'], cpu=info['cpu'],
           cores=info['cores'], debian=info['debian'], kernel=info['kernel'],
           python=info['python'], date=info['date'],
           load=', '.join('%s %.1f to %.1f' % (r['values'], r['load_before'][0],
                                                r['load_after'][0]) for r in results['kinds']),
           table=markdown_table(table(results), left=4),
           targets='\n'.join(target_lines(results)))


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog='bench/forms',
        description='Times each form of the tolvarin command against the plain conversion of '
                    'the same blob, on Python 2.7 and on Python 3 (PY3VENV), for a mean-like '
                    'and a random blob. Writes forms-speed.json and forms-speed.md into a new '
                    'temporary folder, or into DIR with --out DIR (bench/forms --out docs: the '
                    'figures the README shows).')
    parser.add_argument('--side', type=int, default=2048,
                        help='the blob is 3 x SIDE x SIDE (default %(default)s)')
    parser.add_argument('--repeat', type=int, default=9,
                        help='counted rounds (default %(default)s)')
    parser.add_argument('--values', default=','.join(KINDS),
                        help='blobs to measure, comma-separated, of %s (default %%(default)s)'
                             % ', '.join(KINDS))
    parser.add_argument('--out', metavar='DIR',
                        help='folder for forms-speed.json and forms-speed.md (made where '
                             'missing); default: a new temporary folder')
    return parser.parse_args(arguments)


def main(arguments=None):
    options = parse(sys.argv[1:] if arguments is None else arguments)
    kinds = options.values.split(',')
    for kind in kinds:
        if kind not in KINDS:
            sys.exit('forms: --values takes %s, not %s' % (', '.join(KINDS), kind))
    out = options.out or tempfile.mkdtemp(prefix='tolvarin-forms-')
    if not os.path.isdir(out):
        os.makedirs(out)
    results = {'machine': machine(), 'repeat': options.repeat, 'side': options.side,
               'kinds': []}
    tmp = tempfile.mkdtemp(prefix='tolvarin-bench-')
    try:
        for kind in kinds:
            print('3x%dx%d, %s ...' % (options.side, options.side, kind))
            sys.stdout.flush()
            results['kinds'].append(measure_kind(kind, options.side, options.repeat, tmp))
    finally:
        shutil.rmtree(tmp)
    with open(os.path.join(out, 'forms-speed.json'), 'w') as f:
        json.dump(results, f, indent=1, sort_keys=True, separators=(',', ': '))
        f.write('\n')
    with open(os.path.join(out, 'forms-speed.md'), 'w') as f:
        f.write(markdown(results))
    print(text_table(table(results), left=4))
    print()
    print('\n'.join(target_lines(results)))
    print('wrote %s and %s' % (os.path.join(out, 'forms-speed.json'),
                               os.path.join(out, 'forms-speed.md')))


if __name__ == '__main__':
    main()
