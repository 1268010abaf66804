# Where an installed tree puts things: the GNU layout (with the prefix /usr on
# Debian, the library goes to lib/<multiarch triplet>). The install rules
# themselves are in packaging/.
include(GNUInstallDirs)

# Programs in the build tree run against the build tree's library (CMake's
# build RPATH, for the tests). Installed programs never point into the build
# tree: they look for the library beside their own folder, so that a tree
# installed under any prefix runs without LD_LIBRARY_PATH. The Debian
# packages drop even that, their library being on the system's search path.
file(RELATIVE_PATH VORK_BINDIR_TO_LIBDIR "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set(VORK_INSTALL_RPATH "$ORIGIN/${VORK_BINDIR_TO_LIBDIR}")

# An installed Kelvra keeps its settings and folders in the user's folders,
# never beside the program (root may write /usr/bin). It knows it is installed
# by this file, which only the install step writes, at this path relative to
# its own folder.
set(VORK_KELVRA_MARKER_DIR "${CMAKE_INSTALL_DATADIR}/kelvra")
file(RELATIVE_PATH VORK_KELVRA_MARKER "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/kelvra/installed")

set(VORK_PYTHON_DIR "lib/python3/dist-packages"
    CACHE STRING "Where the Python package goes, below the prefix (Debian's path by default)")
set(KELVRA_APP_ID "org.example.Kelvra"
    CACHE STRING "Kelvra's desktop-entry and AppStream ID (a reverse domain name)")

# The Debian packages (packaging/).
set(VORK_PACKAGE_MAINTAINER "Vork maintainers <maintainers@users.noreply.c-seed-b2c739fc.example>"
    CACHE STRING "The Debian packages' Maintainer field")
set(VORK_DEBIAN_RELEASE 1 CACHE STRING "The Debian revision of the packages (VERSION-<this>)")
