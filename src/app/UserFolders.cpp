/*
 * Works out folder paths from the environment, the home directory and the text of user-dirs.dirs,
 * and creates none of them. The other lookups start from the configuration directory, so
 * XDG_CONFIG_HOME moves them all. Nothing is cached: each call looks again.
 */
#include "app/UserFolders.h"

namespace {

juce::File homeDirectory() {
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

} // namespace

juce::File UserFolders::configDirectory() {
    const juce::String configHome =
        juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // Relative values are invalid by the XDG rules and are ignored.
    if (configHome.isNotEmpty() && juce::File::isAbsolutePath(configHome))
        return juce::File(configHome);
    return homeDirectory().getChildFile(".config");
}

juce::File UserFolders::preferencesFolder() {
    return configDirectory().getChildFile("Sonatiles");
}

juce::File UserFolders::desktopDirectory() {
    const juce::File home = homeDirectory();
    const juce::File userDirs = configDirectory().getChildFile("user-dirs.dirs");
    // The file is a few lines long; anything much larger is not a real one.
    if (userDirs.existsAsFile() && userDirs.getSize() < 64 * 1024) {
        const juce::File named = desktopDirectoryFromUserDirs(userDirs.loadFileAsString(), home);
        // An invalid File means that no usable entry was found, which leads to the fallback below.
        if (named != juce::File())
            return named;
    }
    return home.getChildFile("Desktop");
}

juce::File UserFolders::desktopDirectoryFromUserDirs(const juce::String& contents,
                                                     const juce::File& home) {
    juce::File result;
    juce::StringArray lines;
    lines.addLines(contents);
    for (const juce::String& rawLine : lines) {
        const juce::String line = rawLine.trim();
        if (!line.startsWith("XDG_DESKTOP_DIR="))
            continue;
        juce::String value = line.fromFirstOccurrenceOf("=", false, false).trim();
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one. Unquoted values are skipped and leave an earlier result standing.
        if (value.length() >= 2 && value.startsWithChar('"') && value.endsWithChar('"'))
            value = value.substring(1, value.length() - 1);
        else
            continue;
        // "$HOME/Bureau" loses its first six characters and becomes Bureau inside home. JUCE also
        // takes a leading '~' as absolute, hence the extra test for '/'.
        if (value == "$HOME")
            result = home;
        else if (value.startsWith("$HOME/"))
            result = home.getChildFile(value.substring(6));
        else if (juce::File::isAbsolutePath(value) && value.startsWithChar('/'))
            result = juce::File(value);
        // The last valid line wins, as when the shell reads the file.
    }
    return result;
}
