#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run.sh: the client window has not landed yet; see README.md" >&2
exit 1
