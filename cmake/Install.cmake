# What `cmake --install` puts under the prefix, and the Debian package that
# `cpack` makes of it. Only the two programs, the desktop entry, the icon and
# the licence are installed; tests, benchmarks and fuzz targets never are.
include(GNUInstallDirs)

set(SONATILES_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(SONATILES_ICON_SIZES 16 24 32 48 64 128 256 CACHE STRING
    "Sizes of the PNG icons rendered from the SVG (when rsvg-convert is found)")

install(TARGETS sonatiles sonatiles-devicesim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${SONATILES_PACKAGING_DIR}/sonatiles.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${SONATILES_PACKAGING_DIR}/sonatiles.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${SONATILES_PACKAGING_DIR}/copyright ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sonatiles)

# PNG icons for desktops and menus that do not draw SVG, rendered from the
# same drawing at build time.
find_program(SONATILES_RSVG_CONVERT rsvg-convert)
if(SONATILES_RSVG_CONVERT)
    set(icon_files)
    foreach(size IN LISTS SONATILES_ICON_SIZES)
        set(icon ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/sonatiles.png)
        add_custom_command(OUTPUT ${icon}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
            COMMAND ${SONATILES_RSVG_CONVERT} --width ${size} --height ${size} --output ${icon}
                ${SONATILES_PACKAGING_DIR}/sonatiles.svg
            DEPENDS ${SONATILES_PACKAGING_DIR}/sonatiles.svg
            COMMENT "Rendering the ${size}x${size} icon"
            VERBATIM)
        list(APPEND icon_files ${icon})
        install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(sonatiles_icons ALL DEPENDS ${icon_files})
else()
    message(STATUS "rsvg-convert not found: only the SVG icon is installed")
endif()

# ---------------------------------------------------------------------------
# The Debian package: sonatiles_<version>_<arch>.deb. dpkg-shlibdeps finds the
# libraries the programs link; the X11 libraries the framework opens at run
# time (dlopen) are invisible to it and are listed here.
set(SONATILES_PACKAGE_MAINTAINER "The Sonatiles developers" CACHE STRING
    "Maintainer field of the Debian package (\"Name <address>\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonatiles)
set(CPACK_PACKAGE_VENDOR "The Sonatiles developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SONATILES_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "expressive controller for a piano keyboard with touch-sensing keys")
set(CPACK_PACKAGE_DESCRIPTION "Sonatiles turns a piano keyboard fitted with capacitive touch sensors
on its keys into an expressive instrument. It reads finger positions
from the sensor device over a serial link and the keyboard's own MIDI,
and maps them (vibrato, pitch bend, controllers, key divisions and
more) to MIDI for synthesizers and to OSC over UDP for other software.
It speaks to JACK and ALSA MIDI, and can be run headless and controlled
over OSC. The package includes sonatiles-devicesim, which plays a
touch-sensor device on a pseudo-terminal for trying it without the
hardware.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_NAME sonatiles)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SONATILES_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxss1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2, liblo-tools")

include(CPack)
