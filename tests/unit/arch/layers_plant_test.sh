#!/usr/bin/env bash
# scripts/check-layers on copies of the tree: it passes on the tree as it is,
# and fails, naming the file, on one upward include, on one upward link and
# on a README that draws the order otherwise.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sources and build lists check-layers reads, nothing built.
copy() {
  local dir=$work/$1 part
  mkdir -p "$dir"
  for part in README.md CMakeLists.txt scripts main.cpp utils version log codec comm conf db pay ledger app reconcile bus api check metrics tools; do
    [[ -e $src/$part ]] && cp -r "$src/$part" "$dir/"
  done
  printf '%s' "$dir"
}

fail=0
expect() {  # expect NAME STATUS PATTERN: check-layers on copy NAME ends with STATUS and prints PATTERN
  local out status=0
  out=$("$work/$1/scripts/check-layers" "$work/$1" 2>&1) || status=$?
  if [[ $status != "$2" ]] || ! grep -qE "$3" <<<"$out"; then
    echo "FAIL $1: status $status (want $2), output lacks /$3/:"
    echo "$out"
    fail=1
  else
    echo "ok $1: $(grep -E "$3" <<<"$out" | head -1)"
  fi
}

clean=$(copy clean)
expect clean 0 '^layers: every include and every link points downward'

# The provider clients including the ledger, which sits above them.
include=$(copy include)
sed -i '0,/^#include "/s//#include "ledger\/ledger.hpp"\n#include "/' "$include/pay/crypto.cpp"
expect include 1 '^pay/crypto\.cpp:[0-9]+: includes "ledger/ledger\.hpp": pay \(level [0-9]+\) may not use ledger'

# The provider clients linking the store, which sits above them.
link=$(copy link)
sed -i 's/DEPS paysvc_utils /DEPS paysvc_utils paysvc_db /' "$link/pay/CMakeLists.txt"
grep -q 'paysvc_db' "$link/pay/CMakeLists.txt" || { echo "FAIL link: nothing planted"; exit 1; }
expect link 1 '^pay/CMakeLists\.txt:[0-9]+: links paysvc_db: pay \(level [0-9]+\) may not use db'

# A link named through a list the file sets (as bus/ does) counts as well.
listed=$(copy listed)
sed -i '1i set(PLANTED paysvc_api)' "$listed/ledger/CMakeLists.txt"
expect listed 1 '^ledger/CMakeLists\.txt:1: links paysvc_api: ledger \(level [0-9]+\) may not use api'

# The order is the README's drawing: with the record drawn where the
# provider clients are, and they where it is, its uses of them are upward.
redrawn=$(copy redrawn)
sed -i '/^The packages form layers/,/`\.$/{s/`pay`/`PAY`/; s/`app`/`pay`/; s/`PAY`/`app`/}' "$redrawn/README.md"
expect redrawn 1 '^app/deps\.hpp:[0-9]+: includes "[a-z_/]+\.hpp": app \(level [0-9]+\) may not use '

# A package the build knows and the drawing leaves out.
undrawn=$(copy undrawn)
sed -i '/^The packages form layers/,/`\.$/s/ ← `app`//' "$undrawn/README.md"
expect undrawn 1 '^CMakeLists\.txt: package app is not in the README'\''s layer drawing'

exit $fail
