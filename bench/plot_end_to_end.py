"""Draws bench/end_to_end's results: wall time and peak RSS against blob
size, one line per process of LINES that was measured. Runs under Python 3
with matplotlib (the benchmark's own environment,
bench/requirements-plot.txt).

Run: plot_end_to_end.py RESULTS.json OUT.png
"""
import json
import statistics
import sys

import matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt  # noqa: E402 (after the backend is chosen)
from matplotlib import ticker  # noqa: E402

MB = 1e6
LINES = (
    ('command', 'tolvarin command, 2.7', 'C0', '-', 'o'),
    ('command_py3', 'tolvarin command, Python 3 (pinned)', 'C1', '--', 'D'),
    ('command_unpinned', 'tolvarin command, Python 3 (unpinned)', 'C5', '--', 'P'),
    ('floor_synced', 'floor written as the command writes, 2.7', 'C2', '-', 's'),
    ('floor_synced_py3', 'floor written as the command writes, Python 3 (pinned)', 'C6', '--',
     'x'),
    ('caffe_rule', "Caffe's rule, interpreted, BLAS threads unset", 'C3', '-', '^'),
    ('caffe_rule_one_thread', "Caffe's rule, interpreted, one BLAS thread", 'C4', '--', 'v'),
    ('baseline', 'import baseline, 2.7', '0.55', ':', None),
    ('baseline_py3', 'import baseline, Python 3 (pinned)', '0.35', ':', None),
)


def figure(sizes, which, figure_of):
    return [statistics.median(figure_of(run) for run in size['runs'][which]) for size in sizes]


def main():
    source, target = sys.argv[1:3]
    with open(source) as f:
        results = json.load(f)
    sizes = results['sizes']
    files = [size['file_bytes'] / MB for size in sizes]
    ticks = ['3x%dx%d\n%.1f MB' % (s['side'], s['side'], s['file_bytes'] / MB) for s in sizes]

    fig, (wall, peak) = plt.subplots(1, 2, figsize=(11, 4.6))
    for which, label, colour, style, marker in LINES:
        if not all(which in size['runs'] for size in sizes):
            continue
        wall.plot(files, figure(sizes, which, lambda r: r['wall'] * 1e3), color=colour,
                  linestyle=style, marker=marker, label=label)
        peak.plot(files, figure(sizes, which, lambda r: r['peak'] / MB), color=colour,
                  linestyle=style, marker=marker, label=label)
    for axes, title, unit in ((wall, 'Wall time', 'ms'), (peak, 'Peak RSS', 'MB')):
        # Both axes logarithmic: the sizes grow fourfold, the times tenfold.
        axes.set_xscale('log')
        axes.set_yscale('log')
        axes.set_xticks(files)
        axes.set_xticklabels(ticks, fontsize=8)
        axes.xaxis.set_minor_locator(ticker.NullLocator())
        axes.yaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
        axes.yaxis.set_major_formatter(ticker.FormatStrFormatter('%g'))
        axes.yaxis.set_minor_locator(ticker.NullLocator())
        axes.set_title('%s (median of %d)' % (title, results['repeat']))
        axes.set_ylabel(unit)
        axes.set_xlabel('blob, file size')
        axes.grid(True, which='major', alpha=0.3)
    wall.legend(fontsize=8)
    machine = results['machine']
    loads = [load for size in sizes for load in (size['load_before'][0], size['load_after'][0])]
    fig.suptitle('tolvarin, whole processes: %s, %d cores, Debian %s, %s, load average %.1f to %.1f'
                 % (machine['cpu'], machine['cores'], machine['debian'], machine['date'],
                    min(loads), max(loads)), fontsize=10)
    fig.tight_layout()
    fig.savefig(target, dpi=100)


if __name__ == '__main__':
    main()
