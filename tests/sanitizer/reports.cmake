# Clears or checks the directory that the sanitizer runtimes write their
# reports to (log_path in ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS, which
# every test's ENVIRONMENT sets: ../CMakeLists.txt). A report there fails the
# run even when it came from a process whose exit status no test looked at: a
# run killed at the end of an end-to-end case, or one started by a helper.
#
#   cmake -DREPORTS=DIR -DMODE=clear|check -P reports.cmake

if(NOT REPORTS OR NOT MODE)
  message(FATAL_ERROR "usage: cmake -DREPORTS=DIR -DMODE=clear|check -P reports.cmake")
endif()

if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  # World-writable and sticky like /tmp: some end-to-end cases run the
  # program as an unprivileged user, and its report must land here too.
  execute_process(COMMAND chmod 1777 "${REPORTS}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "chmod 1777 ${REPORTS} failed: ${result}")
  endif()
elseif(MODE STREQUAL "check")
  file(GLOB reports "${REPORTS}/*")
  if(reports)
    foreach(report IN LISTS reports)
      file(READ "${report}" text)
      message("==== ${report}\n${text}")
    endforeach()
    list(LENGTH reports count)
    message(FATAL_ERROR "${count} sanitizer report(s) in ${REPORTS}")
  endif()
  message("no sanitizer reports in ${REPORTS}")
else()
  message(FATAL_ERROR "MODE must be clear or check, not '${MODE}'")
endif()
