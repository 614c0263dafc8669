# Writes the build's identity; run at every build, so the stamp names the build that made
# the executable.
string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S")
set(text "// Generated at build time.\nextern const char* const TARGET_OS;\nextern const char* const BUILD_VERSION;\nconst char* const TARGET_OS = \"${TARGET_OS}\";\nconst char* const BUILD_VERSION = \"${stamp}\";\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
