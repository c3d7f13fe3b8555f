#!/usr/bin/env bash
# cmake --install into a temporary prefix, the installed unit and binaries,
# then cpack -G DEB: the package's contents, dependencies and unit.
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
for f in bin/paysvc bin/configer etc/paysvc/app.example.yaml lib/systemd/system/paysvc.service \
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
echo "== $(basename "$deb"): contents"
dpkg-deb -c "$deb" | tee "$tmp/contents"
echo "== dependencies"
dpkg-deb -f "$deb" Depends | tee "$tmp/depends"
awk '{print $6}' "$tmp/contents" >"$tmp/paths"
for p in ./usr/bin/paysvc ./usr/bin/configer ./etc/paysvc/app.example.yaml ./usr/lib/systemd/system/paysvc.service \
  ./usr/share/paysvc/static/points/index.html ./usr/share/doc/paysvc/README.md; do
  has_line "$tmp/paths" "$p"
done
# Generated from what the binaries link, not a hand-made list.
tr ',' '\n' <"$tmp/depends" | sed 's/^ *//; s/ .*//' >"$tmp/depnames"
for d in adduser libc6 libstdc++6 libssl3 libcurl4 libmongoc-1.0-0 libbson-1.0-0; do has_line "$tmp/depnames" "$d"; done
for d in 'libnats3\.' 'libhiredis' 'libyaml-cpp' 'libboost-program-options1\.81'; do
  grep -q "^$d" "$tmp/depnames" || fail "no dependency on $d"
done

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
has_line "$tmp/root/usr/lib/systemd/system/paysvc.service" 'ExecStart=/usr/bin/paysvc -conf ${PAYSVC_CONF}'
has_line "$tmp/root/usr/lib/systemd/system/paysvc.service" 'Environment=PAYSVC_CONF=/etc/paysvc/app.yaml'
has_line "$tmp/control/conffiles" /etc/paysvc/app.example.yaml
[ -x "$tmp/control/postinst" ] || fail "no postinst"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "install and package: ok"
