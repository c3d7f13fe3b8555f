#!/usr/bin/env bash
# The provider signing, crypto and AEAD tests load no bus or store library:
# the clients are below both in the layering, and their tests show it.
set -euo pipefail
fail=0
for bin in "$@"; do
  libs=$(ldd "$bin")
  found=$(grep -oE '\b(libnats|libmongoc[^ ]*|libbson[^ ]*|libhiredis)\.so[^ ]*' <<<"$libs" | sort -u || true)
  if [[ -n $found ]]; then
    echo "FAIL $(basename "$bin") loads: $(tr '\n' ' ' <<<"$found")"
    fail=1
  else
    echo "ok $(basename "$bin"): none of libnats, libmongoc, libbson, libhiredis among $(wc -l <<<"$libs") libraries"
  fi
done
exit $fail
