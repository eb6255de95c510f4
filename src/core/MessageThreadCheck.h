#pragma once

// SONATILES_ASSERT_MESSAGE_THREAD(): the operation that uses it changes or
// reads the application's set-up, which only the framework's message thread
// may do. Called anywhere else it prints the function's name on standard
// error and aborts the program.
//
// The check runs in debug builds and in every build made with
// SONATILES_THREAD_CHECKS defined (CMake defines it for the sanitizer builds,
// whatever their build type); an optimised build without it compiles the
// check away.
#if !defined(NDEBUG) || defined(SONATILES_THREAD_CHECKS)
#define SONATILES_MESSAGE_THREAD_CHECKS 1
#define SONATILES_ASSERT_MESSAGE_THREAD() MessageThreadCheck::require(__func__)
#else
#define SONATILES_MESSAGE_THREAD_CHECKS 0
#define SONATILES_ASSERT_MESSAGE_THREAD() ((void)0)
#endif

class MessageThreadCheck {
public:
    // Whether the calling thread is the framework's message thread (false
    // while no message manager exists). Any thread.
    static bool onMessageThread();
    // Aborts, naming the function, unless on the message thread. Any thread.
    static void require(const char* function);
};
