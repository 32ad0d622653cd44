# Sourced by the benchmarks of whole commands (bench/end_to_end,
# bench/forms): builds the module in place, compiles the command's modules
# as an install has them and exports PY, PY2SITE and, where tools/bootstrap
# --all made one, PY3VENV.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
[ -f .py2/env ] || tools/bootstrap >/dev/null
. .py2/env
export PY2SITE PYTHONDONTWRITEBYTECODE=1
PYTHONPATH=$PY2SITE "$PY" setup.py -q build_ext --inplace >/dev/null
# Compiled (*.pyc, which git ignores) by each Python that runs them; the
# runs then read them and write none.
"$PY" -m compileall -q data tolvarin >/dev/null
if [ -n "${PY3VENV:-}" ] && [ -x "$PY3VENV" ]; then
  "$PY3VENV" -m compileall -q tolvarin >/dev/null
  export PY3VENV
else
  echo "$(basename "$0"): no Python 3 line: .py2/env names no Python 3 virtualenv (tools/bootstrap --all makes it)" >&2
  unset PY3VENV
fi
