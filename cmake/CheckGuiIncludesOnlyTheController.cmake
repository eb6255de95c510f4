# The windows (src/gui/) reach the engine through the controller and its
# services only: of the headers under src/, a file in src/gui/ includes
# those of src/gui/ itself, the controller's and the services' headers
# (app/MainApplicationController.h, app/*Service.h, app/StatusMessage.h) and
# the plain value types and interfaces listed below. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> -P CheckGuiIncludesOnlyTheController.cmake
# Fails, naming each file and line, when a file includes another header of
# src/.

cmake_minimum_required(VERSION 3.16)

if(NOT SONATILES_SOURCE_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR is not set")
endif()

# Plain value types and interfaces that hold no engine state.
set(value_headers
    app/AuxiliaryWindow.h
    app/CommandLineOptions.h
    app/MappingSettingsView.h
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
    midi/ZoneModes.h)

# Files that still need more, each as "<file under src/gui/>=<header regex>":
# the application shell starts the device simulator and watches the quit
# signals.
set(still_allowed
    "SonatilesApplication.h=app/(DeviceSimulatorProcess|QuitSignalWatcher)\\.h")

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

set(offences "")
foreach(file IN LISTS gui_files)
    file(STRINGS ${src}/gui/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
        string(REGEX MATCH "^[^/]+" folder "${header}")
        # Headers outside src/ (the tests' own, the system's) are not ours
        # to judge; neither are the windows' own.
        if(NOT folder IN_LIST src_folders OR folder STREQUAL "gui")
            continue()
        endif()
        if(header IN_LIST value_headers
           OR header MATCHES "^app/(MainApplicationController|[A-Za-z]+Service|StatusMessage)\\.h$")
            continue()
        endif()
        set(allowed FALSE)
        foreach(entry IN LISTS still_allowed)
            string(REGEX MATCH "^([^=]+)=(.+)$" parts "${entry}")
            if(file MATCHES "^${CMAKE_MATCH_1}$" AND header MATCHES "^${CMAKE_MATCH_2}$")
                set(allowed TRUE)
            endif()
        endforeach()
        if(NOT allowed)
            string(APPEND offences "\n  src/gui/${file}: ${line}")
        endif()
    endforeach()
endforeach()
if(offences)
    message(FATAL_ERROR
        "the windows include engine headers (reach the engine through the controller):${offences}")
endif()
