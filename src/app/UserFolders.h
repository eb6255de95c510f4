#pragma once

#include <juce_core/juce_core.h>

// The per-user folders the program keeps its files in, following the XDG base
// directory conventions on Linux.
class UserFolders {
public:
    // $XDG_CONFIG_HOME when it is set to an absolute path, otherwise
    // ~/.config. Any thread.
    static juce::File configDirectory();

    // The folder of the preferences file: configDirectory()/Sonatiles. Any
    // thread.
    static juce::File preferencesFolder();

    // The user's desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs in
    // configDirectory() when the file names one, otherwise ~/Desktop. The
    // folder need not exist. Any thread.
    static juce::File desktopDirectory();

    // The desktop folder named by the contents of a user-dirs.dirs file, or
    // an invalid File when the text names none. Values are either "$HOME",
    // "$HOME/relative/path" or an absolute path, in double quotes.
    static juce::File desktopDirectoryFromUserDirs(const juce::String& contents,
                                                   const juce::File& home);
};
