# The Debian package (configure with -DULX_PACKAGE=ON; scripts/package.sh does it all):
# the four programs, their manual pages, bash, zsh and fish completion for ulx_cpc, a systemd
# unit for ulx_bridge with an example drop-in, the README. Paths are relative to the root of
# the installed system.
set(pkg_doc usr/share/doc/ulx-cpc)
set(pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(man_dir ${CMAKE_BINARY_DIR}/man)

# Manual pages, written by hand, the version put in; the README. Compressed as Debian wants
# them: gzip -9n, no time stamp.
set(pkg_built)
foreach(name ulx_cpc ulx_bridge ulx_board_sim ulx_pkulx)
  add_custom_command(OUTPUT ${man_dir}/${name}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND sed "s/@VERSION@/${PROJECT_VERSION}/" ${pkg_dir}/${name}.1 > ${man_dir}/${name}.1
    COMMAND gzip -9nf ${man_dir}/${name}.1
    DEPENDS ${pkg_dir}/${name}.1 VERBATIM)
  list(APPEND pkg_built ${man_dir}/${name}.1.gz)
endforeach()
foreach(doc changelog README.md)
  if(doc STREQUAL changelog)
    set(source ${pkg_dir}/changelog)
  else()
    set(source ${CMAKE_SOURCE_DIR}/${doc})
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${doc}.gz
    COMMAND gzip -9nc ${source} > ${CMAKE_BINARY_DIR}/${doc}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND pkg_built ${CMAKE_BINARY_DIR}/${doc}.gz)
endforeach()
add_custom_target(ulx_package_files ALL DEPENDS ${pkg_built})

# The package's tree is a root of its own (usr/bin, lib/systemd, etc/default): its files are
# a component that only cpack installs, so `cmake --install` of the same build keeps its plain
# PREFIX/bin layout.
set(pkg_files COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS ulx_cpc ulx_bridge ulx_board_sim ulx_pkulx RUNTIME DESTINATION usr/bin ${pkg_files})
install(FILES ${man_dir}/ulx_cpc.1.gz ${man_dir}/ulx_bridge.1.gz ${man_dir}/ulx_board_sim.1.gz
  ${man_dir}/ulx_pkulx.1.gz DESTINATION usr/share/man/man1 ${pkg_files})
# Completion where Debian's bash, zsh and fish look for a package's own.
install(FILES ${pkg_dir}/ulx_cpc.bash-completion DESTINATION usr/share/bash-completion/completions
  RENAME ulx_cpc ${pkg_files})
install(FILES ${pkg_dir}/ulx_cpc.zsh-completion DESTINATION usr/share/zsh/vendor-completions
  RENAME _ulx_cpc ${pkg_files})
install(FILES ${pkg_dir}/ulx_cpc.fish DESTINATION usr/share/fish/vendor_completions.d
  ${pkg_files})
install(FILES ${pkg_dir}/ulx-bridge.service DESTINATION lib/systemd/system ${pkg_files})
install(FILES ${pkg_dir}/ulx-bridge.default DESTINATION etc/default RENAME ulx-bridge ${pkg_files})
install(FILES ${pkg_dir}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  ${CMAKE_BINARY_DIR}/README.md.gz DESTINATION ${pkg_doc} ${pkg_files})
install(FILES ${pkg_dir}/ulx-bridge-network.conf DESTINATION ${pkg_doc}/examples ${pkg_files})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL deb)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_NAME ulx-cpc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "ulx_cpc developers <ulx-cpc@example.com>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: found by dpkg-shlibdeps from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts are those dh_installsystemd writes for a unit not enabled on install.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/conffiles ${pkg_dir}/postinst ${pkg_dir}/prerm
  ${pkg_dir}/postrm)
# Completion needs bash-completion; wss:// without --bridge-ca checks against the trust store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, ca-certificates")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for the Tarnwell radio co-processor board")
# The extended description; cpack puts the summary above it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ulx_cpc speaks CPC to the Tarnwell multiprotocol radio co-processor
board over a serial line or a websocket bridge: it reports what the board
knows about itself, installs application, bootloader and secure-element
images, changes the line speed and runs radio tests. The package also holds
ulx_bridge, which serves this machine's boards to other hosts, ulx_board_sim,
a simulated board for trying the tool without one, and ulx_pkulx, which
checks firmware containers.")
include(CPack)
