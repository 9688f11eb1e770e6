#!/usr/bin/env bash
# Installs what the tests need, builds every stack and runs every test:
# Linux plain and under the sanitizers, and the Windows build under Wine;
# the plain Linux and the Windows suites also run one round of each
# benchmark (`bench_smoke`), which must keep working.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
cmake --workflow --preset linux
cmake --workflow --preset linux-sanitize
cmake --workflow --preset windows
