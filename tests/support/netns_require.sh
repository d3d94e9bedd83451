# Sourced by the network-namespace tests: exits with 77 (skipped), saying
# why, unless this shell may make namespaces (root and `ip netns`).
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
  echo "SKIP: ip netns is not available"
  exit 77
fi
