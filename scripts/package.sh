#!/usr/bin/env bash
# Builds the Debian packages in build/packages/:
#   quorvia-arvento     workstations: the launcher in /opt/quorvia, the update
#                       service quorvia-updated and its units, quorvia-update
#   quorvia-fileserver  the server: quorvia-fileserver, its systemd unit, quorvia-publish,
#                       quorvia-fleet
# Install one with: sudo apt-get install ./build/packages/quorvia-arvento_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

# cpack's dependency search runs dpkg-shlibdeps (dpkg-dev) and file on the programs.
scripts/install-deps.sh dpkg-dev file
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVIA_HARDEN=ON
cmake --build build -j"$(nproc)" --target quorvia-arvento quorvia-update quorvia-updated \
  quorvia-fileserver quorvia-publish quorvia-fleet quorvia_package_files
rm -rf build/packages
(cd build && cpack -G DEB)
ls -l build/packages/*.deb
