#!/bin/sh
# Prepares KELO Clips by hand when KELO cannot: a Python environment for the
# clips worker, from the system's Python 3.11 or newer.
here=$(cd "$(dirname "$0")" && pwd)
worker="$here/clips-worker"

for runtime in "$worker"/runtime-*/python/bin/python3; do
  if [ -x "$runtime" ]; then
    echo "Video tools are included. Open KELO to start your studio."
    if [ -x "$here/KELO" ]; then
      (cd "$here" && nohup "$here/KELO" >/dev/null 2>&1 &)
    fi
    exit 0
  fi
done

python=""
for candidate in python3.12 python3.11 python3.13 python3 python; do
  if command -v "$candidate" >/dev/null 2>&1 &&
    "$candidate" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)' >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "Install Python 3.11 or newer, then run this setup again."
  exit 1
fi

if ! "$python" -m venv "$worker/.venv"; then
  echo "Could not create the Clips environment."
  exit 1
fi

venv_python="$worker/.venv/bin/python3"
if ls "$worker"/wheels/*.whl >/dev/null 2>&1; then
  "$venv_python" -m pip install --disable-pip-version-check -q --no-index --find-links "$worker/wheels" \
    -r "$worker/requirements.txt"
else
  "$venv_python" -m pip install --disable-pip-version-check -q -r "$worker/requirements.txt"
fi
if [ $? -ne 0 ]; then
  echo "Dependency setup failed. Check your internet connection."
  exit 1
fi

if ! command -v ffmpeg >/dev/null 2>&1 || ! command -v ffprobe >/dev/null 2>&1; then
  echo "FFmpeg is still required. Install FFmpeg and FFprobe on your Linux PATH."
fi
echo "KELO Clips setup complete. Return to KELO and open KELO Clips."
