# Installation rules and packages of the suite.
#
# Linux: `cpack -G DEB` in the build folder makes the Debian package tarvos-agent.
# The install rules lay out a root file system (usr/sbin, etc/tarvos, lib/systemd...)
# relative to the install prefix, which the package installs at "/"; a plain
# `cmake --install <build> --prefix <folder>` therefore stages the same tree.
#
# Windows: `cpack` makes a zip with the three programs and the Windows sample
# configuration; the agent installs itself as a service with -i. Beside it the
# target trv_msi (part of the default build) makes the Windows Installer package
# tarvos-agent-<version>-x64.msi with wixl, from the same files staged by the
# install rules (stripped) and packaging/windows/tarvos-agent.wxs.

set(CPACK_PACKAGE_NAME tarvos-agent)
set(CPACK_PACKAGE_VENDOR "Tarvos team")
set(CPACK_PACKAGE_CONTACT "Tarvos team <team@tarvos.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarvos monitoring agent, sender and get utilities")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tarvos.local/")
# The suite is licensed under the Apache License 2.0 (LICENSE at the root). The
# Debian package says so in its copyright file; the zip carries the licence text
# and the notices of the libraries linked into the programs.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  install(TARGETS tarvos_agentd tarvos_sender tarvos_get RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/conf/tarvos_agentd.win.conf DESTINATION . RENAME tarvos_agentd.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/items-windows.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/third-party-notices.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_FILE_NAME tarvos-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)

  find_program(TRV_WIXL wixl REQUIRED)
  set(TRV_MSI_WXS ${PROJECT_SOURCE_DIR}/packaging/windows/tarvos-agent.wxs)
  set(TRV_MSI_STAGE ${CMAKE_BINARY_DIR}/msi-stage)
  set(TRV_MSI_FILE ${CMAKE_BINARY_DIR}/tarvos-agent-${PROJECT_VERSION}-x64.msi)
  add_custom_command(
    OUTPUT ${TRV_MSI_FILE}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${TRV_MSI_STAGE}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${TRV_MSI_STAGE} --strip
    COMMAND ${CMAKE_STRIP} -o ${TRV_MSI_STAGE}/tarvos_msi_actions.dll $<TARGET_FILE:tarvos_msi_actions>
    # wixl takes the files' paths relative to the folder it runs in.
    COMMAND ${TRV_WIXL} --arch x64 -D Version=${PROJECT_VERSION} -D StageDir=msi-stage
            -D ActionsDll=msi-stage/tarvos_msi_actions.dll -o ${TRV_MSI_FILE} ${TRV_MSI_WXS}
    DEPENDS tarvos_agentd tarvos_sender tarvos_get tarvos_msi_actions ${TRV_MSI_WXS}
            ${PROJECT_SOURCE_DIR}/conf/tarvos_agentd.win.conf ${PROJECT_SOURCE_DIR}/docs/items-windows.md
            ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/windows/third-party-notices.txt
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Building the Windows Installer package" VERBATIM)
  add_custom_target(trv_msi ALL DEPENDS ${TRV_MSI_FILE})
  # What the package's test needs to build a package of its own from the same files.
  set_target_properties(trv_msi PROPERTIES TRV_MSI_FILE ${TRV_MSI_FILE} TRV_MSI_STAGE ${TRV_MSI_STAGE}
                                           TRV_MSI_WXS ${TRV_MSI_WXS} TRV_WIXL ${TRV_WIXL})
  return()
endif()

set(trv_packaging_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
set(trv_doc_dir usr/share/doc/${CPACK_PACKAGE_NAME})

install(TARGETS tarvos_agentd RUNTIME DESTINATION usr/sbin)
install(TARGETS tarvos_sender tarvos_get RUNTIME DESTINATION usr/bin)
install(FILES ${PROJECT_SOURCE_DIR}/conf/tarvos_agentd.conf DESTINATION etc/tarvos)
install(FILES ${trv_packaging_dir}/tarvos-agent.service DESTINATION lib/systemd/system)
install(FILES ${trv_packaging_dir}/copyright DESTINATION ${trv_doc_dir})

# Manual pages and the changelog go in compressed the way Debian wants them:
# gzip -9 without a name or time stamp, so that the package is reproducible.
find_program(TRV_GZIP gzip REQUIRED)
set(trv_compressed)
function(trv_gzip_for_install source name destination)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
                     COMMAND ${TRV_GZIP} -9 -n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  install(FILES ${output} DESTINATION ${destination})
  set(trv_compressed ${trv_compressed} ${output} PARENT_SCOPE)
endfunction()
trv_gzip_for_install(${PROJECT_SOURCE_DIR}/man/tarvos_agentd.8 tarvos_agentd.8 usr/share/man/man8)
trv_gzip_for_install(${PROJECT_SOURCE_DIR}/man/tarvos_sender.1 tarvos_sender.1 usr/share/man/man1)
trv_gzip_for_install(${PROJECT_SOURCE_DIR}/man/tarvos_get.1 tarvos_get.1 usr/share/man/man1)
# Debian names the changelog of a package with a revision changelog.Debian.
trv_gzip_for_install(${trv_packaging_dir}/changelog changelog.Debian ${trv_doc_dir})
add_custom_target(trv_packaging_files ALL DEPENDS ${trv_compressed})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the system user and handle the unit.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The summary above is the first line; CPack indents these lines and turns the
# empty one into the paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarvos_agentd measures the host it runs on through item keys (processor,
memory, disks and file systems, network interfaces, processes, files,
commands and log files) and answers a monitoring server in passive and
active checks. tarvos_sender sends values to a server or proxy and
tarvos_get queries an agent by hand. Connections may use TLS with a
pre-shared key or certificates.

The package runs the agent as the systemd service tarvos-agent under its
own system user, with the configuration /etc/tarvos/tarvos_agentd.conf.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${trv_packaging_dir}/conffiles ${trv_packaging_dir}/postinst
    ${trv_packaging_dir}/prerm ${trv_packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
