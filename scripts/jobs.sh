# Sourced by the build and test scripts: how many jobs one build or test run
# may start. ARMOR_JOBS (a whole number from 1 up) holds a small or shared
# machine back; without it every core is used.
armor_jobs() {
  local jobs="${ARMOR_JOBS:-}"
  if [ -z "$jobs" ]; then
    nproc
  elif [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$jobs"
  else
    echo "ARMOR_JOBS must be a whole number from 1 up, not '$jobs'" >&2
    exit 2
  fi
}
