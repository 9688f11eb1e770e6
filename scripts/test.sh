#!/usr/bin/env bash
# Installs what the tests need, builds every stack and runs every test:
# Linux plain and under the sanitizers, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
cmake --workflow --preset linux
cmake --workflow --preset linux-sanitize
cmake --workflow --preset windows
# The benchmarks are no tests, but they must keep working: one round of each.
python3 -m bench.run --smoke
