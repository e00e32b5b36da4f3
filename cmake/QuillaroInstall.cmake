# Installing Quillaro for daily use: `cmake --install`, or scripts/install, which runs it as root,
# makes every installed file root's and installs the helper daemon naming the installed program
# as the controller whose browser it spares. Below the install prefix (default /usr/local):
#
#   lib/quillaro/Quillaro                      the program
#   lib/quillaro/Info.plist                    its information list, read beside it at start-up
#   lib/quillaro/Resources/QuillaroHelper/at.vorn.quillaro.helper
#   lib/quillaro/Resources/QuillaroHelper/at.vorn.quillaro.helper.plist
#                                              the helper and launch daemon property list that
#                                              the program's "installHelper" installs
#   lib/quillaro/scripts/install-helper.sh     the install script the program runs for it
#   bin/Quillaro                               a link to the program
#   bin/QuillaroHelper                         the helper's command line
set(QUILLARO_INSTALL_BUNDLE_DIR "lib/quillaro" CACHE STRING
    "Folder below the install prefix that holds the Quillaro program and its resources")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS Quillaro RUNTIME DESTINATION ${QUILLARO_INSTALL_BUNDLE_DIR})
install(FILES ${QUILLARO_BUILT_INFORMATION_LIST} DESTINATION ${QUILLARO_INSTALL_BUNDLE_DIR})
install(PROGRAMS $<TARGET_FILE:QuillaroHelper>
        DESTINATION ${QUILLARO_INSTALL_BUNDLE_DIR}/Resources/QuillaroHelper
        RENAME at.vorn.quillaro.helper)
install(FILES ${PROJECT_SOURCE_DIR}/app/Resources/QuillaroHelper/at.vorn.quillaro.helper.plist
        DESTINATION ${QUILLARO_INSTALL_BUNDLE_DIR}/Resources/QuillaroHelper)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-helper.sh
        DESTINATION ${QUILLARO_INSTALL_BUNDLE_DIR}/scripts)
install(TARGETS QuillaroHelper RUNTIME DESTINATION bin)
# bin/Quillaro names the program by a relative link, so that the tree can be moved (DESTDIR).
install(CODE "
  set(quillaro_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(RELATIVE_PATH quillaro_target \"\${CMAKE_INSTALL_PREFIX}/bin\"
       \"\${CMAKE_INSTALL_PREFIX}/${QUILLARO_INSTALL_BUNDLE_DIR}/Quillaro\")
  file(MAKE_DIRECTORY \"\${quillaro_bin}\")
  file(REMOVE \"\${quillaro_bin}/Quillaro\")
  file(CREATE_LINK \"\${quillaro_target}\" \"\${quillaro_bin}/Quillaro\" SYMBOLIC)
  message(STATUS \"Installing: \${quillaro_bin}/Quillaro -> \${quillaro_target}\")
")
