# cmake -DGENERATOR=<makePsfLibrary> -DWORK_DIR=<scratch directory> -P check-psf-generator.cmake
# The generator writes a library for a plain file name and refuses an option-like argument (usage
# message, non-zero exit, no file of that name), as it does a wrong number of arguments.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(expect_refused)
    execute_process(COMMAND "${GENERATOR}" ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
                    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
    if(status EQUAL 0 OR NOT errors MATCHES "Usage: ")
        message(FATAL_ERROR "makePsfLibrary ${ARGN}: status ${status}, stderr '${errors}'")
    endif()
    file(GLOB written "${WORK_DIR}/*")
    if(written)
        message(FATAL_ERROR "makePsfLibrary ${ARGN} wrote ${written}")
    endif()
endfunction()

expect_refused()
expect_refused(-o)
expect_refused(--help)
expect_refused(-psf.hdf5)
expect_refused(a.hdf5 b.hdf5)

execute_process(COMMAND "${GENERATOR}" psf.hdf5 WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK_DIR}/psf.hdf5")
    message(FATAL_ERROR "makePsfLibrary psf.hdf5: status ${status}, file not written")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
