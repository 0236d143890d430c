# Copies the base database to DEST unless a database is already there.
if(NOT EXISTS "${DEST}")
  file(COPY_FILE "${SOURCE}" "${DEST}.tmp")
  file(CHMOD "${DEST}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${DEST}.tmp" "${DEST}")
  message(STATUS "Created ${DEST}")
endif()
