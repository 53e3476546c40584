# Writes build_info.h with the commit being built, at every build; the file
# changes (and options.cpp recompiles) only when the commit does.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build_info.cmake
set(commit "unknown")
execute_process(COMMAND git rev-parse --short HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE head_result)
if(head_result EQUAL 0 AND NOT head STREQUAL "")
  set(commit "${head}")
  execute_process(COMMAND git status --porcelain --untracked-files=no
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT changes STREQUAL "")
    set(commit "${commit} with local changes")
  endif()
endif()
file(WRITE ${OUTPUT}.new "#define NSM_GIT_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
