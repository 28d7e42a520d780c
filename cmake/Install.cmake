# Where things go on a workstation or server. Included before the programs'
# folders so that their install() lines can use these.
#
# The launcher and the modules it starts live in a folder of their own, kept
# current by the update service quorvia-updated, which owns it: people do not
# write there, members of the group below ask the service to.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  # What the Debian packages use; the unit file names the server under it.
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)

set(QUORVIA_INSTALL_FOLDER /opt/quorvia CACHE PATH
    "The launcher's installation folder (owned by the update service's user)")
set(QUORVIA_GROUP quorvia CACHE STRING
    "The group whose members may ask the update service to refresh the installation")
# The system account the update service runs as; it owns the installation folder.
set(QUORVIA_SERVICE_USER quorvia CACHE STRING
    "The account of the update service, owner of the installation folder")
set(QUORVIA_DEFAULTS_FILE /etc/default/quorvia-fileserver)
set(QUORVIA_UPDATED_DEFAULTS_FILE /etc/default/quorvia-updated)
# What the update service keeps (accepted manifests, digests): /var/lib/<this>,
# made by systemd (StateDirectory=). Not the package's own marker folder.
set(QUORVIA_UPDATED_STATE_NAME quorvia)
set(QUORVIA_UPDATE_SOCKET /run/quorvia/update.sock)
set(QUORVIA_SYSTEMD_UNIT_DIR lib/systemd/system)

# The two packages: workstations get the launcher and quorvia-update, the
# server gets quorvia-fileserver and its service.
set(QUORVIA_COMPONENT_WORKSTATION arvento)
set(QUORVIA_COMPONENT_SERVER fileserver)
set(QUORVIA_PACKAGE_WORKSTATION quorvia-arvento)
set(QUORVIA_PACKAGE_SERVER quorvia-fileserver)
set(QUORVIA_MAINTAINER "Quorvia support <suporte@quorvia.example>")
# 0quorvia<N>: packages made here, not by Debian; raise N to package the same
# version again as an upgrade.
set(QUORVIA_DEBIAN_REVISION 0quorvia1 CACHE STRING "Debian revision of the packages")
# Each package's documentation folder, where Debian wants its copyright and changelog.
set(QUORVIA_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/${QUORVIA_PACKAGE_WORKSTATION})
set(QUORVIA_SERVER_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/${QUORVIA_PACKAGE_SERVER})
