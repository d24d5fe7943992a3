#!/bin/sh
# check_package.sh BUILD_DIR VERSION
# Makes the .deb with cpack into a temporary folder (never installs it), then
# checks what it holds, lints it and runs the unpacked executables.
set -eu
build=$1
version=$2
app_id=app.tunvora.tunvora
core=usr/lib/tunvora/tunvora-core

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in cpack dpkg-deb lintian appstreamcli desktop-file-validate python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps installs it)" >&2; exit 1; }
done

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; exit 1; }
deb=$tmp/out/tunvora_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { cat "$tmp/cpack.log" >&2; ls "$tmp/out" >&2; echo "no $deb" >&2; exit 1; }
echo "package: $(basename "$deb"), $(wc -c <"$deb") bytes"

# Contents: every file the desktop, polkit and Debian expect.
dpkg-deb -c "$deb" >"$tmp/contents"
for path in usr/bin/tunvora "$core" \
    "usr/share/applications/$app_id.desktop" \
    "usr/share/metainfo/$app_id.metainfo.xml" \
    "usr/share/polkit-1/actions/$app_id.policy" \
    "usr/share/icons/hicolor/512x512/apps/$app_id.png" \
    usr/share/doc/tunvora/copyright usr/share/doc/tunvora/changelog.gz \
    usr/share/doc/tunvora/OFL.txt usr/share/man/man1/tunvora.1.gz; do
    grep -q " \./$path\$" "$tmp/contents" || fail "missing from the package: /$path"
done
# pkexec runs the core as root only if root alone can change it.
grep -Eq "^-rwxr-xr-x root/root .* \./$core\$" "$tmp/contents" || fail "/$core is not root-owned 0755"
if grep -v " root/root " "$tmp/contents"; then fail "files above are not owned by root"; fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case ", $depends," in
    *", pkexec,"* | *", pkexec "*) ;;
    *) fail "Depends lacks pkexec" ;;
esac
for face in fonts-noto-core fonts-noto-cjk; do
    case ", $depends," in
        *", $face,"*) ;;
        *) fail "Depends lacks $face (Russian and Chinese text)" ;;
    esac
done
case "$depends" in
    *libqt6widgets6*) ;;
    *) fail "Depends lacks the computed library dependencies" ;;
esac

# lintian: errors fail, everything else is shown.
lintian --pedantic -I -E "$deb" >"$tmp/lintian" 2>&1 || true
cat "$tmp/lintian"
if grep -q "^E:" "$tmp/lintian"; then fail "lintian reports errors"; fi

root=$tmp/root
dpkg-deb -x "$deb" "$root"

appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "metainfo does not validate"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry does not validate"

# The pieces name each other: the policy's program, the desktop entry's icon,
# the metainfo's id and launchable.
python3 - "$root" "$app_id" "$core" <<'PY' || fail "desktop, metainfo and polkit files disagree"
import configparser, os, sys
import xml.etree.ElementTree as ET
root, app_id, core = sys.argv[1:]
share = os.path.join(root, "usr/share")
errors = []
def check(ok, msg):
    if not ok:
        errors.append(msg)

lang = "{http://www.w3.org/XML/1998/namespace}lang"
action = ET.parse(f"{share}/polkit-1/actions/{app_id}.policy").find("action")
check(action is not None and action.get("id") == f"{app_id}.run-core", "policy: no action " + app_id + ".run-core")
if action is not None:
    annotations = {a.get("key"): a.text for a in action.findall("annotate")}
    check(annotations.get("org.freedesktop.policykit.exec.path") == "/" + core, f"policy: exec.path is not /{core}")
    check(action.findtext("defaults/allow_active") == "auth_admin_keep", "policy: allow_active is not auth_admin_keep")
    for tag in ("description", "message"):
        langs = {e.get(lang) for e in action.findall(tag)}
        check(langs == {None, "fa", "ar", "ru", "zh_CN", "tr"}, f"policy: {tag} languages are {sorted(map(str, langs))}")
        check(all((e.text or "").strip() for e in action.findall(tag)), f"policy: an empty {tag}")
check(os.access(os.path.join(root, core), os.X_OK), f"policy: /{core} is not an executable in the package")

entry = configparser.ConfigParser(interpolation=None)
entry.optionxform = str
entry.read(f"{share}/applications/{app_id}.desktop", encoding="utf-8")
d = entry["Desktop Entry"]
check(d.get("Icon") == app_id, "desktop: Icon is not the application id")
check(d.get("Exec", "").split()[0] == "tunvora", "desktop: Exec is not tunvora")
check("Network" in d.get("Categories", "").split(";"), "desktop: not in Network")
check(os.path.exists(f"{share}/icons/hicolor/512x512/apps/{app_id}.png"), "desktop: its icon is not installed")

meta = ET.parse(f"{share}/metainfo/{app_id}.metainfo.xml").getroot()
check(meta.findtext("id") == app_id, "metainfo: id is not the application id")
check(meta.findtext("launchable") == f"{app_id}.desktop", "metainfo: launchable is not the desktop entry")
for e in errors:
    print(e, file=sys.stderr)
sys.exit(1 if errors else 0)
PY

QT_QPA_PLATFORM=offscreen "$root/usr/bin/tunvora" -h >"$tmp/help" 2>&1 || { cat "$tmp/help" >&2; fail "tunvora -h failed"; }
"$root/$core" version >"$tmp/version" 2>&1 || { cat "$tmp/version" >&2; fail "tunvora-core version failed"; }

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package OK"
