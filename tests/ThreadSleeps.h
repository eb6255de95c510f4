#pragma once

#include <juce_core/juce_core.h>

#include <fstream>
#include <map>
#include <string>

namespace test_support {

// The kernel's thread ids of this process, with the number of times each
// thread has gone to sleep by itself (voluntary context switches).
inline std::map<std::string, long> threadSleeps() {
    std::map<std::string, long> result;
    for (const juce::File& task :
         juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false, "*")) {
        std::ifstream status(task.getChildFile("status").getFullPathName().toStdString());
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                result[task.getFileName().toStdString()] = std::stol(line.substr(24));
    }
    return result;
}

} // namespace test_support
