#pragma once

#include <juce_core/juce_core.h>

#include <fstream>
#include <map>
#include <string>

namespace test_support {

// The kernel's thread ids of this process, with the number of times each
// thread has gone to sleep by itself (voluntary context switches). Only the
// threads whose name begins with namePrefix, when one is given: the runtime
// (a sanitizer's, the framework's) may start threads of its own at any time.
// A thread names itself once it runs, and only with a name of at most 15
// characters (a longer one leaves it with the program's name).
inline std::map<std::string, long> threadSleeps(const std::string& namePrefix = {}) {
    std::map<std::string, long> result;
    for (const juce::File& task :
         juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false, "*")) {
        if (!namePrefix.empty() &&
            !task.getChildFile("comm").loadFileAsString().startsWith(juce::String(namePrefix)))
            continue;
        std::ifstream status(task.getChildFile("status").getFullPathName().toStdString());
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                result[task.getFileName().toStdString()] = std::stol(line.substr(24));
    }
    return result;
}

} // namespace test_support
