# The engine (everything under src/ but src/gui/ and the application entry
# src/app/Main.cpp) uses no GUI module of the framework: no source or header
# of it includes a juce_gui_* or juce_opengl header. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> -P CheckEngineHasNoGui.cmake
# Fails, naming each file and line, when one does.

if(NOT SONATILES_SOURCE_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE engine_files
    ${SONATILES_SOURCE_DIR}/src/*.cpp ${SONATILES_SOURCE_DIR}/src/*.h)
list(FILTER engine_files EXCLUDE REGEX "/src/gui/")
list(FILTER engine_files EXCLUDE REGEX "/src/app/Main\\.cpp$")
if(NOT engine_files)
    message(FATAL_ERROR "no engine sources under ${SONATILES_SOURCE_DIR}/src")
endif()

set(offences "")
foreach(file IN LISTS engine_files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*juce_(gui_|opengl)")
    foreach(line IN LISTS lines)
        string(APPEND offences "\n  ${file}: ${line}")
    endforeach()
endforeach()
if(offences)
    message(FATAL_ERROR "the engine includes GUI headers of the framework:${offences}")
endif()
