# Installs the build into a fresh prefix and checks what the desktop needs: the
# program in bin/, its Access reader in lib/pellimore, the template database and
# the help in share/pellimore, the menu entry naming the program, the icon, the
# AppStream data, the manual pages and the documentation; no user data anywhere.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... [-DVALIDATE=desktop-file-validate] -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")

function(install_into prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed: ${out}${err}")
  endif()
endfunction()

install_into("${PREFIX}")
set(entry_file "${PREFIX}/share/applications/${APP_ID}.desktop")
foreach(f "${PREFIX}/bin/pellimore" "${PREFIX}/lib/pellimore/pellimore-mdbread"
          "${PREFIX}/share/pellimore/DB.sqlite" "${PREFIX}/share/pellimore/Ayuda.pdf"
          "${entry_file}" "${PREFIX}/share/metainfo/${APP_ID}.metainfo.xml"
          "${PREFIX}/share/icons/hicolor/scalable/apps/${APP_ID}.svg"
          "${PREFIX}/share/man/man1/pellimore.1.gz" "${PREFIX}/share/man/es/man1/pellimore.1.gz"
          "${PREFIX}/share/doc/pellimore/copyright" "${PREFIX}/share/doc/pellimore/changelog.gz")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The help in the documentation folder is the copy the program opens.
set(doc_help "${PREFIX}/share/doc/pellimore/Ayuda.pdf")
file(READ_SYMLINK "${doc_help}" target)
file(REAL_PATH "${doc_help}" resolved)
file(REAL_PATH "${PREFIX}/share/pellimore/Ayuda.pdf" help)
if(NOT IS_SYMLINK "${doc_help}" OR IS_ABSOLUTE "${target}" OR NOT resolved STREQUAL help)
  message(FATAL_ERROR "${doc_help} should be a relative link to ../../pellimore/Ayuda.pdf (is \"${target}\")")
endif()

file(READ "${entry_file}" entry)
foreach(line "Exec=pellimore\n" "TryExec=pellimore\n" "Icon=${APP_ID}\n" "Categories=Network;Email;Office;"
             "Name=Pellimore" "Comment=Envíe campañas")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${APP_ID}.desktop lacks \"${line}\":\n${entry}")
  endif()
endforeach()
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} "${entry_file}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # Hints are not faults: the three main categories are meant.
  if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "error:|warning:")
    message(FATAL_ERROR "desktop-file-validate: ${out}${err}")
  endif()
endif()

# The installation holds no user data: the only database is the template, which a
# reinstall may replace; each user's own lives in their data folder.
install_into("${PREFIX}")
file(GLOB_RECURSE databases "${PREFIX}/*DB.sqlite*")
if(NOT databases STREQUAL "${PREFIX}/share/pellimore/DB.sqlite")
  message(FATAL_ERROR "databases installed: ${databases}")
endif()
file(GLOB beside_program RELATIVE "${PREFIX}/bin" "${PREFIX}/bin/*")
if(NOT beside_program STREQUAL "pellimore")
  message(FATAL_ERROR "bin/ holds more than the program: ${beside_program}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
