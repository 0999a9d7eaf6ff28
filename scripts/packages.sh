# Sourced by scripts/test and scripts/demo: installs what the build and the
# tests need on a Debian 12 machine, asking apt only for what is missing.
KAVLIN_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config lld
  libgtest-dev libgmock-dev
  libboost1.81-dev libssl-dev openssl libtomlplusplus-dev libutf8proc-dev
  libvterm-dev
  postgresql-15 postgresql-client-15 libpq-dev
  libncurses-dev
  openssh-client openssh-server
  tmux procps
)

kavlin_install_packages() {
  local missing=() p
  for p in "${KAVLIN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
