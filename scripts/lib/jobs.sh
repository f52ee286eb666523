# Sourced by the scripts that build; sets `jobs`, their build (and test)
# parallelism: PZQUEUE_JOBS when set, else the number of CPUs.
jobs=${PZQUEUE_JOBS:-$(nproc 2>/dev/null || echo 2)}
