# The windows (src/gui/) reach the engine through the controller and its
# services only: of the headers under src/, a file in src/gui/ includes
# those of src/gui/ itself, the controller's and the services' headers
# (app/MainApplicationController.h, app/*Service.h, app/StatusMessage.h) and
# the plain value types and interfaces listed below. Those headers in turn
# include only such headers, so that no engine header reaches a window
# through them. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> -P CheckGuiIncludesOnlyTheController.cmake
# Fails, naming each file and line, when a window file, or a header a window
# may include, includes another header of src/.

cmake_minimum_required(VERSION 3.16)

if(NOT SONATILES_SOURCE_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR is not set")
endif()

# Plain value types and interfaces that hold no engine state (the typed
# preference keys, the quit signals' watcher and the OSC handler interface
# the sensor service implements among them).
set(value_headers
    app/ApplicationPreferences.h
    app/AuxiliaryWindow.h
    app/CommandLineOptions.h
    app/MappingSettingsView.h
    app/QuitSignalWatcher.h
    core/LogSink.h
    core/MessageThreadCheck.h
    core/NumberText.h
    core/Setting.h
    core/SettingRule.h
    keyboard/DisplayCanvas.h
    keyboard/KeyboardDisplayPainter.h
    keyboard/KeyboardScene.h
    keyboard/OpenGLDisplayBase.h
    mappings/MappingSetting.h
    midi/ZoneModes.h
    osc/OscHandler.h)

set(src ${SONATILES_SOURCE_DIR}/src)
file(GLOB src_entries LIST_DIRECTORIES true RELATIVE ${src} ${src}/*)
set(src_folders "")
foreach(entry IN LISTS src_entries)
    if(IS_DIRECTORY ${src}/${entry})
        list(APPEND src_folders ${entry})
    endif()
endforeach()
file(GLOB_RECURSE gui_files RELATIVE ${src}/gui ${src}/gui/*.cpp ${src}/gui/*.h)
if(NOT gui_files)
    message(FATAL_ERROR "no window sources under ${src}/gui")
endif()

# Whether a header under src/ is one a window may include.
function(window_may_include header result)
    set(allowed FALSE)
    if(header IN_LIST value_headers
       OR header MATCHES "^app/(MainApplicationController|[A-Za-z]+Service|StatusMessage)\\.h$")
        set(allowed TRUE)
    endif()
    set(${result} ${allowed} PARENT_SCOPE)
endfunction()

# The headers of src/ that a file includes, one "<header>|<line>" entry each.
function(src_includes path result)
    set(found "")
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
        string(REGEX MATCH "^[^/]+" folder "${header}")
        # Headers outside src/ (the tests' own, the system's) are not ours
        # to judge.
        if(folder IN_LIST src_folders)
            list(APPEND found "${header}|${line}")
        endif()
    endforeach()
    set(${result} "${found}" PARENT_SCOPE)
endfunction()

set(offences "")
set(reached "")
foreach(file IN LISTS gui_files)
    src_includes(${src}/gui/${file} entries)
    foreach(entry IN LISTS entries)
        string(REGEX MATCH "^([^|]*)[|](.*)$" parts "${entry}")
        set(header "${CMAKE_MATCH_1}")
        set(line "${CMAKE_MATCH_2}")
        if(header MATCHES "^gui/")
            continue()
        endif()
        window_may_include(${header} allowed)
        if(allowed)
            list(APPEND reached ${header})
            continue()
        endif()
        string(APPEND offences "\n  src/gui/${file}: ${line}")
    endforeach()
endforeach()

# What the allowed headers include, and what those include, all the way
# down: only allowed headers.
set(checked "")
while(reached)
    list(POP_FRONT reached header)
    if(header IN_LIST checked OR NOT EXISTS ${src}/${header})
        continue()
    endif()
    list(APPEND checked ${header})
    src_includes(${src}/${header} entries)
    foreach(entry IN LISTS entries)
        string(REGEX MATCH "^([^|]*)[|](.*)$" parts "${entry}")
        set(included "${CMAKE_MATCH_1}")
        window_may_include(${included} allowed)
        if(allowed)
            list(APPEND reached ${included})
        else()
            string(APPEND offences
                   "\n  src/${header} (which windows may include): ${CMAKE_MATCH_2}")
        endif()
    endforeach()
endwhile()

if(offences)
    message(FATAL_ERROR
        "the windows include engine headers (reach the engine through the controller):${offences}")
endif()
