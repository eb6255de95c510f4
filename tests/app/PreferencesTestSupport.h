#pragma once

#include "app/ControllerTestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

// What the preferences tests share: the fixture (a temporary folder for the
// preferences file), the first run's keys and small readers of files and the
// environment.

inline int freeUdpPort() {
    juce::DatagramSocket probe;
    if (!probe.bindToPort(0, "127.0.0.1"))
        return 0;
    return probe.getBoundPort();
}

// Sets an environment variable for the scope of a test.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            hadValue_ = true;
            old_ = old;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (hadValue_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool hadValue_ = false;
};

inline const PreferenceMap kFirstRunKeys{{"StartupPreset", "__vib_pb__"},
                                         {"StartupAutodetectSonatilesOctave", "1"}};

// The copies of unreadable preferences files kept beside the file.
inline juce::Array<juce::File> setAsideCopies(const juce::File& folder) {
    return folder.findChildFiles(juce::File::findFiles, false, "Sonatiles.properties.broken-*");
}

// "Sonatiles.properties.broken-" followed by the date and time, YYYYMMDD-HHMMSS.
inline bool isDatedCopyName(const std::string& name) {
    const std::string prefix = "Sonatiles.properties.broken-";
    const std::string shape = "dddddddd-dddddd";
    if (name.size() != prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[prefix.size() + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i])
            return false;
    }
    return true;
}

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

inline std::string fileBytes(const juce::File& file) {
    juce::MemoryBlock data;
    if (!file.loadFileAsData(data))
        return "<unreadable>";
    if (data.getSize() == 0)
        return {};
    return std::string(static_cast<const char*>(data.getData()), data.getSize());
}

class PreferencesTest : public ::testing::Test {
protected:
    TempFolder temp;
};
