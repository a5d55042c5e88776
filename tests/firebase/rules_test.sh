#!/usr/bin/env bash
# Runs rules_test.js with node. Without node the test is skipped (77), unless
# ORLUNE_REQUIRE_PEERS is set, as for the other test peers.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  if [ -n "${ORLUNE_REQUIRE_PEERS:-}" ]; then echo "FAIL: node is not installed (scripts/deps --peers)"; exit 1; fi
  echo "SKIP: node is not installed (scripts/deps --peers)"
  exit 77
fi
exec node "$(dirname "$0")/rules_test.js" "$@"
