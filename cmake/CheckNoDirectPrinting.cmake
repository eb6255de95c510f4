# Every line the program prints on standard output or standard error goes
# through the log sink (src/core/LogSink.cpp, the one file that writes to the
# streams). No other source or header under src/ calls printf, vprintf,
# puts, putchar or perror, fprintf or vfprintf on stdout or stderr, fputs,
# fputc, putc or fwrite to stdout or stderr, or writes to std::cout,
# std::cerr or std::clog. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> -P CheckNoDirectPrinting.cmake
# Fails, naming each file, line and call, when one does. Comments are not
# read; text in string literals is (a literal that spells a call counts).

cmake_minimum_required(VERSION 3.24)

if(NOT SONATILES_SOURCE_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE sources
    ${SONATILES_SOURCE_DIR}/src/*.cpp ${SONATILES_SOURCE_DIR}/src/*.h)
list(FILTER sources EXCLUDE REGEX "/src/core/LogSink\\.cpp$")
if(NOT sources)
    message(FATAL_ERROR "no sources under ${SONATILES_SOURCE_DIR}/src")
endif()

# One expression per kind of call, each after a character that cannot be
# part of a longer name (so snprintf, outf and fflush do not count).
set(space "[ \t\r\n]*")
set(start "(^|[^A-Za-z0-9_])(std::)?")
set(calls
    "${start}(v?printf|puts|putchar|perror)${space}\\("
    "${start}v?fprintf${space}\\(${space}(stdout|stderr)[^A-Za-z0-9_]"
    # The stream is the last argument: anything up to it but the end of a
    # statement or block.
    "${start}(fputs|fputc|putc|fwrite)${space}\\([^;{}]*[^A-Za-z0-9_](stdout|stderr)${space}\\)"
    "(^|[^A-Za-z0-9_])std::(cout|cerr|clog)([^A-Za-z0-9_]|$)")

# The number of line ends in `text`, into `result`.
function(count_lines text result)
    string(REGEX MATCHALL "\n" ends "${text}")
    list(LENGTH ends count)
    set(${result} ${count} PARENT_SCOPE)
endfunction()

# Appends "line: call" to the list `result` for each match of `expression`
# in `content`.
function(find_calls expression content result)
    set(found_calls ${${result}})
    set(line 1)
    set(rest "${content}")
    string(REGEX MATCH "${expression}" found "${rest}")
    while(NOT found STREQUAL "")
        string(FIND "${rest}" "${found}" position)
        string(SUBSTRING "${rest}" 0 ${position} before)
        # The character before the call (possibly a line end) is part of the
        # match; the call itself starts after it.
        string(REGEX MATCH "^[^A-Za-z]*" lead "${found}")
        string(LENGTH "${lead}" lead_length)
        string(SUBSTRING "${found}" ${lead_length} -1 shown)
        string(REGEX REPLACE "[ \t\r\n]+" " " shown "${shown}")
        string(STRIP "${shown}" shown)
        count_lines("${before}${lead}" lines_before)
        math(EXPR call_line "${line} + ${lines_before}")
        list(APPEND found_calls "${call_line}: ${shown}")

        count_lines("${before}${found}" lines_passed)
        math(EXPR line "${line} + ${lines_passed}")
        string(LENGTH "${found}" found_length)
        math(EXPR after "${position} + ${found_length}")
        string(SUBSTRING "${rest}" ${after} -1 rest)
        string(REGEX MATCH "${expression}" found "${rest}")
    endwhile()
    set(${result} ${found_calls} PARENT_SCOPE)
endfunction()

set(offences "")
foreach(file IN LISTS sources)
    file(READ ${file} content)
    # Comments out, their line ends kept so that line numbers stay right.
    string(REGEX REPLACE "//[^\n]*" "" content "${content}")
    string(REGEX MATCHALL "/\\*([^*]|\\*+[^*/])*\\*+/" block_comments "${content}")
    foreach(comment IN LISTS block_comments)
        string(REGEX REPLACE "[^\n]" "" kept_ends "${comment}")
        string(REPLACE "${comment}" "${kept_ends}" content "${content}")
    endforeach()

    set(file_calls "")
    foreach(expression IN LISTS calls)
        find_calls("${expression}" "${content}" file_calls)
    endforeach()
    list(SORT file_calls COMPARE NATURAL)
    foreach(found IN LISTS file_calls)
        string(APPEND offences "\n  ${file}:${found}")
    endforeach()
endforeach()
if(offences)
    message(FATAL_ERROR
        "these print on standard output or standard error past the log sink "
        "(src/core/LogSink.h):${offences}")
endif()
