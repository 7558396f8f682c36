# What `cmake --install` puts on a technician's machine, and the Debian
# package `cpack -G DEB` makes of it: the two programs, their manual pages,
# the README and the simulator's scenarios.

include(GNUInstallDirs)

install(TARGETS ktflash ktsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages are kept as roff in man/ and installed compressed, as
# Debian keeps them; without gzip they go in as they are, which man reads too.
find_program(KT_GZIP gzip)
foreach(page ktflash.1 ktsim.1)
  set(src ${PROJECT_SOURCE_DIR}/man/${page})
  if(KT_GZIP)
    set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
    # -n: no name or time stamp inside, so the same page gives the same file.
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KT_GZIP} -9nc ${src} > ${out}
      DEPENDS ${src}
      COMMENT "Compressing the manual page ${page}")
    list(APPEND kt_man_pages ${out})
  else()
    list(APPEND kt_man_pages ${src})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${kt_man_pages})
install(FILES ${kt_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The scenarios the manual pages' walk-through starts ktsim with.
install(FILES sim/scenarios/demo.json sim/scenarios/mixed.json sim/scenarios/faulty.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---------------------------------------------------------------- package

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ktflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ktflash developers <ktflash@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware flash loader for KT-LINE controllers on an RS-485 bus")
# The long description; CPack puts the summary above it and turns an empty
# line into the paragraph mark of a control file.
set(kt_description "ktflash upgrades the firmware of KT-LINE controllers on an RS-485 building
bus from a laptop with a USB RS-485 adapter. It finds the controllers on a
port, shows their firmware versions, saves each chosen controller's
settings, writes the firmware image it carries and restores the settings.

The package also holds ktsim, a simulated RS-485 line with controllers on
pseudo-terminals, to try ktflash without a bus.")
get_property(kt_synthetic GLOBAL PROPERTY KT_FIRMWARE_SYNTHETIC)
if(kt_synthetic)
  string(APPEND kt_description "

This build carries a synthetic test image, not controller firmware: it is
for tests and the simulator only.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${kt_description}")
# electronics: a tool that loads firmware into controllers over a field bus
# belongs with the other firmware loaders and bus tools there, rather than
# with general utilities.
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The line records (--capture) are read with tshark, the device records with
# sqlite3.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark, sqlite3")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
