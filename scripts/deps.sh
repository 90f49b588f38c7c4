#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and fuzz.
# This list is the one place where the project's system packages are named.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  clang libclang-rt-14-dev              # fuzz targets (libFuzzer) and sanitizers
  zlib1g-dev                            # BIRD file contents
  libcurl4-openssl-dev ca-certificates  # update-server client (TLS through OpenSSL)
  libgtest-dev                          # unit tests
  python3 openssl                       # stand-ins and end-to-end tests, test certificates
  python3-jsonschema                    # checks --json output against its schema
  ansible-core                          # runs the example playbook in its test
  libusb-1.0-0-dev libhidapi-dev libudev-dev  # USB modules and the HID boot loader
  libzmq3-dev libczmq-dev               # link sharing
  umockdev libumockdev-dev              # emulated USB devices in tests
  lpc21isp imx-usb-loader               # boot-loader clients the simulators are checked against
  scdoc                                 # manual page source to roff
  man-db groff-base bash-completion     # install tests: render the page, load the completion
  dpkg-dev lintian                      # Debian package: dpkg-shlibdeps, package check
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi
echo "deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
