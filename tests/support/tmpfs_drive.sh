# Sourced by the tests that put a small tmpfs under a drive letter of the build's Wine prefix: a disk that
# fills up, or one that is read-only. Mounting needs root.

# unmount_drive DIR: undoes the mount at DIR, if there is one.
unmount_drive() {
  if mountpoint -q "$1"; then umount "$1" 2>/dev/null || umount -l "$1"; fi
}

# skip_without_tmpfs DIR: ends the test as skipped (77), with the reason, when no tmpfs can be mounted at DIR.
skip_without_tmpfs() {
  local error
  if ! error=$(mount -t tmpfs -o size=64k tmpfs "$1" 2>&1); then
    echo "skipped: a tmpfs cannot be mounted here ($(tr -s '\n' ' ' <<<"${error:-mount failed}"))"
    exit 77
  fi
  umount "$1"
}
