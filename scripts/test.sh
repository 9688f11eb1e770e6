#!/usr/bin/env bash
# Installs what the tests need, builds every stack and runs every test:
# Linux plain and under the sanitizers, and the Windows build under Wine.
#
# The Windows suite spends much of its time waiting on Wine, the Linux ones
# none: they run beside it at a lower priority, in the CPU that it leaves,
# and their output follows its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows

mkdir -p build
linux_log=build/linux-suites.log
# A session of their own, so that they end with this script however it ends.
setsid -w nice -n 10 bash -c 'cmake --workflow --preset linux && cmake --workflow --preset linux-sanitize' \
  >"$linux_log" 2>&1 &
linux=$!
trap 'kill -- -"$linux" 2>/dev/null || true' EXIT

windows_status=0
cmake --workflow --preset windows || windows_status=$?
linux_status=0
wait "$linux" || linux_status=$?
trap - EXIT
cat "$linux_log"
if [ "$windows_status" -ne 0 ] || [ "$linux_status" -ne 0 ]; then
  echo "scripts/test.sh: the Windows suite ended with status $windows_status, the Linux ones with $linux_status" >&2
  exit 1
fi

# The benchmarks are no tests, but they must keep working: one round of each.
python3 -m bench.run --smoke
