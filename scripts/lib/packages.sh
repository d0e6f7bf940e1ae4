# Sourced by scripts/test and scripts/demo: installs the Debian packages the build needs that a
# fresh machine lacks (non-interactively, only those that are missing).
kel_packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
              libsqlite3-dev libpam0g-dev libcap-dev libacl1-dev libcrypt-dev
              # the window system: drawing, text, fonts, X11 with its test extension, a
              # virtual X server and a PDF reader for its tests
              libcairo2-dev libpango1.0-dev fonts-dejavu-core libx11-dev libxtst-dev xvfb
              poppler-utils)

kel_install_missing_packages() {
  local missing=() p sudo=""
  for p in "${kel_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  [ "$(id -u)" -ne 0 ] && sudo="sudo -n"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || true
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || {
    echo "could not install: ${missing[*]}" >&2; return 1; }
}
