# What `cmake --install` puts under the prefix. The default set is what a user
# of the program needs: the program (also under the lower-case name
# kelmarion-updater), the udev rules, the manual page, the bash completion and
# the package documents. Test tools, simulators and benchmarks are never in it;
# the developer tools come only with `--component tools`.
include(GNUInstallDirs)

set(KEL_PACKAGE_NAME kelmarion-updater)
set(KEL_LINK_NAME kelmarion-updater)
# udev reads /usr/lib/udev/rules.d and /usr/local/lib/udev/rules.d, so the
# rules take effect under either prefix; another prefix needs this set to
# /etc/udev/rules.d (or the file copied there).
set(KEL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder of the installed udev rules (relative to the prefix, or absolute)")
set(KEL_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Folder of the installed bash completion (relative to the prefix, or absolute)")
set(KEL_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${KEL_PACKAGE_NAME}")
set(KEL_STAGE "${CMAKE_BINARY_DIR}/install-stage")
# The release date as a changelog date and as the time the generated documents
# carry, so that they do not change with the day they were built.
execute_process(COMMAND date -u -R -d "${KEL_RELEASE_DATE}" OUTPUT_VARIABLE KEL_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u +%s -d "${KEL_RELEASE_DATE}" OUTPUT_VARIABLE KEL_RELEASE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${KEL_STAGE}")

# Installed directories are 0755 whatever the umask of the one installing.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS Updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The second name is a relative symbolic link, made in the build folder and
# installed as a link.
file(CREATE_LINK Updater "${KEL_STAGE}/${KEL_LINK_NAME}" SYMBOLIC)
install(FILES "${KEL_STAGE}/${KEL_LINK_NAME}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(FILES tools/udev/60-kelmarion.rules DESTINATION ${KEL_UDEV_RULES_DIR} COMPONENT runtime)

# Bash completion: one script, found by bash-completion under either name.
install(FILES packaging/bash-completion/Updater DESTINATION ${KEL_BASH_COMPLETION_DIR} COMPONENT runtime)
file(CREATE_LINK Updater "${KEL_STAGE}/completion-${KEL_LINK_NAME}" SYMBOLIC)
install(FILES "${KEL_STAGE}/completion-${KEL_LINK_NAME}" DESTINATION ${KEL_BASH_COMPLETION_DIR}
        RENAME ${KEL_LINK_NAME} COMPONENT runtime)

# Manual page: written in scdoc, converted and compressed at build time.
find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(SCDOC AND GZIP)
  # The source names the version as @PROJECT_VERSION@, filled in here.
  set(KEL_MAN_SOURCE ${CMAKE_BINARY_DIR}/man/Updater.1.scd)
  set(KEL_MAN_PAGE ${CMAKE_BINARY_DIR}/man/Updater.1)
  configure_file(doc/Updater.1.scd ${KEL_MAN_SOURCE} @ONLY)
  add_custom_command(
    OUTPUT ${KEL_MAN_PAGE} ${KEL_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KEL_RELEASE_EPOCH}
            sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9 -n -c \"$3\" > \"$3.gz\""
            sh ${SCDOC} ${KEL_MAN_SOURCE} ${KEL_MAN_PAGE} ${GZIP}
    DEPENDS ${KEL_MAN_SOURCE}
    COMMENT "Manual page Updater(1)"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${KEL_MAN_PAGE}.gz)
  install(FILES ${KEL_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  file(CREATE_LINK Updater.1.gz "${KEL_STAGE}/${KEL_LINK_NAME}.1.gz" SYMBOLIC)
  install(FILES "${KEL_STAGE}/${KEL_LINK_NAME}.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
else()
  message(WARNING "scdoc or gzip not found: the manual page is neither built nor installed "
                  "(scripts/deps.sh installs scdoc)")
endif()

# Package documents: the copyright notice and a changelog naming this version
# and its release date.
configure_file(packaging/debian/changelog.in ${KEL_STAGE}/changelog @ONLY)
if(GZIP)
  add_custom_command(
    OUTPUT ${KEL_STAGE}/changelog.Debian.gz
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$2.Debian.gz\"" sh ${GZIP} ${KEL_STAGE}/changelog
    DEPENDS ${KEL_STAGE}/changelog
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS ${KEL_STAGE}/changelog.Debian.gz)
  install(FILES ${KEL_STAGE}/changelog.Debian.gz DESTINATION ${KEL_DOC_DIR} COMPONENT runtime)
endif()
install(FILES packaging/debian/copyright DESTINATION ${KEL_DOC_DIR} COMPONENT runtime)

# Developer tools, only on request: cmake --install build --component tools
install(TARGETS birdtool sdp_probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools EXCLUDE_FROM_ALL)

# A rules folder that udev does not read is worth a word at install time.
install(CODE "set(KEL_UDEV_RULES_DIR \"${KEL_UDEV_RULES_DIR}\")" COMPONENT runtime)
install(CODE [[
  set(_rules "${KEL_UDEV_RULES_DIR}")
  if(NOT IS_ABSOLUTE "${_rules}")
    set(_rules "${CMAKE_INSTALL_PREFIX}/${_rules}")
  endif()
  if(NOT _rules MATCHES "^(/etc/udev|/lib/udev|/usr/lib/udev|/usr/local/lib/udev)/rules.d$" AND NOT _rules MATCHES "/_CPack_Packages/")
    message(STATUS "Note: udev does not read ${_rules}; copy 60-kelmarion.rules into "
                   "/etc/udev/rules.d for USB access without root")
  endif()
]] COMPONENT runtime)
