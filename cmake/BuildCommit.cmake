# Writes OUTPUT with the commit the sources came from (8 hex digits), or nothing when the tree is
# not a git checkout (a release tarball). Run at every build; the header's time changes only with
# its content, so only the version text is compiled again after a new commit.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=8 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
endif()
file(WRITE "${OUTPUT}.new" "#define ZELTAR_BUILD_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
