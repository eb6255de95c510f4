# Shows that CheckNoDirectPrinting.cmake finds what it looks for: calls are
# planted, one at a time, in a copy of a real source (src/core/
# MessageThreadCheck.cpp) under a tree of its own, and each run must fail
# naming the copy, the call's line and the call. The copy with only the
# harmless look-alikes (comments, snprintf, a file stream, the sink itself)
# must pass, and so must the sink's own source, which is the one file that
# writes to the streams. Run as a script:
#   cmake -DSONATILES_SOURCE_DIR=<tree> -DWORK_DIR=<scratch dir> -P TestCheckNoDirectPrinting.cmake

cmake_minimum_required(VERSION 3.24)

if(NOT SONATILES_SOURCE_DIR OR NOT WORK_DIR)
    message(FATAL_ERROR "SONATILES_SOURCE_DIR and WORK_DIR must be set")
endif()

set(check ${CMAKE_CURRENT_LIST_DIR}/CheckNoDirectPrinting.cmake)
set(tree ${WORK_DIR}/planted)
set(original ${SONATILES_SOURCE_DIR}/src/core/MessageThreadCheck.cpp)
file(READ ${original} original_text)

# Code that looks like printing but is not, or is where it may be.
set(harmless [=[
// std::printf("in a line comment\n");
/* std::cout << "in a block comment"
   << std::endl; */
void harmless(char* buffer, std::size_t size, std::FILE* logFile, const char* text) {
    std::snprintf(buffer, size, "%d", 1);
    std::fprintf(logFile, "%d\n", 1);
    std::fputs(text, logFile);
    std::fflush(stdout);
    LogSink::outf("%d", 1);
    LogSink::error(text);
}
]=])
set(sink_text [=[
void write(const std::string& line) {
    std::fputs(line.c_str(), stdout);
}
]=])

set(failures "")

# Writes the tree: the copy with the harmless code and `planted` after it (in
# `file`, relative to src/), and the sink's source. The line `planted` starts
# on goes to `line_result`.
function(write_tree file planted line_result)
    file(REMOVE_RECURSE ${tree})
    set(copy "${original_text}\n${harmless}\n")
    string(REGEX MATCHALL "\n" ends "${copy}")
    list(LENGTH ends lines)
    math(EXPR first_line "${lines} + 1")
    file(WRITE ${tree}/src/${file} "${copy}${planted}\n")
    file(WRITE ${tree}/src/core/LogSink.cpp "${sink_text}")
    set(${line_result} ${first_line} PARENT_SCOPE)
endfunction()

function(run_check rc_result output_result)
    execute_process(COMMAND ${CMAKE_COMMAND} -DSONATILES_SOURCE_DIR=${tree} -P ${check}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${rc_result} ${rc} PARENT_SCOPE)
    set(${output_result} "${out}${err}" PARENT_SCOPE)
endfunction()

# The call in `code` (one or more lines), planted in `file`, must be reported
# once, at its line, as a text that begins with `shown`.
function(expect_found name file code shown)
    write_tree(${file} "void planted() {\n    ${code};\n}" first_line)
    math(EXPR call_line "${first_line} + 1")
    run_check(rc output)
    string(REPLACE "\n" " " flat "${output}")
    string(REGEX MATCHALL "/src/[A-Za-z/]+\\.(cpp|h):[0-9]+:" reports "${flat}")
    list(LENGTH reports report_count)
    string(FIND "${flat}" "/src/${file}:${call_line}: ${shown}" at)
    if(rc EQUAL 0 OR NOT report_count EQUAL 1 OR at EQUAL -1)
        set(failures "${failures}\n  ${name}: expected one report of \"src/${file}:${call_line}: ${shown}\"; exit ${rc}, output:\n${output}" PARENT_SCOPE)
    endif()
endfunction()

write_tree(core/MessageThreadCheck.cpp "" first_line)
run_check(rc output)
if(NOT rc EQUAL 0)
    string(APPEND failures "\n  the copy without a planted call was refused:\n${output}")
endif()

expect_found(Printf core/MessageThreadCheck.cpp [=[printf("x\n")]=] "printf(")
expect_found(StdPrintf core/MessageThreadCheck.cpp [=[std::printf("%d\n", 1)]=] "std::printf(")
expect_found(Vprintf core/MessageThreadCheck.cpp [=[std::vprintf(format, arguments)]=] "std::vprintf(")
expect_found(Puts core/MessageThreadCheck.cpp [=[std::puts("x")]=] "std::puts(")
expect_found(Putchar core/MessageThreadCheck.cpp [=[putchar('x')]=] "putchar(")
expect_found(Perror core/MessageThreadCheck.cpp [=[std::perror("open")]=] "std::perror(")
expect_found(FprintfStderr core/MessageThreadCheck.cpp [=[std::fprintf(stderr, "x\n")]=]
    "std::fprintf(stderr")
expect_found(FprintfStdoutOnTheNextLine core/MessageThreadCheck.cpp
    "fprintf(\n        stdout, \"x\\n\")" "fprintf( stdout")
expect_found(Vfprintf core/MessageThreadCheck.cpp [=[std::vfprintf(stderr, format, arguments)]=]
    "std::vfprintf(stderr")
expect_found(FputsStreamOnTheNextLine core/MessageThreadCheck.cpp
    "std::fputs(\"a long text\",\n               stdout)" "std::fputs(\"a long text\", stdout)")
expect_found(Fputc core/MessageThreadCheck.cpp [=[std::fputc('\n', stderr)]=] "std::fputc(")
expect_found(Fwrite core/MessageThreadCheck.cpp [=[std::fwrite(text.data(), 1, text.size(), stdout)]=]
    "std::fwrite(")
expect_found(Cout core/MessageThreadCheck.cpp [=[std::cout << "x\n"]=] "std::cout")
expect_found(Cerr core/MessageThreadCheck.cpp [=[std::cerr << "x" << std::endl]=] "std::cerr")
expect_found(Clog core/MessageThreadCheck.cpp [=[std::clog << 1]=] "std::clog")
expect_found(InAHeader keyboard/Planted.h [=[std::cerr << "x"]=] "std::cerr")
# Only the sink's own source may print; one of the same name elsewhere may not.
expect_found(ASinkOfTheSameNameElsewhere keyboard/LogSink.cpp [=[std::fputs(line, stdout)]=]
    "std::fputs(line, stdout)")

file(REMOVE_RECURSE ${tree})
if(failures)
    message(FATAL_ERROR "the direct-printing check missed or misplaced calls:${failures}")
endif()
message(STATUS "the direct-printing check found every planted call")
