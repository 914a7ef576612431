# Sourced by the tests that run dovrin.exe from Linux, as its caller there
# does: takes their four arguments (the wine runner, dovrin.exe, the
# stand-in rmail.exe, and the folder that is drive D:), makes a scratch
# folder on D: with bin\rmail.exe, a record folder and a spool folder,
# removed on exit, and names it as D:\$name. fail reports and exits.
run=$1 dovrin=$2 rmail=$3 drive_d=$4
scratch=$(mktemp -d "$drive_d/from-linux-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/records" "$scratch/spool"
cp "$rmail" "$scratch/bin/rmail.exe"
name=${scratch##*/}
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits (at most 10 s) until `$1` mailers have written their records.
mailers_done() {
  for _ in $(seq 1 200); do
    [ "$(ls "$scratch"/records/*/done 2>/dev/null | wc -l)" -ge "$1" ] && break
    sleep 0.05
  done
  [ "$(ls "$scratch"/records/*/done 2>/dev/null | wc -l)" -eq "$1" ]
}
