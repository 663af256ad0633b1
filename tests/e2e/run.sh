#!/bin/sh
# Runs the end-to-end suite with node's test runner. Where this machine allows it (root or user
# namespaces), the suite runs in a private network namespace whose only interface is loopback,
# so no packet of a test can leave the machine; elsewhere it runs on the ordinary loopback.
# VORLAN_E2E_NETNS=0 turns the namespace off. Each test (and suite) is bounded at 20 minutes, so one
# that hangs fails instead of holding the run. Arguments: test files (default: all *.test.mjs).
set -eu
cd "$(dirname "$0")"
if [ "$#" -eq 0 ]; then set -- ./*.test.mjs; fi
# Test files run one at a time: each starts the program (its web engine and a host that encodes)
# and often a browser, and several at once starved the very pages they wait on (page calls and
# drops unanswered for tens of seconds). VORLAN_E2E_CONCURRENCY runs more side by side.
VORLAN_E2E_CONCURRENCY=${VORLAN_E2E_CONCURRENCY:-1}
export VORLAN_E2E_CONCURRENCY
if [ -z "${VORLAN_E2E_IN_NETNS:-}" ] && [ "${VORLAN_E2E_NETNS:-1}" != 0 ] &&
  command -v unshare >/dev/null 2>&1 && unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1; then
  export VORLAN_E2E_IN_NETNS=1
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null || exit 97; exec node --test --test-reporter=spec --test-timeout=1200000 --test-concurrency="$VORLAN_E2E_CONCURRENCY" "$@"' sh "$@"
fi
exec node --test --test-reporter=spec --test-timeout=1200000 --test-concurrency="$VORLAN_E2E_CONCURRENCY" "$@"
