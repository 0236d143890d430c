# Installs the build into a fresh prefix and checks what the desktop needs:
# the executable with its database and help beside it, the menu entry naming it,
# the icon; a second install keeps the user's database.
#   cmake -DBUILD_DIR=... -DPREFIX=... [-DVALIDATE=desktop-file-validate] -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")

function(install_into prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed: ${out}${err}")
  endif()
endfunction()

install_into("${PREFIX}")
set(app "${PREFIX}/lib/pellimore")
if(NOT EXISTS "${app}")
  file(GLOB app "${PREFIX}/lib*/pellimore")
endif()
foreach(f "${app}/pellimore" "${app}/DB.sqlite" "${app}/Ayuda.pdf"
          "${PREFIX}/share/applications/pellimore.desktop"
          "${PREFIX}/share/icons/hicolor/scalable/apps/pellimore.svg")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

file(READ "${PREFIX}/share/applications/pellimore.desktop" entry)
foreach(line "Exec=${app}/pellimore" "Icon=pellimore" "Categories=Network;Email;Office;" "Name=Pellimore"
             "Comment=Envíe campañas")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pellimore.desktop lacks \"${line}\":\n${entry}")
  endif()
endforeach()
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} "${PREFIX}/share/applications/pellimore.desktop"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # Hints are not faults: the three main categories are meant.
  if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "error:|warning:")
    message(FATAL_ERROR "desktop-file-validate: ${out}${err}")
  endif()
endif()

# The user's database survives a reinstall.
file(WRITE "${app}/DB.sqlite" "datos del usuario")
install_into("${PREFIX}")
file(READ "${app}/DB.sqlite" kept)
if(NOT kept STREQUAL "datos del usuario")
  message(FATAL_ERROR "a reinstall replaced the user's DB.sqlite")
endif()
file(REMOVE_RECURSE "${PREFIX}")
