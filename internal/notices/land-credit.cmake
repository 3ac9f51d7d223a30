# Writes the land credit followed by the SHA-256 of the embedded land file,
# so the sum printed always matches the bytes built in.
file(READ ${CREDIT} text)
file(SHA256 ${LAND} sum)
string(APPEND text "\nSHA-256 of the embedded land file: ${sum}\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
