#!/usr/bin/env bash
# Installs what the tests need, builds every stack and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh linux
cmake --workflow --preset linux
cmake --workflow --preset linux-sanitize
