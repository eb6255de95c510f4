# Shows that CheckEngineLayers.cmake catches an include against the layers:
# copies the tree's src/ into a scratch folder, checks that the copy passes,
# then plants two includes that run downwards-up (a keyboard source including
# the mapping factory, written from src/ and relative to the file) and checks
# that the check now fails and names both. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> -DSONATILES_SCRATCH_DIR=<dir> -P <this>
cmake_minimum_required(VERSION 3.24)

if(NOT SONATILES_SOURCE_DIR OR NOT SONATILES_SCRATCH_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR and SONATILES_SCRATCH_DIR must be set")
endif()
set(check ${CMAKE_CURRENT_LIST_DIR}/CheckEngineLayers.cmake)

file(REMOVE_RECURSE ${SONATILES_SCRATCH_DIR})
file(MAKE_DIRECTORY ${SONATILES_SCRATCH_DIR})
file(COPY ${SONATILES_SOURCE_DIR}/src DESTINATION ${SONATILES_SCRATCH_DIR})

function(run_check result_var output_var)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -DSONATILES_SOURCE_DIR=${SONATILES_SCRATCH_DIR} -P ${check}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(${result_var} ${result} PARENT_SCOPE)
    set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

run_check(result output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the unchanged copy fails the check:\n${output}")
endif()

set(planted_in ${SONATILES_SCRATCH_DIR}/src/keyboard/PianoKey.cpp)
set(planted_header ${SONATILES_SCRATCH_DIR}/src/keyboard/KeyZone.h)
if(NOT EXISTS ${planted_in} OR NOT EXISTS ${planted_header})
    message(FATAL_ERROR "the files to plant into are gone: update this script")
endif()
file(APPEND ${planted_in} "#include \"mappings/MappingFactory.h\"\n")
file(APPEND ${planted_header} "#include \"../midi/MidiKeyboardSegment.h\"\n")

run_check(result output)
if(result EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with includes against the layers:\n${output}")
endif()
foreach(expected IN ITEMS
        "keyboard/PianoKey.cpp: #include \"mappings/MappingFactory.h\"   (keyboard includes mappings)"
        "keyboard/KeyZone.h: #include \"../midi/MidiKeyboardSegment.h\"   (keyboard includes midi)")
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the check did not name `${expected}`:\n${output}")
    endif()
endforeach()
# Nothing but the planted lines is named.
string(REGEX MATCHALL "\n  [^\n]+: #" named "${output}")
list(LENGTH named count)
if(NOT count EQUAL 2)
    message(FATAL_ERROR "the check named ${count} includes, not the 2 planted:\n${output}")
endif()
message(STATUS "the check caught both planted includes")
