# A Debian root booted under systemd-nspawn for the system test (sourced).
#
#   container_prepare ROOT WORK   an overlay over the cached ROOT in WORK: what
#                                 the runs write stays in WORK, across reboots
#   container_boot NAME           boots it as machine NAME (needs the overlay)
#   container_run CMD...          runs CMD inside, in every namespace of it
#   container_stop                powers it off (SIGTERM to nspawn) and waits
#   container_cleanup             stops it, unmounts the overlay, removes the
#                                 cgroups this file made
#
# The machine has cgroup v1 and no system bus, so each boot starts nspawn
# from a shell put into cgroups of its own (name=systemd and unified), with
# --register=no --keep-unit; --private-network keeps the container's ports
# off the machine's loopback.
container_merged=
container_cgroups=()
container_nspawn=
container_leader=
container_log=

container_prepare() {
  local root=$1 work=$2
  mkdir -p "$work/upper" "$work/work" "$work/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" \
    "$work/merged" || return 1
  container_merged=$work/merged
  container_log=$work/nspawn.log
}

container_boot() {
  local name=$1 group hierarchy
  group=orba-system-test-$name-$RANDOM
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    [ -d "$hierarchy" ] || continue
    mkdir -p "$hierarchy/$group" || return 1
    container_cgroups+=("$hierarchy/$group")
  done
  (
    for dir in "${container_cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
    exec systemd-nspawn -q -D "$container_merged" -M "$name" --boot --register=no \
      --keep-unit --private-network --console=read-only
  ) >>"$container_log" 2>&1 &
  container_nspawn=$!
  local i state
  for i in $(seq 1 300); do
    container_leader=$(pgrep -P "$container_nspawn" 2>/dev/null | head -1)
    if [ -n "$container_leader" ]; then
      state=$(nsenter -t "$container_leader" -a systemctl is-system-running 2>/dev/null)
      case $state in running|degraded) return 0 ;; esac
    fi
    kill -0 "$container_nspawn" 2>/dev/null || break
    sleep 0.1
  done
  echo "the container did not boot (state: ${state:-none}); nspawn said:" >&2
  tail -20 "$container_log" >&2
  return 1
}

container_run() {
  nsenter -t "$container_leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 "$@"
}

container_stop() {
  [ -n "$container_nspawn" ] || return 0
  kill -TERM "$container_nspawn" 2>/dev/null
  local i
  for i in $(seq 1 300); do
    kill -0 "$container_nspawn" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$container_nspawn" 2>/dev/null && kill -KILL "$container_nspawn" 2>/dev/null
  wait "$container_nspawn" 2>/dev/null
  container_nspawn=
  container_leader=
}

container_cleanup() {
  container_stop
  [ -z "$container_merged" ] || umount "$container_merged" 2>/dev/null ||
    umount -l "$container_merged" 2>/dev/null
  # Deepest first: the container's own groups, then ours.
  local dir
  for dir in "${container_cgroups[@]}"; do
    [ -d "$dir" ] || continue
    find "$dir" -mindepth 1 -depth -type d -exec rmdir {} \; 2>/dev/null
    rmdir "$dir" 2>/dev/null
  done
  container_cgroups=()
}
