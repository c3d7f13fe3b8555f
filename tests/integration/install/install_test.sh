#!/usr/bin/env bash
# cmake --install into a temporary prefix, the installed unit and binaries,
# then cpack -G DEB: the packages' contents, dependencies, maintainer scripts
# and unit, the stripped binaries and their debug symbols.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d /tmp/paysvc-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
has_line() { grep -qxF -- "$2" "$1" || fail "$1 has no line '$2'"; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
for f in bin/paysvc bin/paysvc-configer bin/paysvc-buscall bin/paysvc-sandbox etc/paysvc/app.example.yaml lib/systemd/system/paysvc.service \
  share/paysvc/static/points/index.html share/paysvc/static/points/points.js share/paysvc/static/points/points.css; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done

unit=$prefix/lib/systemd/system/paysvc.service
for line in "ExecStart=$prefix/bin/paysvc -conf \${PAYSVC_CONF}" "Environment=PAYSVC_CONF=$prefix/etc/paysvc/app.yaml" \
  "WorkingDirectory=$prefix/share/paysvc" "User=paysvc" "NoNewPrivileges=yes" "ProtectSystem=strict" \
  "PrivateTmp=yes" "LogsDirectory=paysvc" "Restart=on-failure" "RestartPreventExitStatus=2"; do
  has_line "$unit" "$line"
done
if command -v systemd-analyze >/dev/null; then
  # verify wants the unit's binary to exist, which the prefix provides.
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  # The exposure score of the unit's sandboxing (0 to 10, lower is better).
  score=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p')
  echo "exposure level: ${score:-unknown}"
  awk -v s="${score:-99}" 'BEGIN { exit !(s < 2.0) }' || fail "exposure level ${score:-unknown}, not under 2.0"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

# The installed binary answers, and the shipped example passes its own check.
"$prefix/bin/paysvc" -version | grep -qE '^paysvc [0-9]+\.[0-9]+\.[0-9]+ commit ([0-9a-f]{40}|unknown)$' ||
  fail "paysvc -version"
# Its key is the example's (allowed here), and its log folder the unit's, which
# only root and the service's user may write.
if ! "$prefix/bin/paysvc" -check -allow-example-key -conf "$prefix/etc/paysvc/app.example.yaml" >"$tmp/check.out"; then
  if [ "$(id -u)" -eq 0 ] || grep '^error:' "$tmp/check.out" | grep -qv '^error: Log.FileName: '; then
    cat "$tmp/check.out"; fail "paysvc -check on the example configuration"
  fi
fi
has_line "$tmp/check.out" "log: /var/log/paysvc/paysvc.log"
"$prefix/bin/paysvc" -check -conf "$prefix/etc/paysvc/app.example.yaml" >"$tmp/check-key.out" &&
  fail "paysvc -check passes the example's Jwt.Key without -allow-example-key"
grep -q "^warning: Jwt.Key is the example's" "$tmp/check-key.out" || { cat "$tmp/check-key.out"; fail "no warning on the example's Jwt.Key"; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/pkg/paysvc_*.deb)
tools=$(ls "$tmp"/pkg/paysvc-tools_*.deb)
echo "== $(basename "$deb"): contents"
dpkg-deb -c "$deb" | tee "$tmp/contents"
echo "== dependencies"
dpkg-deb -f "$deb" Depends | tee "$tmp/depends"
awk '{print $6}' "$tmp/contents" >"$tmp/paths"
for p in ./usr/bin/paysvc ./etc/paysvc/app.example.yaml ./usr/lib/systemd/system/paysvc.service \
  ./usr/share/paysvc/static/points/index.html ./usr/share/doc/paysvc/README.md; do
  has_line "$tmp/paths" "$p"
done
# The development tools are in a package of their own, under names of their own.
grep -E '/usr/bin/(configer|buscall|sandbox|paysvc-)' "$tmp/paths" && fail "the service's package holds a tool"
echo "== $(basename "$tools"): contents"
dpkg-deb -c "$tools" | tee "$tmp/tools-contents"
awk '{print $6}' "$tmp/tools-contents" | grep '^./usr/bin/.' >"$tmp/tool-paths"
printf '%s\n' ./usr/bin/paysvc-buscall ./usr/bin/paysvc-configer ./usr/bin/paysvc-sandbox | diff - "$tmp/tool-paths" ||
  fail "the tools' package holds other programs"
# Generated from what the binaries link, not a hand-made list.
tr ',' '\n' <"$tmp/depends" | sed 's/^ *//; s/ .*//' >"$tmp/depnames"
for d in adduser libc6 libstdc++6 libssl3 libcurl4 libmongoc-1.0-0 libbson-1.0-0; do has_line "$tmp/depnames" "$d"; done
for d in 'libnats3\.' 'libhiredis' 'libyaml-cpp' 'libboost-program-options1\.81'; do
  grep -q "^$d" "$tmp/depnames" || fail "no dependency on $d"
done

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -x "$tools" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
# Stripped, each with its debug symbols in the -dbgsym package under its build id.
for d in "$tmp"/pkg/paysvc-dbgsym_*.ddeb "$tmp"/pkg/paysvc-tools-dbgsym_*.ddeb; do
  [ -f "$d" ] || { fail "no debug symbols package $d"; continue; }
  dpkg-deb -x "$d" "$tmp/root"
done
for b in paysvc paysvc-buscall paysvc-configer paysvc-sandbox; do
  bin=$tmp/root/usr/bin/$b
  readelf -S "$bin" | grep -qE '\.(symtab|debug_info) ' && fail "$b is not stripped"
  id=$(readelf -n "$bin" 2>/dev/null | sed -nE 's/.*Build ID: ([0-9a-f]+).*/\1/p')
  debug=$tmp/root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$debug" ] || { fail "no debug symbols for $b (build id ${id:-none})"; continue; }
  readelf -S "$debug" | grep -q '\.debug_info' || fail "$debug holds no debug information"
done
has_line "$tmp/root/usr/lib/systemd/system/paysvc.service" 'ExecStart=/usr/bin/paysvc -conf ${PAYSVC_CONF}'
has_line "$tmp/root/usr/lib/systemd/system/paysvc.service" 'Environment=PAYSVC_CONF=/etc/paysvc/app.yaml'
has_line "$tmp/control/conffiles" /etc/paysvc/app.example.yaml
for s in postinst prerm postrm; do [ -x "$tmp/control/$s" ] || fail "no $s"; done
grep -q 'systemctl stop paysvc.service' "$tmp/control/prerm" || fail "prerm does not stop the service"
grep -q 'rm -rf /var/log/paysvc' "$tmp/control/postrm" || fail "purge leaves the logs"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "install and package: ok"
