# The engine's folders include each other in one direction only: a file under
# src/<layer>/ includes headers of its own layer and of the layers below it
# (EngineLayers.cmake), never of one above. src/gui stands above every engine
# layer, and so does the program's entry, src/app/Main.cpp, which is not
# checked. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> [-DSONATILES_PRINT_GRAPH=ON] -P CheckEngineLayers.cmake
# Fails, naming each file and line, on an include that runs against the
# layers. With SONATILES_PRINT_GRAPH, first prints how many includes each
# folder makes of each other folder.

cmake_minimum_required(VERSION 3.24)

if(NOT SONATILES_SOURCE_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/EngineLayers.cmake)
set(layers ${SONATILES_ENGINE_LAYERS} gui)
set(src ${SONATILES_SOURCE_DIR}/src)
get_filename_component(src ${src} REALPATH)

file(GLOB_RECURSE files ${src}/*.cpp ${src}/*.h)
list(FILTER files EXCLUDE REGEX "/src/app/Main\\.cpp$")
if(NOT files)
    message(FATAL_ERROR "no sources under ${src}")
endif()

# The folder of src/ that a path under it lies in ("" outside src/).
function(layer_of path out)
    file(RELATIVE_PATH relative ${src} ${path})
    if(relative MATCHES "^\\.\\./" OR NOT relative MATCHES "/")
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    string(REGEX REPLACE "/.*" "" folder "${relative}")
    set(${out} ${folder} PARENT_SCOPE)
endfunction()

set(offences "")
set(edges "")
foreach(file IN LISTS files)
    layer_of(${file} own)
    list(FIND layers "${own}" own_rank)
    if(own_rank EQUAL -1)
        string(APPEND offences "\n  ${file}: in src/${own}, which is no layer")
        continue()
    endif()
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
        # As the compiler finds it: beside the including file first (for a
        # quoted name), then from src/. Anything else is not ours.
        set(target "")
        if(line MATCHES "\"" AND EXISTS ${dir}/${name})
            get_filename_component(target ${dir}/${name} REALPATH)
        elseif(EXISTS ${src}/${name})
            get_filename_component(target ${src}/${name} REALPATH)
        endif()
        if(NOT target)
            continue()
        endif()
        layer_of(${target} theirs)
        if(theirs STREQUAL own OR theirs STREQUAL "")
            continue()
        endif()
        list(APPEND edges "${own}->${theirs}")
        list(FIND layers "${theirs}" their_rank)
        if(their_rank EQUAL -1 OR their_rank GREATER own_rank)
            string(APPEND offences "\n  ${file}: ${line}   (${own} includes ${theirs})")
        endif()
    endforeach()
endforeach()

if(SONATILES_PRINT_GRAPH)
    set(seen "")
    foreach(edge IN LISTS edges)
        if(NOT edge IN_LIST seen)
            list(APPEND seen ${edge})
            set(copy ${edges})
            list(FILTER copy INCLUDE REGEX "^${edge}$")
            list(LENGTH copy count)
            message(STATUS "${edge} ${count}")
        endif()
    endforeach()
endif()

if(offences)
    string(REPLACE ";" " <- " order "${layers}")
    message(FATAL_ERROR "includes against the layers (${order}):${offences}")
endif()
