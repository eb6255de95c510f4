#pragma once

#include "osc/OscArgumentReaders.h"
#include "osc/OscDispatcher.h"
#include "osc/OscHandler.h"

#include <lo/lo.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A real liblo message with int32 arguments, freed on destruction.
class TestOscMessage {
public:
    explicit TestOscMessage(std::vector<int> ints = {1}) : message(lo_message_new()) {
        for (int v : ints)
            lo_message_add_int32(message, v);
    }
    ~TestOscMessage() { lo_message_free(message); }
    TestOscMessage(const TestOscMessage&) = delete;
    TestOscMessage& operator=(const TestOscMessage&) = delete;

    const char* types() const { return lo_message_get_types(message); }
    int numValues() const { return lo_message_get_argc(message); }
    lo_arg** values() const { return lo_message_get_argv(message); }

private:
    lo_message message;
};

// One call of handleMessage as a handler saw it.
struct ReceivedCall {
    std::string handler;
    std::string path;
    int firstInt;
    void* userData;
};

// Appends every call to a shared log and runs an optional hook while handling.
class RecordingHandler : public OscHandler {
public:
    RecordingHandler(std::string handlerName, OscDispatcher* d, std::vector<ReceivedCall>* callLog)
        : name(std::move(handlerName)), log(callLog) {
        setDispatcher(d);
    }

    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override {
        const int first = (numValues > 0 && types[0] == 'i') ? oscArgInt32(values[0]) : -1;
        log->push_back({name, path, first, userData});
        ++calls;
        if (onMessage)
            onMessage(path);
        return true;
    }

    std::string name;
    std::vector<ReceivedCall>* log;
    std::function<void(const char* path)> onMessage;
    int calls = 0;
};

// Handler names in the order they were called.
inline std::vector<std::string> callers(const std::vector<ReceivedCall>& log) {
    std::vector<std::string> names;
    for (const auto& call : log)
        names.push_back(call.handler);
    return names;
}
